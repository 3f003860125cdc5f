// The receive ring: capacity, order across the wrap, empty gets, flushes and
// the state without a lock.


#include "transport_helpers.h"

using transport_test::Drain;
using transport_test::Pattern;

namespace {

// The storage has exactly this many bytes and the ring can hold them all at once, so no slot is
// kept free to tell full from empty.
constexpr size_t kRing = 14000;

class RxBufTest : public SimTest {
protected:
    void SetUp() override
    {
        // The simulator comes first because RxBufInit creates its mutex through it. TearDown goes
        // the other way round and releases the ring while the simulator is still up.
        SimTest::SetUp();
        ASSERT_EQ(1, RxBufInit());
    }

    void TearDown() override
    {
        RxBufRelease();
        SimTest::TearDown();
    }

    // Moves both positions `offset` bytes on, leaving the ring empty.
    static void Advance(size_t offset)
    {
        uint8_t byte = 0;
        // Each put is taken out at once, so the count never passes 1 and the ring cannot fill,
        // whatever the offset. After Advance(13990) the next byte lands in start[13990].
        for (size_t i = 0; i < offset; ++i) {
            ASSERT_EQ(1, RxBufPut(0x5A));
            ASSERT_EQ(1, RxBufGet(&byte));
        }
        ASSERT_EQ(0, RxBuf.count);
    }
};

TEST_F(RxBufTest, Holds14000BytesRefusesTheNextAndTakesOneMoreAfterAGet)
{
    const sim::Bytes in = Pattern(kRing);
    for (size_t i = 0; i < kRing; ++i) {
        ASSERT_EQ(1, RxBufPut(in[i])) << "put " << i;
    }

    // A copy, not a reference, so that the refused put can be checked against the earlier
    // positions. The storage copy below covers every slot, which shows that the refused byte was
    // not written anywhere.
    const RxRing before = RxBuf;
    const sim::Bytes storage(RxBuf.start, RxBuf.end);
    EXPECT_EQ(0, RxBufPut(0xEE));
    EXPECT_EQ(before.readPos, RxBuf.readPos);
    EXPECT_EQ(before.writePos, RxBuf.writePos);
    EXPECT_EQ(14000, RxBuf.count);
    EXPECT_EQ(storage, sim::Bytes(RxBuf.start, RxBuf.end));

    uint8_t byte = 0;
    ASSERT_EQ(1, RxBufGet(&byte));
    EXPECT_EQ(in[0], byte);
    // The get freed slot 0, and 14000 puts have brought the write position back there. The count
    // is 14000 again after this put, so the next one must be refused.
    EXPECT_EQ(1, RxBufPut(0xEE));
    EXPECT_EQ(0xEE, RxBuf.start[0]) << "the byte after a full lap goes into the first storage byte";
    EXPECT_EQ(0, RxBufPut(0xEF));

    sim::Bytes expected(in.begin() + 1, in.end());
    expected.push_back(0xEE);
    EXPECT_EQ(expected, Drain());
    EXPECT_EQ(0, RxBuf.count);
}

// offset must be below 14000, because the test indexes start[offset]. length must be from 1 to
// 14000, because in[0] is read and a put beyond the capacity would be refused.
struct WrapCase {
    const char* name;
    size_t offset;   // where the first byte is stored
    size_t length;   // bytes put before any is taken
};

// Cases show by name in test listings.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class RxBufWrapTest : public RxBufTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(RxBufWrapTest, BytesLeaveInTheOrderTheyEntered)
{
    const WrapCase& c = GetParam();
    Advance(c.offset);
    const sim::Bytes in = Pattern(c.length);
    for (size_t i = 0; i < c.length; ++i) {
        ASSERT_EQ(1, RxBufPut(in[i])) << "put " << i;
    }
    EXPECT_EQ(static_cast<int32_t>(c.length), RxBuf.count);
    EXPECT_EQ(in[0], RxBuf.start[c.offset]);
    // Only a sum above 14000 wraps: 13000 + 1000 fills the last slot and leaves slot 0 alone. With
    // offset 13990 and length 25, in[9] is in start[13999] and in[10] in start[0].
    if (c.offset + c.length > kRing) {
        EXPECT_EQ(in[kRing - 1 - c.offset], RxBuf.start[kRing - 1]);
        EXPECT_EQ(in[kRing - c.offset], RxBuf.start[0]);
    }
    EXPECT_EQ(in, Drain());

    // A marker value, so that a get which fails but still writes to its out byte is noticed.
    uint8_t byte = 0xA5;
    EXPECT_EQ(0, RxBufGet(&byte));
    EXPECT_EQ(0xA5, byte);
}

INSTANTIATE_TEST_SUITE_P(Ring, RxBufWrapTest,
                         ::testing::Values(WrapCase{"LastByteThenFirst", 13999, 2},
                                           WrapCase{"AcrossTheEnd", 13990, 25},
                                           WrapCase{"FullLapFromTheMiddle", 7000, 14000},
                                           WrapCase{"FullLapFromTheStart", 0, 14000},
                                           WrapCase{"EndsOnTheLastByte", 13000, 1000}),
                         transport_test::ByName());

TEST_F(RxBufTest, GetFromAnEmptyRingLeavesTheOutByte)
{
    struct Case {
        const char* when;
        size_t putsBefore;
        bool flush;
    };
    // The cases share one ring and run in this order. Each leaves it empty for the next, and only
    // the first meets it with no byte ever put in.
    const Case cases[] = {{"fresh", 0, false}, {"drained", 3, false}, {"flushed", 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        for (size_t i = 0; i < c.putsBefore; ++i) {
            ASSERT_EQ(1, RxBufPut(0x11));
        }
        if (c.flush) {
            RxBufFlush();
        } else {
            Drain();
        }
        uint8_t got = 0xA5;
        EXPECT_EQ(0, RxBufGet(&got));
        EXPECT_EQ(0xA5, got);
        uint8_t read = 0x3C;
        EXPECT_EQ(0, ReadCommByte(&read));
        EXPECT_EQ(0x3C, read);
    }
}

TEST_F(RxBufTest, AfterAFlushTheRingIsEmptyAndTheNextByteGoesFirst)
{
    struct Case {
        const char* name;
        size_t offset;   // positions moved on before the bytes go in
        size_t puts;
        size_t gets;
    };
    // In FullAcrossTheEnd 5000 bytes fill slots 9000 to 13999 and 9000 more fill slots 0 to 8999.
    // In WrappedAndPartlyTaken five bytes sit at the end and 15 at the start; seven gets take the
    // five and two more, so both positions have wrapped by the time of the flush.
    const Case cases[] = {
        {"EmptyAtStart", 0, 0, 0},
        {"PartlyTaken", 0, 10, 3},
        {"Full", 0, 14000, 0},
        {"FullAcrossTheEnd", 9000, 14000, 0},
        {"WrappedAndPartlyTaken", 13995, 20, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ring is shared by all cases, and a flush puts both positions back at the start.
        // Without it the offset would count from wherever the previous case stopped.
        RxBufFlush();
        Advance(c.offset);
        const sim::Bytes in = Pattern(c.puts);
        for (uint8_t b : in) {
            ASSERT_EQ(1, RxBufPut(b));
        }
        uint8_t byte = 0;
        for (size_t i = 0; i < c.gets; ++i) {
            ASSERT_EQ(1, RxBufGet(&byte));
        }

        RxBufFlush();
        EXPECT_EQ(0, RxBuf.count);
        // Emptying is not enough: both positions must return to the first storage byte, not merely
        // meet where the reader or the writer stood.
        EXPECT_EQ(RxBuf.start, RxBuf.readPos);
        EXPECT_EQ(RxBuf.start, RxBuf.writePos);
        byte = 0xA5;
        EXPECT_EQ(0, RxBufGet(&byte));
        EXPECT_EQ(0xA5, byte);

        ASSERT_EQ(1, RxBufPut(0x77));
        ASSERT_EQ(1, RxBufPut(0x78));
        EXPECT_EQ(0x77, RxBuf.start[0]);
        EXPECT_EQ(0x78, RxBuf.start[1]);
        EXPECT_EQ((sim::Bytes{0x77, 0x78}), Drain());
    }
}

TEST_F(RxBufTest, EachOpenGetsANewLockAndReleaseClosesIt)
{
    // The id has to be read before the release, which sets hRxMutex to null. The second lock gets
    // its role only after RxBufInit has created it.
    sim::Roles roles = {{sim::HandleId(hRxMutex), "first lock"}};
    RxBufRelease();
    EXPECT_EQ(nullptr, hRxMutex);
    EXPECT_EQ(nullptr, RxBuf.start);
    ASSERT_EQ(1, RxBufInit());
    roles[sim::HandleId(hRxMutex)] = "second lock";
    EXPECT_EQ((std::vector<std::string>{"create first lock", "close first lock", "create second lock"}),
              sim::ByRole(sim::HandleLog(), roles));
    EXPECT_EQ(1, sim::OpenHandles("mutex"));
    EXPECT_EQ(RxBuf.start + 14000, RxBuf.end);
}

// Without its lock (before the first open, after a close, after a failed
// creation of the lock) the ring is never touched: its positions are null, so
// any access would fault.
class RxBufNoLockTest : public SimTest {};

TEST_F(RxBufNoLockTest, EveryOperationDoesNothing)
{
    struct Case {
        const char* state;
        void (*prepare)();
    };
    // The first case relies on no ring being open when the test starts. The second leaves a byte
    // in the ring, so the zero count checked below shows that the release drops unread bytes too.
    const Case cases[] = {
        {"as loaded", [] {}},
        {"after release",
         [] {
             ASSERT_EQ(1, RxBufInit());
             ASSERT_EQ(1, RxBufPut(0x41));
             RxBufRelease();
         }},
        {"lock not created",
         [] {
             sim::FailNth(sim::Op::CreateMutex, 1, 8);
             EXPECT_EQ(0, RxBufInit());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        c.prepare();
        // Fatal, because the checks that follow only make sense while there is no lock.
        ASSERT_EQ(nullptr, hRxMutex);
        EXPECT_EQ(nullptr, RxBuf.start);
        EXPECT_EQ(0, RxBufPut(0x42));
        RxBufFlush();
        uint8_t byte = 0xA5;
        EXPECT_EQ(0, RxBufGet(&byte));
        EXPECT_EQ(0, ReadCommByte(&byte));
        EXPECT_EQ(0xA5, byte);
        EXPECT_EQ(nullptr, RxBuf.writePos);
        EXPECT_EQ(0, RxBuf.count);
        // Counts handles of every kind, so an RxBufInit that failed must not leave one open
        // either.
        EXPECT_EQ(0, sim::OpenHandles());
    }
}

}  // namespace
