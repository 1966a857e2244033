/*
 * Turns a snapshot of a pass into fractions and newly allocated strings, and byte counts into
 * transfer rates. The text builders join finished and current bytes with a saturating sum, format
 * each figure, and leave what is said about the time left to one suffix helper. The rate functions
 * keep nothing between calls: the caller holds the window and the history and passes them in again
 * with a clock reading and a byte count that must come from the same transfer.
 */
#include "download/DownloadProgressText.h"

#include <algorithm>
#include <cmath>

#include "common/SizeText.h"

static const double kRateWindowSeconds = 0.25;
// An average over less than this says more about the start than about the link.
static const double kShortestAverageSeconds = 1.0;
// Under 1 kB/s an estimate of the time left changes more than it tells.
static const double kSlowestEstimatedRate = 1024;
static const char* const kWaitingToRetry = "waiting to retry";

double CurrentFraction(const DownloadProgress& progress)
{
    if (progress.currentSize == 0)
        return -1.0;
    // Capped at 1 because more bytes can arrive than the snapshot's size says.
    return std::min(1.0, static_cast<double>(progress.currentDone) / progress.currentSize);
}

double OverallFraction(const DownloadProgress& progress)
{
    if (progress.totalSize == 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(SaturatingSum(progress.totalDone, progress.currentDone)) /
                             progress.totalSize);
}

// Seconds are rounded up to fives, minutes to the nearest: a countdown that
// jumps by the second reads as noise, and "about" says it is an estimate.
char* TimeLeftText(guint64 bytesLeft, double bytesPerSecond)
{
    if (bytesLeft == 0 || bytesPerSecond <= 0)
        return nullptr;
    const double seconds = std::ceil(bytesLeft / bytesPerSecond);
    // The limit is 55 because anything longer would round up to "60 s"; 41 s gives ceil(8.2) * 5 =
    // 45, while 56 s falls through and reads as 1 min.
    if (seconds <= 55)
        return g_strdup_printf("about %d s left", static_cast<int>(std::ceil(seconds / 5) * 5));
    // Adding 30 before the division rounds to the nearest minute: 89 s gives 1, 90 s gives 2, and
    // 4170 s gives 70, shown as 1 h 10 min.
    const guint64 minutes = std::max<guint64>(1, static_cast<guint64>((seconds + 30) / 60));
    if (minutes < 60)
        return g_strdup_printf("about %d min left", static_cast<int>(minutes));
    if (minutes % 60 == 0)
        return g_strdup_printf("about %d h left", static_cast<int>(minutes / 60));
    return g_strdup_printf("about %d h %d min left", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
}

// ", about 2 min left"; nothing while the rate is unknown or too slow for an
// estimate worth reading (a stall would say "about 753 h left"), and no
// estimate at all while a transfer waits to be tried again.
static char* TimeLeftSuffix(const DownloadProgress& progress, guint64 bytesLeft)
{
    if (progress.waitingToRetry)
        return g_strconcat(", ", kWaitingToRetry, nullptr);
    // Both rates must reach the limit: the latest window shows a stall at once, while the average
    // is still 0 until the history spans a second.
    if (progress.bytesPerSecond < kSlowestEstimatedRate || progress.averageBytesPerSecond < kSlowestEstimatedRate)
        return g_strdup("");
    g_autofree char* left = TimeLeftText(bytesLeft, progress.averageBytesPerSecond);
    // An empty string stands in for null, so callers can print the suffix with %s and free it in
    // every case.
    return left ? g_strconcat(", ", left, nullptr) : g_strdup("");
}

// Sizes are unsigned, so done = 5 with size = 3 must give 0 here instead of wrapping to a huge
// remainder.
static guint64 Remaining(guint64 done, guint64 size)
{
    return size > done ? size - done : 0;
}

char* OverallProgressText(const DownloadProgress& progress)
{
    const guint64 done = SaturatingSum(progress.totalDone, progress.currentDone);
    g_autofree char* amount = FormatScaledSize(done);
    g_autofree char* total = FormatScaledSize(progress.totalSize);
    g_autofree char* rate = FormatScaledSize(static_cast<guint64>(progress.bytesPerSecond));
    g_autofree char* left = TimeLeftSuffix(progress, Remaining(done, progress.totalSize));
    if (progress.totalSize == 0)
        return g_strdup_printf("%s, %s/s%s", amount, rate, progress.waitingToRetry ? left : "");
    // The cast cuts the fraction off, so 999 of 1000 bytes reads 99% and 100% appears only once
    // the total is reached.
    return g_strdup_printf("%s of %s (%d%%), %s/s%s", amount, total, static_cast<int>(OverallFraction(progress) * 100),
                           rate, left);
}

char* FileProgressText(const DownloadProgress& progress)
{
    if (progress.fileCount == 0 || !progress.title)
        return nullptr;
    return g_strdup_printf("%" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT ": %s", progress.fileNumber,
                           progress.fileCount, progress.title);
}

char* TerminalProgressLine(const DownloadProgress& progress)
{
    const guint64 done = SaturatingSum(progress.totalDone, progress.currentDone);
    g_autofree char* amount = FormatScaledSize(done);
    g_autofree char* rate = FormatScaledSize(static_cast<guint64>(progress.bytesPerSecond));
    g_autofree char* left = TimeLeftSuffix(progress, Remaining(done, progress.totalSize));
    if (progress.totalSize == 0)
        return g_strdup_printf("%s, %s/s%s", amount, rate, progress.waitingToRetry ? left : "");
    g_autofree char* size = FormatScaledSize(progress.totalSize);
    // The percentage is padded to three places, so the text after it stays in its column from 5%
    // to 100%.
    return g_strdup_printf("%3d%% %s of %s, %s/s%s", static_cast<int>(OverallFraction(progress) * 100), amount, size,
                           rate, left);
}

RateWindow NextRateWindow(RateWindow window, double now, guint64 bytes)
{
    // A restart keeps the last measured rate until the next window closes; only the start and its
    // byte count move.
    if (window.start < 0 || bytes < window.bytesAtStart) {
        window.start = now;
        window.bytesAtStart = bytes;
        return window;
    }
    const double elapsed = now - window.start;
    if (elapsed > kRateWindowSeconds) {
        // Opened at 10.0 s with 1000 bytes and called at 10.5 s with 513000, this gives 512000 /
        // 0.5 = 1024000 bytes per second.
        window.bytesPerSecond = static_cast<double>(bytes - window.bytesAtStart) / elapsed;
        window.start = now;
        window.bytesAtStart = bytes;
    }
    return window;
}

void ClearRateHistory(RateHistory& history)
{
    // The old samples may stay in the arrays, since readers only reach the last `count` slots
    // before `next`.
    history.count = 0;
    history.next = 0;
}

void AddRateSample(RateHistory& history, double now, guint64 bytes)
{
    // `next` is the slot to write, so the newest sample lies one before it; adding kSamples - 1
    // keeps the index from going negative (next 0 gives 23).
    const int newest = (history.next + RateHistory::kSamples - 1) % RateHistory::kSamples;
    // Dropping the history when the count goes back keeps the stored counts rising, which the
    // unsigned subtraction in AverageRate relies on.
    if (history.count > 0 && bytes < history.bytes[newest])
        ClearRateHistory(history);
    history.seconds[history.next] = now;
    history.bytes[history.next] = bytes;
    history.next = (history.next + 1) % RateHistory::kSamples;
    history.count = std::min(history.count + 1, RateHistory::kSamples);
}

double AverageRate(const RateHistory& history)
{
    if (history.count < 2)
        return 0;
    const int newest = (history.next + RateHistory::kSamples - 1) % RateHistory::kSamples;
    // With 3 samples and next = 3 this is slot 0; once the ring is full it equals `next`, the slot
    // overwritten by the following sample.
    const int oldest = (history.next + RateHistory::kSamples - history.count) % RateHistory::kSamples;
    const double span = history.seconds[newest] - history.seconds[oldest];
    if (span < kShortestAverageSeconds)
        return 0;
    return static_cast<double>(history.bytes[newest] - history.bytes[oldest]) / span;
}
