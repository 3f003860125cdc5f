// Events, threads, locks and the tick over pthreads and the monotonic clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/posix/posix_internal.h"

// The tick is whole milliseconds modulo 2^32, with the part below a millisecond cut off, not
// rounded: 1 s and 999999999 ns give 1999. 4294968 s are 4294968000 ms, which less 4294967296
// leaves 704.
TEST(Tick, CountsMillisecondsAndWrapsAt32Bits)
{
    const struct {
        int64_t seconds;
        long nanoseconds;
        uint32_t tick;
    } cases[] = {
        {0, 0, 0u},
        {1, 999999999L, 1999u},
        {4294967, 295000000L, 4294967295u}, // the last tick before the wrap
        {4294967, 296000000L, 0u},          // 2^32 ms
        {4294968, 0, 704u},
        {8589934, 592000000L, 0u}, // twice round
        {1000000000000LL, 5000000L, static_cast<uint32_t>(1000000000000000ULL % 4294967296ULL + 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PosixTickOf(c.seconds, c.nanoseconds), c.tick) << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

TEST(Tick, MovesWithTheClockInMilliseconds)
{
    // The unsigned difference stays right when the tick wraps between the two readings: from
    // 4294967290 to 24 it is 30.
    const uint32_t before = PlatGetTickCount();
    PlatSleep(30);
    const uint32_t took = PlatGetTickCount() - before;
    EXPECT_GE(took, 30u);
    EXPECT_LT(took, 3000u);
}

TEST(Events, ManualStaysSignalledAutoIsTakenByOneWait)
{
    // The first argument picks manual reset, the second the starting state, so the automatic event
    // can be taken once without being set.
    PlatHandle manual = PlatCreateEvent(1, 0);
    PlatHandle automatic = PlatCreateEvent(0, 1);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), POSIX_WAIT_TIMEOUT);
    EXPECT_EQ(PlatSetEvent(manual), 1);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(PlatResetEvent(manual), 1);
    EXPECT_EQ(PlatWaitForSingleObject(manual, 0), POSIX_WAIT_TIMEOUT);
    EXPECT_EQ(PlatWaitForSingleObject(automatic, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(PlatWaitForSingleObject(automatic, 0), POSIX_WAIT_TIMEOUT);
    PlatCloseHandle(manual);
    PlatCloseHandle(automatic);
}

TEST(Events, AWaitEndsAtItsTimeOutOrWhenSetFromAnotherThread)
{
    PlatHandle event = PlatCreateEvent(1, 0);
    uint32_t before = PlatGetTickCount();
    EXPECT_EQ(PlatWaitForSingleObject(event, 40), POSIX_WAIT_TIMEOUT);
    EXPECT_GE(PlatGetTickCount() - before, 40u);
    // The set may come before or after the main thread starts to wait; a manual event stays
    // signalled, so it is not missed either way. The join must come before the close, as the
    // setter still uses the handle.
    std::thread setter([event] {
        PlatSleep(20);
        PlatSetEvent(event);
    });
    before = PlatGetTickCount();
    EXPECT_EQ(PlatWaitForSingleObject(event, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    EXPECT_LT(PlatGetTickCount() - before, 3000u);
    setter.join();
    PlatCloseHandle(event);
}

namespace {

std::atomic<uint32_t> gSeenId{0};
uint32_t gStoredId = 0;
std::atomic<int> gRan{0};
PlatHandle gGo = nullptr;

// Holds its thread at gGo, so a test can look at it while it is surely still running; gRan turns 1
// only after the gate opens.
uint32_t RecordId(void* arg)
{
    // The id is stored by the creator before the thread first runs.
    gSeenId.store(*static_cast<volatile uint32_t*>(arg));
    PlatWaitForSingleObject(gGo, PLAT_INFINITE);
    gRan.store(1);
    return 1;
}

class Threads : public ::testing::Test {
protected:
    // The globals outlive each fixture, so gRan is cleared and a fresh gate made before a test
    // starts its thread.
    void SetUp() override
    {
        gRan.store(0);
        gGo = PlatCreateEvent(1, 0);
    }
    void TearDown() override
    {
        PlatCloseHandle(gGo);
    }
};

} // namespace

TEST_F(Threads, IdIsSetBeforeTheThreadRunsAndAWaitReturnsOnceItHasEnded)
{
    // One variable is both the thread's argument and the place for its id, so RecordId can report
    // the id it found there.
    PlatHandle thread = PlatCreateThread(RecordId, &gStoredId, &gStoredId);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(gStoredId, 0u);
    EXPECT_EQ(PlatWaitForSingleObject(thread, 20), POSIX_WAIT_TIMEOUT);
    PlatSetEvent(gGo);
    EXPECT_EQ(PlatWaitForSingleObject(thread, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(gRan.load(), 1);
    EXPECT_EQ(gSeenId.load(), gStoredId);
    // An ended thread stays signalled: a second wait succeeds as the first did.
    EXPECT_EQ(PlatWaitForSingleObject(thread, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(PlatCloseHandle(thread), 1);
}

TEST_F(Threads, AHandleClosedWhileTheThreadRunsLetsItFinish)
{
    uint32_t id = 0;
    PlatHandle thread = PlatCreateThread(RecordId, &id, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(PlatCloseHandle(thread), 1);
    PlatSetEvent(gGo);
    // With the handle closed there is nothing to wait on, so the test polls gRan, for 3000 sleeps
    // of 1 ms at most. This also keeps the local id alive until the thread has read it.
    for (int i = 0; i < 3000 && gRan.load() == 0; ++i) {
        PlatSleep(1);
    }
    EXPECT_EQ(gRan.load(), 1);
}

TEST(Mutexes, AreRecursiveAndOnlyTheOwnerReleases)
{
    PlatHandle mutex = PlatCreateMutex();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(PlatWaitForSingleObject(mutex, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    // A mutex that was not recursive would block here for good, as the wait has no time-out.
    EXPECT_EQ(PlatWaitForSingleObject(mutex, PLAT_INFINITE), PLAT_WAIT_OBJECT_0);
    int otherReleased = -1;
    uint32_t otherWait = 0;
    // Runs while the main thread holds the mutex twice: the release is refused and leaves that
    // hold intact, so the wait times out.
    std::thread other([&] {
        otherReleased = PlatReleaseMutex(mutex);
        otherWait = PlatWaitForSingleObject(mutex, 20);
    });
    other.join();
    EXPECT_EQ(otherReleased, 0);
    EXPECT_EQ(otherWait, POSIX_WAIT_TIMEOUT);
    EXPECT_EQ(PlatReleaseMutex(mutex), 1);
    EXPECT_EQ(PlatReleaseMutex(mutex), 1);
    // Two waits were paid back by two releases; the third finds no owner and fails.
    EXPECT_EQ(PlatReleaseMutex(mutex), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_NOT_OWNER);
    EXPECT_EQ(PlatCloseHandle(mutex), 1);
}

TEST(Handles, ClosingNoHandleFails)
{
    EXPECT_EQ(PlatCloseHandle(nullptr), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_INVALID_HANDLE);
    EXPECT_EQ(PlatWaitForSingleObject(PLAT_INVALID_HANDLE, 0), POSIX_WAIT_FAILED);
}

TEST(LocalTime, GivesARealYearAndMonth)
{
    PlatLocalTime t = {};
    ASSERT_EQ(PlatToLocalTime(PlatTimeNow(), &t), 1);
    // A year counted from 1900, as in struct tm, would fail here.
    EXPECT_GE(t.year, 2024);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
}
