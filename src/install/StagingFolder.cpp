/*
 * Unpacks archive entries below a root descriptor and moves a finished tree into another folder,
 * working through open descriptors and single path parts so that links below them are not
 * followed. Create makes and locks a staging folder, an EntryWriter writes one entry per Write
 * call, MoveInto checks the whole move before renaming anything, and Remove deletes what is left.
 * The lock lives as long as the staging descriptor and tells RemoveStale which folders are in use.
 * A writer keeps the last parent folder open between entries. Failures come back in cause, which
 * should arrive empty because several steps fill it only when nothing deeper has.
 */
#include "install/StagingFolder.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <glib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Create builds names from this and RemoveStale finds them by it, so folders left under an earlier
// prefix would no longer be found after a change.
const char* const kStagingPrefix = ".orvex-staging-";

static const char* const kAbsolutePath = "Path is absolute";
static const char* const kParentPart = "Path contains '..'";
static const char* const kEmptyPath = "Invalid empty pathname";
static const char* const kThroughLink = "Cannot extract through symlink %s";
static const char* const kSpecialFile = "Not a regular file, folder or link; special files are not installed";
static const char* const kFolderInTheWay = "'%s' is a folder that is not empty";
static const char* const kStopped = "the installation was stopped";

// O_NOFOLLOW covers only the last part of a path, which is why the functions below open one part
// at a time. Files and links fail to open with these flags, and callers use that to tell them from
// folders.
static const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The modes libarchive gives what it extracts without restoring permissions:
// folders it is told of at least rwx for the owner and never writable by
// others, folders it makes on the way as the umask allows.
static const mode_t kImplicitFolderMode = 0777;
// Applied as (mode | least) & most: 0500 becomes 0700, so later entries can still be written
// inside, and 0777 becomes 0775.
static const mode_t kLeastFolderMode = 0700;
static const mode_t kMostFolderMode = 0775;
static const mode_t kTargetFolderMode = 0755;

static std::string SystemErrorText(int error)
{
    char text[256];
    // The GNU strerror_r returns the text's address, which need not be the buffer; making the
    // string here copies it before the buffer goes away.
    return strerror_r(error, text, sizeof text);
}

// Joins only the first count parts: with a, b, c and a count of 2 it gives "a/b", and with 0 an
// empty string, which stands for the root.
static std::string Joined(const std::vector<std::string>& parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path += (i > 0 ? "/" : "") + parts[i];
    return path;
}

// The format must hold exactly one %s, since one value is all it gets.
static std::string Formatted(const char* format, const std::string& value)
{
    char* text = g_strdup_printf(format, value.c_str());
    std::string result = text;
    g_free(text);
    return result;
}

// Empty and "." pieces drop out, so "./a//b/" gives a and b, while "." succeeds with no parts at
// all; callers must handle that empty result. A ".." is refused wherever it stands, even in
// "a/../b", so a part never leads upwards. After a failure parts may hold the pieces before the
// bad one.
bool Staging::SplitEntryPath(const char* name, std::vector<std::string>& parts, std::string& cause)
{
    parts.clear();
    if (!name || !*name) {
        cause = kEmptyPath;
        return false;
    }
    if (name[0] == '/') {
        cause = kAbsolutePath;
        return false;
    }
    char** pieces = g_strsplit(name, "/", -1);
    bool ok = true;
    for (char** piece = pieces; *piece && ok; ++piece) {
        if (strcmp(*piece, "..") == 0) {
            cause = kParentPart;
            ok = false;
        } else if (**piece && strcmp(*piece, ".") != 0) {
            parts.emplace_back(*piece);
        }
    }
    g_strfreev(pieces);
    return ok;
}

// The names in a folder, read through a descriptor of its own so that the
// folder's descriptor keeps its place for the *at calls.
static bool ListNames(int folderFd, std::vector<std::string>& names, std::string& cause)
{
    names.clear();
    // Opening "." gives a separate reading position, so listing the same folder twice works. It
    // also leaves a flock on folderFd alone, which a duplicate of that descriptor would share.
    const int listFd = openat(folderFd, ".", kFolderFlags);
    DIR* folder = listFd == -1 ? nullptr : fdopendir(listFd);
    if (!folder) {
        cause = SystemErrorText(errno);
        if (listFd != -1)
            close(listFd);
        return false;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    const int readError = errno;
    closedir(folder);
    if (readError != 0) {
        cause = SystemErrorText(readError);
        return false;
    }
    return true;
}

static bool RemoveAt(int parentFd, const std::string& name, std::string& cause);

static bool EmptyFolder(int folderFd, std::string& cause)
{
    std::vector<std::string> names;
    if (!ListNames(folderFd, names, cause))
        return false;
    // One entry that cannot go does not stop the rest, so as much as possible is removed; cause
    // then names the last failure met. The names were all read beforehand, so removing does not
    // disturb the listing.
    bool ok = true;
    for (const std::string& name : names)
        ok = RemoveAt(folderFd, name, cause) && ok;
    return ok;
}

// Removes what is at name, a whole tree for a folder; links are removed, not followed.
static bool RemoveAt(int parentFd, const std::string& name, std::string& cause)
{
    // Opening is the type test: a folder opens and is emptied first, while ENOTDIR or ELOOP means
    // something else that a plain unlink removes. Other errors, such as missing permission, are
    // reported without trying to remove it.
    const int folderFd = openat(parentFd, name.c_str(), kFolderFlags);
    if (folderFd == -1) {
        if (errno != ENOTDIR && errno != ELOOP) {
            cause = name + ": " + SystemErrorText(errno);
            return false;
        }
        if (unlinkat(parentFd, name.c_str(), 0) != 0) {
            cause = name + ": " + SystemErrorText(errno);
            return false;
        }
        return true;
    }
    const bool emptied = EmptyFolder(folderFd, cause);
    close(folderFd); // only read from
    if (emptied && unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
        cause = name + ": " + SystemErrorText(errno);
        return false;
    }
    return emptied;
}

bool Staging::Create(const std::string& installFolder, StagingFolder& folder, std::string& cause)
{
    // mkdtemp overwrites the six X in place, so pattern holds the real path afterwards. The folder
    // is made with mode 0700, for its owner alone.
    std::string pattern = installFolder + "/" + kStagingPrefix + "XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        cause = SystemErrorText(errno);
        return false;
    }
    const int fd = open(pattern.c_str(), kFolderFlags);
    // The lock tells later runs that this folder is in use; a new folder cannot be locked by anyone else.
    if (fd == -1 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Taken before close and rmdir, either of which may change errno.
        cause = SystemErrorText(errno);
        if (fd != -1)
            close(fd);
        // Empty and unlocked: what is not removed now, the next run takes away.
        static_cast<void>(rmdir(pattern.c_str()));
        return false;
    }
    // From here the caller owns the descriptor, and with it the lock; Remove gives both up.
    folder.fd = fd;
    folder.path = pattern;
    return true;
}

void Staging::Remove(StagingFolder& folder)
{
    if (folder.fd == -1)
        return;
    std::string cause;
    // What cannot be removed now stays unlocked, and the next run removes it.
    if (EmptyFolder(folder.fd, cause))
        static_cast<void>(rmdir(folder.path.c_str()));
    // Closed only after the rmdir, so the lock holds while the contents go and no other run's
    // sweep works on the same folder. Setting fd to -1 makes a second call do nothing.
    close(folder.fd);
    folder.fd = -1;
    folder.path.clear();
}

bool Staging::Empty(int folderFd, std::string& cause)
{
    // The folder itself stays. On false it may already be partly emptied, as removal goes on past
    // a failure.
    return EmptyFolder(folderFd, cause);
}

void Staging::RemoveStale(const std::string& installFolder)
{
    const int installFd = open(installFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (installFd == -1)
        return; // no install folder yet: nothing can be left in it
    std::vector<std::string> names;
    std::string cause;
    if (ListNames(installFd, names, cause)) {
        for (const std::string& name : names) {
            if (!g_str_has_prefix(name.c_str(), kStagingPrefix))
                continue;
            // A plain file or a link with the prefix does not open with these flags and is passed
            // over.
            const int fd = openat(installFd, name.c_str(), kFolderFlags);
            if (fd == -1)
                continue;
            // A folder another run holds is in use; one nobody holds is a killed
            // run's. What cannot be removed now harms nothing but the disk.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && EmptyFolder(fd, cause))
                static_cast<void>(unlinkat(installFd, name.c_str(), AT_REMOVEDIR));
            close(fd);
        }
    }
    close(installFd);
}

int Staging::OpenFolder(int baseFd, const std::string& relative, std::string& cause)
{
    // The walk closes each folder once the next is open, so it starts from a copy and baseFd stays
    // the caller's. The result is a new descriptor the caller must close, even when relative is
    // empty or "." and no step is taken.
    int current = dup(baseFd);
    if (current == -1) {
        cause = SystemErrorText(errno);
        return -1;
    }
    char** parts = g_strsplit(relative.c_str(), "/", -1);
    // Empty pieces are skipped, so "/a/b" is walked from baseFd just like "a/b". Each part is made
    // if missing and then opened; EEXIST is the usual case, and the open decides whether what
    // exists is a folder.
    for (char** part = parts; *part && current != -1; ++part) {
        if (!**part || strcmp(*part, ".") == 0)
            continue;
        if (mkdirat(current, *part, kTargetFolderMode) != 0 && errno != EEXIST) {
            cause = std::string(*part) + ": " + SystemErrorText(errno);
            close(current);
            current = -1;
            break;
        }
        const int next = openat(current, *part, kFolderFlags);
        if (next == -1)
            cause = errno == ELOOP ? Formatted(kThroughLink, *part) : std::string(*part) + ": " + SystemErrorText(errno);
        close(current);
        current = next;
    }
    g_strfreev(parts);
    return current;
}

// A folder that cannot be opened or listed counts as not empty, so the dry run refuses the move
// rather than assume it would work.
static bool FolderIsEmpty(int parentFd, const std::string& name)
{
    const int fd = openat(parentFd, name.c_str(), kFolderFlags);
    if (fd == -1)
        return false;
    std::vector<std::string> names;
    std::string cause;
    const bool empty = ListNames(fd, names, cause) && names.empty();
    close(fd); // only read from
    return empty;
}

// Moves (or, dryRun, checks that it could move) everything in fromFd into toFd.
static bool MoveTree(int fromFd, int toFd, const std::string& below, bool dryRun, std::string& cause)
{
    // With bin/tool and share/icon staged and only bin present in the target, bin is entered and
    // tool renamed into it, while share moves whole in one rename. The staged bin stays behind,
    // empty, and the target's bin keeps its own mode.
    std::vector<std::string> names;
    if (!ListNames(fromFd, names, cause))
        return false;
    for (const std::string& name : names) {
        const std::string shown = below.empty() ? name : below + "/" + name;
        struct stat staged, existing;
        if (fstatat(fromFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
            cause = shown + ": " + SystemErrorText(errno);
            return false;
        }
        // Only ENOENT means the place is free; after any other error nothing is known about it, so
        // the move stops.
        const bool exists = fstatat(toFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) {
            cause = shown + ": " + SystemErrorText(errno);
            return false;
        }
        if (exists && S_ISDIR(staged.st_mode) && S_ISDIR(existing.st_mode)) {
            const int innerFrom = openat(fromFd, name.c_str(), kFolderFlags);
            const int innerTo = innerFrom == -1 ? -1 : openat(toFd, name.c_str(), kFolderFlags);
            bool moved = innerTo != -1;
            if (!moved)
                cause = shown + ": " + SystemErrorText(errno);
            else
                moved = MoveTree(innerFrom, innerTo, shown, dryRun, cause);
            if (innerFrom != -1)
                close(innerFrom);
            if (innerTo != -1)
                close(innerTo);
            if (!moved)
                return false;
            continue;
        }
        if (dryRun) {
            // Only a folder with something in it cannot give way to what replaces it.
            if (exists && S_ISDIR(existing.st_mode) && !FolderIsEmpty(toFd, name)) {
                cause = Formatted(kFolderInTheWay, shown);
                return false;
            }
            continue;
        }
        // A folder never replaces something in one rename, and a folder in the way goes first.
        if (exists && (S_ISDIR(existing.st_mode) || S_ISDIR(staged.st_mode)) &&
            unlinkat(toFd, name.c_str(), S_ISDIR(existing.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            cause = shown + ": " + SystemErrorText(errno);
            return false;
        }
        // A rename works only within one file system, so both trees must be on the same one. Files
        // and links replace each other here in a single step.
        if (renameat(fromFd, name.c_str(), toFd, name.c_str()) != 0) {
            cause = shown + ": " + SystemErrorText(errno);
            return false;
        }
    }
    return true;
}

bool Staging::MoveInto(int fromFd, int toFd, std::string& cause)
{
    // The first pass changes nothing and finds folders in the way while the target is still whole.
    // It tests types and emptiness, not the renames themselves, so a failure in the second pass
    // leaves in place what had already moved.
    return MoveTree(fromFd, toFd, "", true, cause) && MoveTree(fromFd, toFd, "", false, cause);
}

// The writer refers to the caller's stop flag, so the flag must outlive it. rootFd stays the
// caller's to close; the destructor closes only the remembered parent.
EntryWriter::EntryWriter(int rootFd, const std::atomic<bool>& stopped) : rootFd(rootFd), stopped(stopped) {}

EntryWriter::~EntryWriter()
{
    ForgetParent();
}

void EntryWriter::ForgetParent()
{
    if (parentFd != -1)
        close(parentFd);
    // The -1 marks that nothing is remembered; the path cannot, because an empty path is also the
    // root's.
    parentFd = -1;
    parentPath.clear();
}

// The folder that holds the last part, made on the way where missing. Most
// entries go where the one before went, so that folder stays open.
int EntryWriter::ParentOf(const std::vector<std::string>& parts, std::string& cause)
{
    // Needs at least one part, or the count would wrap round; Write checks this first. For a/b/c
    // the path is "a/b", and a following a/b/d gets the same descriptor without a walk. It belongs
    // to the writer: callers must not close it, and it ends with the next ForgetParent.
    const std::string path = Joined(parts, parts.size() - 1);
    if (parentFd != -1 && path == parentPath)
        return parentFd;
    ForgetParent();
    // A copy even for entries directly in the root, so that ForgetParent can close whatever is
    // remembered without closing rootFd.
    int current = dup(rootFd);
    for (size_t i = 0; current != -1 && i + 1 < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        if (mkdirat(current, part, kImplicitFolderMode) != 0 && errno != EEXIST) {
            cause = Joined(parts, i + 1) + ": " + SystemErrorText(errno);
            close(current);
            return -1;
        }
        // A link that an earlier entry put on the way is refused here, so a later entry cannot be
        // written through it.
        const int next = openat(current, part, kFolderFlags);
        if (next == -1)
            cause = errno == ELOOP ? Formatted(kThroughLink, Joined(parts, i + 1))
                                   : Joined(parts, i + 1) + ": " + SystemErrorText(errno);
        close(current);
        current = next;
    }
    // Reached with an empty cause when the dup failed and the loop never ran.
    if (current == -1 && cause.empty())
        cause = SystemErrorText(errno);
    if (current != -1) {
        parentFd = current;
        parentPath = path;
    }
    return current;
}

// Makes room for an entry where the archive already put one: a later entry of
// the same path replaces the earlier, as it does on extraction.
static bool RemoveExisting(int parent, const std::string& leaf, std::string& cause)
{
    struct stat existing;
    if (fstatat(parent, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        cause = leaf + ": " + SystemErrorText(errno);
        return false;
    }
    // A folder goes only when empty; one that already holds entries makes this fail, and the new
    // entry with it.
    if (unlinkat(parent, leaf.c_str(), S_ISDIR(existing.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        cause = leaf + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

static bool WriteAll(int fd, const char* data, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t written = pwrite(fd, data, length, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of nothing sets no errno, so one is given here for the caller's message;
            // without this return the loop could go on for ever.
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

bool EntryWriter::WriteData(archive* reader, int fd, std::string& cause)
{
    for (;;) {
        // Asked before each block, so a stop takes effect in the middle of a large file.
        if (stopped.load()) {
            cause = kStopped;
            return false;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        // ARCHIVE_EOF was handled above; of the rest, warnings and retries rank at or above
        // ARCHIVE_WARN and let the loop go on, while failed and fatal results end it.
        if (status < ARCHIVE_WARN) {
            const char* text = archive_error_string(reader);
            cause = text ? text : "read error";
            return false;
        }
        // Each block goes to its own offset, so gaps between blocks become holes that read as
        // zeros.
        if (!WriteAll(fd, static_cast<const char*>(block), size, static_cast<off_t>(offset))) {
            cause = SystemErrorText(errno);
            return false;
        }
    }
    return true;
}

bool EntryWriter::WriteFile(archive* reader, archive_entry* entry, int parent, const std::string& leaf,
                            std::string& cause)
{
    // Drops the set-user, set-group and sticky bits; the umask then applies as well.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    // O_EXCL demands a new file. Reopening an old one would write into whatever it is, and would
    // also change the contents seen through its other hard links.
    int fd = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1 && errno == EEXIST && RemoveExisting(parent, leaf, cause))
        fd = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1) {
        if (cause.empty())
            cause = SystemErrorText(errno);
        return false;
    }
    bool ok = WriteData(reader, fd, cause);
    // A sparse file may end in a hole that no block reaches.
    if (ok && archive_entry_size_is_set(entry) && ftruncate(fd, archive_entry_size(entry)) != 0) {
        cause = SystemErrorText(errno);
        ok = false;
    }
    // Some file systems report a failed write only on close, so it counts as a failure, but
    // without hiding an earlier cause.
    if (close(fd) != 0 && ok) {
        cause = SystemErrorText(errno);
        ok = false;
    }
    return ok;
}

bool EntryWriter::Write(archive* reader, archive_entry* entry, std::string& cause)
{
    std::vector<std::string> parts;
    if (!Staging::SplitEntryPath(archive_entry_pathname(entry), parts, cause))
        return false;
    relativePath = Joined(parts, parts.size());
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts.empty()) {
        // "." or "./": the root itself, which exists.
        if (type == AE_IFDIR && !hardlink)
            return true;
        cause = kEmptyPath;
        return false;
    }
    // Only plain files and folders leave the folders on the way as they were.
    if (hardlink || (type != AE_IFREG && type != AE_IFDIR))
        ForgetParent();
    const int parent = ParentOf(parts, cause);
    if (parent == -1)
        return false;
    const std::string& leaf = parts.back();
    if (hardlink) {
        std::vector<std::string> targetParts;
        if (!Staging::SplitEntryPath(hardlink, targetParts, cause) || targetParts.empty()) {
            if (cause.empty())
                cause = kEmptyPath;
            return false;
        }
        // Looking up the target's parent may close the remembered folder that parent refers to, so
        // the link's own folder is held by a copy.
        const int linkParent = dup(parent);
        const int targetParent = ParentOf(targetParts, cause);
        bool linked = targetParent != -1 && linkParent != -1;
        // The flags of 0 link a symbolic link itself, not what it points to. EEXIST leads to one
        // more try once the earlier entry is gone.
        if (linked && linkat(targetParent, targetParts.back().c_str(), linkParent, leaf.c_str(), 0) != 0) {
            linked = errno == EEXIST && RemoveExisting(linkParent, leaf, cause) &&
                     linkat(targetParent, targetParts.back().c_str(), linkParent, leaf.c_str(), 0) == 0;
            if (!linked && cause.empty())
                cause = SystemErrorText(errno);
        }
        if (linkParent != -1)
            close(linkParent);
        ForgetParent();
        return linked;
    }
    if (type == AE_IFREG)
        return WriteFile(reader, entry, parent, leaf, cause);
    if (type == AE_IFDIR) {
        const mode_t mode = ((archive_entry_perm(entry) & 0777) | kLeastFolderMode) & kMostFolderMode;
        if (mkdirat(parent, leaf.c_str(), mode) == 0)
            return true;
        // A folder listed twice, or already made on the way to an earlier entry, is accepted and
        // keeps the mode it has.
        struct stat existing;
        if (errno == EEXIST && fstatat(parent, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(existing.st_mode))
            return true;
        if (errno == EEXIST && RemoveExisting(parent, leaf, cause) && mkdirat(parent, leaf.c_str(), mode) == 0)
            return true;
        if (cause.empty())
            cause = SystemErrorText(errno);
        return false;
    }
    if (type == AE_IFLNK) {
        // The target is stored as it stands, without a check on where it leads. A missing one
        // becomes an empty string, which symlinkat refuses, so the entry fails with a message.
        const char* target = archive_entry_symlink(entry);
        if (!target)
            target = "";
        if (symlinkat(target, parent, leaf.c_str()) == 0)
            return true;
        if (errno == EEXIST && RemoveExisting(parent, leaf, cause) && symlinkat(target, parent, leaf.c_str()) == 0)
            return true;
        if (cause.empty())
            cause = SystemErrorText(errno);
        return false;
    }
    cause = kSpecialFile;
    return false;
}
