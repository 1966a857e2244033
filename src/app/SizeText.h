// Sizes as a person reads them, in scaled units of 1024: "812 B", "640 kB",
// "4.2 MB", "1.5 GB" (whole bytes and kB, one decimal from MB up).
//
// Any thread. The result is g_free'd by the caller.
#pragma once

#include <glib.h>

char* FormatScaledSize(guint64 bytes);
