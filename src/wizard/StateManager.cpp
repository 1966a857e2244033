#include "wizard/StateManager.h"

#include <glib/gstdio.h>

#include "app/Lifecycle.h"
#include "common/RunOutput.h"
#include "download/ComponentDownloader.h"
#include "install/InstallLock.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "install/StreamingInstall.h"
#include "wizard/Builder.h"
#include "wizard/CompletionPage.h"
#include "wizard/ComponentPage.h"
#include "wizard/Dialogs.h"
#include "wizard/ForwardReason.h"
#include "wizard/License.h"
#include "wizard/LocationsPage.h"
#include "wizard/WizardRun.h"

const char* const kEditorDirectory = "Editor";
const char* const kOrvexExecutable = "Orvex";

static const char* const kInstallFolderNotMadeFormat = "Unable to make the install folder '%s'";

// -1 until the window is first mapped, then the notebook page on show.
int StateManager::state = -1;
bool StateManager::workBegun = false;

int StateManager::State()
{
    return state;
}

void StateManager::ResumeAt(int page)
{
    state = page;
}

void StateManager::NoteWorkBegun()
{
    workBegun = true;
}

void StateManager::Reset()
{
    state = -1;
    workBegun = false;
    CancelQuestion::Reset();
    CompletionPage::Reset();
}

static GtkWidget* Widget(const char* id)
{
    return GTK_WIDGET(GetObject(id));
}

// A page shown with nothing focused leaves keyboard users nowhere, as when
// Forward turns insensitive under the focus; a page without controls of its
// own hands the focus to Forward.
static void FocusFirstControl()
{
    GtkWidget* page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(GetObject("contentPane")), StateManager::State());
    gtk_window_set_focus(GTK_WINDOW(GetObject("mainWindow")), nullptr);
    if (!page || !gtk_widget_child_focus(page, GTK_DIR_TAB_FORWARD))
        gtk_widget_grab_focus(Widget("forwardButton"));
}

// A page that holds Forward back says why again in its set-up.
static void ShowCurrentState()
{
    if (gtk_notebook_get_current_page(GTK_NOTEBOOK(GetObject("contentPane"))) != StateManager::State())
        ForwardReason::Clear();
    gtk_notebook_set_current_page(GTK_NOTEBOOK(GetObject("contentPane")), StateManager::State());
    FocusFirstControl();
}

// The editor is started from its own folder, as it expects; whether it starts is
// the editor's business, so a failure leaves nothing for the installer to report.
static void LaunchOrvex()
{
    GFile* installLocation = GetInstallationSettings()->installLocation;
    char* installPath = installLocation ? g_file_get_path(installLocation) : nullptr;
    if (!installPath)
        return;
    char* editorPath = g_strdup_printf("%s/%s", installPath, kEditorDirectory);
    char* executablePath = g_strdup_printf("%s/%s", editorPath, kOrvexExecutable);
    if (g_chdir(editorPath) == 0) {
        char* argv[] = {executablePath, nullptr};
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, nullptr, nullptr);
    }
    g_free(executablePath);
    g_free(editorPath);
    g_free(installPath);
}

static void Finish()
{
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject("launchOrvexCheckbox"))))
        LaunchOrvex();
    CleanupEverything(true);
    EndWizardRun();
}

static gboolean BackToLocations(gpointer)
{
    return StateManager::PreviousState();
}

// A folder refused for the way to it says so alone; any other failure names
// the install folder that could not be made.
static void ShowLocationFailure(const GError* error)
{
    if (error->domain == LocationRefusalQuark()) {
        PrintMessage("%s\n", error->message);
        ShowErrorMessage(error->message, nullptr);
        return;
    }
    g_autofree char* path = g_file_get_path(GetInstallationSettings()->installLocation);
    g_autofree char* primary = g_strdup_printf(kInstallFolderNotMadeFormat, path ? path : "");
    PrintMessage("%s: %s\n", primary, error->message);
    ShowErrorMessage(primary, error->message);
}

static char* InstallFolderPath()
{
    return g_file_get_path(GetInstallationSettings()->installLocation);
}

// One installation at a time into a folder, as for the console: a second run
// waits here, with the window answering, until the first lets go. The lock of
// an earlier pass of this run is let go first, or it would be waited for.
static bool LockInstallFolder()
{
    g_autofree char* folder = InstallFolderPath();
    InstallLock::Reset();
    std::string failure;
    if (InstallLock::Take(GetInstallationSettings()->installFolder, folder, &failure))
        return true;
    // A Cancel that ended the wait ends the run; there is nothing to tell.
    if (!Installation::CancelWanted()) {
        ShowErrorMessage(failure.c_str(), nullptr);
        g_idle_add(BackToLocations, nullptr);
    }
    return false;
}

// The install list is made afresh from the ticks for each pass; what the
// folder's receipt shows installed and unchanged is left out of it.
static void LeaveOutInstalledComponents()
{
    ComponentManager::Cleanup();
    Receipt::Reset();
    ComponentManager::GetComponentsForInstall();
    g_autofree char* folder = InstallFolderPath();
    const double unchanged = Receipt::SetAsideInstalledComponents(GetInstallationSettings()->installFolder, folder);
    static_cast<void>(unchanged);
}

static gboolean ShowCompletionPage(gpointer)
{
    StateManager::ResumeAt(kInstallingPage);
    return StateManager::NextState();
}

// The default install folder is made now and not when the locations page was
// shown, so that a visit leaves nothing behind; from here on both folders are
// held and the install folder locked. A folder that cannot be had after all
// sends the user back to choose another. When everything chosen is installed
// already, there is nothing to download.
static void DoDownloadingPage()
{
    g_autoptr(GError) error = nullptr;
    if (!MakeInstallLocation(&error) || !HoldDownloadLocation(&error)) {
        ShowLocationFailure(error);
        g_idle_add(BackToLocations, nullptr);
        return;
    }
    gtk_widget_set_sensitive(Widget("forwardButton"), FALSE);
    gtk_widget_set_sensitive(Widget("backButton"), FALSE);
    if (!LockInstallFolder())
        return;
    LeaveOutInstalledComponents();
    if (ComponentManager::InstallList().empty()) {
        CompletionPage::ForgetSkipped();
        g_idle_add(ShowCompletionPage, nullptr);
        return;
    }
    StreamingInstall::Begin();
    ComponentDownloader::KeepPackagesForLaterPasses();
    ComponentDownloader::DoDownloadComponents();
}

static gboolean FinishInstallation(gpointer)
{
    StreamingInstall::Finish();
    return G_SOURCE_REMOVE;
}

// Forward gets its stock look back whatever an earlier page did with it; only
// the completion page turns it into Finish. The packages have been unpacking
// since their downloads began; what is left of it runs from the main loop,
// which it keeps pumping.
static void DoInstallingPage()
{
    GtkButton* forward = GTK_BUTTON(GetObject("forwardButton"));
    gtk_button_set_label(forward, "gtk-go-forward");
    g_object_set(forward, "use-stock", TRUE, nullptr);
    g_idle_add(FinishInstallation, nullptr);
}

// Once the installation has ended nothing is left that Cancel could save.
static void DoCompletionPage()
{
    CancelQuestion::Withdraw();
    CompletionPage::Setup();
}

gboolean StateManager::NextState()
{
    ++state;
    if (state == kPageCount)
        Finish();
    else if (state < kPageCount)
        ShowCurrentState();
    return FALSE;
}

gboolean StateManager::PreviousState()
{
    --state;
    ShowCurrentState();
    return FALSE;
}

gboolean StateManager::ReturnToLocations()
{
    state = kLocationsPage;
    ShowCurrentState();
    return FALSE;
}

void StateManager::RunSetupForPage(int page)
{
    switch (page) {
    case kIntroductionPage:
        DoIntroduction();
        break;
    case kLicensePage:
        DoLicenseAgreement();
        break;
    case kComponentPage:
        ComponentPage::DoComponentSelection();
        break;
    case kLocationsPage:
        LocationsPage::Setup();
        break;
    case kDownloadingPage:
        DoDownloadingPage();
        break;
    case kInstallingPage:
        DoInstallingPage();
        break;
    case kCompletionPage:
        DoCompletionPage();
        break;
    default:
        g_warn_message(nullptr, "Tools/Installers/LinuxBootstrapper/StateManager.cpp", 116,
                       "void RunUIForState(GtkNotebook *, gpointer, guint, gpointer)", nullptr);
        break;
    }
}

// Later map-events (the window restored after being iconified) change nothing,
// including one that arrives while the start itself waits in an error dialog.
gboolean OnMainWindowShown(GtkWidget*, GdkEvent*, gpointer)
{
    static bool starting = false;
    if (StateManager::State() != -1 || starting)
        return TRUE;
    starting = true;
    InitializeEverything();
    starting = false;
    StateManager::NextState();
    // The notebook already shows page 0, so no switch-page runs its set-up.
    DoIntroduction();
    return TRUE;
}

bool StateManager::WorkWouldBeLost()
{
    return workBegun && state != kCompletionPage;
}

// Closing the window is a Cancel too. Without work to lose it only ends the
// main loop, as it always has: what stays on disk is left alone.
gboolean OnMainWindowDeleted(GtkWidget*, GdkEvent*, gpointer)
{
    if (StateManager::WorkWouldBeLost()) {
        CancelQuestion::Ask();
        return TRUE;
    }
    gtk_main_quit();
    return FALSE;
}

void RunUIForState(GtkNotebook*, gpointer, guint page_num, gpointer)
{
    StateManager::RunSetupForPage(static_cast<int>(page_num));
}

void GoForward(GtkButton*, gpointer)
{
    StateManager::NextState();
}

void GoBack(GtkButton*, gpointer)
{
    StateManager::PreviousState();
}

void CancelEverything(GtkButton*, gpointer)
{
    if (StateManager::WorkWouldBeLost()) {
        CancelQuestion::Ask();
        return;
    }
    CleanupEverything(false);
    EndWizardRun();
}
