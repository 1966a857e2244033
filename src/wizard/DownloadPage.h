// The wizard's downloading page: the two progress bars and Cancel Download.
//
// Main thread only. ShowDownloadProgress draws one snapshot of the pass; the
// overall bar pulses while no sizes are known. ShowStatusOnFileBar puts a status
// on the file bar, which keeps it until the package the bar names moves on or
// another is named: a retry's wait stays readable while other transfers report.
#pragma once

#include <gtk/gtk.h>

#include "common/RunOutput.h"

void ShowDownloadProgress(const DownloadProgress& progress);
void ShowStatusOnFileBar(const char* text);

extern "C" {
G_MODULE_EXPORT void OnCancelDownloadClicked(GtkButton* button, gpointer data);
}
