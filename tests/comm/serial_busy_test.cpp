// SerialBusy over an open connection: sightings of DSR, the deadline, failing
// status reads and the time-outs out of range.

#include <algorithm>
#include <climits>
#include <set>

#include "comm_test_util.h"

using namespace comm_test;

namespace {

class SerialBusyTest : public SimTest {};

std::vector<bool> Repeat(size_t n, bool level)
{
    return std::vector<bool>(n, level);
}

std::vector<bool> Then(std::vector<bool> a, const std::vector<bool>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::set<int> Range(int first, int last)
{
    std::set<int> polls;
    for (int p = first; p <= last; ++p) {
        polls.insert(p);
    }
    return polls;
}

struct BusyCase {
    const char* name;
    int timeoutSeconds;
    std::vector<bool> dsr;   // DSR level of the successive successful polls; the last repeats
    std::set<int> failing;   // polls that fail with code 31
    uint32_t tickStep;       // ms per tick
    int result;
    int polls;
};

// With a tick step of 1 ms and a time-out of s seconds the deadline has passed
// at the (1000 s + 1)th poll. A failed poll is followed by a spin until the
// tick moves, two more readings of the simulated clock: it takes 3 ms, a
// successful poll 1 ms, so 1 s holds 334 failed polls, or 100 failed and 701
// successful ones.
const BusyCase kBusyCases[] = {
    {"DSR on throughout: five polls", 5, {true}, {}, 1, 1, 5},
    {"DSR off throughout: until the deadline", 1, {false}, {}, 1, 0, 1001},
    {"DSR off, time-out 0: one poll", 0, {false}, {}, 1, 0, 1},
    {"DSR on, time-out 0: one poll, one sighting", 0, {true}, {}, 1, 1, 1},
    {"sightings add up across off polls", 5, {true, false, true, false, true, false, true, false, true}, {}, 1, 1, 9},
    {"four sightings, then off: the last poll decides", 1, {true, true, true, true, false}, {}, 1, 0, 1001},
    {"on just before the deadline: one sighting is enough", 1, Then(Repeat(1000, false), {true}), {}, 1, 1, 1001},
    {"failing polls count neither way", 5, {true}, {2, 4}, 1, 1, 7},
    {"every poll after an on-poll fails: still on", 1, {true}, Range(2, 1001), 1, 1, 335},
    {"every poll after an off-poll fails: still off", 1, {false}, Range(2, 1001), 1, 0, 335},
    {"every poll fails", 1, {true}, Range(1, 1001), 1, 0, 334},
    {"failed polls are paced, the successful ones after them are not", 1, {false}, Range(1, 100), 1, 0, 801},
    {"a failed poll at the deadline is not followed by a spin", 0, {false}, {1}, 1, 0, 1},
    {"a negative time-out counts as 0", -1, {false}, {}, 1, 0, 1},
    {"the most negative time-out counts as 0", INT_MIN, {false}, {}, 1, 0, 1},
    // With 2^20 ms per tick, a deadline 2147483 s ahead has passed at the 2048th poll.
    {"2147483 s is kept", 2147483, {false}, {}, 1u << 20, 0, 2048},
    {"2147484 s counts as 2147483 s", 2147484, {false}, {}, 1u << 20, 0, 2048},
    {"the largest time-out counts as 2147483 s", INT_MAX, {false}, {}, 1u << 20, 0, 2048},
};

TEST_F(SerialBusyTest, TheResultFollowsTheLastSuccessfulPollAndEachCallLogsOneClosingLine)
{
    for (const BusyCase& c : kBusyCases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        ASSERT_EQ(1, IniComm(kSettings));
        sim::SetTickStep(c.tickStep);
        sim::SetDsrPattern(c.dsr);
        sim::FailModemPolls(c.failing, 31);
        const int polls = sim::ModemPolls();
        const size_t lines = LogLines().size();

        EXPECT_EQ(c.result, SerialBusy(c.timeoutSeconds));
        EXPECT_EQ(c.polls, sim::ModemPolls() - polls);
        std::vector<std::string> expected = {"Entrando SerialBusy, TimeOut = " + std::to_string(c.timeoutSeconds)};
        // One line for each failing poll that was made.
        const size_t failed = static_cast<size_t>(std::count_if(c.failing.begin(), c.failing.end(), [&](int p) { return p <= c.polls; }));
        expected.insert(expected.end(), failed, "SerialBusy Erro: Erro no GetCommModemStatus ! Erro = 31");
        expected.push_back(c.result ? "SerialBusy retornou TRUE" : "TimeOut em SerialBusy");
        EXPECT_EQ(expected, From(LogLines(), lines));

        // Only the modem status was read: the reader stays paused, nothing was written.
        EXPECT_TRUE(sim::WaitReaderIdle() && sim::ReaderBlocked());
        EXPECT_EQ(0, bRxEnabled.load());
        EXPECT_TRUE(sim::WriteBlocks().empty());
        EXPECT_EQ(1, EndComm());
    }
}

}  // namespace
