// The wizard's installing page: the progress bar with its status, the details
// log under Show details, and the question after a failed package.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "app/RunOutput.h"

void ShowInstallationStatus(const char* text, double done);
void ShowInstallationProgress(double done);
void AppendToDetailsView(const char* text);
void ClearDetailsView();
// Stop, or Skip for Continue and for a dialog closed by the window manager.
FailureChoice AskAboutFailedPackage();

extern "C" {
G_MODULE_EXPORT void OnShowInstallationDetailsButtonToggled(GtkToggleButton* button, gpointer data);
}
