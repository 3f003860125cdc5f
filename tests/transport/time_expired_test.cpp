// Deadlines on the 32-bit millisecond tick: the modulo-2^32 rule around the
// wrap, and the clamping of time-outs given in seconds.

#include <climits>

#include <gtest/gtest.h>

#include "sim/sim.h"
#include "sim/sim_fixture.h"
#include "transport/time_expired.h"

namespace {

class TimeExpiredTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim::SetTickStep(0);   // the tick stands still while a case reads it
    }
};

TEST_F(TimeExpiredTest, PassedOnlyOnceTheTickIsBeyondTheDeadline)
{
    struct Case {
        uint32_t tick;
        uint32_t deadline;
        int expired;
    };
    const Case cases[] = {
        {0xFFFFFFF0u, 0xFFFFFFF0u, 0},   // equal: not passed
        {0xFFFFFFF1u, 0xFFFFFFF0u, 1},
        {0xFFFFFFEFu, 0xFFFFFFF0u, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0},
        {0x00000000u, 0xFFFFFFFFu, 1},   // one past, across the wrap
        {0x00000005u, 0xFFFFFFF0u, 1},
        {0xFFFFFFF0u, 0x00000005u, 0},   // still before, the deadline beyond the wrap
        {0xFFFFFFFFu, 0x00000000u, 0},
        {0x00000000u, 0x00000000u, 0},
        {0x00000001u, 0x00000000u, 1},
        {0x7FFFFFFFu, 0x00000000u, 1},   // the farthest tick that counts as passed
        {0x80000000u, 0x00000000u, 0},   // half a lap reads as before
        {0x00000000u, 0x80000001u, 1},
        {0x00000000u, 0x80000000u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "tick " << c.tick << " deadline " << c.deadline);
        sim::SetTick(c.tick);
        EXPECT_EQ(c.expired, TimeExpired(c.deadline));
    }
}

TEST_F(TimeExpiredTest, DeadlinesWrapModulo2To32)
{
    struct Case {
        uint32_t tick;
        uint32_t ms;
        uint32_t deadline;
    };
    const Case cases[] = {
        {0xFFFFFF00u, 0x200u, 0x00000100u},
        {0xFFFFFFFFu, 1u, 0x00000000u},
        {0xFFFFF63Cu, 2500u, 0x00000000u},
        {0x00001000u, 2500u, 0x000019C4u},
        {0xFFFFFFFFu, 2147483000u, 0x7FFFFD77u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "tick " << c.tick << " ms " << c.ms);
        sim::SetTick(c.tick);
        const uint32_t deadline = DeadlineAfter(c.ms);
        EXPECT_EQ(c.deadline, deadline);
        EXPECT_EQ(0, TimeExpired(deadline)) << "a fresh deadline lies ahead";
        sim::SetTick(deadline);
        EXPECT_EQ(0, TimeExpired(deadline));
        sim::SetTick(deadline + 1);
        EXPECT_EQ(1, TimeExpired(deadline));
    }
}

TEST(TimeoutSecondsToMs, ClampsToTheRangeOfMeaningfulDeadlines)
{
    struct Case {
        int32_t seconds;
        uint32_t ms;
    };
    const Case cases[] = {
        {INT32_MIN, 0u},
        {-1, 0u},
        {0, 0u},
        {1, 1000u},
        {5, 5000u},
        {2147482, 2147482000u},
        {2147483, 2147483000u},
        {2147484, 2147483000u},
        {4294968, 2147483000u},   // times 1000 would wrap to 704
        {INT32_MAX, 2147483000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, TimeoutSecondsToMs(c.seconds)) << c.seconds << " s";
    }
}

}  // namespace
