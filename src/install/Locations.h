// Where the editor is installed and where its packages are downloaded: the one
// InstallationSettings record, the rules a folder must meet, and the console's
// checks. Knows no toolkit; the wizard's locations page builds on these.
//
// Main thread only. In the console a failed check prints its message and ends
// the run as failed. createdInstallLocation always speaks of the folder in
// installLocation; only such a folder is ever removed, and it is moved to the
// trash, never deleted.
#pragma once

#include <gio/gio.h>

#include "common/RunOutput.h"

extern const char* const kInstallationSizePrefix;
extern const char* const kAvailableSpacePrefix;

struct InstallationSettings {
    GFile* installLocation = nullptr;
    GFile* downloadLocation = nullptr;
    // The two folders as open descriptors, reached by a walk from "/" that
    // follows no link of another user (FolderWalk), held from then until they
    // change or the run ends; -1 while not reached. Work inside a folder is
    // done relative to its descriptor, never by path again.
    int installFolder = -1;
    int downloadFolder = -1;
    bool createdInstallLocation = false;
    bool useTemporaryDownloadLocation = true;
    double requiredSpace = 0;  // GB of 2^30 bytes
    double availableSpace = 0; // GB on the install folder's volume

    InstallationSettings() = default;
};

InstallationSettings* GetInstallationSettings();
// Drops the folders and puts every field back to its initial value.
void ResetInstallationSettings();

// The console's folders: only those the options name (either may be null) are
// set, made with every missing parent, and held; a failure to make one is said
// and left to the checks. False after saying why when a path names the home
// folder of a user who does not exist, or leads through a symbolic link of
// another user (then nothing is made).
bool SetInstallationLocations(const char* installLocation, const char* downloadLocation);
// A dry run's folders: as SetInstallationLocations, but nothing is made. A
// folder that is missing is not held (-1); the checks below judge it by the
// folder above it where the run would make it.
bool FindInstallationLocations(const char* installLocation, const char* downloadLocation);
// The install folder of a run that only reads or removes what is installed:
// held when it is there, never made (installFolder stays -1 when it is not).
// False after saying why when the way leads through a link of another user.
bool HoldExistingInstallLocation(const char* installLocation);
void DoInstallationCleanup(bool completed);

// "Orvex-VERSION" in the system folder when that is usable, else in the home
// folder; made when missing (then marked as made by the installer).
void ProposeDefaultInstallLocation();
// Takes the reference: the new install folder. A folder the installer made is
// trashed when another takes its place, unless it holds the new one.
void ChangeInstallLocation(GFile* folder);
// Takes the reference (null for none): the new download folder.
void ChangeDownloadLocation(GFile* folder);
// The folder named by --download-location, else the user's download folder, else home.
GFile* ProposedDownloadFolder();

void ShowRequiredSpace();
// Measures the volume of the held install folder.
void UpdateAvailableSpace();
// The console's checks of the held folders, in order: download folder, install
// folder, space. A download folder the user may not write to passes when every
// package of the install list is in it and verifies. Each says why a check
// fails and returns false; the caller ends the run.
bool ValidateInstallationSettings();
bool ValidateDownloadLocation();
bool ValidateInstallLocation();
bool ValidateAvailableSpace();
// The same checks for a dry run, where a folder not held passes when it could
// be made, and the space is measured where the install folder is or would be.
bool ValidateInstallLocationOnceMade();
bool ValidateInstallationSettingsOnceMade();

// A directory (symbolic links followed) that GIO reports as writable; a folder
// whose write access cannot be read is not usable.
bool FolderIsUsable(GFile* folder);
// The console accepts equal amounts; the wizard asks for strictly more.
bool HasEnoughSpace(const InstallationSettings* settings, bool strictlyMore);
// "Total space required: 1.25 GB" or "Space available: ..."; g_free it.
char* FormatSpaceFigure(SpaceFigure figure, double gigabytes);

// A path as the user typed it: "~" and "~/..." in the home folder, "~name/..."
// in that user's; null after saying why when there is no such user.
GFile* FileForUserPath(const char* path);

// The wizard proposes the default folder without making it, so that a visit to
// the locations page leaves nothing behind, and makes it when the download
// starts. Until then a folder is judged by the nearest folder above it that
// exists, where it will be made.
GFile* DefaultInstallLocation();               // new reference; "Orvex-VERSION" in the proposed parent
GFile* NearestExistingFolder(GFile* folder);   // new reference; folder itself when it exists
bool FolderIsUsableOnceMade(GFile* folder);
// Where the wizard installs for a folder the user chose (new reference): the
// folder itself when it is missing, empty, holds a receipt or is the current
// install folder; "Orvex-VERSION" inside it when it holds other files, so that
// the editor's files never mix with the user's. The folder is looked into only
// when the walk reaches it; anything else is taken as it is, for the checks.
GFile* InstallFolderForChoice(GFile* chosen);
void UpdateAvailableSpaceOnceMade();
// Makes a missing install folder (and the folders above it), marks it as made
// by the installer and holds it; true when it is held afterwards.
bool MakeInstallLocation(GError** error);
// Holds the chosen download folder, if any; false only when the way to it
// leads through a symbolic link of another user.
bool HoldDownloadLocation(GError** error);
// The domain of the errors of the two above when the way to a folder leads
// through a symbolic link of another user: the message is the whole refusal.
GQuark LocationRefusalQuark();
// The folder the default install folder is proposed in when it is usable:
// "/opt", or the value of ORVEXSETUP_SYSTEM_FOLDER when that is set (tests).
const char* SystemInstallParent();
