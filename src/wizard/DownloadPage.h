// The wizard's downloading page: the two progress bars and Cancel Download.
//
// Main thread only. ShowDownloadProgress draws one snapshot of the pass; the
// overall bar pulses while no sizes are known.
#pragma once

#include <gtk/gtk.h>

#include "common/RunOutput.h"

void ShowDownloadProgress(const DownloadProgress& progress);

extern "C" {
G_MODULE_EXPORT void OnCancelDownloadClicked(GtkButton* button, gpointer data);
}
