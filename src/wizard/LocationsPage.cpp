#include "wizard/LocationsPage.h"

#include "app/Options.h"
#include "install/Locations.h"
#include "wizard/Builder.h"

// A chooser that refuses the folder shows none; the validation then keeps Forward off.
static void SetChooserFolder(const char* id, GFile* folder)
{
    GError* error = nullptr;
    if (!gtk_file_chooser_set_file(GTK_FILE_CHOOSER(GetObject(id)), folder, &error))
        g_error_free(error);
}

static void ShowLocationsInChoosers(InstallationSettings* settings)
{
    SetChooserFolder("installLocationButton", settings->installLocation);
    if (g_DownloadLocation)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(GetObject("downloadLocationCustomCheckbox")), TRUE);
    GFile* download = ProposedDownloadFolder();
    SetChooserFolder("downloadLocationButton", download);
    g_object_unref(download);
}

static bool ChooserFolderIsUsable(const char* id)
{
    GFile* folder = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(GetObject(id)));
    bool usable = FolderIsUsable(folder);
    if (folder)
        g_object_unref(folder);
    return usable;
}

static bool TemporaryChoiceIsActive()
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject("downloadLocationTemporaryCheckbox")));
}

void LocationsPage::Setup()
{
    ShowRequiredSpace();
    ProposeDefaultInstallLocation();
    ShowLocationsInChoosers(GetInstallationSettings());
    UpdateAvailableSpace();
    Validate();
}

// The wizard judges what the choosers show, which the handlers copy into the record.
void LocationsPage::Validate()
{
    const bool temporary = TemporaryChoiceIsActive();
    const bool downloadAcceptable = temporary || ChooserFolderIsUsable("downloadLocationButton");
    const bool installAcceptable = ChooserFolderIsUsable("installLocationButton");
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("downloadLocationButton")), !temporary);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), TRUE);
    const bool enoughSpace = HasEnoughSpace(GetInstallationSettings(), true);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")),
                             downloadAcceptable && installAcceptable && enoughSpace);
}

static void DownloadLocationTypeChanged()
{
    InstallationSettings* settings = GetInstallationSettings();
    settings->useTemporaryDownloadLocation = TemporaryChoiceIsActive();
    GFile* chosen = nullptr;
    if (!settings->useTemporaryDownloadLocation)
        chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(GetObject("downloadLocationButton")));
    ChangeDownloadLocation(chosen);
    LocationsPage::Validate();
}

static void DownloadLocationChosen(GtkFileChooser* chooser)
{
    InstallationSettings* settings = GetInstallationSettings();
    if (settings->useTemporaryDownloadLocation)
        return;
    GFile* folder = gtk_file_chooser_get_file(chooser);
    if (folder && (!settings->downloadLocation || !g_file_equal(folder, settings->downloadLocation)))
        ChangeDownloadLocation(folder);
    else if (folder)
        g_object_unref(folder);
    LocationsPage::Validate();
}

static void InstallLocationChosen(GtkFileChooser* chooser)
{
    if (GFile* folder = gtk_file_chooser_get_file(chooser))
        ChangeInstallLocation(folder);
    UpdateAvailableSpace();
    LocationsPage::Validate();
}

void OnDownloadLocationTypeToggled(GtkToggleButton*, gpointer)
{
    DownloadLocationTypeChanged();
}

void OnDownloadLocationChanged(GtkFileChooser* chooser, gpointer)
{
    DownloadLocationChosen(chooser);
}

void OnInstallLocationChanged(GtkFileChooser* chooser, gpointer)
{
    InstallLocationChosen(chooser);
}
