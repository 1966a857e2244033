// Services that hide whether a GTK main loop runs (wizard) or not (list and
// unattended mode, where callers wait by pumping events themselves).
//
// Main thread only. FlushEvents dispatches what is ready and never blocks;
// WaitForEvents blocks until the next event and dispatches it. Quit leaves the
// main loop in wizard mode and exits the process (0 or 1) in console mode.
// StopTransfersAfterWindowClosed may follow any end of the main loop, even
// after CleanupEverything: it only stops what is still running of this run.
#pragma once

#include <gtk/gtk.h>

void FlushEvents();
void WaitForEvents();
GObject* GetObject(const char* id);
void SetBuilder(GtkBuilder* builder);
void Quit(bool success);
void CleanupEverything(bool installationComplete);
void InitializeEverything();
void StopTransfersAfterWindowClosed();
