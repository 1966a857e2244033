#include "install/EntryWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/RunOutput.h"
#include "install/FileDigest.h"

static const char* const kAbsolutePath = "Path is absolute";
static const char* const kParentPart = "Path contains '..'";
static const char* const kEmptyPath = "Invalid empty pathname";
static const char* const kThroughLink = "Cannot extract through symlink %s";
// Device nodes, FIFOs and sockets could give whoever made the package a way
// into the machine (a readable node of a disk) or hang whoever opens them.
static const char* const kNotInstallable = "not a regular file, folder or link";
static const char* const kStopped = "the installation was stopped";

static const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The modes libarchive gives what it extracts without restoring permissions:
// folders it is told of at least rwx for the owner and never writable by
// others, folders it makes on the way as the umask allows.
static const mode_t kImplicitFolderMode = 0777;
static const mode_t kLeastFolderMode = 0700;
static const mode_t kMostFolderMode = 0775;

static std::string Joined(const std::vector<std::string>& parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path += (i > 0 ? "/" : "") + parts[i];
    return path;
}

static std::string Formatted(const char* format, const std::string& value)
{
    char* text = g_strdup_printf(format, value.c_str());
    std::string result = text;
    g_free(text);
    return result;
}

bool EntryWriter::SplitEntryPath(const char* name, std::vector<std::string>& parts, std::string& cause)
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

EntryWriter::EntryWriter(int rootFd, const std::atomic<bool>& stopped, const UnpackBound& bound,
                         WrittenBytes& written)
    : rootFd(rootFd), stopped(stopped), bound(bound), written(written)
{
}

// Counts the file being written as reaching `end` bytes; false with the
// bound's message once the package passes its bound.
bool EntryWriter::Reaches(guint64 end, std::string& cause)
{
    if (UnpackBounds::FileReaches(written, end, bound))
        return true;
    passedBound = true;
    cause = bound.passedMessage;
    return false;
}

EntryWriter::~EntryWriter()
{
    ForgetParent();
}

void EntryWriter::ForgetParent()
{
    if (parentFd != -1)
        close(parentFd);
    parentFd = -1;
    parentPath.clear();
}

// The folder that holds the last part, made on the way where missing. Most
// entries go where the one before went, so that folder stays open.
int EntryWriter::ParentOf(const std::vector<std::string>& parts, std::string& cause)
{
    const std::string path = Joined(parts, parts.size() - 1);
    if (parentFd != -1 && path == parentPath)
        return parentFd;
    ForgetParent();
    int current = dup(rootFd);
    for (size_t i = 0; current != -1 && i + 1 < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        if (mkdirat(current, part, kImplicitFolderMode) != 0 && errno != EEXIST) {
            cause = Joined(parts, i + 1) + ": " + SystemErrorText(errno);
            close(current);
            return -1;
        }
        const int next = openat(current, part, kFolderFlags);
        if (next == -1)
            cause = errno == ELOOP ? Formatted(kThroughLink, Joined(parts, i + 1))
                                   : Joined(parts, i + 1) + ": " + SystemErrorText(errno);
        close(current);
        current = next;
    }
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

// The digest follows the file as it is written: the holes a sparse entry
// leaves read as zeros; blocks out of order (no archive format we read has
// them) leave the file without a digest, which then always counts as changed.
bool EntryWriter::WriteData(archive* reader, int fd, guint64& digested, std::string& cause)
{
    for (;;) {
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
        if (status < ARCHIVE_WARN) {
            const char* text = archive_error_string(reader);
            cause = text ? text : "read error";
            return false;
        }
        if (!Reaches(UnpackBounds::EndOfBlock(offset, size), cause))
            return false;
        if (!WriteAll(fd, static_cast<const char*>(block), size, static_cast<off_t>(offset))) {
            cause = SystemErrorText(errno);
            return false;
        }
        const guint64 start = static_cast<guint64>(offset);
        if (start < digested) {
            digestInOrder = false;
        } else {
            content.AddZeros(start - digested);
            content.Add(block, size);
            digested = start + size;
        }
    }
    return true;
}

void EntryWriter::KeepStamp(const struct stat* info)
{
    if (!info)
        return;
    stamp.known = true;
    stamp.size = static_cast<guint64>(info->st_size);
    stamp.seconds = static_cast<gint64>(info->st_mtim.tv_sec);
    stamp.nanoseconds = static_cast<long>(info->st_mtim.tv_nsec);
}

// A hard link is looked at where it was just made.
void EntryWriter::KeepStampOf(int parent, const std::string& leaf)
{
    struct stat info;
    KeepStamp(fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? &info : nullptr);
}

bool EntryWriter::WriteFile(archive* reader, archive_entry* entry, int parent, const std::string& leaf,
                            std::string& cause)
{
    // A file's size is known before any of it is written; one that would pass
    // the bound is not even made.
    UnpackBounds::BeginFile(written);
    if (archive_entry_size_is_set(entry) && !Reaches(static_cast<guint64>(archive_entry_size(entry)), cause))
        return false;
    const mode_t mode = archive_entry_perm(entry) & 0777;
    int fd = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1 && errno == EEXIST && RemoveExisting(parent, leaf, cause))
        fd = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd == -1) {
        if (cause.empty())
            cause = SystemErrorText(errno);
        return false;
    }
    content.Restart();
    digestInOrder = true;
    guint64 digested = 0;
    bool ok = WriteData(reader, fd, digested, cause);
    // A sparse file may end in a hole that no block reaches.
    if (ok && archive_entry_size_is_set(entry)) {
        const guint64 size = static_cast<guint64>(archive_entry_size(entry));
        if (ftruncate(fd, archive_entry_size(entry)) != 0) {
            cause = SystemErrorText(errno);
            ok = false;
        } else if (size >= digested) {
            content.AddZeros(size - digested);
        } else {
            digestInOrder = false;
        }
    }
    if (ok && digestInOrder)
        digest = content.Text();
    struct stat info;
    if (ok)
        KeepStamp(fstat(fd, &info) == 0 ? &info : nullptr);
    if (close(fd) != 0 && ok) {
        cause = SystemErrorText(errno);
        ok = false;
    }
    return ok;
}

bool EntryWriter::Write(archive* reader, archive_entry* entry, std::string& cause)
{
    std::vector<std::string> parts;
    if (!EntryWriter::SplitEntryPath(archive_entry_pathname(entry), parts, cause))
        return false;
    relativePath = Joined(parts, parts.size());
    digest.clear();
    stamp = ComponentManager::FileStamp();
    const bool written = WriteEntry(reader, entry, parts, cause);
    if (written && !digest.empty())
        digests[relativePath] = digest;
    else
        digests.erase(relativePath);
    return written;
}

bool EntryWriter::WriteEntry(archive* reader, archive_entry* entry, const std::vector<std::string>& parts,
                             std::string& cause)
{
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
        if (!EntryWriter::SplitEntryPath(hardlink, targetParts, cause) || targetParts.empty()) {
            if (cause.empty())
                cause = kEmptyPath;
            return false;
        }
        const int linkParent = dup(parent);
        const int targetParent = ParentOf(targetParts, cause);
        bool linked = targetParent != -1 && linkParent != -1;
        if (linked && linkat(targetParent, targetParts.back().c_str(), linkParent, leaf.c_str(), 0) != 0) {
            linked = errno == EEXIST && RemoveExisting(linkParent, leaf, cause) &&
                     linkat(targetParent, targetParts.back().c_str(), linkParent, leaf.c_str(), 0) == 0;
            if (!linked && cause.empty())
                cause = SystemErrorText(errno);
        }
        if (linked)
            KeepStampOf(linkParent, leaf);
        if (linkParent != -1)
            close(linkParent);
        ForgetParent();
        const auto target = digests.find(Joined(targetParts, targetParts.size()));
        if (linked && target != digests.end())
            digest = target->second;
        return linked;
    }
    if (type == AE_IFREG)
        return WriteFile(reader, entry, parent, leaf, cause);
    if (type == AE_IFDIR) {
        const mode_t mode = ((archive_entry_perm(entry) & 0777) | kLeastFolderMode) & kMostFolderMode;
        if (mkdirat(parent, leaf.c_str(), mode) == 0)
            return true;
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
        const char* target = archive_entry_symlink(entry);
        if (!target)
            target = "";
        const bool linked = symlinkat(target, parent, leaf.c_str()) == 0 ||
                            (errno == EEXIST && RemoveExisting(parent, leaf, cause) &&
                             symlinkat(target, parent, leaf.c_str()) == 0);
        if (linked) {
            // No stamp: a later package may put a folder in a link's place,
            // so what stands there is looked up when the receipt is written.
            digest = FileDigest::OfLinkTarget(target);
            return true;
        }
        if (cause.empty())
            cause = SystemErrorText(errno);
        return false;
    }
    cause = kNotInstallable;
    return false;
}
