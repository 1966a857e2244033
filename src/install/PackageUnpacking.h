// One package unpacked into a staging folder on a thread of its own while it
// may still be arriving: a .tar.xz's archive, or the payload of a .pkg read
// straight out of its xar (no copy of it on disk) by one more thread, ahead of
// its decoder. An xz stream decodes on a thread besides the one writing its
// entries, and a stream of independent blocks on as many more as DecoderSlots
// give. What the installation says meanwhile (status, details, errors) is kept
// in order, for the main thread to say when the package's turn comes. A
// package whose files pass the request's bound fails with the bound's message.
//
// Main thread: construction, Start, Stop, Join and reading `result` after Join.
// The package's threads touch only their own copies and the staging folder
// they are given (which stays the caller's to move into place or remove); once
// done the package's thread sets the caller's `finishedSource` ready, which
// allocates nothing on that thread; the source must outlive the unpacking.
#pragma once

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "install/ArrivingFile.h"
#include "install/UnpackBound.h"

struct archive;

enum class PackageKind { Archive, Pkg };

// A line the installation says, as Output() takes it.
struct SaidLine {
    enum class Kind { Status, Details, Print } kind;
    std::string text;
};

struct UnpackRequest {
    size_t order = 0;           // the package's place in the install list
    PackageKind kind = PackageKind::Archive;
    std::string title;
    std::string packagePath;    // the package's file, as messages name it
    int stagingFd = -1;         // the staging folder, open; -1 when none could be made ...
    std::string stagingPath;
    std::string stagingError;   // ... and why: a line for the details and the output,
    std::string stagingCause;   // and one more for the output (may be empty)
    UnpackBound bound;          // what all its files together may come to
};

struct UnpackResult {
    std::vector<SaidLine> said;        // everything for an archive; up to the payload's target for a .pkg
    std::string folder;                // the staging folder's folder that holds what goes into place
    std::vector<std::string> entries;  // as the archive names them, in its order
    std::vector<std::string> files;    // what is not a folder, below `folder`, each once
    std::vector<std::string> digests;  // of files, as the last entry of each path was written
    std::vector<ComponentManager::FileStamp> stamps; // of files, likewise
    bool unpacked = false;             // the archive, or the last payload, came out whole with entries
    // A .pkg's container and what it held.
    bool containerRead = false;
    bool payloadFound = false;
    bool infoFound = false;
    std::string packageInfo;
    std::vector<SaidLine> payloadSaid; // what unpacking the payload said
    // Every byte of the package was read, and their digest.
    bool readWhole = false;
    std::string digest;
    std::string sha256; // of the same bytes, when the source was asked for it
};

class PackageUnpacking {
public:
    PackageUnpacking(const UnpackRequest& request, std::unique_ptr<ArrivingFile> source, GSource* finishedSource);
    ~PackageUnpacking();
    PackageUnpacking(const PackageUnpacking&) = delete;
    PackageUnpacking& operator=(const PackageUnpacking&) = delete;

    // False when no thread could be had; Run then does the work on the caller's.
    bool Start();
    void Run();
    bool Finished() const;
    // Makes the work end soon, failed; Join still has to wait for it.
    void Stop();
    void Join();
    ArrivingFile& Source() { return *source; }

    const UnpackRequest request;
    UnpackResult result;

private:
    void UnpackArchive();
    void UnpackPkg();
    bool HasStaging(std::vector<SaidLine>& said);
    int NewUnpackFolder(std::vector<SaidLine>& said, bool showDetails);
    bool ReadContainer(archive* container);
    bool UnpackPayload(archive* container, const std::string& name, bool isInfoToo);
    bool ExtractStream(ByteSource stream, const std::string& archiveName, bool showDetails,
                       std::vector<SaidLine>& said);
    bool ExtractEntries(archive* reader, int folder, const std::string& archiveName, bool showDetails,
                        std::vector<SaidLine>& said);

    std::unique_ptr<ArrivingFile> source;
    GSource* finishedSource;
    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};
    unsigned unpackFolders = 0;
    WrittenBytes written; // by every archive the package holds
    std::thread thread;
};
