// Writes archive entries below one folder through descriptors only: never the
// current directory, never through a symbolic link below the folder, so that
// packages unpack on several threads at once, each into a staging folder of
// its own. Regular files with their data, folders, symbolic links and hard
// links to entries written before; any other kind is refused. Modes are the
// archive's less the umask and without set-id bits; owners and times are not
// restored. A later entry of a path replaces an earlier one. What the files
// come to is counted against the package's bound, which no block passes. Each
// entry's content digest (XXH3-128) is taken from the bytes as they are
// written, so an installed file is never read again to learn it, and so is
// its size and modification time, from the open file.
//
// One thread per writer; writers of different folders may run side by side.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "install/FileDigest.h"
#include "install/UnpackBound.h"

struct archive;
struct archive_entry;

class EntryWriter {
public:
    // Stops at the next data block once `stopped` is set. `written` counts
    // what the package wrote, across its writers.
    EntryWriter(int rootFd, const std::atomic<bool>& stopped, const UnpackBound& bound, WrittenBytes& written);
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // The entry the reader is at, data included; false with the cause.
    bool Write(archive* reader, archive_entry* entry, std::string& cause);
    // The written entry's path below the root, parts joined by one separator
    // ("" for the root itself).
    const std::string& RelativePath() const { return relativePath; }
    // The written entry's digest, as FileDigest::Of names it: its bytes for a
    // file or a hard link, its target for a symbolic link; "" for a folder.
    const std::string& Digest() const { return digest; }
    // The written entry's status as it was made; unknown for a folder or a
    // symbolic link, or when it could not be had.
    const ComponentManager::FileStamp& Stamp() const { return stamp; }
    // Write failed because the entry would take the package past its bound.
    bool PassedBound() const { return passedBound; }

    // The parts of an entry's path without "." and empty parts; false for an
    // absolute path, a ".." part or an empty name.
    static bool SplitEntryPath(const char* name, std::vector<std::string>& parts, std::string& cause);

private:
    int ParentOf(const std::vector<std::string>& parts, std::string& cause);
    void ForgetParent();
    bool Reaches(guint64 end, std::string& cause);
    bool WriteEntry(archive* reader, archive_entry* entry, const std::vector<std::string>& parts, std::string& cause);
    bool WriteData(archive* reader, int fd, guint64& digested, std::string& cause);
    bool WriteFile(archive* reader, archive_entry* entry, int parent, const std::string& leaf, std::string& cause);
    void KeepStamp(const struct stat* info);
    void KeepStampOf(int parent, const std::string& leaf);

    int rootFd;
    const std::atomic<bool>& stopped;
    const UnpackBound& bound;
    WrittenBytes& written;
    bool passedBound = false;
    std::string parentPath; // the folder the last entry went into, kept open
    int parentFd = -1;
    std::string relativePath;
    FileDigest content;
    bool digestInOrder = true;
    std::string digest;
    ComponentManager::FileStamp stamp;
    std::unordered_map<std::string, std::string> digests; // of the files written so far, for hard links to them
};
