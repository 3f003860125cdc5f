// The simulated platform's own mechanics: the virtual tick against a real reader
// thread, the scripted device, transfer outcomes, faults, paths and clocks.

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "sim/sim_fixture.h"

namespace {

using sim::Bytes;

// The Win32 codes for an invalid handle and, below it, for a wait that timed out. Tests compare
// them with PlatGetLastError() and with wait results.
const uint32_t kInvalidHandle = 6;
const uint32_t kWaitTimeout = 0x102;

// A small reader over the seam, shaped like the library's: paused on a
// manual-reset event, awake it polls the input queue and reads what waits.
struct MiniReader {
    PlatHandle port = nullptr;
    PlatHandle wake = nullptr;
    PlatHandle thread = nullptr;
    uint32_t id = 0;
    // run ends the thread and enabled switches it between polling and blocking. The test thread
    // writes both while Proc reads them, hence the atomics.
    std::atomic<bool> run{true};
    std::atomic<bool> enabled{false};
    PlatOverlapped ov = {};
    // Guards got, which the reader thread appends to while the test thread copies it.
    std::mutex m;
    Bytes got;

    // Each pass checks run, blocks while not enabled, and otherwise polls the queue and takes at
    // most one buffer of bytes. Every failed step goes back to the top, so run is looked at again
    // and nothing is added to got.
    static uint32_t Proc(void* arg)
    {
        auto* r = static_cast<MiniReader*>(arg);
        uint8_t buf[64];
        while (r->run.load()) {
            if (!r->enabled.load()) {
                // The event is manual-reset, so a Wake() or Stop() that lands between the check of
                // enabled and this wait still leaves it signalled and the wait returns at once.
                // The continue then checks both flags again.
                PlatWaitForSingleObject(r->wake, PLAT_INFINITE);
                continue;
            }
            uint32_t errors = 0;
            PlatComStat stat = {};
            if (!PlatClearCommError(r->port, &errors, &stat) || stat.cbInQue == 0) {
                continue;
            }
            uint32_t done = 0;
            // Asks for no more than is already waiting, capped at the 64 bytes of buf. With 100
            // bytes queued it takes 64 and leaves 36 for the next pass.
            const uint32_t want = stat.cbInQue < sizeof buf ? stat.cbInQue : sizeof buf;
            if (!PlatReadFile(r->port, buf, want, &done, &r->ov)) {
                if (PlatGetLastError() != PLAT_ERROR_IO_PENDING) {
                    continue;
                }
                bool ok = true;
                // The last argument asks the call to wait, yet it may still report IO_INCOMPLETE,
                // which means ask again. Another error ends the read without data.
                while (!PlatGetOverlappedResult(r->port, &r->ov, &done, 1)) {
                    if (PlatGetLastError() != PLAT_ERROR_IO_INCOMPLETE) {
                        ok = false;
                        break;
                    }
                }
                if (!ok) {
                    continue;
                }
            }
            // done is final here on both paths, set by the read itself or by the overlapped
            // result. The lock is held only for the append, so Got() never waits on port calls.
            std::lock_guard<std::mutex> g(r->m);
            r->got.insert(r->got.end(), buf, buf + done);
        }
        return 7;
    }

    // port and wake must be set before the thread is created, because Proc may use them
    // immediately. The event starts unsignalled and enabled starts false, so the reader begins
    // paused.
    void Start(PlatHandle p)
    {
        port = p;
        wake = PlatCreateEvent(1, 0);
        thread = PlatCreateThread(Proc, this, &id);
    }
    void Wake()
    {
        enabled = true;
        PlatSetEvent(wake);
    }
    void Pause()
    {
        enabled = false;
        PlatResetEvent(wake);
    }
    // Clears both flags before signalling, so a paused reader wakes, sees run false and leaves.
    // The wait must come before the handles are closed and before the struct goes out of scope,
    // since the thread still uses wake and this object until it ends.
    void Stop()
    {
        run = false;
        enabled = false;
        PlatSetEvent(wake);
        PlatWaitForSingleObject(thread, PLAT_INFINITE);
        PlatCloseHandle(thread);
        PlatCloseHandle(wake);
    }
    Bytes Got()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
};

class SimMechanics : public SimTest {
protected:
    // Uses EXPECT_NE because the ASSERT_ macros return void and cannot be used in a function that
    // returns a handle.
    PlatHandle OpenPort()
    {
        PlatHandle p = PlatOpenPort("COM1");
        EXPECT_NE(p, PLAT_INVALID_HANDLE);
        return p;
    }
};

// ---- virtual tick ---------------------------------------------------------------

TEST_F(SimMechanics, TickIsReturnedThenAdvancedByTheStep)
{
    // Each read returns the current tick and then adds the step. With step 1 the reads give 0 and
    // 1 and leave 2; the new step applies after the next read, so 2 is followed by 12.
    std::vector<uint32_t> seen;
    seen.push_back(PlatGetTickCount());
    seen.push_back(PlatGetTickCount());
    sim::SetTickStep(10);
    seen.push_back(PlatGetTickCount());
    seen.push_back(PlatGetTickCount());
    // The tick is 32 bits wide and wraps: 0xFFFFFFFF plus a step of 10 gives 9, and the read that
    // returns 9 leaves 19. PlatSleep(100) then adds its own length without a step, which makes
    // 119.
    sim::SetTick(0xFFFFFFFFu);
    seen.push_back(PlatGetTickCount());
    seen.push_back(PlatGetTickCount());
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 12, 0xFFFFFFFFu, 9}));
    PlatSleep(100);
    EXPECT_EQ(sim::Tick(), 119u);
}

// The tick call is the only synchronisation between the send and the check. It must not return
// until the reader has taken the bytes and added them to got, otherwise some round would find got
// short or the queue not empty. Forty rounds give a race many chances to show.
TEST_F(SimMechanics, BytesSentBeforeATickAreWithTheAwakeReaderWhenItReturns)
{
    PlatHandle port = OpenPort();
    MiniReader r;
    r.Start(port);
    r.Wake();
    Bytes expected;
    for (uint8_t i = 1; i <= 40; ++i) {
        sim::DeviceSend({i, static_cast<uint8_t>(i + 100)});
        expected.push_back(i);
        expected.push_back(static_cast<uint8_t>(i + 100));
        PlatGetTickCount();
        ASSERT_EQ(r.Got(), expected) << "after send " << int(i);
        ASSERT_EQ(sim::InputQueued(), 0u);
    }
    r.Stop();
    EXPECT_EQ(sim::ThreadsEnded(), 1);
}

// The delay counts from the tick at the time of the send, here 0. Bytes sent last can arrive
// first, as 0x30 does at tick 2, while bytes due at the same tick keep their send order.
TEST_F(SimMechanics, DelayedBytesArriveAtTheirTickInOrder)
{
    PlatHandle port = OpenPort();
    MiniReader r;
    r.Start(port);
    r.Wake();
    sim::DeviceSend({0x31}, 3);
    sim::DeviceSend({0x32}, 3);
    sim::DeviceSend({0x30}, 2);
    EXPECT_EQ(PlatGetTickCount(), 0u);
    EXPECT_EQ(PlatGetTickCount(), 1u);
    // The clock already stands at 2 after the read that returned 1, but bytes due at 2 are not
    // delivered until a read returns 2.
    EXPECT_EQ(r.Got(), Bytes{});
    EXPECT_EQ(PlatGetTickCount(), 2u);
    EXPECT_EQ(r.Got(), (Bytes{0x30}));
    EXPECT_EQ(PlatGetTickCount(), 3u);
    EXPECT_EQ(r.Got(), (Bytes{0x30, 0x31, 0x32}));
    r.Stop();
}

TEST_F(SimMechanics, PausedReaderLeavesBytesQueuedWhileTheClockRuns)
{
    PlatHandle port = OpenPort();
    MiniReader r;
    r.Start(port);
    // The new thread needs real time to reach its wait, so the test waits for it to block before
    // looking at ReaderBlocked().
    ASSERT_TRUE(sim::WaitReaderIdle());
    EXPECT_TRUE(sim::ReaderBlocked());
    sim::DeviceSend({1, 2, 3});
    // A blocked reader must not hold the clock back: all five ticks return although three bytes
    // stay unread.
    for (int i = 0; i < 5; ++i) {
        PlatGetTickCount();
    }
    EXPECT_EQ(sim::InputQueued(), 3u);
    EXPECT_EQ(r.Got(), Bytes{});

    r.Wake();
    // Must hold as soon as the event is set, even if the reader thread has not yet run. Otherwise
    // the tick below could take the reader for blocked and return before it has read.
    EXPECT_FALSE(sim::ReaderBlocked());
    PlatGetTickCount();
    EXPECT_EQ(r.Got(), (Bytes{1, 2, 3}));

    r.Pause();
    // Pause() only changes the flag and the event. The reader may still be in the middle of a
    // pass, so its return to the wait has to be awaited.
    ASSERT_TRUE(sim::WaitReaderIdle());
    EXPECT_TRUE(sim::ReaderBlocked());
    r.Stop();
    EXPECT_FALSE(sim::ReaderBlocked());
}

// A sleep delivers everything due up to and including its last tick: the bytes due at 50 and 200
// arrive, the one due at 201 does not. The next read returns 200 and the one after it 201, which
// brings the third byte.
TEST_F(SimMechanics, SleepGathersTheBytesThatArriveDuringIt)
{
    PlatHandle port = OpenPort();
    MiniReader r;
    r.Start(port);
    r.Wake();
    sim::DeviceSend({1}, 50);
    sim::DeviceSend({2}, 200);
    sim::DeviceSend({3}, 201);
    PlatSleep(200);
    EXPECT_EQ(r.Got(), (Bytes{1, 2}));
    EXPECT_EQ(sim::Tick(), 200u);
    EXPECT_EQ(PlatGetTickCount(), 200u);
    EXPECT_EQ(PlatGetTickCount(), 201u);
    EXPECT_EQ(r.Got(), (Bytes{1, 2, 3}));
    r.Stop();
}

// Lets the test end the spinning thread. It is set again before each start, because a repeated run
// would find it false.
std::atomic<bool> gSpin{true};

// Makes no platform calls at all, so the simulator gets no sign that this thread is idle or has
// read anything.
uint32_t SpinWithoutReading(void*)
{
    while (gSpin.load()) {
        std::this_thread::yield();
    }
    return 0;
}

// A reader that neither reads nor blocks would stall the virtual clock for good;
// the clock gives up once, says so, and no longer waits.
TEST(SimGate, AStalledReaderMakesTheClockGiveUpInsteadOfHanging)
{
    // A plain TEST has no fixture, so this one resets the simulator before use and cleans it up at
    // the end.
    sim::Reset();
    sim::SetGateLimit(50);
    uint32_t id = 0;
    gSpin = true;
    PlatHandle thread = PlatCreateThread(SpinWithoutReading, nullptr, &id);
    sim::DeviceSend({1});
    EXPECT_EQ(PlatGetTickCount(), 0u);
    EXPECT_EQ(PlatGetTickCount(), 1u);
    // The two ticks count one timeout between them: once the clock has given up, later ticks do
    // not wait for the limit again.
    EXPECT_EQ(sim::GateTimeouts(), 1);
    // The flag must be cleared before the endless wait, or the thread would never finish.
    gSpin = false;
    EXPECT_EQ(PlatWaitForSingleObject(thread, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    PlatCloseHandle(thread);
    sim::Reset();
    EXPECT_EQ(sim::GateTimeouts(), 0);
    sim::Cleanup();
}

// ---- the device ----------------------------------------------------------------

TEST_F(SimMechanics, DeviceAnswersEachWholeFrameInTurn)
{
    PlatHandle port = OpenPort();
    // One entry is used up for each whole frame: ACK for the first, NAK for the second, and for
    // the third an ACK at once with the framed "OK" five ticks later.
    sim::ScriptAnswers({sim::Ack(), sim::Nak(), sim::AckThenReply(sim::Frame("OK"), 5)});
    PlatOverlapped ov = {};
    uint32_t done = 0;
    auto write = [&](const Bytes& b) { return PlatWriteFile(port, b.data(), (uint32_t)b.size(), &done, &ov); };
    // Takes up to 32 waiting bytes in a single read. An empty queue still gives a successful read
    // of 0 bytes, so drain() can also prove that the device stayed silent.
    auto drain = [&]() {
        uint8_t buf[32];
        uint32_t n = 0;
        PlatOverlapped rov = {};
        EXPECT_EQ(PlatReadFile(port, buf, sizeof buf, &n, &rov), 1);
        return Bytes(buf, buf + n);
    };

    ASSERT_EQ(write(sim::Frame("A")), 1);
    EXPECT_EQ(drain(), (Bytes{0x06}));
    ASSERT_EQ(write({0x06}), 1);   // outside a frame: no answer
    EXPECT_EQ(drain(), Bytes{});
    const Bytes b = sim::Frame("B");
    // Frame B goes out in two halves of two bytes. The first half draws no answer, and the NAK
    // comes when the second brings ETX and the BCC. That it is the NAK also shows the lone ACK
    // above used up no script entry.
    ASSERT_EQ(write(Bytes(b.begin(), b.begin() + 2)), 1);
    EXPECT_EQ(drain(), Bytes{});
    ASSERT_EQ(write(Bytes(b.begin() + 2, b.end())), 1);
    EXPECT_EQ(drain(), (Bytes{0x15}));
    // STX inside the text is a text byte; the BCC equals ETX and still ends the frame.
    const Bytes odd = sim::Frame("\x02");
    // The BCC is the XOR of the whole frame before it, STX included: 0x02 ^ 0x02 ^ 0x03 = 0x03. A
    // parser that stopped at the first ETX, or restarted at the second STX, would get this frame
    // wrong.
    ASSERT_EQ(odd, (Bytes{0x02, 0x02, 0x03, 0x03}));
    ASSERT_EQ(write(odd), 1);
    EXPECT_EQ(drain(), (Bytes{0x06}));
    ASSERT_EQ(write(sim::Frame("C")), 1);   // script used up: silent
    // Writes and reads leave the clock alone, so the frame was answered at tick 0. The reads
    // returning 0 to 4 must not release the reply.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(PlatGetTickCount(), i);
    }
    EXPECT_EQ(drain(), Bytes{});
    EXPECT_EQ(PlatGetTickCount(), 5u);   // the reply was due 5 ms after the frame
    EXPECT_EQ(drain(), (Bytes{0x02, 'O', 'K', 0x03, 0x02 ^ 'O' ^ 'K' ^ 0x03}));

    // The frame log also holds C, which got no answer, but not the lone ACK. The block count is
    // per write call, so the split frame B counts twice: A, ACK, B, B, odd and C make six.
    EXPECT_EQ(sim::FramesReceived(),
              (std::vector<Bytes>{{0x02, 'A', 0x03, 0x40}, {0x02, 'B', 0x03, 0x43}, odd, {0x02, 'C', 0x03, 0x42}}));
    EXPECT_EQ(sim::WriteBlocks().size(), 6u);
    EXPECT_EQ(sim::Written().size(), 4u + 1u + 4u + 4u + 4u);
}

// One scripted write. The meaning of value depends on mode: a byte count for the short modes, the
// number of incomplete waits for PendingIncomplete, and an error code for the failing ones.
struct WriteCase {
    const char* name;
    sim::WriteMode mode;
    uint32_t value;
    int firstResult;
    uint32_t firstError;                        // when firstResult is 0
    std::vector<std::pair<int, uint32_t>> waits;  // GetOverlappedResult: (result, done or error)
    size_t deviceSees;
    size_t frames;
};

TEST_F(SimMechanics, WriteOutcomesFollowTheQueue)
{
    const Bytes block = sim::Frame("HELLO");   // 8 bytes
    // The two short cases differ in what gets through. The at-once one reports 3 bytes although
    // the device receives all 8 and answers, while the pending one delivers only 3, so no frame is
    // completed and no ACK comes.
    const std::vector<WriteCase> cases = {
        {"at once", sim::WriteMode::AtOnce, 0, 1, 0, {}, 8, 1},
        {"at once, short count", sim::WriteMode::AtOnce, 3, 1, 0, {}, 8, 1},
        {"pending", sim::WriteMode::Pending, 0, 0, PLAT_ERROR_IO_PENDING, {{1, 8}}, 8, 1},
        {"pending short", sim::WriteMode::PendingShort, 3, 0, PLAT_ERROR_IO_PENDING, {{1, 3}}, 3, 0},
        {"pending incomplete", sim::WriteMode::PendingIncomplete, 2, 0, PLAT_ERROR_IO_PENDING,
         {{0, PLAT_ERROR_IO_INCOMPLETE}, {0, PLAT_ERROR_IO_INCOMPLETE}, {1, 8}}, 8, 1},
        {"fails at once", sim::WriteMode::FailAtOnce, 31, 0, 31, {}, 0, 0},
        {"wait fails", sim::WriteMode::PendingWaitFails, 1117, 0, PLAT_ERROR_IO_PENDING, {{0, 1117}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture run, so each starts from a fresh simulator. The reset also
        // frees the port the previous case left open; without that OpenPort() would be refused.
        sim::Reset();
        sim::ScriptAnswers({sim::Ack()});
        PlatHandle port = OpenPort();
        sim::QueueWriteOutcome(c.mode, c.value);
        PlatOverlapped ov = {};
        uint32_t done = 0;
        const int r = PlatWriteFile(port, block.data(), (uint32_t)block.size(), &done, &ov);
        EXPECT_EQ(r, c.firstResult);
        if (r == 1) {
            // A value of 0 stands for the full count, so the first case reports 8 and the second
            // reports 3.
            EXPECT_EQ(done, c.value != 0 ? c.value : 8u);
        } else {
            EXPECT_EQ(PlatGetLastError(), c.firstError);
        }
        if (r == 0 && c.firstError == PLAT_ERROR_IO_PENDING) {
            EXPECT_EQ(sim::Written(), Bytes{}) << "a pending write reaches the device when it completes";
        }
        std::vector<std::pair<int, uint32_t>> waits;
        // Bounded at five waits, so a write that never completes fails the comparison below
        // instead of hanging. PendingIncomplete with value 2 gives two IO_INCOMPLETE results and
        // then {1, 8}.
        while (r == 0 && c.firstError == PLAT_ERROR_IO_PENDING && waits.size() < 5) {
            done = 0;
            const int w = PlatGetOverlappedResult(port, &ov, &done, 1);
            waits.emplace_back(w, w ? done : PlatGetLastError());
            if (w || PlatGetLastError() != PLAT_ERROR_IO_INCOMPLETE) {
                break;
            }
        }
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(sim::Written(), Bytes(block.begin(), block.begin() + c.deviceSees));
        EXPECT_EQ(sim::FramesReceived().size(), c.frames);
        // Frame count and queue length can be compared directly because each whole frame draws a
        // single ACK byte.
        EXPECT_EQ(sim::InputQueued(), c.frames) << "the ACK answers a whole frame only";
        // The block log holds what the caller handed over, in full, even when the write failed or
        // delivered only part of it.
        EXPECT_EQ(sim::WriteBlocks(), std::vector<Bytes>{block});
        // The next write is at once again.
        EXPECT_EQ(PlatWriteFile(port, block.data(), 1, &done, &ov), 1);
    }
}

// The read counterpart of WriteCase: got is what reaches the caller's buffer and left is what
// remains in the input queue.
struct ReadCase {
    const char* name;
    sim::ReadMode mode;
    uint32_t value;
    int firstResult;
    uint32_t firstError;
    std::vector<std::pair<int, uint32_t>> waits;
    Bytes got;
    size_t left;
};

TEST_F(SimMechanics, ReadOutcomesFollowTheQueue)
{
    // Five bytes wait and three are asked for, so a completed read leaves 2. A failed read,
    // whether at once or during the wait, takes nothing and leaves all 5.
    const std::vector<ReadCase> cases = {
        {"at once", sim::ReadMode::AtOnce, 0, 1, 0, {}, {1, 2, 3}, 2},
        {"pending", sim::ReadMode::Pending, 0, 0, PLAT_ERROR_IO_PENDING, {{1, 3}}, {1, 2, 3}, 2},
        {"pending incomplete", sim::ReadMode::PendingIncomplete, 1, 0, PLAT_ERROR_IO_PENDING,
         {{0, PLAT_ERROR_IO_INCOMPLETE}, {1, 3}}, {1, 2, 3}, 2},
        {"fails at once", sim::ReadMode::FailAtOnce, 23, 0, 23, {}, {}, 5},
        {"wait fails", sim::ReadMode::PendingWaitFails, 995, 0, PLAT_ERROR_IO_PENDING, {{0, 995}}, {}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        PlatHandle port = OpenPort();
        sim::DeviceSend({1, 2, 3, 4, 5});
        sim::QueueReadOutcome(c.mode, c.value);
        PlatOverlapped ov = {};
        uint8_t buf[8] = {};
        uint32_t done = 0;
        const int r = PlatReadFile(port, buf, 3, &done, &ov);
        EXPECT_EQ(r, c.firstResult);
        if (r == 0) {
            EXPECT_EQ(PlatGetLastError(), c.firstError);
        }
        std::vector<std::pair<int, uint32_t>> waits;
        while (r == 0 && c.firstError == PLAT_ERROR_IO_PENDING && waits.size() < 5) {
            const int w = PlatGetOverlappedResult(port, &ov, &done, 1);
            waits.emplace_back(w, w ? done : PlatGetLastError());
            if (w || PlatGetLastError() != PLAT_ERROR_IO_INCOMPLETE) {
                break;
            }
        }
        EXPECT_EQ(waits, c.waits);
        // done counts only if the read succeeded at once or its last wait did. After a failure the
        // count is taken as 0 and the buffer is compared as empty.
        const uint32_t n = (r == 1 || (!waits.empty() && waits.back().first == 1)) ? done : 0;
        EXPECT_EQ(Bytes(buf, buf + n), c.got);
        EXPECT_EQ(sim::InputQueued(), c.left);
        // One entry per PlatReadFile call, holding the size asked for. Failed reads are logged
        // too, and repeated waits add nothing.
        EXPECT_EQ(sim::ReadRequests(), std::vector<uint32_t>{3});
    }
}

// ---- faults --------------------------------------------------------------------

TEST_F(SimMechanics, ArmedFaultsFailTheNthCallOfTheirOp)
{
    // Several faults can be armed on one operation. A failed call still counts, so the fault for
    // call 3 hits directly after the one for call 2, and all four calls appear in the total.
    sim::FailNth(sim::Op::CreateEvent, 2, 8);
    sim::FailNth(sim::Op::CreateEvent, 3, 1450);
    std::vector<std::pair<bool, uint32_t>> seen;
    for (int i = 0; i < 4; ++i) {
        PlatHandle e = PlatCreateEvent(1, 0);
        seen.emplace_back(e != nullptr, e ? 0 : PlatGetLastError());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<bool, uint32_t>>{{true, 0}, {false, 8}, {false, 1450}, {true, 0}}));
    EXPECT_EQ(sim::Calls(sim::Op::CreateEvent), 4);

    sim::FailNth(sim::Op::OpenPort, 1, PLAT_ERROR_ACCESS_DENIED);
    EXPECT_EQ(PlatOpenPort("COM1"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ACCESS_DENIED);
    PlatHandle port = PlatOpenPort("COM1");
    EXPECT_NE(port, PLAT_INVALID_HANDLE);

    // A failed write fails before the device or the outcome queue sees it.
    sim::FailNth(sim::Op::WriteFile, 1, 1117);
    // The queued outcome must survive the failing write: the first call returns 1117 and the
    // second is the one that goes pending.
    sim::QueueWriteOutcome(sim::WriteMode::Pending);
    PlatOverlapped ov = {};
    uint32_t done = 0;
    const uint8_t ack = 0x06;
    EXPECT_EQ(PlatWriteFile(port, &ack, 1, &done, &ov), 0);
    EXPECT_EQ(PlatGetLastError(), 1117u);
    EXPECT_EQ(PlatWriteFile(port, &ack, 1, &done, &ov), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_IO_PENDING);
    // The block log counts both calls, including the one that failed with the armed fault.
    EXPECT_EQ(sim::WriteBlocks().size(), 2u);
}

// Makes five failable calls on a thread other than the test's, to show that they do not move the
// host call count.
uint32_t MakeEvents(void*)
{
    for (int i = 0; i < 5; ++i) {
        PlatHandle e = PlatCreateEvent(1, 0);
        PlatCloseHandle(e);
    }
    return 0;
}

TEST_F(SimMechanics, HostCallFaultCountsOnlyTheTestThreadsFailableCalls)
{
    sim::FailNthHostCall(3, 87);
    PlatHandle m = PlatCreateMutex();   // 1
    ASSERT_NE(m, nullptr);
    PlatSetEvent(m);   // not failable
    uint32_t id = 0;
    PlatHandle t = PlatCreateThread(MakeEvents, nullptr, &id);   // 2
    ASSERT_NE(t, nullptr);
    PlatWaitForSingleObject(t, PLAT_INFINITE);
    // Had the thread's events been counted, the third failable call would have been one of them
    // and the fault would have fired by now. The wait above makes sure all five have been made.
    EXPECT_FALSE(sim::HostInjection().fired);
    EXPECT_EQ(PlatPathExists("c:\\"), 1);   // not failable
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova"), 0);   // 3
    EXPECT_EQ(PlatGetLastError(), 87u);
    const sim::Injection inj = sim::HostInjection();
    EXPECT_TRUE(inj.fired);
    EXPECT_EQ(inj.op, sim::Op::CreateDirectory);
    EXPECT_EQ(inj.code, 87u);
    // The per-operation counter, unlike the host call count, does include calls made on other
    // threads.
    EXPECT_EQ(sim::Calls(sim::Op::CreateEvent), 5);
    // The fault fires once, and the failed call created nothing, so the same directory can now be
    // made.
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
}

// ---- modem lines and port ----------------------------------------------------------

TEST_F(SimMechanics, ModemStatusFollowsTheDsrPatternAndFailingPolls)
{
    PlatHandle port = OpenPort();
    PlatGetCommModemStatus(port, nullptr);   // poll 1 before the pattern: fails, counts
    sim::SetDsrPattern({true, false, false, true});
    // These poll numbers count from this call, so the second and fifth polls of the loop fail
    // although an earlier poll was already made.
    sim::FailModemPolls({2, 5}, 31);
    std::vector<std::pair<int, uint32_t>> seen;   // (result, status word; error when failed)
    uint32_t status = 0xAA;
    for (int i = 0; i < 7; ++i) {
        const int r = PlatGetCommModemStatus(port, &status);
        seen.emplace_back(r, r ? status : PlatGetLastError());
        if (!r) {
            EXPECT_EQ(status, i == 1 ? 0x30u : 0x10u) << "a failed poll leaves the word as it was";
        }
    }
    // A failed poll uses up no pattern entry. The successful ones read true, false, false, true,
    // and the last entry then holds for further polls. 0x10 is the CTS bit and 0x20 the DSR bit,
    // so 0x30 means both are on.
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{
                        {1, 0x30}, {0, 31}, {1, 0x10}, {1, 0x10}, {0, 31}, {1, 0x30}, {1, 0x30}}));
    EXPECT_EQ(sim::ModemPolls(), 8);
    sim::SetDsr(false);
    sim::SetCts(false);
    EXPECT_EQ(PlatGetCommModemStatus(port, &status), 1);
    EXPECT_EQ(status, 0u);
}

// COM3 is refused because it was declared absent, COM5 and the empty name without any such setup.
// LastOpenedPort() records the name asked for even when the open is refused.
TEST_F(SimMechanics, PortOpensOnceAndOnlyWhenPresent)
{
    sim::SetAbsentPorts({"COM3"});
    const std::vector<std::pair<const char*, uint32_t>> refused = {
        {"COM3", PLAT_ERROR_FILE_NOT_FOUND}, {"COM5", PLAT_ERROR_FILE_NOT_FOUND}, {"", PLAT_ERROR_FILE_NOT_FOUND}};
    for (const auto& r : refused) {
        EXPECT_EQ(PlatOpenPort(r.first), PLAT_INVALID_HANDLE) << r.first;
        EXPECT_EQ(PlatGetLastError(), r.second) << r.first;
        EXPECT_EQ(sim::LastOpenedPort(), r.first);
    }
    PlatHandle port = PlatOpenPort("COM2");
    ASSERT_NE(port, PLAT_INVALID_HANDLE);
    // One port can be open at a time, whatever its name: COM4 is refused with access denied while
    // COM2 is open, and is accepted after the close, with its name in lower case.
    EXPECT_EQ(PlatOpenPort("COM4"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ACCESS_DENIED);
    sim::DeviceSend({1, 2});
    EXPECT_EQ(PlatCloseHandle(port), 1);
    EXPECT_EQ(sim::InputQueued(), 0u) << "the driver's queue goes with the handle";
    EXPECT_NE(PlatOpenPort("com4"), PLAT_INVALID_HANDLE);
}

// Runs every operation against a closed, a null and an invalid handle, so each must look at the
// handle before doing anything else.
TEST_F(SimMechanics, EveryPortOperationRefusesAClosedOrNullHandle)
{
    PlatHandle closed = OpenPort();
    PlatCloseHandle(closed);
    for (PlatHandle h : {closed, static_cast<PlatHandle>(nullptr), PLAT_INVALID_HANDLE}) {
        PlatDcb dcb = {};
        PlatCommTimeouts to = {};
        PlatComStat stat = {};
        PlatOverlapped ov = {};
        uint32_t word = 0;
        uint8_t buf[4] = {};
        // Gives SetCommState a plausible record, so that its refusal comes from the handle and not
        // from a bad parameter.
        dcb.ByteSize = 8;
        dcb.BaudRate = 9600;
        const std::vector<std::pair<const char*, std::function<int()>>> ops = {
            {"SetupComm", [&] { return PlatSetupComm(h, 4096, 4096); }},
            {"SetCommTimeouts", [&] { return PlatSetCommTimeouts(h, &to); }},
            {"GetCommState", [&] { return PlatGetCommState(h, &dcb); }},
            {"SetCommState", [&] { return PlatSetCommState(h, &dcb); }},
            {"EscapeCommFunction", [&] { return PlatEscapeCommFunction(h, PLAT_SETDTR); }},
            {"GetCommModemStatus", [&] { return PlatGetCommModemStatus(h, &word); }},
            {"ClearCommError", [&] { return PlatClearCommError(h, &word, &stat); }},
            {"ReadFile", [&] { return PlatReadFile(h, buf, 4, &word, &ov); }},
            {"WriteFile", [&] { return PlatWriteFile(h, buf, 4, &word, &ov); }},
            {"GetOverlappedResult", [&] { return PlatGetOverlappedResult(h, &ov, &word, 1); }},
        };
        for (const auto& op : ops) {
            EXPECT_EQ(op.second(), 0) << op.first;
            EXPECT_EQ(PlatGetLastError(), kInvalidHandle) << op.first;
        }
    }
    // A refused EscapeCommFunction must not be recorded as a change of DTR.
    EXPECT_EQ(sim::DtrHistory(), std::vector<bool>{});
}

// The length field belongs to the caller: 28 stays 28 after a read and goes with the record when
// it is applied, while a second record keeps its own sizeof.
TEST_F(SimMechanics, CommStateKeepsTheCallersLengthAndRecordsWhatIsApplied)
{
    PlatHandle port = OpenPort();
    PlatDcb dcb = {};
    dcb.DCBlength = 28;
    ASSERT_EQ(PlatGetCommState(port, &dcb), 1);
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    EXPECT_EQ(dcb.fRtsControl, 1u);
    EXPECT_EQ(dcb.fDtrControl, 1u);
    EXPECT_EQ(dcb.fDsrSensitivity, 1u);
    EXPECT_EQ(dcb.XonLim, 2048);
    EXPECT_EQ(dcb.XoffLim, 512);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.EofChar, 0x1A);
    // Reading the state does not count as applying one; only a successful PlatSetCommState does.
    EXPECT_FALSE(sim::HasAppliedDcb());

    dcb.BaudRate = 9600;
    dcb.Parity = PLAT_EVENPARITY;
    dcb.ByteSize = 7;
    ASSERT_EQ(PlatSetCommState(port, &dcb), 1);
    EXPECT_TRUE(sim::HasAppliedDcb());
    EXPECT_EQ(sim::LastAppliedDcb().BaudRate, 9600u);
    EXPECT_EQ(sim::LastAppliedDcb().DCBlength, 28u);
    PlatDcb again = {};
    again.DCBlength = sizeof again;
    PlatGetCommState(port, &again);
    EXPECT_EQ(again.ByteSize, 7);
    EXPECT_EQ(again.DCBlength, sizeof again);

    // Nine data bits are refused with 87, and the last applied record still shows the 7 set
    // before.
    dcb.ByteSize = 9;
    EXPECT_EQ(PlatSetCommState(port, &dcb), 0);
    EXPECT_EQ(PlatGetLastError(), 87u);
    EXPECT_EQ(sim::LastAppliedDcb().ByteSize, 7);
}

// SetCommState refuses, with 87 and nothing applied, what Win32 documents as
// invalid; the same record with that one field mended is taken.
TEST_F(SimMechanics, CommStateRefusesWhatWin32Refuses)
{
    PlatHandle port = OpenPort();
    PlatDcb sound = {};
    sound.DCBlength = sizeof sound;
    ASSERT_EQ(PlatGetCommState(port, &sound), 1);
    // spoil makes a valid record invalid and mend changes one field to make it valid again, which
    // ties the refusal to that combination of values. A StopBits value of 1 means one and a half
    // stop bits.
    struct Refusal {
        const char* name;
        std::function<void(PlatDcb&)> spoil;
        std::function<void(PlatDcb&)> mend;
    };
    const std::vector<Refusal> refusals = {
        {"XonChar equal to XoffChar", [](PlatDcb& d) { d.XonChar = d.XoffChar = 0; },
         [](PlatDcb& d) { d.XoffChar = 1; }},
        {"5 data bits with 2 stop bits", [](PlatDcb& d) { d.ByteSize = 5; d.StopBits = PLAT_TWOSTOPBITS; },
         [](PlatDcb& d) { d.StopBits = 1; }},
        {"6 data bits with 1.5 stop bits", [](PlatDcb& d) { d.ByteSize = 6; d.StopBits = 1; },
         [](PlatDcb& d) { d.StopBits = PLAT_TWOSTOPBITS; }},
        {"8 data bits with 1.5 stop bits", [](PlatDcb& d) { d.ByteSize = 8; d.StopBits = 1; },
         [](PlatDcb& d) { d.StopBits = PLAT_ONESTOPBIT; }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Each case starts from a copy of the record read from the port, so changes from an
        // earlier case do not carry over.
        PlatDcb dcb = sound;
        dcb.BaudRate = 1200;
        r.spoil(dcb);
        const PlatDcb before = sim::LastAppliedDcb();
        EXPECT_EQ(PlatSetCommState(port, &dcb), 0);
        EXPECT_EQ(PlatGetLastError(), 87u);
        const PlatDcb after = sim::LastAppliedDcb();
        // Compares the whole record byte by byte, so a refused call that altered even one field of
        // the applied state would show.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        r.mend(dcb);
        EXPECT_EQ(PlatSetCommState(port, &dcb), 1);
        EXPECT_EQ(sim::LastAppliedDcb().BaudRate, 1200u);
        EXPECT_EQ(sim::LastAppliedDcb().StopBits, dcb.StopBits);
    }
}

TEST_F(SimMechanics, DtrFollowsTheEscapeFunctions)
{
    PlatHandle port = OpenPort();
    EXPECT_FALSE(sim::Dtr());
    EXPECT_EQ(PlatEscapeCommFunction(port, PLAT_SETDTR), 1);
    EXPECT_EQ(PlatEscapeCommFunction(port, 3), 1);   // SETRTS leaves DTR as it is
    EXPECT_EQ(PlatEscapeCommFunction(port, PLAT_CLRDTR), 1);
    EXPECT_EQ(PlatEscapeCommFunction(port, 0), 0);
    EXPECT_EQ(PlatGetLastError(), 87u);
    // The history takes the DTR level after each accepted call. SETRTS therefore adds a second
    // true, and the refused function 0 adds nothing.
    EXPECT_EQ(sim::DtrHistory(), (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(sim::Dtr());
}

// ---- handles, threads, locks --------------------------------------------------------

uint32_t ReadOwnId(void* arg)
{
    return *static_cast<uint32_t*>(arg);
}

// Events, mutexes, ports and threads share one run of numbers from 1, in order of creation. Files
// are numbered from 100000 and counted apart, which is why OpenHandles() gives 4 and not 5.
TEST_F(SimMechanics, HandleLogNamesKindsAndRefusesInvalidCloses)
{
    PlatHandle e = PlatCreateEvent(1, 0);
    PlatHandle m = PlatCreateMutex();
    PlatHandle f = PlatAppendOpen("c:\\x.txt");
    PlatHandle p = OpenPort();
    uint32_t id = 0;
    PlatHandle t = PlatCreateThread(ReadOwnId, &id, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(sim::OpenHandles(), 4);
    EXPECT_EQ(sim::OpenHandles("mutex"), 1);
    EXPECT_EQ(sim::OpenFiles(), 1);

    EXPECT_EQ(PlatWaitForSingleObject(t, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(sim::ThreadsStarted(), 1);
    EXPECT_EQ(sim::ThreadsEnded(), 1);
    // A thread's handle stays open after the thread has ended and must be closed like the others.
    EXPECT_EQ(PlatCloseHandle(t), 1);
    EXPECT_EQ(PlatCloseHandle(e), 1);
    // A closed number is not valid a second time: the repeated close is refused and logged as
    // close-invalid with the old number. Null is logged as 0 and the invalid handle as -1.
    EXPECT_EQ(PlatCloseHandle(e), 0);
    EXPECT_EQ(PlatGetLastError(), kInvalidHandle);
    EXPECT_EQ(PlatCloseHandle(nullptr), 0);
    EXPECT_EQ(PlatCloseHandle(PLAT_INVALID_HANDLE), 0);
    EXPECT_EQ(PlatCloseHandle(f), 0);   // files close with PlatAppendClose only
    EXPECT_EQ(sim::OpenFiles(), 1);
    PlatAppendClose(f);
    EXPECT_EQ(sim::OpenFiles(), 0);
    PlatCloseHandle(m);
    PlatCloseHandle(p);
    EXPECT_EQ(sim::OpenHandles(), 0);
    EXPECT_EQ(sim::HandleLog(), (std::vector<std::string>{
                                    "create event 1", "create mutex 2", "create port 3", "create thread 4",
                                    "close thread 4", "close event 1", "close-invalid 1", "close-invalid 0",
                                    "close-invalid -1", "close-invalid 100000", "close mutex 2", "close port 3"}));
}

// The creating thread has id filled in through a pointer, and the new thread copies what it finds
// there into seen.
struct IdCheck {
    uint32_t id = 0;
    std::atomic<uint32_t> seen{0};
};

uint32_t RecordId(void* arg)
{
    auto* c = static_cast<IdCheck*>(arg);
    c->seen = c->id;
    return 5;
}

// If the id were stored after the thread had started, RecordId could copy the initial 0 and the
// comparison would fail. The race is tried twenty times, and each wait ends before c goes out of
// scope.
TEST_F(SimMechanics, ThreadIdIsStoredBeforeTheThreadRuns)
{
    for (int i = 0; i < 20; ++i) {
        IdCheck c;
        PlatHandle t = PlatCreateThread(RecordId, &c, &c.id);
        ASSERT_NE(t, nullptr);
        PlatWaitForSingleObject(t, PLAT_INFINITE);
        EXPECT_EQ(c.seen.load(), c.id);
        PlatCloseHandle(t);
    }
    EXPECT_EQ(sim::ThreadsEnded(), 20);
}

// With release set to false the thread ends while it still owns the mutex.
struct MutexRace {
    PlatHandle mutex = nullptr;
    std::atomic<bool> acquired{false};
    bool release = true;
};

uint32_t TakeMutex(void* arg)
{
    auto* r = static_cast<MutexRace*>(arg);
    PlatWaitForSingleObject(r->mutex, PLAT_INFINITE);
    r->acquired = true;
    if (r->release) {
        PlatReleaseMutex(r->mutex);
    }
    return 0;
}

TEST_F(SimMechanics, MutexIsOwnedByItsWaiterUntilReleased)
{
    MutexRace r;
    r.mutex = PlatCreateMutex();
    EXPECT_EQ(PlatWaitForSingleObject(r.mutex, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    // The owner may take the mutex again without blocking, but each successful wait needs its own
    // release. After two waits the first release still leaves the thread blocked, and the second
    // lets it in.
    EXPECT_EQ(PlatWaitForSingleObject(r.mutex, 0), PLAT_WAIT_OBJECT_0);   // the owner again
    uint32_t id = 0;
    PlatHandle t = PlatCreateThread(TakeMutex, &r, &id);
    EXPECT_EQ(PlatWaitForSingleObject(t, 0), kWaitTimeout);
    EXPECT_FALSE(r.acquired.load());
    EXPECT_EQ(PlatReleaseMutex(r.mutex), 1);
    EXPECT_FALSE(r.acquired.load());
    EXPECT_EQ(PlatReleaseMutex(r.mutex), 1);
    EXPECT_EQ(PlatWaitForSingleObject(t, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    EXPECT_TRUE(r.acquired.load());
    // The mutex is free by now and the caller does not own it, so the release fails with the Win32
    // code for not being the owner.
    EXPECT_EQ(PlatReleaseMutex(r.mutex), 0);
    EXPECT_EQ(PlatGetLastError(), 288u);
    PlatCloseHandle(t);

    // A thread that ends owning the mutex leaves it abandoned.
    r.release = false;
    t = PlatCreateThread(TakeMutex, &r, &id);
    PlatWaitForSingleObject(t, PLAT_INFINITE);
    // 0x80 is the Win32 result for an abandoned mutex. The waiter still becomes the owner, so the
    // release that follows succeeds.
    EXPECT_EQ(PlatWaitForSingleObject(r.mutex, PLAT_INFINITE), 0x80u);
    EXPECT_EQ(PlatReleaseMutex(r.mutex), 1);
    PlatCloseHandle(t);
    PlatCloseHandle(r.mutex);
}

// The first argument selects manual reset and the second the initial state. An auto-reset event
// lets one wait through and clears itself; a manual one lets every wait through until it is reset.
TEST_F(SimMechanics, EventsResetThemselvesOrStaySignalled)
{
    PlatHandle autoEv = PlatCreateEvent(0, 1);
    EXPECT_EQ(PlatWaitForSingleObject(autoEv, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(PlatWaitForSingleObject(autoEv, 0), kWaitTimeout);
    EXPECT_EQ(PlatWaitForSingleObject(autoEv, 5), kWaitTimeout);
    PlatSetEvent(autoEv);
    EXPECT_EQ(PlatWaitForSingleObject(autoEv, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);

    PlatHandle manual = PlatCreateEvent(1, 0);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), kWaitTimeout);
    PlatSetEvent(manual);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), PLAT_WAIT_OBJECT_0);
    PlatResetEvent(manual);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), kWaitTimeout);
    // A handle that was never issued makes the wait itself fail, which is a different result from
    // a timeout.
    EXPECT_EQ(PlatWaitForSingleObject(reinterpret_cast<PlatHandle>(99), 0), 0xFFFFFFFFu);
    EXPECT_EQ(PlatGetLastError(), kInvalidHandle);
    EXPECT_EQ(PlatSetEvent(nullptr), 0);
}

// ---- paths and files -----------------------------------------------------------------

TEST_F(SimMechanics, WindowsPathsMapIntoTheTemporaryDrive)
{
    const std::string drive = sim::HostPath("c:");   // <root>/c
    ASSERT_GT(drive.size(), 2u);
    // Cuts the two characters of "/c" to get the root of the temporary tree. The length check
    // above keeps the subtraction from going below zero.
    const std::string root = drive.substr(0, drive.size() - 2);
    // A name without drive or leading backslash falls under /cwd, and a leading backslash alone
    // means drive c. Extra ".." steps stop at the drive, so "c:\\a\\..\\..\\b" becomes /c/b and
    // cannot leave the tree.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"c:\\Kestrova\\Serial\\20261222.log", "/c/Kestrova/Serial/20261222.log"},
        {"C:\\Kestrova", "/c/Kestrova"},
        {"c:\\KestrovaSer\\", "/c/KestrovaSer"},
        {"errodir.log", "/cwd/errodir.log"},
        {"\\top\\a.txt", "/c/top/a.txt"},
        {"c:\\a\\..\\..\\b", "/c/b"},
        {"d:\\x", "/d/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::HostPath(c.first), root + c.second) << c.first;
    }
    sim::MakeDir("c:\\Kestrova\\Serial");
    EXPECT_EQ(PlatPathExists("C:\\KESTROVA\\serial"), 1);
    // Components that exist take the spelling they have on disk, so KESTROVA becomes Kestrova,
    // while the new file name keeps the spelling given.
    EXPECT_EQ(sim::HostPath("C:\\KESTROVA\\new.log"), root + "/c/Kestrova/new.log");
    EXPECT_EQ(PlatPathExists("c:\\KestrovaSer"), 0);
    EXPECT_EQ(PlatPathExists(""), 0);
}

TEST_F(SimMechanics, DirectoryAndFileOperationsGiveWin32Codes)
{
    // Only the last component is created. Here its parent does not exist yet, which gives code 3,
    // path not found.
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova\\Serial"), 0);
    EXPECT_EQ(PlatGetLastError(), 3u);
    EXPECT_EQ(PlatCreateDirectory("c:\\Kestrova"), 1);
    EXPECT_EQ(PlatCreateDirectory("C:\\Kestrova"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(PlatDeleteFile("c:\\Kestrova\\old.log"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PlatDeleteFile("c:\\Kestrova"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ACCESS_DENIED);
    EXPECT_EQ(PlatAppendOpen("c:\\KestrovaSer\\serial.txt"), nullptr);
    EXPECT_EQ(PlatGetLastError(), 3u);

    // A successful append open sets the code as CreateFileA with OPEN_ALWAYS:
    // 0 when it created the file, ERROR_ALREADY_EXISTS when it was there.
    for (const uint32_t code : {0u, PLAT_ERROR_ALREADY_EXISTS}) {
        // Meant to put an unrelated error code in place first, so the check after the open shows
        // that the open itself set the code, 0 included.
        sim::FailNth(sim::Op::CreateDirectory, 1, 31);
        PlatCreateDirectory("c:\\Kestrova\\x");
        PlatHandle f = PlatAppendOpen("c:\\Kestrova\\a.log");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(PlatGetLastError(), code);
        // The data contains a zero byte, so the length of 6 is passed explicitly and must not be
        // taken from the string.
        EXPECT_EQ(PlatAppendWrite(f, "ab\r\n\xE7\x00", 6), 1);
        PlatAppendClose(f);
    }
    // A missing path sets the code as GetFileAttributesA does.
    EXPECT_EQ(PlatPathExists("c:\\Kestrova\\b.log"), 0);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PlatPathExists("c:\\Kestrova\\none\\b.log"), 0);
    EXPECT_EQ(PlatGetLastError(), 3u);
    // The loop wrote twice, so appending gives 12 bytes with the line ends and zero bytes
    // unchanged. The literal is split because \x00 followed by "ab" would be read as one longer
    // hex escape.
    EXPECT_EQ(sim::ReadFileBytes("c:\\Kestrova\\a.log"), std::string("ab\r\n\xE7\x00" "ab\r\n\xE7\x00", 12));
    EXPECT_EQ(sim::OpenFiles(), 0);

    // The lock matches the file whatever the letter case and makes its deletion fail with the
    // given code. Locking again with code 0 lifts it.
    sim::LockFile("c:\\Kestrova\\A.LOG", 32);
    EXPECT_EQ(PlatDeleteFile("c:\\Kestrova\\a.log"), 0);
    EXPECT_EQ(PlatGetLastError(), 32u);
    EXPECT_TRUE(sim::FileExists("c:\\Kestrova\\a.log"));
    sim::LockFile("c:\\Kestrova\\a.log", 0);
    EXPECT_EQ(PlatDeleteFile("c:\\Kestrova\\a.log"), 1);
    EXPECT_FALSE(sim::FileExists("c:\\Kestrova\\a.log"));
}

// A line without the prefix is kept as it is, a prefix with no text gives an empty string, and a
// last line without a line end still counts. A day without a log gives an empty list, and Trace()
// returns the text unchanged.
TEST_F(SimMechanics, FixtureSplitsLogLinesAndStripsTheirDatePrefix)
{
    sim::WriteFileBytes(LogPath(2026, 12, 22),
                        "22/12/2026, 10:00:00 => Entrando em IniComm(COM1)\r\n"
                        "no prefix\r\n"
                        "22/12/2026, 10:00:00 => \r\n"
                        "22/12/2026, 10:00:01 => last");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"Entrando em IniComm(COM1)", "no prefix", "", "last"}));
    EXPECT_EQ(LogLines(2026, 12, 21), std::vector<std::string>{});
    sim::WriteFileBytes("c:\\KestrovaSer\\serial.txt", "*02  06 ");
    EXPECT_EQ(Trace(), "*02  06 ");
}

// ---- clock and process -----------------------------------------------------------------

TEST_F(SimMechanics, LocalTimeIsUtcOfTheSetInstant)
{
    struct Case {
        int y, mo, d, h, mi, s;
        int64_t seconds;
    };
    // Each row is checked in both directions. The dates cover the start of the epoch, 29 February
    // in 2000, which is a leap year, 1 March in 2100, which is not, and the last second that can
    // be converted.
    const std::vector<Case> cases = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 23, 59, 59, 951868799},
        {2024, 12, 31, 23, 59, 59, 1735689599},
        {2026, 12, 22, 10, 0, 0, 1797933600},
        {2100, 3, 1, 0, 0, 0, 4107542400},
        {3000, 12, 31, 23, 59, 59, 32535215999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::Seconds(c.y, c.mo, c.d, c.h, c.mi, c.s), c.seconds);
        PlatLocalTime t = {};
        ASSERT_EQ(PlatToLocalTime(c.seconds, &t), 1);
        EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
                  (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.s}));
    }
    PlatLocalTime t = {};
    // The valid range runs from 0 to 32535215999; one second outside it at either end is refused.
    EXPECT_EQ(PlatToLocalTime(-1, &t), 0);
    EXPECT_EQ(PlatToLocalTime(32535216000, &t), 0);
    // The clock starts at 22 December 2026, 10:00:00, the same instant as the row in the table,
    // and then takes whatever SetLocalTime gives it.
    EXPECT_EQ(PlatTimeNow(), 1797933600);
    sim::SetLocalTime(2027, 1, 1, 0, 0, 0);
    EXPECT_EQ(PlatTimeNow(), sim::Seconds(2027, 1, 1, 0, 0, 0));
}

}  // namespace
