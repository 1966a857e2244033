#include "wizard/LocationsPage.h"

#include "common/Options.h"
#include "common/SizeText.h"
#include "install/Locations.h"
#include "wizard/AccessibleWidgets.h"
#include "wizard/Builder.h"
#include "wizard/ForwardReason.h"

// A folder chooser shows only a folder's name, and none for a folder not made yet.
static const char* const kNotMadeYetFormat = "%s (made when the download starts)";
static const char* const kDownloadCancelled = "Download cancelled. Press Forward to continue.";
static const char* const kCannotWrite = "You cannot write to this folder";
static const char* const kTooLittleSpaceFormat = "Needs %s; %s free";

GFile* LocationsPage::chosenFolder = nullptr;
GFile* LocationsPage::installFolderOfChoice = nullptr;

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

// The full path of folder under its chooser, also its tooltip and, for screen
// readers, the chooser's accessible description. Only the install folder is
// made by the installer.
static void ShowChooserPath(const char* chooserId, const char* labelId, GFile* folder, bool madeByTheDownload)
{
    g_autofree char* path = folder ? g_file_get_path(folder) : nullptr;
    g_autofree char* text = nullptr;
    if (path && madeByTheDownload && !g_file_query_exists(folder, nullptr))
        text = g_strdup_printf(kNotMadeYetFormat, path);
    else
        text = g_strdup(path ? path : "");
    GtkWidget* label = GTK_WIDGET(GetObject(labelId));
    gtk_label_set_text(GTK_LABEL(label), text);
    gtk_widget_set_tooltip_text(label, text);
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(Chooser(chooserId))), text);
}

static void ShowDownloadPath()
{
    GFile* folder = gtk_file_chooser_get_file(Chooser("downloadLocationButton"));
    ShowChooserPath("downloadLocationButton", "downloadLocationPathLabel", folder, false);
    if (folder)
        g_object_unref(folder);
}

// Where the installation goes, which is inside the chosen folder when that
// holds other files.
static void ShowInstallPath()
{
    ShowChooserPath("installLocationButton", "installLocationPathLabel", GetInstallationSettings()->installLocation,
                    true);
}

// Takes the references.
void LocationsPage::RememberChoice(GFile* chosen, GFile* installFolder)
{
    if (chosenFolder)
        g_object_unref(chosenFolder);
    if (installFolderOfChoice)
        g_object_unref(installFolderOfChoice);
    chosenFolder = chosen;
    installFolderOfChoice = installFolder;
}

// What the install chooser shows: the folder the user chose while the record
// still installs where that choice led, else the install folder itself.
GFile* LocationsPage::ChosenInstallFolder()
{
    GFile* installLocation = GetInstallationSettings()->installLocation;
    if (chosenFolder && installLocation && g_file_equal(installFolderOfChoice, installLocation))
        return chosenFolder;
    return installLocation;
}

// A folder chosen again, or the one the page showed, is not judged again: the
// folder the installation goes into would otherwise judge its own files.
void LocationsPage::TakeInstallChoice(GFile* chosen)
{
    GFile* shown = ChosenInstallFolder();
    if (shown && g_file_equal(chosen, shown)) {
        g_object_unref(chosen);
        return;
    }
    ChangeInstallLocation(InstallFolderForChoice(chosen));
    RememberChoice(chosen, G_FILE(g_object_ref(GetInstallationSettings()->installLocation)));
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
    LocationsPage::RememberChoice(nullptr, nullptr);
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
    GFile* chosen = LocationsPage::ChosenInstallFolder();
    LookAgainAtInstallFolder(chosen);
    SetChooserFolder("installLocationButton", chosen);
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

static bool DownloadFolderIsUsable()
{
    GFile* folder = gtk_file_chooser_get_file(Chooser("downloadLocationButton"));
    const bool usable = FolderIsUsable(folder);
    if (folder)
        g_object_unref(folder);
    return usable;
}

// A chooser that refused its folder shows none, and nothing can be installed there.
static bool InstallFolderIsUsable()
{
    GFile* shown = gtk_file_chooser_get_file(Chooser("installLocationButton"));
    if (!shown)
        return false;
    g_object_unref(shown);
    return FolderIsUsableOnceMade(GetInstallationSettings()->installLocation);
}

// Sizes as the rest of the wizard writes them; g_free it.
static char* TooLittleSpaceText(const InstallationSettings* settings)
{
    g_autofree char* needed = FormatScaledSize(GigabytesAsBytes(settings->requiredSpace));
    g_autofree char* free = FormatScaledSize(GigabytesAsBytes(settings->availableSpace));
    return g_strdup_printf(kTooLittleSpaceFormat, needed, free);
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

// The download folder is judged as its chooser shows it; the install folder
// as the record has it, which the chooser's handler keeps in step. Space
// counts only for a folder that can be written to.
void LocationsPage::Validate()
{
    const InstallationSettings* settings = GetInstallationSettings();
    const bool temporary = TemporaryChoiceIsActive();
    const bool downloadAcceptable = temporary || DownloadFolderIsUsable();
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("downloadLocationButton")), !temporary);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("downloadLocationPathLabel")), !temporary);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), TRUE);
    g_autofree char* spaceReason = HasEnoughSpace(settings, true) ? nullptr : TooLittleSpaceText(settings);
    const char* installReason = InstallFolderIsUsable() ? spaceReason : kCannotWrite;
    ForwardReason::Show({{"downloadLocationReasonLabel", downloadAcceptable ? nullptr : kCannotWrite},
                         {"installLocationReasonLabel", installReason}});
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
        LocationsPage::TakeInstallChoice(folder);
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
