// Placeholder until the locations land.
#include "install/Locations.h"

void DoInstallationSetup() {}
void SetInstallationLocations(char*, char*) {}
void DoInstallationCleanup(bool) {}
void OnDownloadLocationTypeToggled(GtkToggleButton*, gpointer) {}
void OnDownloadLocationChanged(GtkFileChooser*, gpointer) {}
void OnInstallLocationChanged(GtkFileChooser*, gpointer) {}
