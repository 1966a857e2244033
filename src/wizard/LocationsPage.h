// The wizard's locations page: the install and download folder choosers, each
// with its full path beside it, the space figures, and Forward only while both
// folders are usable and the install folder's volume has strictly more space
// than the components need.
//
// Main thread only. The handlers copy the choosers into InstallationSettings
// and judge again. Setup proposes the default folders on the first visit and
// keeps the user's choice on later ones; the default install folder is only
// proposed here (made when the download starts), so until then it is judged by
// the nearest folder above it that exists.
#pragma once

#include <gtk/gtk.h>

class LocationsPage {
public:
    static void Setup();
    static void Validate();
    // The page says that the download was cancelled, until it is next set up.
    static void SayDownloadCancelled();
};

extern "C" {
G_MODULE_EXPORT void OnDownloadLocationTypeToggled(GtkToggleButton* button, gpointer data);
G_MODULE_EXPORT void OnDownloadLocationChanged(GtkFileChooser* chooser, gpointer data);
G_MODULE_EXPORT void OnInstallLocationChanged(GtkFileChooser* chooser, gpointer data);
}
