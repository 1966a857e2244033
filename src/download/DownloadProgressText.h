// What the download page and a console on a terminal show of a pass, as pure
// functions of one snapshot, and the transfer rate: measured over windows of a
// quarter second for the figure shown, averaged over the last several seconds
// for the time left.
//
// Any thread. Sizes are bytes, shown in scaled units (FormatScaledSize).
// Every text returned is g_free'd by the caller.
#pragma once

#include "common/RunOutput.h"

// The package in flight, 0..1; negative when its size is unknown (the bar pulses).
double CurrentFraction(const DownloadProgress& progress);
// The whole pass, 0..1; 0 when no size is known at all.
double OverallFraction(const DownloadProgress& progress);
// "1.2 MB of 3.0 MB (40%), 1.5 MB/s, about 5 s left"; "1.2 MB, 1.5 MB/s" when no size is known.
// The time left is left out under 1 kB/s and reads "waiting to retry" while a
// transfer waits for its next attempt.
char* OverallProgressText(const DownloadProgress& progress);
// "2 of 4: Documentation"; null when the snapshot names no package.
char* FileProgressText(const DownloadProgress& progress);
// One terminal line for the whole pass, every transfer in flight counted:
// " 40% 1.2 MB of 3.0 MB, 1.5 MB/s, about 2 s left".
char* TerminalProgressLine(const DownloadProgress& progress);
// "about 40 s left", "about 2 min left", "about 1 h 10 min left"; null when
// nothing is left or the rate is unknown.
char* TimeLeftText(guint64 bytesLeft, double bytesPerSecond);

// A rate window: when it opened (seconds, negative before the first bytes),
// the byte count then, and the rate measured when the last window closed.
struct RateWindow {
    double start;
    guint64 bytesAtStart;
    double bytesPerSecond;
};

// The window after `bytes` are in the file by `now`: the first call opens it at
// those bytes (a resumed file's earlier bytes are no part of the rate); once it
// is longer than a quarter second it closes with a new rate and reopens. A
// count that goes back (the file started over) reopens it.
RateWindow NextRateWindow(RateWindow window, double now, guint64 bytes);

// The byte counts at the last window closes, for a rate over several seconds.
struct RateHistory {
    static constexpr int kSamples = 24; // six seconds of quarter-second windows
    double seconds[kSamples];
    guint64 bytes[kSamples];
    int count;
    int next;
};

void ClearRateHistory(RateHistory& history);
void AddRateSample(RateHistory& history, double now, guint64 bytes);
// Bytes per second from the oldest sample kept to the newest; 0 until they
// span a second, or when the count went back.
double AverageRate(const RateHistory& history);
