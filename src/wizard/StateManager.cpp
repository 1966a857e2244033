#include "wizard/StateManager.h"

#include <glib/gstdio.h>

#include "app/Lifecycle.h"
#include "app/RunOutput.h"
#include "download/ComponentDownloader.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "wizard/Builder.h"
#include "wizard/ComponentPage.h"
#include "wizard/License.h"
#include "wizard/LocationsPage.h"

const char* const kEditorDirectory = "Editor";
const char* const kOrvexExecutable = "Orvex";

// The completion page is the last; Forward there reads "Finish".
static const int kPageCount = 7;

// -1 until the window is first mapped, then the notebook page on show.
int StateManager::state = -1;

void StateManager::Reset()
{
    state = -1;
}

static GtkWidget* Widget(const char* id)
{
    return GTK_WIDGET(GetObject(id));
}

static void ShowCurrentState()
{
    gtk_notebook_set_current_page(GTK_NOTEBOOK(GetObject("contentPane")), StateManager::state);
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
    Quit(true);
}

// Forward gets its stock look back whatever an earlier page did with it; only
// the completion page turns it into Finish.
static void DoInstallingPage()
{
    GtkButton* forward = GTK_BUTTON(GetObject("forwardButton"));
    gtk_button_set_label(forward, "gtk-go-forward");
    g_object_set(forward, "use-stock", TRUE, nullptr);
    Installation::DoInstallation();
}

static void DoCompletionPage()
{
    GtkButton* forward = GTK_BUTTON(GetObject("forwardButton"));
    g_object_set(forward, "use-stock", FALSE, nullptr);
    gtk_button_set_label(forward, "Finish");
    gtk_widget_set_sensitive(GTK_WIDGET(forward), TRUE);
    gtk_widget_set_sensitive(Widget("backButton"), FALSE);
    gtk_widget_set_sensitive(Widget("cancelButton"), FALSE);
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

void StateManager::RunSetupForPage(int page)
{
    switch (page) {
    case 0:
        DoIntroduction();
        break;
    case 1:
        DoLicenseAgreement();
        break;
    case 2:
        ComponentPage::DoComponentSelection();
        break;
    case 3:
        LocationsPage::Setup();
        break;
    case 4:
        ComponentDownloader::DoDownloadComponents();
        break;
    case 5:
        DoInstallingPage();
        break;
    case 6:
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
    if (StateManager::state != -1 || starting)
        return TRUE;
    starting = true;
    InitializeEverything();
    starting = false;
    StateManager::NextState();
    // The notebook already shows page 0, so no switch-page runs its set-up.
    DoIntroduction();
    return TRUE;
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
    CleanupEverything(false);
    Quit(false);
}
