// The wizard's locations page: the install and download folder choosers, the
// space figures, and Forward only while both folders are usable and the install
// folder's volume has strictly more space than the components need.
//
// Main thread only. The handlers copy the choosers into InstallationSettings
// and judge again; Setup proposes the default folders and judges them.
#pragma once

#include <gtk/gtk.h>

class LocationsPage {
public:
    static void Setup();
    static void Validate();
};

extern "C" {
G_MODULE_EXPORT void OnDownloadLocationTypeToggled(GtkToggleButton* button, gpointer data);
G_MODULE_EXPORT void OnDownloadLocationChanged(GtkFileChooser* chooser, gpointer data);
G_MODULE_EXPORT void OnInstallLocationChanged(GtkFileChooser* chooser, gpointer data);
}
