// What installing a package needs besides unpacking it: where a .pkg's payload
// goes (from the component's title or its PackageInfo text, through the two
// remap tables of macOS folders, never outside the install folder), the folders
// on the way there entered without following a link, a package file opened
// only when it is a regular file, the details log, and the flag that stops an
// installation.
//
// Main thread only, but OpenRegularFile and RelativePath, which any thread may
// call. Cancel (the window's Cancel, a signal while the console installs)
// stops whatever waits for the installation: CancelWanted holds from then
// until ForgetCancel, which an installation calls as it begins.
#pragma once

#include <glib.h>

#include <map>
#include <string>

extern const char* const kPkgSuffix;
extern const char* const kArchiveSuffix;

class Installation {
public:
    // Opens a regular file for reading without following a final link and
    // without blocking (a FIFO) or opening a device; -1 otherwise, with reason
    // set to a text for the user.
    static int OpenRegularFile(const char* path, const char** reason);
    // The folder at relative below the open install folder installFd (made
    // with its parents when missing), every folder on the way entered without
    // following a link; -1 with failure set to the message, newline included.
    // installFolder and target name the folders in messages.
    static int OpenTargetFolder(int installFd, const char* installFolder, const std::string& relative,
                                const char* target, std::string& failure);
    // path without empty and "." elements: "./Editor//Data/" gives "Editor/Data".
    static std::string RelativePath(const char* path);

    static char* RemapInstallationPath(char* location);
    static char* RemapTitle(char* title);
    // Fills the two tables as a run starts.
    static void LoadRemapTables();
    // The folder below installFolder that a .pkg's payload goes into, from the
    // component's title, else the PackageInfo text (null: no such text); null
    // when the package's install location would lead outside installFolder,
    // with failure set to the message, newline included.
    static char* ChoosePayloadTarget(const char* title, const char* packageInfo, const char* installFolder,
                                     std::string& failure);

    static void Cancel();
    static bool CancelWanted();
    static void ForgetCancel();
    // No Cancel and no tables, as for a run that has not started.
    static void Reset();

private:
    static bool shouldCancel;
    static std::map<std::string, std::string> osxPathMap;
    static std::map<std::string, std::string> osxTitleMap;
};

void AppendInstallationDetails(const char* format, ...) G_GNUC_PRINTF(1, 2);
