// Decoders for streams of independent blocks: a stream asks for its share of
// the free cores when packages unpack side by side, and a stream's grant stays
// within what the cores and the memory budget allow.
#include <gtest/gtest.h>

#include <atomic>

#include "install/DecoderSlots.h"

namespace {

class DecoderSlotsTest : public ::testing::Test {
protected:
    void TearDown() override { DecoderSlots::Reset(); }
};

TEST_F(DecoderSlotsTest, StreamsAskForTheirShareOfTheFreeCores)
{
    struct Case {
        unsigned cores;
        size_t packages;
        size_t order;
        unsigned inUse; // cores the packages before it hold
        unsigned expected;
    };
    const Case cases[] = {
        {15, 1, 0, 0, 15}, // alone: every core
        {15, 0, 0, 0, 15}, // nothing said: as alone
        {15, 4, 0, 0, 3},  // the first of four
        {15, 4, 1, 3, 4},  // the next shares what is left with the two after it
        {15, 4, 3, 4, 11}, // the last takes every free core
        {15, 4, 3, 15, 1}, // none free: one, when one is
        {16, 3, 0, 0, 5},
        {2, 4, 0, 0, 1},   // more packages than cores: one each
        {8, 2, 5, 0, 8},   // past the packages said: as alone
    };
    for (const Case& c : cases) {
        DecoderSlots::Reset();
        DecoderSlots::Configure(c.cores, 1ULL << 40);
        DecoderSlots::ShareAmong(c.packages);
        std::atomic<bool> stopped{false};
        DecoderGrant held;
        if (c.inUse > 0) {
            ASSERT_TRUE(DecoderSlots::Acquire(0, c.inUse, 1, stopped, held));
        }
        EXPECT_EQ(DecoderSlots::DecodersPerStream(c.order), c.expected)
            << c.cores << " cores, " << c.packages << " packages, order " << c.order << ", " << c.inUse << " in use";
        DecoderSlots::Release(held);
    }
}

TEST_F(DecoderSlotsTest, ResetGoesBackToOnePackageAtATime)
{
    DecoderSlots::Configure(8, 1ULL << 40);
    DecoderSlots::ShareAmong(4);
    DecoderSlots::Reset();
    DecoderSlots::Configure(8, 1ULL << 40);
    EXPECT_EQ(DecoderSlots::DecodersPerStream(0), 8u);
}

TEST_F(DecoderSlotsTest, ShareStaysWithinTheMemoryBudget)
{
    const unsigned long long decoderBytes = 10 << 20;
    DecoderSlots::Configure(8, 3 * decoderBytes);
    DecoderSlots::ShareAmong(2);
    std::atomic<bool> stopped{false};
    DecoderGrant grant;
    ASSERT_TRUE(DecoderSlots::Acquire(0, DecoderSlots::DecodersPerStream(0), decoderBytes, stopped, grant));
    EXPECT_EQ(grant.decoders, 3u); // four asked, three fit
    DecoderSlots::Release(grant);
}

} // namespace
