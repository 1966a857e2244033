/*
 * Checks how byte counts are written for people, added up and converted from gigabytes, at the
 * values where a unit changes or a count would overflow. Each test walks a table and calls one
 * pure helper for each entry, so the cases share no state and may stand in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/SizeText.h"

TEST(SizeText, ScaledUnits)
{
    // Whole kB are cut off, so 1048575 is still "1023 kB", while MB and GB are rounded to one
    // decimal, so 1073741823 reads "1024.0 MB". GB is the last unit, however large the count.
    struct Case {
        guint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 kB"},
        {1048575, "1023 kB"},
        {1048576, "1.0 MB"},
        {4404019, "4.2 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
        {G_GUINT64_CONSTANT(1) << 40, "1024.0 GB"},
        {G_GUINT64_CONSTANT(1) << 63, "8589934592.0 GB"},
        {G_MAXUINT64, "17179869184.0 GB"},
    };
    for (const Case& c : cases) {
        g_autofree char* text = FormatScaledSize(c.bytes);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

// A list may give any size: a sum or a figure past the largest count stays
// there instead of coming round to a small one.
TEST(SizeText, SumsAndFiguresStopAtTheLargestCount)
{
    // Plain unsigned addition would turn the fourth sum into 268435455.
    struct SumCase {
        guint64 a;
        guint64 b;
        guint64 sum;
    } sums[] = {
        {0, 0, 0},
        {268435456, 1073741824, 1342177280},
        {G_MAXUINT64 - 1, 1, G_MAXUINT64},
        {G_MAXUINT64, 268435456, G_MAXUINT64},
        {G_MAXUINT64, G_MAXUINT64, G_MAXUINT64},
    };
    for (const SumCase& c : sums)
        EXPECT_EQ(SaturatingSum(c.a, c.b), c.sum) << c.a << " + " << c.b;

    // A negative figure and one that is not a number both count as 0 bytes, since neither has a
    // meaning as an unsigned count.
    struct FigureCase {
        double gigabytes;
        guint64 bytes;
    } figures[] = {
        {0.0, 0},
        {-1.0, 0},
        {std::nan(""), 0},
        {0.25, 268435456},
        {1.5, 1610612736},
        // installedsize 18446744073709551615 beside 268435456, summed as doubles
        {18446744073709551615.0 / 1073741824.0 + 0.25, G_MAXUINT64},
        {1e300, G_MAXUINT64},
    };
    for (const FigureCase& c : figures)
        EXPECT_EQ(GigabytesAsBytes(c.gigabytes), c.bytes) << c.gigabytes;
}
