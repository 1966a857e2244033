// What the download page shows of a pass, as pure functions of one snapshot,
// and the transfer rate measured over windows of a quarter second.
//
// Any thread. Sizes are bytes; amounts are shown in kB of 1024 bytes and the
// rate in MB/s of 1048576 bytes per second.
#pragma once

#include "app/RunOutput.h"

// The package in flight, 0..1; negative when its size is unknown (the bar pulses).
double CurrentFraction(const DownloadProgress& progress);
// The whole pass, 0..1; 0 when no size is known at all.
double OverallFraction(const DownloadProgress& progress);
// "1234 kB (40%) of 3085 kB @ 1.50 MB/s"; g_free it.
char* OverallProgressText(const DownloadProgress& progress);

// A rate window: when it opened (seconds, negative before the first bytes),
// the byte count then, and the rate measured when the last window closed.
struct RateWindow {
    double start;
    guint64 bytesAtStart;
    double bytesPerSecond;
};

// The window after `bytes` have arrived by `now`: the first call opens it; once
// it is longer than a quarter second it closes with a new rate and reopens.
RateWindow NextRateWindow(RateWindow window, double now, guint64 bytes);
