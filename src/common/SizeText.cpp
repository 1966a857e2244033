#include "common/SizeText.h"

static const guint64 kKilobyte = 1024;
static const guint64 kMegabyte = kKilobyte * 1024;
static const guint64 kGigabyte = kMegabyte * 1024;
// 2^64: the first double that no guint64 holds.
static const double kBeyondLargestCount = 18446744073709551616.0;

char* FormatScaledSize(guint64 bytes)
{
    if (bytes < kKilobyte)
        return g_strdup_printf("%" G_GUINT64_FORMAT " B", bytes);
    if (bytes < kMegabyte)
        return g_strdup_printf("%" G_GUINT64_FORMAT " kB", bytes / kKilobyte);
    if (bytes < kGigabyte)
        return g_strdup_printf("%.1f MB", static_cast<double>(bytes) / kMegabyte);
    return g_strdup_printf("%.1f GB", static_cast<double>(bytes) / kGigabyte);
}

guint64 SaturatingSum(guint64 a, guint64 b)
{
    guint64 sum = 0;
    return g_uint64_checked_add(&sum, a, b) ? sum : G_MAXUINT64;
}

// A double beyond the range of the integer it is converted to has no value
// there: on x86-64 a sum just past 2^64 comes out as 0, shown as "0 B".
guint64 GigabytesAsBytes(double gigabytes)
{
    const double bytes = gigabytes * static_cast<double>(kGigabyte) + 0.5;
    if (!(bytes >= 1.0))
        return 0;
    if (bytes >= kBeyondLargestCount)
        return G_MAXUINT64;
    return static_cast<guint64>(bytes);
}
