// The wizard's installing page: the progress bar with its status and the
// details log under Show details.
//
// Main thread only. The log's buffer holds every line of the installation; the
// view shows it, following its end, only while Show details is pressed.
#pragma once

#include <gtk/gtk.h>

void ShowInstallationStatus(const char* text, double done);
void ShowInstallationProgress(double done);
void AppendToDetailsView(const char* text);
void ClearDetailsView();

extern "C" {
G_MODULE_EXPORT void OnShowInstallationDetailsButtonToggled(GtkToggleButton* button, gpointer data);
}
