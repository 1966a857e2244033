// The wizard's installing page: the progress bar, naming the package in hand
// ("2 of 3: Documentation") with the time left, and the details log under
// Show details.
//
// Main thread only. The time left is estimated from how fast the bar moved
// over the last several seconds; BeginInstallingPage forgets that. The log's
// buffer holds every line of the installation; the view shows it, following
// its end, only while Show details is pressed.
#pragma once

#include <gtk/gtk.h>

void BeginInstallingPage();
void ShowInstallationStatus(const char* text, double done);
void ShowInstallationProgress(double done);
// As ShowInstallationProgress at `now` (seconds of the monotonic clock).
void ShowInstallationProgressAt(double done, double now);
void AppendToDetailsView(const char* text);
void ClearDetailsView();

extern "C" {
G_MODULE_EXPORT void OnShowInstallationDetailsButtonToggled(GtkToggleButton* button, gpointer data);
}
