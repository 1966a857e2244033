// Decoders for streams of independent blocks: a stream asks for its share of
// the free cores when packages unpack side by side, in whatever order they
// start, and a stream's grant stays within what the cores and the memory
// budget allow.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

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
        std::vector<unsigned> held; // cores each package that started before holds
        size_t order;
        unsigned expected;
    };
    const Case cases[] = {
        {15, 1, {}, 0, 15},          // alone: every core
        {15, 0, {}, 0, 15},          // nothing said: as alone
        {15, 4, {}, 0, 3},           // the first of four to start
        {15, 4, {3}, 1, 4},          // the next shares what is left with the two yet to start
        {15, 4, {3, 4, 4}, 3, 4},    // the last to start takes every free core
        {15, 4, {3}, 0, 4},          // the last in the list, started first, as any other
        {15, 4, {15}, 1, 1},         // none free: one, when one is
        {16, 3, {}, 0, 5},
        {2, 4, {}, 0, 1},            // more packages than cores: one each
        {8, 2, {2, 2}, 1, 4},        // a later stream of a started package: every free core
    };
    for (const Case& c : cases) {
        DecoderSlots::Reset();
        DecoderSlots::Configure(c.cores, 1ULL << 40);
        DecoderSlots::ShareAmong(c.packages);
        std::atomic<bool> stopped{false};
        std::vector<DecoderGrant> held(c.held.size());
        // Those before start in the list's last places, whatever the case's order.
        for (size_t index = 0; index < c.held.size(); ++index) {
            const size_t order = c.order == 0 ? c.packages - 1 - index : index;
            ASSERT_TRUE(DecoderSlots::Acquire(order, c.held[index], 1, stopped, held[index]));
        }
        EXPECT_EQ(DecoderSlots::DecodersPerStream(c.order), c.expected)
            << c.cores << " cores, " << c.packages << " packages, " << c.held.size() << " started, order "
            << c.order;
        for (DecoderGrant& grant : held)
            DecoderSlots::Release(grant);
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
