// What the download page shows of a pass, and the rate windows, as tables of
// snapshots: no display is needed to judge them.
#include <gtest/gtest.h>

#include <vector>

#include "download/DownloadProgressText.h"

TEST(DownloadProgressText, TextAndFractionsOfASnapshot)
{
    struct Case {
        const char* name;
        DownloadProgress snapshot; // totalDone, totalSize, currentDone, currentSize, bytesPerSecond
        const char* text;
        double overall;
        double current;
    } cases[] = {
        {"quarterOfTheRelease", {0, 2097152, 524288, 2097152, 1048576}, "512 kB (25%) of 2048 kB @ 1.00 MB/s", 0.25,
         0.25},
        {"earlierPackagesCount", {1048576, 4194304, 2097152, 2097152, 1572864}, "3072 kB (75%) of 4096 kB @ 1.50 MB/s",
         0.75, 1.0},
        {"kilobytesTruncate", {0, 10240, 1023, 10240, 0}, "0 kB (9%) of 10 kB @ 0.00 MB/s", 1023.0 / 10240,
         1023.0 / 10240},
        {"moreBytesThanDeclaredStopAtFull", {0, 102400, 153600, 102400, 2048}, "150 kB (100%) of 100 kB @ 0.00 MB/s",
         1.0, 1.0},
        {"noDeclaredSizesAtAll", {0, 0, 5000, 0, 524288}, "4 kB (0%) of 0 kB @ 0.50 MB/s", 0.0, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_autofree char* text = OverallProgressText(c.snapshot);
        EXPECT_STREQ(text, c.text);
        EXPECT_DOUBLE_EQ(OverallFraction(c.snapshot), c.overall);
        EXPECT_DOUBLE_EQ(CurrentFraction(c.snapshot), c.current);
    }
}

TEST(DownloadProgressText, RateIsMeasuredOverQuarterSecondWindowsAndKeptBetweenThem)
{
    struct Step {
        double now;
        guint64 bytes;
        RateWindow expected;
    };
    struct Case {
        const char* name;
        RateWindow start;
        std::vector<Step> steps;
    } cases[] = {
        {"firstBytesOpenTheWindow", {-1.0, 0, 0}, {{10.0, 4096, {10.0, 0, 0}}}},
        {"shortWindowKeepsTheOldRate", {10.0, 0, 5.0}, {{10.2, 50000, {10.0, 0, 5.0}}}},
        {"windowCloses", {10.0, 1000, 0}, {{10.5, 501000, {10.5, 501000, 1000000.0}}}},
        {"nextWindowCountsFromTheClose",
         {10.0, 0, 0},
         {{10.5, 100000, {10.5, 100000, 200000.0}}, {10.6, 150000, {10.5, 100000, 200000.0}},
          {11.0, 300000, {11.0, 300000, 400000.0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateWindow window = c.start;
        for (const Step& step : c.steps) {
            window = NextRateWindow(window, step.now, step.bytes);
            EXPECT_DOUBLE_EQ(window.start, step.expected.start);
            EXPECT_EQ(window.bytesAtStart, step.expected.bytesAtStart);
            EXPECT_NEAR(window.bytesPerSecond, step.expected.bytesPerSecond, 1e-3);
        }
    }
}
