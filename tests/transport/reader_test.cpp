// The reader thread over an open line: pausing, waking and stopping, the
// outcomes of its reads, the 14000-byte limits, and what the close releases.

#include <algorithm>
#include <chrono>
#include <thread>

#include "transport_helpers.h"

using transport_test::Drain;
using transport_test::LetReaderCatchUp;
using transport_test::OpenLineTest;
using transport_test::Pattern;
using transport_test::ReceivedEntries;

namespace {

// A reply frame "OK": STX 'O' 'K' ETX BCC.
const sim::Bytes kFrameOk = {0x02, 0x4F, 0x4B, 0x03, 0x05};
const char kFrameOkTrace[] = " 02  4F  4B  03  05 ";

class ReaderTest : public OpenLineTest {};

TEST_F(ReaderTest, StartsPausedAndDeliversWhatWaitedOnceWoken)
{
    OpenLine();
    EXPECT_TRUE(sim::ReaderBlocked());
    EXPECT_EQ(0, bRxEnabled.load());

    sim::DeviceSend(kFrameOk);
    LetReaderCatchUp();
    EXPECT_TRUE(sim::ReaderBlocked());
    EXPECT_EQ(5u, sim::InputQueued());
    EXPECT_EQ(0, sim::Calls(sim::Op::ClearCommError)) << "a paused reader does not poll the port";
    EXPECT_TRUE(sim::ReadRequests().empty());
    EXPECT_EQ("", Trace());
    uint8_t byte = 0xA5;
    EXPECT_EQ(0, ReadCommByte(&byte));

    WakeReader();
    LetReaderCatchUp();
    EXPECT_EQ(0u, sim::InputQueued());
    EXPECT_EQ((std::vector<uint32_t>{5}), sim::ReadRequests());
    EXPECT_EQ(kFrameOkTrace, Trace());
    EXPECT_EQ(kFrameOk, Drain());

    // Bytes that come while it is awake follow the earlier ones in the trace.
    sim::DeviceSend({0x06, 0xFF});
    LetReaderCatchUp();
    EXPECT_EQ(std::string(kFrameOkTrace) + " 06  FF ", Trace());
    EXPECT_EQ((sim::Bytes{0x06, 0xFF}), Drain());
}

enum class Call { Wake, Pause };

struct FlagCase {
    const char* name;
    std::vector<Call> calls;
    bool awake;   // whether the reader polls after the calls
};

// Cases show by name in test listings.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

// Makes the wake and pause calls of a case, in order.
void Apply(const std::vector<Call>& calls)
{
    for (Call call : calls) {
        if (call == Call::Wake) {
            WakeReader();
        } else {
            PauseReader();
        }
    }
}

class ReaderFlagTest : public OpenLineTest, public ::testing::WithParamInterface<FlagCase> {};

// Pauses and wakes do not nest: the last call decides.
TEST_P(ReaderFlagTest, TheLastCallDecidesWhetherTheReaderPolls)
{
    OpenLine();
    Apply(GetParam().calls);
    if (!GetParam().awake) {
        ASSERT_TRUE(sim::WaitReaderIdle());
        EXPECT_TRUE(sim::ReaderBlocked());
    }
    sim::DeviceSend(kFrameOk);
    LetReaderCatchUp();
    if (GetParam().awake) {
        EXPECT_EQ(0u, sim::InputQueued());
        EXPECT_EQ(kFrameOkTrace, Trace());
        EXPECT_EQ(kFrameOk, Drain());
        return;
    }
    EXPECT_TRUE(sim::ReaderBlocked());
    EXPECT_EQ(5u, sim::InputQueued()) << "bytes sent to a paused reader stay in the port's queue";
    EXPECT_EQ("", Trace());
    EXPECT_TRUE(Drain().empty());

    // They come in after the next wake.
    WakeReader();
    LetReaderCatchUp();
    EXPECT_EQ(0u, sim::InputQueued());
    EXPECT_EQ(kFrameOkTrace, Trace());
    EXPECT_EQ(kFrameOk, Drain());
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderFlagTest,
    ::testing::Values(FlagCase{"NeverWoken", {}, false},
                      FlagCase{"PausedWhilePaused", {Call::Pause, Call::Pause}, false},
                      FlagCase{"Woken", {Call::Wake}, true},
                      FlagCase{"WokenTwice", {Call::Wake, Call::Wake}, true},
                      FlagCase{"PausedAfterWake", {Call::Wake, Call::Pause}, false},
                      FlagCase{"PausedTwiceAfterWake", {Call::Wake, Call::Pause, Call::Pause}, false},
                      FlagCase{"PausedTwiceThenWokenOnce", {Call::Wake, Call::Pause, Call::Pause, Call::Wake}, true},
                      FlagCase{"PausedTwiceWhilePausedThenWoken", {Call::Pause, Call::Pause, Call::Wake}, true}),
    transport_test::ByName());

class ReaderStopTest : public OpenLineTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ReaderStopTest, StopEndsTheReaderAndReleasesItsHandles)
{
    OpenLine();
    const sim::Roles roles = sim::ConnectionRoles();
    Apply(GetParam().calls);
    StopReader();
    EXPECT_EQ(1, sim::ThreadsEnded());
    EXPECT_EQ(0u, idCommWatchThread.load());
    EXPECT_EQ(0, bCommWatchRun.load());
    EXPECT_EQ(0, bRxEnabled.load());
    EXPECT_EQ(nullptr, hCommWatchThread);
    EXPECT_EQ(nullptr, hRxWake);
    EXPECT_EQ(0, sim::OpenHandles("thread"));
    // The reader's thread and events are gone; osRead's and osWrite's events stay.
    const std::vector<std::string> log = sim::ByRole(sim::HandleLog(), roles);
    const std::vector<std::string> closed = transport_test::ReaderCloses();
    ASSERT_GE(log.size(), closed.size());
    EXPECT_EQ(closed, std::vector<std::string>(log.end() - static_cast<long>(closed.size()), log.end()));
    EXPECT_EQ(2, sim::OpenHandles("event"));

    // An ended reader takes nothing in.
    sim::DeviceSend(kFrameOk);
    LetReaderCatchUp();
    EXPECT_EQ(5u, sim::InputQueued());
    EXPECT_EQ("", Trace());
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderStopTest,
    ::testing::Values(FlagCase{"NeverWoken", {}, false},
                      FlagCase{"PausedTwice", {Call::Wake, Call::Pause, Call::Pause}, false},
                      FlagCase{"PausedTwiceWhilePaused", {Call::Pause, Call::Pause}, false},
                      FlagCase{"Awake", {Call::Wake}, true},
                      FlagCase{"WokenTwice", {Call::Wake, Call::Wake}, true}),
    transport_test::ByName());

// With no reader, never started or already ended, the calls change the flags only.
TEST_F(ReaderTest, WithoutAReaderTheCallsOnlyChangeTheFlags)
{
    struct Case {
        const char* name;
        bool openAndClose;
    };
    const Case cases[] = {{"never started", false}, {"ended by EndComm", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.openAndClose) {
            OpenLine();
            ASSERT_EQ(1, EndComm());
        }
        const std::vector<std::string> handles = sim::HandleLog();
        const int threads = sim::ThreadsStarted();

        WakeReader();
        EXPECT_EQ(1, bRxEnabled.load());
        EXPECT_EQ(0, bCommWatchRun.load());
        PauseReader();
        EXPECT_EQ(0, bRxEnabled.load());
        WakeReader();
        StopReader();
        EXPECT_EQ(0, bRxEnabled.load());
        EXPECT_EQ(0, bCommWatchRun.load());
        StopReader();

        EXPECT_EQ(nullptr, hCommWatchThread);
        EXPECT_EQ(nullptr, hRxWake);
        EXPECT_EQ(0u, idCommWatchThread.load());
        EXPECT_EQ(handles, sim::HandleLog());
        EXPECT_EQ(threads, sim::ThreadsStarted());
    }
}

struct ReadCase {
    const char* name;
    std::vector<std::pair<sim::ReadMode, uint32_t>> outcomes;
    int clearCommErrorFailures;   // failing polls before the first that succeeds
    std::vector<uint32_t> requests;
};

// Cases show by name in test listings.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReaderReadTest : public OpenLineTest, public ::testing::WithParamInterface<ReadCase> {};

// Whatever the outcomes before it, the first read that succeeds delivers the
// bytes once, in order, each traced as received; a failed read delivers nothing.
TEST_P(ReaderReadTest, DeliversExactlyWhatTheSucceedingReadGot)
{
    OpenLine();
    const ReadCase& c = GetParam();
    for (const auto& outcome : c.outcomes) {
        sim::QueueReadOutcome(outcome.first, outcome.second);
    }
    for (int n = 1; n <= c.clearCommErrorFailures; ++n) {
        sim::FailNth(sim::Op::ClearCommError, n, 31);
    }
    // A first read leaves other bytes in the reader's buffer, so that a failed
    // read that delivered its buffer would show.
    WakeReader();
    sim::DeviceSend({0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36});
    LetReaderCatchUp();
    ASSERT_EQ((sim::Bytes{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36}), Drain());

    sim::DeviceSend(kFrameOk);
    LetReaderCatchUp();
    EXPECT_EQ(0u, sim::InputQueued());
    EXPECT_EQ(c.requests, sim::ReadRequests());
    EXPECT_EQ(std::string(" 30  31  32  33  34  35  36 ") + kFrameOkTrace, Trace());
    EXPECT_EQ(kFrameOk, Drain());
    EXPECT_GT(sim::Calls(sim::Op::ClearCommError), c.clearCommErrorFailures);
}

using sim::ReadMode;
INSTANTIATE_TEST_SUITE_P(
    Reader, ReaderReadTest,
    ::testing::Values(
        ReadCase{"AtOnce", {}, 0, {7, 5}},
        ReadCase{"Pending", {{ReadMode::AtOnce, 0}, {ReadMode::Pending, 0}}, 0, {7, 5}},
        ReadCase{"PendingIncomplete", {{ReadMode::AtOnce, 0}, {ReadMode::PendingIncomplete, 3}}, 0, {7, 5}},
        ReadCase{"FirstReadPending", {{ReadMode::Pending, 0}, {ReadMode::PendingIncomplete, 1}}, 0, {7, 5}},
        ReadCase{"FailsAtOnce", {{ReadMode::AtOnce, 0}, {ReadMode::FailAtOnce, 31}}, 0, {7, 5, 5}},
        ReadCase{"WaitFails", {{ReadMode::AtOnce, 0}, {ReadMode::PendingWaitFails, 1460}}, 0, {7, 5, 5}},
        ReadCase{"EveryFailureThenPending",
                 {{ReadMode::AtOnce, 0},
                  {ReadMode::FailAtOnce, 22},
                  {ReadMode::PendingWaitFails, 31},
                  {ReadMode::FailAtOnce, 1117},
                  {ReadMode::Pending, 0}},
                 0,
                 {7, 5, 5, 5, 5}},
        ReadCase{"FailsOnTheFirstRead", {{ReadMode::FailAtOnce, 31}}, 0, {7, 7, 5}},
        ReadCase{"QueueStateUnknown", {}, 3, {7, 5}}),
    transport_test::ByName());

TEST_F(ReaderTest, AReadAsksForAt14000AndTheRestComesNextTurnPastAFullRing)
{
    OpenLine();
    const sim::Bytes sent = Pattern(14005);
    sim::DeviceSend(sent);
    WakeReader();
    LetReaderCatchUp();

    // The full ring takes no more: the rest stays in the port's queue, untraced.
    EXPECT_EQ((std::vector<uint32_t>{14000}), sim::ReadRequests());
    EXPECT_EQ(5u, sim::InputQueued());
    EXPECT_EQ(14000, RxBuf.count);
    EXPECT_EQ(ReceivedEntries(sim::Bytes(sent.begin(), sent.begin() + 14000)), Trace());

    // Three bytes out of the ring make room for three; the last two wait for
    // more room. (RxBufGet takes one byte at a time, as the link's
    // ReadCommByte does not.)
    sim::Bytes taken;
    uint8_t byte = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, RxBufGet(&byte));
        taken.push_back(byte);
        LetReaderCatchUp();
    }
    EXPECT_EQ(14000, RxBuf.count);
    EXPECT_EQ(2u, sim::InputQueued());
    EXPECT_EQ((std::vector<uint32_t>{14000, 1, 1, 1}), sim::ReadRequests());

    const sim::Bytes rest = Drain();
    taken.insert(taken.end(), rest.begin(), rest.end());
    LetReaderCatchUp();
    const sim::Bytes last = Drain();
    taken.insert(taken.end(), last.begin(), last.end());
    EXPECT_EQ(0u, sim::InputQueued());
    EXPECT_EQ(sent, taken) << "every byte arrives once, in order";
    // All 14005 stand in the trace, in order, once each.
    const std::string trace = Trace();
    EXPECT_EQ(ReceivedEntries(sent), trace);
    EXPECT_EQ("\r\n 8E  AD  CC  EB  0A ", trace.substr(trace.size() - 22));
}

// One read is traced as one block: with the trace folder absent that costs one
// failed open per read, whatever its length; with it present the entries break
// after each 20th as they would byte by byte.
TEST_F(ReaderTest, EachReadIsTracedAsOneBlock)
{
    sim::MakeDir("c:\\Kestrova\\Serial");
    ASSERT_EQ(1, IniComm(transport_test::kSettings));
    ASSERT_TRUE(sim::WaitReaderIdle());
    WakeReader();
    LetReaderCatchUp();
    const int opens = sim::Calls(sim::Op::AppendOpen);
    const sim::Bytes sent = Pattern(1000);
    sim::DeviceSend(sent);
    LetReaderCatchUp();
    EXPECT_EQ((std::vector<uint32_t>{1000}), sim::ReadRequests());
    EXPECT_EQ(opens + 1, sim::Calls(sim::Op::AppendOpen)) << "one trace open for the read";
    EXPECT_EQ(sent, Drain());

    sim::MakeDir(transport_test::kTraceDir);
    sim::DeviceSend(sim::Bytes(sent.begin(), sent.begin() + 7));
    LetReaderCatchUp();
    sim::DeviceSend(sim::Bytes(sent.begin() + 7, sent.begin() + 45));
    LetReaderCatchUp();
    EXPECT_EQ(ReceivedEntries(sim::Bytes(sent.begin(), sent.begin() + 45)), Trace());
}

// The host holds the ring's lock, so the reader stops inside its first turn,
// at the ring; a pause then lets that turn finish in full, and the ring is free to use.
TEST_F(ReaderTest, APauseDuringDeliveryLetsTheReadFinishAndHoldsNoLock)
{
    OpenLine();
    const sim::Bytes sent = {0x02, 0x52, 0x45, 0x53, 0x50, 0x03, 0x15, 0x06, 0x15, 0x06};
    ASSERT_EQ(PLAT_WAIT_OBJECT_0, PlatWaitForSingleObject(hRxMutex, PLAT_INFINITE));
    sim::DeviceSend(sent);
    WakeReader();
    // The turn has begun once the reader has polled the port.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim::Calls(sim::Op::ClearCommError) == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    PauseReader();
    ASSERT_EQ(1, PlatReleaseMutex(hRxMutex));
    uint8_t first = 0xA5;
    const int gotFirst = ReadCommByte(&first);
    RxBufFlush();

    ASSERT_TRUE(sim::WaitReaderIdle());
    EXPECT_TRUE(sim::ReaderBlocked());
    EXPECT_EQ((std::vector<uint32_t>{10}), sim::ReadRequests());
    EXPECT_EQ(" 02  52  45  53  50  03  15  06  15  06 ", Trace());
    // What the flush left is the end of the read; nothing came twice.
    const sim::Bytes rest = Drain();
    ASSERT_LE(rest.size() + static_cast<size_t>(gotFirst), sent.size());
    EXPECT_EQ(sim::Bytes(sent.end() - static_cast<long>(rest.size()), sent.end()), rest);
    if (gotFirst) {
        EXPECT_EQ(0x02, first);
    } else {
        EXPECT_EQ(0xA5, first);
    }

    // Paused: new bytes wait in the port.
    sim::DeviceSend({0x06});
    LetReaderCatchUp();
    EXPECT_EQ(1u, sim::InputQueued());
}

// An adapter unplugged under an awake reader with quiet waits: every look at
// the port fails at once (a poll that reports a hang-up). The reader tries
// again once a tick, not in a loop and not less often, and takes in what
// waited once the adapter is back. (Polling waits poll without pause: that is
// their documented cost.)
TEST_F(ReaderTest, WithQuietWaitsAPortThatFailsEveryLookIsRetriedOnceATick)
{
    constexpr uint32_t kBadCommand = 22;
    constexpr int kTicks = 200;
    sim::SetEnv("KESTROVA_WAITS", "quiet");
    OpenLine();
    WakeReader();
    LetReaderCatchUp();
    const int before = sim::Calls(sim::Op::ClearCommError);
    sim::UnplugPort(sim::Tick() + kTicks, kBadCommand);
    sim::DeviceSend(kFrameOk);
    for (int i = 0; i < kTicks; ++i) {
        (void)PlatGetTickCount();
    }
    // Each try starts with a look at the port's queue.
    const int tries = sim::Calls(sim::Op::ClearCommError) - before;
    EXPECT_GE(tries, kTicks * 3 / 4) << "about one try a tick";
    EXPECT_LE(tries, kTicks * 3 / 2) << "about one try a tick";
    EXPECT_EQ(5u, sim::InputQueued()) << "nothing read while the adapter is gone";

    LetReaderCatchUp();
    LetReaderCatchUp();
    EXPECT_EQ(0u, sim::InputQueued());
    EXPECT_EQ(kFrameOk, Drain());
    EXPECT_EQ(1, EndComm());
    EXPECT_EQ(1, sim::ThreadsEnded());
}

TEST_F(ReaderTest, EndCommReleasesTheReaderAndEmptiesTheRing)
{
    OpenLine();
    const sim::Roles roles = sim::ConnectionRoles();
    std::vector<std::string> handles = sim::Created(sim::OpenOrder(transport_test::QuietRun()));
    EXPECT_EQ(handles, sim::ByRole(sim::HandleLog(), roles));
    WakeReader();
    sim::DeviceSend(kFrameOk);
    LetReaderCatchUp();
    ASSERT_EQ(5, RxBuf.count);

    ASSERT_EQ(1, EndComm());
    EXPECT_EQ(1, sim::ThreadsEnded());
    const std::vector<std::string> closed = sim::CloseOrder(transport_test::QuietRun());
    handles.insert(handles.end(), closed.begin(), closed.end());
    EXPECT_EQ(handles, sim::ByRole(sim::HandleLog(), roles));
    EXPECT_EQ(0, sim::OpenHandles());
    EXPECT_EQ(nullptr, hCommWatchThread);
    EXPECT_EQ(nullptr, hRxWake);
    EXPECT_EQ(nullptr, hRxMutex);
    EXPECT_EQ(0u, idCommWatchThread.load());
    EXPECT_EQ(0, bCommWatchRun.load());
    EXPECT_EQ(0, bRxEnabled.load());
    uint8_t byte = 0xA5;
    EXPECT_EQ(0, ReadCommByte(&byte));
    EXPECT_EQ(0xA5, byte);
    EXPECT_EQ(kFrameOkTrace, Trace());
}

// One exchange: the frame traced as sent, the device's ACK and reply as
// received, the library's ACK as sent, in the order they crossed the line.
TEST_F(ReaderTest, AnExchangeTracesBothDirectionsInLineOrder)
{
    OpenLine();
    // The device answers a tick after the frame went out, so the frame is
    // traced before the answer.
    sim::ScriptAnswers({sim::Answer{sim::Chunk{1, {0x06}}, sim::Chunk{30, sim::Frame("RESP")}}});
    ASSERT_EQ(1, EnvComm("OK"));
    char out[32] = {};
    ASSERT_EQ(1, RecComm(5, out));
    EXPECT_STREQ("RESP", out);
    EXPECT_EQ("*02 *4F *4B *03 *05  06  02  52  45  53  50  03  15 *06 ", Trace());
    ASSERT_TRUE(sim::WaitReaderIdle());
    EXPECT_TRUE(sim::ReaderBlocked()) << "RecComm pauses the reader";
}

// The reader puts while the host takes and flushes: every byte taken was sent,
// bytes taken between two flushes follow each other on the line, and after the
// last flush nothing is lost.
TEST_F(ReaderTest, PutsRacingGetsAndFlushesKeepEveryByteWhole)
{
    OpenLine();
    WakeReader();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        sim::Bytes sent(12000);
        uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(round + 1);
        for (uint8_t& b : sent) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        sim::DeviceSend(sent);

        std::vector<sim::Bytes> segments(1);
        uint8_t byte = 0;
        for (int i = 0; i < 40000; ++i) {
            if (i % 997 == 996) {
                RxBufFlush();
                segments.emplace_back();
            } else if (ReadCommByte(&byte)) {
                segments.back().push_back(byte);
            }
        }
        LetReaderCatchUp();
        const sim::Bytes rest = Drain();
        segments.back().insert(segments.back().end(), rest.begin(), rest.end());

        auto from = sent.begin();
        for (size_t k = 0; k < segments.size(); ++k) {
            const sim::Bytes& seg = segments[k];
            if (seg.empty()) {
                continue;
            }
            auto at = k == 0 ? from : std::search(from, sent.end(), seg.begin(), seg.end());
            ASSERT_TRUE(static_cast<size_t>(sent.end() - at) >= seg.size() && std::equal(seg.begin(), seg.end(), at))
                << "segment " << k << " of " << seg.size() << " bytes is not a run of the bytes sent";
            from = at + static_cast<long>(seg.size());
        }
        EXPECT_TRUE(segments.back().empty() || from == sent.end()) << "bytes put after the last flush were lost";
        EXPECT_EQ(0, RxBuf.count);
    }
}

}  // namespace
