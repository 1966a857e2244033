// What the download page and a terminal show of a pass, and the rates behind
// them, as tables of snapshots and samples: no display is needed to judge them.
#include <gtest/gtest.h>

#include <vector>

#include "download/DownloadProgressText.h"

namespace {

// Bytes in a megabyte as these texts count it. Being a double, it can be scaled to rates such as
// 1.5 * kMiB.
const double kMiB = 1048576;

// Takes ownership of a string allocated by GLib: the text is copied first and then freed. Null
// becomes "(null)", which the tables use for "no text"; g_free accepts null.
std::string Text(char* text)
{
    std::string result = text ? text : "(null)";
    g_free(text);
    return result;
}

TEST(DownloadProgressText, TextsAndFractionsOfASnapshot)
{
    // In quarterOfTheRelease 524288 of 2097152 bytes are 25%, and the 1572864 left at 1048576 a
    // second take 1.5 s, shown as the smallest step of 5 s. Percentages are cut, not rounded: 1023
    // of 10240 is 9.99% and shows as 9%. A time left appears just where both the current and the
    // average rate are usable, so a rate of 0 hides it even while the average still lags at 1
    // MB/s.
    struct Case {
        const char* name;
        // totalDone, totalSize, currentDone, currentSize, rate, average rate, file number, file count, title,
        // waiting to retry
        DownloadProgress snapshot;
        const char* overall;
        const char* file;
        const char* terminal;
        // Earlier packages count as well: 1048576 done before plus 2097152 of the current file out
        // of 4194304 give 0.75. It stops at 1.0 when more arrives than was declared, though the
        // text still shows the real 150 kB.
        double overallFraction;
        // An undeclared file size gives -1.0, which sets "unknown" apart from "nothing yet"; the
        // overall fraction is 0.0 in the same case.
        double currentFraction;
    } cases[] = {
        {"quarterOfTheRelease",
         {0, 2097152, 524288, 2097152, kMiB, kMiB, 1, 2, "Orvex Editor", false},
         "512 kB of 2.0 MB (25%), 1.0 MB/s, about 5 s left",
         "1 of 2: Orvex Editor",
         " 25% 512 kB of 2.0 MB, 1.0 MB/s, about 5 s left",
         0.25,
         0.25},
        {"earlierPackagesCountNoAverageYet",
         {1048576, 4194304, 2097152, 2097152, 1.5 * kMiB, 0, 2, 4, "Documentation", false},
         "3.0 MB of 4.0 MB (75%), 1.5 MB/s",
         "2 of 4: Documentation",
         " 75% 3.0 MB of 4.0 MB, 1.5 MB/s",
         0.75,
         1.0},
        {"minutesLeftAtASlowRate",
         {0, 1024 * 1024 * 1024, 100 * 1024 * 1024, 1024 * 1024 * 1024, 4 * kMiB, 4 * kMiB, 1, 1, "Orvex Editor", false},
         "100.0 MB of 1.0 GB (9%), 4.0 MB/s, about 4 min left",
         "1 of 1: Orvex Editor",
         "  9% 100.0 MB of 1.0 GB, 4.0 MB/s, about 4 min left",
         100.0 / 1024,
         100.0 / 1024},
        {"bytesAndKilobytesStayWhole",
         {0, 10240, 1023, 10240, 0, 0, 1, 1, "T", false},
         "1023 B of 10 kB (9%), 0 B/s",
         "1 of 1: T",
         "  9% 1023 B of 10 kB, 0 B/s",
         1023.0 / 10240,
         1023.0 / 10240},
        {"moreBytesThanDeclaredStopAtFull",
         {0, 102400, 153600, 102400, 2048, 2048, 1, 1, "T", false},
         "150 kB of 100 kB (100%), 2 kB/s",
         "1 of 1: T",
         "100% 150 kB of 100 kB, 2 kB/s",
         1.0,
         1.0},
        {"noDeclaredSizesAtAll",
         {0, 0, 5000, 0, 524288, 524288, 1, 1, nullptr, false},
         "4 kB, 512 kB/s",
         "(null)",
         "4 kB, 512 kB/s",
         0.0,
         -1.0},
        {"stalledRateGivesNoEstimate",
         {0, 2097152, 524288, 2097152, 50, 50, 1, 1, "T", false},
         "512 kB of 2.0 MB (25%), 50 B/s",
         "1 of 1: T",
         " 25% 512 kB of 2.0 MB, 50 B/s",
         0.25,
         0.25},
        {"rateFellButTheAverageLags",
         {0, 2097152, 524288, 2097152, 0, kMiB, 1, 1, "T", false},
         "512 kB of 2.0 MB (25%), 0 B/s",
         "1 of 1: T",
         " 25% 512 kB of 2.0 MB, 0 B/s",
         0.25,
         0.25},
        {"justOverAKilobyteASecond",
         {0, 2097152, 2095104, 2097152, 1024, 1024, 1, 1, "T", false},
         "2.0 MB of 2.0 MB (99%), 1 kB/s, about 5 s left",
         "1 of 1: T",
         " 99% 2.0 MB of 2.0 MB, 1 kB/s, about 5 s left",
         2095104.0 / 2097152,
         2095104.0 / 2097152},
        {"waitingToRetry",
         {0, 2097152, 524288, 2097152, 0, kMiB, 1, 2, "Orvex Editor", true},
         "512 kB of 2.0 MB (25%), 0 B/s, waiting to retry",
         "1 of 2: Orvex Editor",
         " 25% 512 kB of 2.0 MB, 0 B/s, waiting to retry",
         0.25,
         0.25},
        {"waitingToRetryWithoutSizes",
         {0, 0, 5000, 0, 0, 0, 1, 1, "T", true},
         "4 kB, 0 B/s, waiting to retry",
         "1 of 1: T",
         "4 kB, 0 B/s, waiting to retry",
         0.0,
         -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Text frees what these functions return, so a snapshot can be rendered three ways without
        // a leak.
        EXPECT_EQ(Text(OverallProgressText(c.snapshot)), c.overall);
        EXPECT_EQ(Text(FileProgressText(c.snapshot)), c.file);
        EXPECT_EQ(Text(TerminalProgressLine(c.snapshot)), c.terminal);
        EXPECT_DOUBLE_EQ(OverallFraction(c.snapshot), c.overallFraction);
        EXPECT_DOUBLE_EQ(CurrentFraction(c.snapshot), c.currentFraction);
    }
}

TEST(DownloadProgressText, TimeLeftIsRoundedTheWayItIsRead)
{
    struct Case {
        // At a million bytes a second, the seconds times 1000000 are the bytes left, so 37 stands
        // for 37000000 bytes.
        double seconds; // at 1 MB/s
        // Seconds go up to the next multiple of five: 37 becomes 40 and 55 stays, while 56 would
        // be 60 and is therefore told as a minute. From there minutes are rounded, so 125 s reads
        // as 2 min, 3599 s as 1 h and 4200 s as 1 h 10 min.
        const char* text;
    } cases[] = {
        {0, "(null)"},
        {0.2, "about 5 s left"},
        {37, "about 40 s left"},
        {40, "about 40 s left"},
        {55, "about 55 s left"},
        {56, "about 1 min left"},
        {125, "about 2 min left"},
        {3599, "about 1 h left"},
        {4200, "about 1 h 10 min left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Text(TimeLeftText(static_cast<guint64>(c.seconds * 1000000), 1000000)), c.text);
    }
    EXPECT_EQ(Text(TimeLeftText(1000, 0)), "(null)") << "an unknown rate gives no estimate";
}

TEST(DownloadProgressText, RateIsMeasuredOverQuarterSecondWindowsAndKeptBetweenThem)
{
    struct Step {
        // The expected window lists all three fields, so a step also shows what has to stay
        // unchanged when the window does not close.
        double now;
        guint64 bytes;
        RateWindow expected;
    };
    // A start of -1.0 means that no window is open. The first report opens one and sets no rate,
    // so the 50000000 bytes of a resumed file are not mistaken for speed. Closing divides the
    // growth by the time: 501000 - 1000 bytes in 0.5 s are 1000000 a second. After 0.2 s the
    // window stays open with its old rate. A count that falls, from 800000 to 100, reopens the
    // window and keeps the rate, as the unsigned difference would wrap.
    struct Case {
        const char* name;
        RateWindow start;
        std::vector<Step> steps;
    } cases[] = {
        {"firstBytesOpenTheWindow", {-1.0, 0, 0}, {{10.0, 4096, {10.0, 4096, 0}}}},
        {"resumedFileCountsFromItsFirstReport",
         {-1.0, 0, 0},
         {{10.0, 50000000, {10.0, 50000000, 0}}, {10.5, 50500000, {10.5, 50500000, 1000000.0}}}},
        {"shortWindowKeepsTheOldRate", {10.0, 0, 5.0}, {{10.2, 50000, {10.0, 0, 5.0}}}},
        {"windowCloses", {10.0, 1000, 0}, {{10.5, 501000, {10.5, 501000, 1000000.0}}}},
        {"nextWindowCountsFromTheClose",
         {10.0, 0, 0},
         {{10.5, 100000, {10.5, 100000, 200000.0}}, {10.6, 150000, {10.5, 100000, 200000.0}},
          {11.0, 300000, {11.0, 300000, 400000.0}}}},
        {"fileStartedOverReopensTheWindow", {10.0, 800000, 7.0}, {{10.1, 100, {10.1, 100, 7.0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateWindow window = c.start;
        for (const Step& step : c.steps) {
            // The returned window is fed into the next step, so a later rate counts from the last
            // close: 300000 - 100000 bytes between 10.5 and 11.0 give 400000.
            window = NextRateWindow(window, step.now, step.bytes);
            EXPECT_DOUBLE_EQ(window.start, step.expected.start);
            EXPECT_EQ(window.bytesAtStart, step.expected.bytesAtStart);
            EXPECT_NEAR(window.bytesPerSecond, step.expected.bytesPerSecond, 1e-3);
        }
    }
}

TEST(DownloadProgressText, AverageRateSpansTheLastSixSeconds)
{
    struct Sample {
        double now;
        guint64 bytes;
    };
    // Thirty samples reach from 0 to 7.25 s, more than the six seconds that are kept, so old
    // samples have to drop out.
    std::vector<Sample> steady;
    for (int i = 0; i < 30; ++i) // a quarter-second sample each, 1000 bytes apart: 4000 bytes/s
        steady.push_back({i * 0.25, static_cast<guint64>(i) * 1000});
    std::vector<Sample> slowThenFast = steady;
    // These 24 samples end at 13.25 s with 77000 bytes. Six seconds earlier, at 7.25 s, the count
    // was 29000, and 48000 / 6 is 8000. One slow sample more in the history would pull the average
    // below that.
    for (int i = 30; i < 54; ++i) // the six seconds kept are all at 8000 bytes/s
        slowThenFast.push_back({i * 0.25, 29000 + static_cast<guint64>(i - 29) * 2000});
    // An average needs samples at least about a second apart: half a second gives 0, a full one
    // gives a rate. When the count goes back, the history starts again with that one sample, so
    // the average is 0 once more.
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        double average;
    } cases[] = {
        {"noSamples", {}, 0},
        {"oneSample", {{10, 5000}}, 0},
        {"underASecondSaysNothingYet", {{10, 0}, {10.5, 500000}}, 0},
        {"overOneSecond", {{10, 0}, {11, 1000000}}, 1000000},
        {"steadyRateAcrossTheRing", steady, 4000},
        {"onlyTheRecentSecondsCount", slowThenFast, 8000},
        {"countGoingBackStartsAgain", {{10, 0}, {11, 1000000}, {12, 5000}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateHistory history;
        // Clearing comes before the first sample, so a case does not depend on what the new
        // history happens to contain.
        ClearRateHistory(history);
        for (const Sample& sample : c.samples)
            AddRateSample(history, sample.now, sample.bytes);
        EXPECT_NEAR(AverageRate(history), c.average, 1e-6);
    }
}

} // namespace
