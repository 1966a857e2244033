// Decoders for streams of independent blocks: a stream asks for its share of
// the cores when packages unpack side by side, and a stream's grant stays
// within what the cores and the memory budget allow.
#include <gtest/gtest.h>

#include <atomic>

#include "install/DecoderSlots.h"

namespace {

class DecoderSlotsTest : public ::testing::Test {
protected:
    void TearDown() override { DecoderSlots::Reset(); }
};

TEST_F(DecoderSlotsTest, StreamsAskForTheirShareOfTheCores)
{
    struct Case {
        unsigned cores;
        size_t packages;
        unsigned expected;
    };
    const Case cases[] = {
        {15, 1, 15}, // alone: every core
        {15, 0, 15}, // nothing said: as alone
        {15, 4, 3},
        {16, 3, 5},
        {2, 4, 1},   // more packages than cores: one each
        {1, 1, 1},
    };
    for (const Case& c : cases) {
        DecoderSlots::Configure(c.cores, 1ULL << 40);
        DecoderSlots::ShareAmong(c.packages);
        EXPECT_EQ(DecoderSlots::DecodersPerStream(), c.expected) << c.cores << " cores, " << c.packages << " packages";
    }
}

TEST_F(DecoderSlotsTest, ResetGoesBackToOnePackageAtATime)
{
    DecoderSlots::Configure(8, 1ULL << 40);
    DecoderSlots::ShareAmong(4);
    DecoderSlots::Reset();
    DecoderSlots::Configure(8, 1ULL << 40);
    EXPECT_EQ(DecoderSlots::DecodersPerStream(), 8u);
}

TEST_F(DecoderSlotsTest, ShareStaysWithinTheMemoryBudget)
{
    const unsigned long long decoderBytes = 10 << 20;
    DecoderSlots::Configure(8, 3 * decoderBytes);
    DecoderSlots::ShareAmong(2);
    std::atomic<bool> stopped{false};
    DecoderGrant grant;
    ASSERT_TRUE(DecoderSlots::Acquire(0, DecoderSlots::DecodersPerStream(), decoderBytes, stopped, grant));
    EXPECT_EQ(grant.decoders, 3u); // four asked, three fit
    DecoderSlots::Release(grant);
}

} // namespace
