// Where a package is unpacked before it is known to be the verified one: a
// folder of its own inside the install folder, written only through
// descriptors (never the current directory, never through a symbolic link
// below it), so that packages unpack on several threads at once. Moving into
// place merges its tree into a folder, a later file replacing an earlier one,
// after checking that nothing stands in the way, so a refused move moves nothing.
//
// Any thread, one at a time per staging folder. A staging folder is locked
// while its run lives, and RemoveStale takes only those of runs that ended
// without removing theirs (a killed run).
#pragma once

#include <atomic>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

extern const char* const kStagingPrefix;

struct StagingFolder {
    int fd = -1;      // open, and locked, while the folder exists
    std::string path;
};

// Writes archive entries below one folder: regular files with their data,
// folders, symbolic links and hard links to entries written before. Modes are
// the archive's less the umask, without set-id bits; owners and times are not
// restored; any other kind of entry is refused.
class EntryWriter {
public:
    EntryWriter(int rootFd, const std::atomic<bool>& stopped);
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // The entry the reader is at, data included; false with the cause.
    bool Write(archive* reader, archive_entry* entry, std::string& cause);
    // The entry's path below the root ("" for the root itself), valid after a Write.
    const std::string& RelativePath() const { return relativePath; }

private:
    int ParentOf(const std::vector<std::string>& parts, std::string& cause);
    void ForgetParent();
    bool WriteData(archive* reader, int fd, std::string& cause);
    bool WriteFile(archive* reader, archive_entry* entry, int parent, const std::string& leaf, std::string& cause);

    int rootFd;
    const std::atomic<bool>& stopped;
    std::string parentPath; // the folder the last entry went into, kept open
    int parentFd = -1;
    std::string relativePath;
};

class Staging {
public:
    // A new staging folder in installFolder (which must exist).
    static bool Create(const std::string& installFolder, StagingFolder& folder, std::string& cause);
    // Deletes the folder and everything in it; nothing is followed.
    static void Remove(StagingFolder& folder);
    // Removes everything inside the folder.
    static bool Empty(int folderFd, std::string& cause);
    // Moves everything inside `from` into `to`. Causes name paths below `to`.
    static bool MoveInto(int fromFd, int toFd, std::string& cause);
    // The folder below base at a relative path (separators may repeat), made
    // with its parents (mode 0755) where missing; -1 with the cause when a part
    // is a symbolic link or not a folder.
    static int OpenFolder(int baseFd, const std::string& relative, std::string& cause);
    // Staging folders that killed runs left in installFolder.
    static void RemoveStale(const std::string& installFolder);
    // The parts of an archive entry's path without "." and empty parts; false
    // for an absolute path, a ".." part or an empty name.
    static bool SplitEntryPath(const char* name, std::vector<std::string>& parts, std::string& cause);
};
