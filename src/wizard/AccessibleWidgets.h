// What GTK 3 does not tell a screen reader about the wizard's controls, and
// what its default theme makes hard to read: a disclosure button (Show details)
// reports that it expands and whether it has; a folder chooser's combo box
// reports the focus of the button inside it and names a folder not made yet; a
// tick of the component table reports that it can be ticked, is named by its
// row's title and says why its row cannot be ticked; a progress bar describes itself with the text it shows,
// drawn in the theme's full text colour.
//
// Main thread only, once GTK is up. RegisterAccessibleWidgets runs before a
// window definition naming OrvexDisclosureButton is loaded (GtkBuilder also
// finds the type by its exported get_type function); NewTickRenderer makes the
// tick column's renderer. Keys held down when a page is shown do not act on it
// (their repeats and releases are dropped) until they are pressed again.
#pragma once

#include <gtk/gtk.h>

void RegisterAccessibleWidgets();
// The chooser names a folder not made yet, where GTK shows "(None)", on screen
// and to a screen reader. Once per chooser is enough; more calls change nothing.
void ShowNameOfFolderNotMadeYet(GtkFileChooserButton* chooser);

// Why the table's row cannot be ticked now, or null when it can.
typedef const char* (*TickRefusal)(int row);
GtkCellRenderer* NewTickRenderer(TickRefusal whyNot);

extern "C" {
G_MODULE_EXPORT GType orvex_disclosure_button_get_type();
G_MODULE_EXPORT void OnProgressBarTextChanged(GtkProgressBar* bar, GParamSpec* property, gpointer data);
G_MODULE_EXPORT gboolean OnKeyEventOnPage(GtkWidget* window, GdkEventKey* event, gpointer data);
G_MODULE_EXPORT gboolean OnKeyboardLeftWindow(GtkWidget* window, GdkEventFocus* event, gpointer data);
G_MODULE_EXPORT void OnPageShownForKeys(GtkNotebook* pages, GtkWidget* page, guint number, gpointer data);
}
