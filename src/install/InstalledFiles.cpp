#include "install/InstalledFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "install/EntryWriter.h"
#include "install/FileDigest.h"

static const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
static const char* const kLinkPrefix = "link:";

// The folders on the way to a listed file, each open: the install folder's
// descriptor is borrowed, the others are closed with the way.
struct Way {
    std::vector<std::string> parts;
    std::vector<int> folders; // folders[i] holds parts[i]

    ~Way()
    {
        for (size_t index = 1; index < folders.size(); ++index)
            close(folders[index]);
    }
    int Parent() const { return folders.back(); }
    const char* Leaf() const { return parts.back().c_str(); }
};

// False when the path is not one of ours or a folder on the way is not a
// plain folder: the file is then not in the install folder at all, and a link
// in a folder's place is never followed to look for it.
static bool OpenWay(int folder, const std::string& file, Way& way)
{
    std::string cause;
    if (!EntryWriter::SplitEntryPath(file.c_str(), way.parts, cause) || way.parts.empty())
        return false;
    way.folders.push_back(folder);
    for (size_t index = 0; index + 1 < way.parts.size(); ++index) {
        const int next = openat(way.Parent(), way.parts[index].c_str(), kFolderFlags);
        if (next == -1)
            return false;
        way.folders.push_back(next);
    }
    return true;
}

static bool KindMatches(const ListedFile& file, const struct stat& info)
{
    if (S_ISDIR(info.st_mode) || (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)))
        return false;
    if (file.digest.empty())
        return true;
    const bool listedAsLink = file.digest.compare(0, strlen(kLinkPrefix), kLinkPrefix) == 0;
    return listedAsLink == S_ISLNK(info.st_mode);
}

static FileState StateAt(const Way& way, const ListedFile& file, bool readContents)
{
    struct stat info {};
    if (fstatat(way.Parent(), way.Leaf(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? FileState::Missing : FileState::Changed;
    if (!KindMatches(file, info) || info.st_uid != geteuid() || static_cast<guint64>(info.st_size) != file.size)
        return FileState::Changed;
    if (file.hasTime && (info.st_mtim.tv_sec != file.seconds || info.st_mtim.tv_nsec != file.nanoseconds))
        return FileState::Changed;
    if (readContents && !file.digest.empty() && FileDigest::OfEntry(way.Parent(), way.Leaf(), info) != file.digest)
        return FileState::Changed;
    return FileState::AsInstalled;
}

FileState InstalledFiles::StateOf(int folder, const ListedFile& file, bool readContents)
{
    Way way;
    if (!OpenWay(folder, file.path, way))
        return FileState::Missing;
    return StateAt(way, file, readContents);
}

// From the file's own folder up, each folder that is empty now goes; the
// first that is not (or is no longer a folder) ends the climb.
static void RemoveEmptyFolders(const Way& way)
{
    for (size_t index = way.folders.size() - 1; index > 0; --index) {
        if (unlinkat(way.folders[index - 1], way.parts[index - 1].c_str(), AT_REMOVEDIR) != 0)
            return;
    }
}

FileState InstalledFiles::RemoveIfAsInstalled(int folder, const ListedFile& file)
{
    Way way;
    if (!OpenWay(folder, file.path, way))
        return FileState::Missing;
    // Without its time and digest (an older receipt) a file cannot be known
    // to be as installed, so it is kept.
    const FileState state = StateAt(way, file, true);
    if (state == FileState::AsInstalled && (!file.hasTime || file.digest.empty()))
        return FileState::Changed;
    if (state != FileState::AsInstalled)
        return state;
    if (unlinkat(way.Parent(), way.Leaf(), 0) != 0)
        return errno == ENOENT ? FileState::Missing : FileState::Changed;
    RemoveEmptyFolders(way);
    return state;
}

std::string InstalledFiles::PathIn(const char* folderPath, const std::string& file)
{
    g_autofree char* path = g_build_filename(folderPath, file.c_str(), nullptr);
    return path;
}
