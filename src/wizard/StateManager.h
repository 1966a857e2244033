// The wizard's page flow: the notebook page index is the state; each page runs
// its set-up when it becomes current. Finish on the last page optionally starts
// the installed editor, cleans up and quits.
//
// Main thread only. NextState and PreviousState return FALSE so that they can
// be posted as idle callbacks that run once.
#pragma once

#include <gtk/gtk.h>

extern const char* const kEditorDirectory;
extern const char* const kOrvexExecutable;

class StateManager {
public:
    static gboolean NextState();
    static gboolean PreviousState();
    static void RunSetupForPage(int page);
    // No page yet, as before the window is first mapped.
    static void Reset();
    static int state;
};

extern "C" {
G_MODULE_EXPORT gboolean OnMainWindowShown(GtkWidget* widget, GdkEvent* event, gpointer data);
G_MODULE_EXPORT void RunUIForState(GtkNotebook* notebook, gpointer page, guint page_num, gpointer user_data);
G_MODULE_EXPORT void GoForward(GtkButton* button, gpointer data);
G_MODULE_EXPORT void GoBack(GtkButton* button, gpointer data);
G_MODULE_EXPORT void CancelEverything(GtkButton* button, gpointer data);
}
