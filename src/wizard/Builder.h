// The wizard window's objects, found by their ids in the UI definition.
//
// Main thread only. GetObject returns null when no window is current or the id
// is unknown; SetBuilder makes a builder current (null for none).
#pragma once

#include <gtk/gtk.h>

GObject* GetObject(const char* id);
void SetBuilder(GtkBuilder* builder);
