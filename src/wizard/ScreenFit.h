// Windows that fit the screen they open on: a folder dialog sized by the
// toolkit for a large screen (or by a size saved on one) is cut down to the
// work area of its monitor, so that its buttons stay on screen at 800x600 and
// at any scale.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

// Cuts window down to its monitor's work area less a margin for the frame a
// window manager adds, and centres it there, when it is larger or lies partly
// outside it.
void FitToMonitor(GtkWindow* window);

extern "C" {
G_MODULE_EXPORT void OnFolderDialogShown(GtkWidget* dialog, gpointer data);
}
