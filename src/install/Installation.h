// Unpacking archives and installing the downloaded packages into the install
// folder: .pkg (a xar holding Payload and PackageInfo) and .tar.xz.
//
// Main thread only. DoInstallation schedules the whole run as one idle callback;
// inside it FlushEvents lets handlers (Cancel, details) run between entries.
// Progress, the details log and the question after a failed package go out
// through Output(); the console ends the run at a failed package.
// Once shouldCancel is set the run ends at its next event pump without touching
// the install list again (the window's Cancel deletes it) and asks nothing.
// An extraction returns the names of the entries written, in archive order;
// empty means failure (an unreadable archive, or an entry that could not be
// written). No entry is ever written outside the destination folder.
// The current directory is restored before ExtractArchive returns.
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <vector>

#include "catalogue/ComponentManager.h"

extern const char* const kPkgSuffix;
extern const char* const kArchiveSuffix;
extern const char* const kInstallLocationSentinel;
extern const char* const kOSXDefaultInstallLocation;

class Installation {
public:
    static std::vector<std::string> ExtractArchive(char* archivePath, char* destination, bool showDetails);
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
    // when the package's install location would lead outside installFolder.
    static char* ChoosePayloadTarget(const char* title, const char* packageInfo, const char* installFolder);

    static guint64 stepCount;
    static guint64 currentStep;
    static bool shouldCancel;
    static std::map<std::string, std::string> osxPathMap;
    static std::map<std::string, std::string> osxTitleMap;
};

void AppendInstallationDetails(const char* format, ...) G_GNUC_PRINTF(1, 2);
