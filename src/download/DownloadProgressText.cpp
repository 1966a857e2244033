#include "download/DownloadProgressText.h"

#include <algorithm>

static const double kRateWindowSeconds = 0.25;

double CurrentFraction(const DownloadProgress& progress)
{
    if (progress.currentSize == 0)
        return -1.0;
    return std::min(1.0, static_cast<double>(progress.currentDone) / progress.currentSize);
}

double OverallFraction(const DownloadProgress& progress)
{
    if (progress.totalSize == 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(progress.totalDone + progress.currentDone) / progress.totalSize);
}

char* OverallProgressText(const DownloadProgress& progress)
{
    const guint64 done = progress.totalDone + progress.currentDone;
    return g_strdup_printf("%zu kB (%d%%) of %zu kB @ %0.2f MB/s", static_cast<size_t>(done / 1024),
                           static_cast<int>(OverallFraction(progress) * 100),
                           static_cast<size_t>(progress.totalSize / 1024), progress.bytesPerSecond / 1048576);
}

RateWindow NextRateWindow(RateWindow window, double now, guint64 bytes)
{
    if (window.start < 0)
        window.start = now;
    const double elapsed = now - window.start;
    if (elapsed > kRateWindowSeconds) {
        window.bytesPerSecond = static_cast<double>(bytes - window.bytesAtStart) / elapsed;
        window.start = now;
        window.bytesAtStart = bytes;
    }
    return window;
}
