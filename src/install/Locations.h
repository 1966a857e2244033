// Where the editor is installed and where its packages are downloaded: the one
// InstallationSettings record, the locations page, and the unattended checks.
//
// Main thread only. In unattended mode a failed check prints its message and
// ends the process with status 1; in the wizard it only keeps Forward off.
// createdInstallLocation always speaks of the folder in installLocation; only
// such a folder is ever removed, and it is moved to the trash, never deleted.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

extern const char* const kInstallationSizePrefix;
extern const char* const kAvailableSpacePrefix;

struct InstallationSettings {
    GFile* installLocation = nullptr;
    GFile* downloadLocation = nullptr;
    bool createdInstallLocation = false;
    bool useTemporaryDownloadLocation = true;
    double requiredSpace = 0;
    double availableSpace = 0;
    // The private folder made for this run's packages when the temporary choice
    // is on (mode 0700 inside the system temporary directory); null until made.
    char* temporaryDownloadFolder = nullptr;

    InstallationSettings() = default;
};

InstallationSettings* GetInstallationSettings();
void DoInstallationSetup();
void SetInstallationLocations(char* installLocation, char* downloadLocation);
void DoInstallationCleanup(bool completed);
void UpdateAvailableSpace();
void ValidateInstallationSettings();
GFile* FileForUserPath(const char* path);
// The folder the default install folder is proposed in when it is usable:
// "/opt", or the value of ORVEXSETUP_SYSTEM_FOLDER when that is set (tests).
const char* SystemInstallParent();

extern "C" {
G_MODULE_EXPORT void OnDownloadLocationTypeToggled(GtkToggleButton* button, gpointer data);
G_MODULE_EXPORT void OnDownloadLocationChanged(GtkFileChooser* chooser, gpointer data);
G_MODULE_EXPORT void OnInstallLocationChanged(GtkFileChooser* chooser, gpointer data);
}
