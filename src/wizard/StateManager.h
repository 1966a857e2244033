// The wizard's page flow: the notebook page index is the state; each page runs
// its set-up when it becomes current and then has its first control focused.
// Finish on the last page optionally starts the installed editor, cleans up and
// quits. Once downloads or the installation have begun, Cancel and closing the
// window ask before they throw that work away.
//
// Main thread only. NextState, PreviousState and ReturnToLocations return FALSE
// so that they can be posted as idle callbacks that run once. State is -1
// until the window is first mapped.
#pragma once

#include <gtk/gtk.h>

extern const char* const kEditorDirectory;
extern const char* const kOrvexExecutable;

enum WizardPage {
    kIntroductionPage,
    kLicensePage,
    kComponentPage,
    kLocationsPage,
    kDownloadingPage,
    kInstallingPage,
    kCompletionPage,
    kPageCount
};

class StateManager {
public:
    static gboolean NextState();
    static gboolean PreviousState();
    // Back to the folders after the installation was stopped.
    static gboolean ReturnToLocations();
    static void RunSetupForPage(int page);
    // The page on show.
    static int State();
    // Takes page as the page on show without showing it or running its set-up:
    // the flow goes on from there, and NextState shows the page after it.
    static void ResumeAt(int page);
    // The first download pass has begun: from then on until the last page,
    // Cancel and closing the window would throw work away.
    static void NoteWorkBegun();
    static bool WorkWouldBeLost();
    // No page yet and no work begun, as before the window is first mapped.
    static void Reset();

private:
    static int state;
    static bool workBegun;
};

extern "C" {
G_MODULE_EXPORT gboolean OnMainWindowShown(GtkWidget* widget, GdkEvent* event, gpointer data);
G_MODULE_EXPORT gboolean OnMainWindowDeleted(GtkWidget* widget, GdkEvent* event, gpointer data);
G_MODULE_EXPORT void RunUIForState(GtkNotebook* notebook, gpointer page, guint page_num, gpointer user_data);
G_MODULE_EXPORT void GoForward(GtkButton* button, gpointer data);
G_MODULE_EXPORT void GoBack(GtkButton* button, gpointer data);
G_MODULE_EXPORT void CancelEverything(GtkButton* button, gpointer data);
}
