// Sizes as a person reads them, in scaled units of 1024: "812 B", "640 kB",
// "4.2 MB", "1.5 GB" (whole bytes and kB, one decimal from MB up), and sums of
// sizes that a component list gives, which stop at the largest count rather
// than wrap round to a small one.
//
// Any thread. The result of FormatScaledSize is g_free'd by the caller.
#pragma once

#include <glib.h>

char* FormatScaledSize(guint64 bytes);
// a + b, or G_MAXUINT64 when that does not fit.
guint64 SaturatingSum(guint64 a, guint64 b);
// Gigabytes of 2^30 bytes as whole bytes, rounded; G_MAXUINT64 for more than
// that holds, 0 for less than nothing.
guint64 GigabytesAsBytes(double gigabytes);
