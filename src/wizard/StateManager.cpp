// Placeholder until the page flow lands.
#include "wizard/StateManager.h"

gboolean OnMainWindowShown(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }
void RunUIForState(GtkNotebook*, gpointer, guint, gpointer) {}
void GoForward(GtkButton*, gpointer) {}
void GoBack(GtkButton*, gpointer) {}
void CancelEverything(GtkButton*, gpointer) {}
