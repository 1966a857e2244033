#include "install/Staging.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

const char* const kStagingPrefix = ".orvex-staging-";

static const char* const kCreateError = "Error creating a staging folder in the install folder: %s";
static const char* const kMoveError = "Error moving %s into place: %s";
static const char* const kFolderInTheWay = "a folder is in the way";
// Names are random; this many clashes in a row mean something else is wrong.
static const int kCreateAttempts = 100;
static const size_t kRandomDigits = 8;
static const int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

namespace {

std::string Formatted(const char* format, const std::string& first, const char* second)
{
    g_autofree char* text = g_strdup_printf(format, first.c_str(), second);
    return text;
}

// The names in an open folder, read before any of them moves: a folder read
// while it changes may skip entries.
bool NamesIn(int folder, std::vector<std::string>& names)
{
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy == -1 ? nullptr : fdopendir(copy);
    if (!listing) {
        if (copy != -1)
            close(copy);
        return false;
    }
    // The copy shares the folder's reading position; a folder listed before
    // would list as empty.
    rewinddir(listing);
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        if (!g_str_equal(entry->d_name, ".") && !g_str_equal(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
    }
    const bool complete = errno == 0;
    closedir(listing);
    return complete;
}

bool IsFolder(int parent, const char* name)
{
    struct stat status;
    return fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// The folder name below parent, made with mode when missing; anything else of
// that name (a file, a link) gives way to it, as it would to the archive's own
// folder. -1 with errno set.
int PlaceFolder(int parent, const char* name, mode_t mode)
{
    if (mkdirat(parent, name, mode) != 0 && errno == EEXIST && !IsFolder(parent, name)) {
        if (unlinkat(parent, name, 0) != 0 || mkdirat(parent, name, mode) != 0)
            return -1;
    }
    return openat(parent, name, kOpenFolderFlags);
}

bool MoveEntries(int from, int to, const std::string& path, std::string& failure);

// Whether everything in from can move into to: rename replaces files and
// links but never a folder, so a staged entry that is not a folder may not
// meet one. Checked before anything moves, so a refused move leaves the
// install folder as it was.
bool NothingInTheWay(int from, int to, const std::string& path, std::string& failure)
{
    std::vector<std::string> names;
    if (!NamesIn(from, names)) {
        failure = Formatted(kMoveError, path.empty() ? "." : path, g_strerror(errno));
        return false;
    }
    for (const std::string& name : names) {
        const std::string entryPath = path.empty() ? name : path + "/" + name;
        const bool stagedFolder = IsFolder(from, name.c_str());
        if (!IsFolder(to, name.c_str()))
            continue;
        if (!stagedFolder) {
            failure = Formatted(kMoveError, entryPath, kFolderInTheWay);
            return false;
        }
        const int source = openat(from, name.c_str(), kOpenFolderFlags);
        const int destination = openat(to, name.c_str(), kOpenFolderFlags);
        bool clear = source != -1 && destination != -1;
        if (!clear)
            failure = Formatted(kMoveError, entryPath, g_strerror(errno));
        clear = clear && NothingInTheWay(source, destination, entryPath, failure);
        if (source != -1)
            close(source);
        if (destination != -1)
            close(destination);
        if (!clear)
            return false;
    }
    return true;
}

// Merges a staged folder with the one in its place, entry by entry; the
// folder is made there first when something else, or nothing, is there.
bool MergeFolder(int from, int to, const char* name, const std::string& path, std::string& failure)
{
    struct stat status;
    const int source = openat(from, name, kOpenFolderFlags);
    if (source == -1 || fstat(source, &status) != 0) {
        failure = Formatted(kMoveError, path, g_strerror(errno));
        if (source != -1)
            close(source);
        return false;
    }
    const int destination = PlaceFolder(to, name, status.st_mode & 07777);
    bool moved = destination != -1;
    if (!moved)
        failure = Formatted(kMoveError, path, g_strerror(errno));
    moved = moved && MoveEntries(source, destination, path, failure);
    if (destination != -1)
        close(destination);
    close(source);
    if (moved && unlinkat(from, name, AT_REMOVEDIR) != 0) {
        failure = Formatted(kMoveError, path, g_strerror(errno));
        return false;
    }
    return moved;
}

// One rename for a staged folder and everything in it, where no folder is in
// its place: a file or link there gives way first, as it would to the
// archive's own folder. The rename never replaces, so a folder made there
// meanwhile is merged with rather than lost; false when the folder did not
// move (that, or a file system that cannot rename without replacing).
bool MovedWhole(int from, int to, const char* name)
{
    if (unlinkat(to, name, 0) != 0 && errno != ENOENT)
        return false;
    return renameat2(from, name, to, name, RENAME_NOREPLACE) == 0;
}

bool MoveFolder(int from, int to, const char* name, const std::string& path, std::string& failure)
{
    if (!IsFolder(to, name) && MovedWhole(from, to, name))
        return true;
    return MergeFolder(from, to, name, path, failure);
}

bool MoveEntries(int from, int to, const std::string& path, std::string& failure)
{
    std::vector<std::string> names;
    if (!NamesIn(from, names)) {
        failure = Formatted(kMoveError, path.empty() ? "." : path, g_strerror(errno));
        return false;
    }
    for (const std::string& name : names) {
        const std::string entryPath = path.empty() ? name : path + "/" + name;
        if (IsFolder(from, name.c_str())) {
            if (!MoveFolder(from, to, name.c_str(), entryPath, failure))
                return false;
        } else if (renameat(from, name.c_str(), to, name.c_str()) != 0) {
            // rename replaces files and links, never a folder.
            const bool folderThere = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST;
            failure = Formatted(kMoveError, entryPath, folderThere ? kFolderInTheWay : g_strerror(errno));
            return false;
        }
    }
    return true;
}

// The names Create gives: the prefix, then eight lowercase hexadecimal digits.
// Anything else with the prefix is somebody's own folder.
bool IsStagingName(const std::string& name)
{
    const size_t prefix = strlen(kStagingPrefix);
    if (name.size() != prefix + kRandomDigits || name.compare(0, prefix, kStagingPrefix) != 0)
        return false;
    for (size_t index = prefix; index < name.size(); ++index) {
        if (!g_ascii_isdigit(name[index]) && (name[index] < 'a' || name[index] > 'f'))
            return false;
    }
    return true;
}

bool RemoveEntries(int folder)
{
    std::vector<std::string> names;
    bool removed = NamesIn(folder, names);
    for (const std::string& name : names) {
        if (!IsFolder(folder, name.c_str())) {
            removed = unlinkat(folder, name.c_str(), 0) == 0 && removed;
            continue;
        }
        const int inner = openat(folder, name.c_str(), kOpenFolderFlags);
        removed = inner != -1 && RemoveEntries(inner) && removed;
        if (inner != -1)
            close(inner);
        removed = unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && removed;
    }
    return removed;
}

} // namespace

int Staging::Create(int installFolder, std::string& name, std::string& failure)
{
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        g_autofree char* candidate = g_strdup_printf("%s%08x", kStagingPrefix, g_random_int());
        if (mkdirat(installFolder, candidate, 0700) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        const int folder = openat(installFolder, candidate, kOpenFolderFlags);
        if (folder == -1)
            break;
        // Held while the descriptor is open, so that another run's sweep leaves
        // the folder alone; nobody else can hold a folder this new.
        if (flock(folder, LOCK_EX | LOCK_NB) != 0) {
            close(folder);
            break;
        }
        name = candidate;
        return folder;
    }
    g_autofree char* text = g_strdup_printf(kCreateError, g_strerror(errno));
    failure = text;
    return -1;
}

bool Staging::MoveIntoPlace(int installFolder, const std::string& name, int target, std::string& failure)
{
    const int staging = openat(installFolder, name.c_str(), kOpenFolderFlags);
    if (staging == -1) {
        failure = Formatted(kMoveError, name, g_strerror(errno));
        return false;
    }
    const bool moved = NothingInTheWay(staging, target, "", failure) && MoveEntries(staging, target, "", failure);
    close(staging);
    if (moved && unlinkat(installFolder, name.c_str(), AT_REMOVEDIR) != 0) {
        failure = Formatted(kMoveError, name, g_strerror(errno));
        return false;
    }
    return moved;
}

bool Staging::Remove(int installFolder, const std::string& name)
{
    const int staging = openat(installFolder, name.c_str(), kOpenFolderFlags);
    if (staging == -1)
        return errno == ENOENT;
    const bool emptied = RemoveEntries(staging);
    close(staging);
    return emptied && unlinkat(installFolder, name.c_str(), AT_REMOVEDIR) == 0;
}

void Staging::RemoveLeftovers(int installFolder)
{
    std::vector<std::string> names;
    // An install folder that cannot be listed has nothing we could remove.
    if (!NamesIn(installFolder, names))
        return;
    for (const std::string& name : names) {
        if (!IsStagingName(name))
            continue;
        // A folder whose lock is held belongs to a run that is still unpacking;
        // one of another user was never ours to remove.
        const int folder = openat(installFolder, name.c_str(), kOpenFolderFlags);
        struct stat status;
        if (folder == -1 || fstat(folder, &status) != 0 || status.st_uid != geteuid() ||
            flock(folder, LOCK_EX | LOCK_NB) != 0) {
            if (folder != -1)
                close(folder);
            continue;
        }
        // What cannot be removed now is tried again by the next run.
        const bool removed = Remove(installFolder, name);
        static_cast<void>(removed);
        close(folder);
    }
}
