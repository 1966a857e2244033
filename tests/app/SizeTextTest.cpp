#include <gtest/gtest.h>

#include "app/SizeText.h"

TEST(SizeText, ScaledUnits)
{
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
    };
    for (const Case& c : cases) {
        g_autofree char* text = FormatScaledSize(c.bytes);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}
