// The wizard's locations page: the two folder choosers, each with its full
// path under it, the space figures, and Forward only while both folders are
// usable and the install volume has strictly more space than needed; while it
// is off, the reason stands under the folder at fault. A chosen folder holding
// other files and no receipt gets a new "Orvex-VERSION" inside it.
//
// Main thread only. Setup proposes the default folders on the first visit and
// keeps the user's choice later; a folder not made yet is judged by the nearest
// existing folder above it.
#pragma once

#include <gtk/gtk.h>

class LocationsPage {
public:
    static void Setup();
    // Forward, and the reason beside each folder while it is off.
    static void Validate();
    // The page says that the download was cancelled, until it is next set up.
    static void SayDownloadCancelled();
    // Takes the reference: the folder the user chose in the install chooser.
    static void TakeInstallChoice(GFile* chosen);
    static void RememberChoice(GFile* chosen, GFile* installFolder);
    static GFile* ChosenInstallFolder();

private:
    // The user's last choice and the install folder it led to, while the
    // record still holds that folder.
    static GFile* chosenFolder;
    static GFile* installFolderOfChoice;
};

extern "C" {
G_MODULE_EXPORT void OnDownloadLocationTypeToggled(GtkToggleButton* button, gpointer data);
G_MODULE_EXPORT void OnDownloadLocationChanged(GtkFileChooser* chooser, gpointer data);
G_MODULE_EXPORT void OnInstallLocationChanged(GtkFileChooser* chooser, gpointer data);
}
