#include "app/SizeText.h"

static const guint64 kKilobyte = 1024;
static const guint64 kMegabyte = kKilobyte * 1024;
static const guint64 kGigabyte = kMegabyte * 1024;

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
