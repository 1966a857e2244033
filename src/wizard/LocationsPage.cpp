#include "wizard/LocationsPage.h"

#include "common/Options.h"
#include "install/Locations.h"
#include "wizard/AccessibleWidgets.h"
#include "wizard/Builder.h"

// A folder chooser shows only a folder's name, and none for a folder not made yet.
static const char* const kNotMadeYetFormat = "%s (made when the download starts)";
static const char* const kDownloadCancelled = "Download cancelled. Press Forward to continue.";

static GtkFileChooser* Chooser(const char* id)
{
    return GTK_FILE_CHOOSER(GetObject(id));
}

// A chooser that refuses the folder shows none; the validation then keeps Forward off.
static void SetChooserFolder(const char* id, GFile* folder)
{
    GError* error = nullptr;
    if (!gtk_file_chooser_set_file(Chooser(id), folder, &error))
        g_error_free(error);
}

// The full path beside the chooser, also its tooltip and, for screen readers,
// its accessible description. Only the install folder is made by the installer.
static void ShowChooserPath(const char* chooserId, const char* labelId, bool madeByTheDownload)
{
    GFile* folder = gtk_file_chooser_get_file(Chooser(chooserId));
    g_autofree char* path = folder ? g_file_get_path(folder) : nullptr;
    g_autofree char* text = nullptr;
    if (path && madeByTheDownload && !g_file_query_exists(folder, nullptr))
        text = g_strdup_printf(kNotMadeYetFormat, path);
    else
        text = g_strdup(path ? path : "");
    if (folder)
        g_object_unref(folder);
    GtkWidget* label = GTK_WIDGET(GetObject(labelId));
    gtk_label_set_text(GTK_LABEL(label), text);
    gtk_widget_set_tooltip_text(label, text);
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(Chooser(chooserId))), text);
}

static void ShowDownloadPath()
{
    ShowChooserPath("downloadLocationButton", "downloadLocationPathLabel", false);
}

static void ShowInstallPath()
{
    ShowChooserPath("installLocationButton", "installLocationPathLabel", true);
}

static bool TemporaryChoiceIsActive()
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject("downloadLocationTemporaryCheckbox")));
}

// The first visit proposes the folders; later visits show what the user chose.
// The custom choice is ticked after its chooser shows the folder, so that its
// handler takes that folder.
static void ProposeLocations()
{
    ChangeInstallLocation(DefaultInstallLocation());
    GFile* download = ProposedDownloadFolder();
    SetChooserFolder("downloadLocationButton", download);
    g_object_unref(download);
    if (Options::Current().downloadLocation)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(GetObject("downloadLocationCustomCheckbox")), TRUE);
}

// A chooser keeps what it learnt of a folder when it was given it: given the
// default install folder before the download made it, it reads "(None)" even
// once the folder exists, until it is given another. Passing it the parent
// first, with the page's handler held so that nothing is chosen, makes it look
// again.
static void LookAgainAtInstallFolder(GFile* folder)
{
    GFile* parent = folder && g_file_query_exists(folder, nullptr) ? g_file_get_parent(folder) : nullptr;
    if (!parent)
        return;
    GtkFileChooser* chooser = Chooser("installLocationButton");
    gpointer handler = reinterpret_cast<gpointer>(OnInstallLocationChanged);
    g_signal_handlers_block_by_func(chooser, handler, nullptr);
    GError* error = nullptr;
    if (!gtk_file_chooser_set_file(chooser, parent, &error))
        g_error_free(error);
    g_signal_handlers_unblock_by_func(chooser, handler, nullptr);
    g_object_unref(parent);
}

static void ShowLocationsInChoosers(const InstallationSettings* settings)
{
    LookAgainAtInstallFolder(settings->installLocation);
    SetChooserFolder("installLocationButton", settings->installLocation);
    if (settings->downloadLocation)
        SetChooserFolder("downloadLocationButton", settings->downloadLocation);
    ShowInstallPath();
    ShowDownloadPath();
}

// The radio button's label names the chooser beside it, for screen readers
// reaching the chooser; its mnemonic still picks the radio button.
static void NameDownloadChooserByItsLabel()
{
    GtkWidget* chooser = GTK_WIDGET(Chooser("downloadLocationButton"));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(GetObject("downloadLocationCustomCheckbox")));
    GList* labels = gtk_widget_list_mnemonic_labels(chooser);
    const bool named = g_list_find(labels, label) != nullptr;
    g_list_free(labels);
    if (!named && label)
        gtk_widget_add_mnemonic_label(chooser, label);
}

static bool ChooserFolderIsUsable(const char* id, bool onceMade)
{
    GFile* folder = gtk_file_chooser_get_file(Chooser(id));
    bool usable = onceMade ? FolderIsUsableOnceMade(folder) : FolderIsUsable(folder);
    if (folder)
        g_object_unref(folder);
    return usable;
}

void LocationsPage::Setup()
{
    gtk_widget_hide(GTK_WIDGET(GetObject("downloadCancelledLabel")));
    ShowRequiredSpace();
    InstallationSettings* settings = GetInstallationSettings();
    if (!settings->installLocation)
        ProposeLocations();
    NameDownloadChooserByItsLabel();
    ShowNameOfFolderNotMadeYet(GTK_FILE_CHOOSER_BUTTON(Chooser("installLocationButton")));
    ShowLocationsInChoosers(settings);
    UpdateAvailableSpaceOnceMade();
    Validate();
}

void LocationsPage::SayDownloadCancelled()
{
    GtkWidget* label = GTK_WIDGET(GetObject("downloadCancelledLabel"));
    gtk_label_set_text(GTK_LABEL(label), kDownloadCancelled);
    gtk_widget_show(label);
}

// The wizard judges what the choosers show, which the handlers copy into the record.
void LocationsPage::Validate()
{
    const bool temporary = TemporaryChoiceIsActive();
    const bool downloadAcceptable = temporary || ChooserFolderIsUsable("downloadLocationButton", false);
    const bool installAcceptable = ChooserFolderIsUsable("installLocationButton", true);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("downloadLocationButton")), !temporary);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("downloadLocationPathLabel")), !temporary);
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
        chosen = gtk_file_chooser_get_file(Chooser("downloadLocationButton"));
    ChangeDownloadLocation(chosen);
    LocationsPage::Validate();
}

static void DownloadLocationChosen(GtkFileChooser* chooser)
{
    ShowDownloadPath();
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
    ShowInstallPath();
    UpdateAvailableSpaceOnceMade();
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
