// Unpacking archives and installing the downloaded packages into the install
// folder: .pkg (a xar holding Payload and PackageInfo) and .tar.xz.
//
// Main thread only. DoInstallation schedules the whole run as one idle callback;
// events are pumped after every entry and, within an entry, between data blocks
// at least every 20 ms, so handlers (Cancel, details) act at once. Progress, the
// details log and the question after a failed package (with its cause, also kept
// in the record's failureCause) go out through Output(); the console ends the
// run at a failed package. Once shouldCancel is set the run ends at its next
// event pump without touching the install list again (the window's Cancel
// deletes it) and asks nothing. Each package is opened again and its digest
// checked before it is unpacked, so one package at a time is open.
// No entry is ever written outside its destination, no folder on the way from
// the install folder to a package's target is entered through a link, and only
// regular files, folders, symlinks and hard links are created. A package whose
// files come to more than its bound (UnpackBound.h) fails there and leaves
// nothing it wrote.
// A component's installedFiles lists, in archive order, every path it put into
// the install folder other than folders (files, symlinks, hard links), relative
// to the install folder, each once.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "install/UnpackBound.h"

struct GrowingFile;

extern const char* const kPkgSuffix;
extern const char* const kArchiveSuffix;
extern const char* const kInstallLocationSentinel;
extern const char* const kOSXDefaultInstallLocation;

// An open archive or folder with the name messages give it; fd -1: not open yet.
struct OpenedPath {
    const char* path;
    int fd;
};

// What one extraction did.
struct ArchiveExtraction {
    // The entries written, as the archive stores their names, in archive order;
    // empty when the extraction failed (an unreadable archive, or an entry that
    // could not or may not be written). A cancelled extraction keeps the
    // entries so far, the one cut short included.
    std::vector<std::string> names;
    // The entries on disk other than folders, as paths relative to the
    // destination ("./a//b" is "a/b"), each once; kept after a failure too.
    std::vector<std::string> files;
    // The message printed for the failure, without its newline; empty when none was.
    std::string failure;
    // The files came to more than the extraction's bound allows: it stopped
    // there and took away the files it wrote and the folders it made (files
    // is empty), but not what they replaced.
    bool passedBound = false;
};

class Installation {
public:
    // Makes destination with its parents and extracts the archive at archivePath
    // into it. A folder that cannot be made is the caller's to report.
    static ArchiveExtraction ExtractArchive(const char* archivePath, const char* destination, bool showDetails,
                                            const UnpackBound* bound = nullptr);
    // Extracts an archive into an open folder. An open archive is read from its
    // start and left open; one that is not open is opened by its path, which
    // must name a regular file (never a link, a FIFO or a device). With
    // growing, the archive is read as far as its writer got, waiting for more
    // (see ArchiveInput.h). A .xz stream of several blocks is decoded on
    // several threads. With a bound, what the files come to is counted against
    // it (without one, only the volume bounds them).
    // The current directory is the caller's again when either returns.
    static ArchiveExtraction ExtractArchiveAt(OpenedPath archive, OpenedPath folder, bool showDetails,
                                              GrowingFile* growing = nullptr, const UnpackBound* bound = nullptr);
    // Opens a regular file for reading without following a final link and
    // without blocking (a FIFO) or opening a device; -1 otherwise, with reason
    // set to a text for the user.
    static int OpenRegularFile(const char* path, const char** reason);
    // The folder at relative below the open install folder installFd (made
    // with its parents when missing), every folder on the way entered without
    // following a link; -1 after the failure is reported, its message added to
    // cause. installFolder and target name the folders in messages.
    static int OpenTargetFolder(int installFd, const char* installFolder, const std::string& relative,
                                const char* target, std::string& cause);
    // Removes what path (relative, without "..") names below the open folder,
    // entering no link on the way; a folder only when it is empty. What cannot
    // be removed stays.
    static void RemoveBelow(int folder, const std::string& path, bool isFolder);
    // path without empty and "." elements: "./Editor//Data/" gives "Editor/Data".
    static std::string RelativePath(const char* path);
    static void SetCurrentArchiveExtractionProgress(double fraction);

    static void DoInstallation();
    static gboolean InstallAllComponents();
    static bool InstallComponentFromPkg(ComponentManager::Component* component);
    static bool InstallComponentFromArchive(ComponentManager::Component* component);
    static char* RemapInstallationPath(char* location);
    static char* RemapTitle(char* title);
    // Fills the two tables as a run starts.
    static void LoadRemapTables();
    static void Cancel();
    // The counters, the flag and the maps of a run that has not started.
    static void Reset();

    // The folder below installFolder that a .pkg's payload goes into, from the
    // component's title, else the PackageInfo text (null: no such text); null
    // when the package's install location would lead outside installFolder,
    // after the message is printed (and kept in failure when given).
    static char* ChoosePayloadTarget(const char* title, const char* packageInfo, const char* installFolder,
                                     std::string* failure = nullptr);

    static guint64 stepCount;
    static guint64 currentStep;
    static bool shouldCancel;
    static std::map<std::string, std::string> osxPathMap;
    static std::map<std::string, std::string> osxTitleMap;
};

void AppendInstallationDetails(const char* format, ...) G_GNUC_PRINTF(1, 2);
