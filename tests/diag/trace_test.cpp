// The wire trace: one 4-character entry per byte, a line break after every 20th
// entry in both directions together, and whole calls when two threads trace.

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/conn_state.h"
#include "diag/diag.h"
#include "sim/sim_fixture.h"

namespace {

// The tests feed bytes to TraceBytes and compare the text that lands in the sim's trace file,
// together with nTraceCol, the number of entries already on the current line. Both outlive a call,
// so each test sets the sim's files and the column before its first call. Short traces are
// compared with literal text; long ones and the two-thread one go through ParseTrace, which turns
// the text back into entries and follows the column by itself, so that its result can be held
// against nTraceCol.
const char kTraceDir[] = "c:\\KestrovaSer";
const char kTrace[] = "c:\\KestrovaSer\\serial.txt";

typedef std::vector<uint8_t> Bytes;

// One TraceBytes call. A zero received flag marks the bytes as sent ('*'), and any other value as
// received (' ').
struct Call {
    Bytes bytes;
    int32_t received;
};

void TraceCall(const Call& call)
{
    TraceBytes(call.bytes.data(), static_cast<int32_t>(call.bytes.size()), call.received);
}

// Values wrap at 256 through the cast: Sequence(0, 1000) starts again at 0x00 after each 0xFF,
// while Sequence(0x00, 200) stops at 0xC7.
Bytes Sequence(int first, int count)
{
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(first + i));
    }
    return out;
}

class TraceTest : public SimTest {};

// startCol goes into nTraceCol before the calls and endCol is what it must hold after them;
// expected is the whole file, not only the last call's part.
struct TraceCase {
    const char* name;
    int32_t startCol;
    std::vector<Call> calls;
    std::string expected;
    int32_t endCol;
};

// An entry is mark, two digits and a blank, so the blank of the 20th entry stands before the CR
// LF. 25 bytes fill one line and leave 5 entries on the next.
const std::string k25Sent =
    "*00 *01 *02 *03 *04 *05 *06 *07 *08 *09 *0A *0B *0C *0D *0E *0F *10 *11 *12 *13 \r\n"
    "*14 *15 *16 *17 *18 ";

TEST_F(TraceTest, WritesOneEntryPerByteAndBreaksTheLineAfterEvery20th)
{
    // Two received entries show two blanks between them: the end of one and the mark of the next.
    // In the case for both directions the first seven calls give 13 entries and the last one 8, so
    // its seventh byte completes the line and its eighth starts a new one at column 1.
    const std::vector<TraceCase> cases = {
        {"received FF", 0, {{{0xFF}, 1}}, " FF ", 1},
        {"sent 80", 0, {{{0x80}, 0}}, "*80 ", 1},
        {"upper-case digits, any non-zero flag is received", 0,
         {{{0x00, 0x0A, 0xAB}, 1}, {{0x5F, 0xC3}, 0}, {{0x7E}, -1}, {{0xE7}, 2}},
         " 00  0A  AB *5F *C3  7E  E7 ", 7},
        {"25 bytes in one call", 0, {{Sequence(0x00, 25), 0}}, k25Sent, 5},
        {"the next call continues the line", 0, {{Sequence(0x00, 25), 0}, {{0x19}, 1}}, k25Sent + " 19 ", 6},
        {"20 entries end with the line break", 0, {{Sequence(0x30, 20), 1}},
         " 30  31  32  33  34  35  36  37  38  39  3A  3B  3C  3D  3E  3F  40  41  42  43 \r\n", 0},
        {"one line count for both directions and all calls", 0,
         {{{0x02, 0x41, 0x42, 0x43, 0x03, 0x41}, 0},
          {{0x06}, 1},
          {{0x02}, 1},
          {{0x4F, 0x4B}, 1},
          {{0x03}, 1},
          {{0x0A}, 1},
          {{0x06}, 0},
          {Sequence(0x10, 8), 0}},
         "*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  0A *06 *10 *11 *12 *13 *14 *15 *16 \r\n*17 ", 1},
        {"a call at column 19 ends the line after its first entry", 19, {{{0x01, 0x02}, 1}}, " 01 \r\n 02 ", 1},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path and TraceBytes appends, so without a fresh start a case would
        // read the entries of those before it.
        sim::Reset();
        sim::MakeDir(kTraceDir);
        // Setting the column directly lets a case begin at 19 with an empty file, without tracing
        // 19 entries first.
        nTraceCol = c.startCol;
        for (const Call& call : c.calls) {
            TraceCall(call);
        }
        EXPECT_EQ(sim::ReadFileBytes(kTrace), c.expected);
        EXPECT_EQ(nTraceCol, c.endCol);
        EXPECT_EQ(sim::OpenFiles(), 0);
    }
}

TEST_F(TraceTest, NoBytesOnlyCreateTheFile)
{
    const uint8_t byte = 0x41;
    // The lowest int32_t has no positive counterpart, so a length that is negated or taken as
    // unsigned on the way would show up here.
    for (int32_t length : {0, -1, std::numeric_limits<int32_t>::min()}) {
        for (const char* before : {"", " 01 "}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", file before \"" + before + "\"");
            sim::Reset();
            sim::MakeDir(kTraceDir);
            // With an empty before no file is made at all, so FileExists below proves that the
            // call itself created it.
            if (*before != '\0') {
                sim::WriteFileBytes(kTrace, before);
            }
            // A column other than 0 shows an unwanted reset as well as an unwanted advance.
            nTraceCol = 7;
            TraceBytes(&byte, length, 1);
            EXPECT_TRUE(sim::FileExists(kTrace));
            EXPECT_EQ(sim::ReadFileBytes(kTrace), before);
            EXPECT_EQ(nTraceCol, 7);
            EXPECT_EQ(sim::OpenFiles(), 0);
        }
    }
}

TEST_F(TraceTest, NothingIsTracedWhenTheFileDoesNotOpen)
{
    // arrange runs after the reset and sets up the failure. dirPresent also tells whether the
    // second call gets through, since only the absent directory stops both.
    struct OpenCase {
        const char* name;
        void (*arrange)();
        bool dirPresent;
    };
    const std::vector<OpenCase> cases = {
        {"trace directory absent", [] {}, false},
        {"append open fails",
         [] {
             sim::WriteFileBytes(kTrace, " 01 ");
             // Only the first append open fails: the 25-byte call is lost and the single 0xFF
             // after it is written.
             sim::FailNth(sim::Op::AppendOpen, 1, 32);
         },
         true},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        c.arrange();
        nTraceCol = 7;
        TraceCall({Sequence(0x00, 25), 0});
        TraceCall({{0xFF}, 1});
        EXPECT_EQ(sim::FileExists(kTraceDir), c.dirPresent);
        // The lost bytes are not made up for later: the old " 01 " is followed directly by " FF ".
        // The column counts written entries only, so it goes from 7 to 8, not to 33.
        EXPECT_EQ(sim::ReadFileBytes(kTrace), c.dirPresent ? " 01  FF " : "");
        EXPECT_EQ(nTraceCol, c.dirPresent ? 8 : 7);
        EXPECT_EQ(sim::OpenFiles(), 0);
    }
}

// ---- the layout of a whole trace --------------------------------------------

struct Entry {
    bool received;
    uint8_t value;
};

// Lower-case digits give -1 too, so ParseTrace rejects a trace that is not in upper case.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Splits a trace that starts at column startCol into its entries; fails at the
// first byte that is not part of a whole entry or of a CR LF after a 20th entry.
::testing::AssertionResult ParseTrace(const std::string& raw, int startCol, std::vector<Entry>* entries,
                                      int* endCol)
{
    int col = startCol;
    size_t pos = 0;
    while (pos < raw.size()) {
        // Looked at before the next entry is read, so a missing break is reported at its own
        // offset rather than as a malformed entry.
        if (col == 20) {
            if (raw.compare(pos, 2, "\r\n") != 0) {
                return ::testing::AssertionFailure() << "no CR LF after the 20th entry at offset " << pos;
            }
            pos += 2;
            col = 0;
            continue;
        }
        // Keeps the reads up to pos + 3 inside the string.
        if (raw.size() - pos < 4) {
            return ::testing::AssertionFailure() << "a cut entry at offset " << pos;
        }
        const char mark = raw[pos];
        const int high = HexDigit(raw[pos + 1]);
        const int low = HexDigit(raw[pos + 2]);
        if ((mark != ' ' && mark != '*') || high < 0 || low < 0 || raw[pos + 3] != ' ') {
            return ::testing::AssertionFailure() << "no whole entry at offset " << pos << ": \""
                                                 << raw.substr(pos, 4) << "\"";
        }
        entries->push_back(Entry{mark == ' ', static_cast<uint8_t>(high * 16 + low)});
        pos += 4;
        ++col;
    }
    // The break belongs to the write of the 20th entry. A writer that held it back until the 21st
    // would pass the loop and be caught here.
    if (col == 20) {
        return ::testing::AssertionFailure() << "the trace ends without the CR LF of its last full line";
    }
    *endCol = col;
    return ::testing::AssertionSuccess();
}

TEST_F(TraceTest, ALongBlockGoesOutWholeInOrderFromEveryColumn)
{
    // 1000 bytes run through every byte value at least three times, and from each start column the
    // breaks fall at other places in the block.
    const Bytes block = Sequence(0, 1000);
    for (int startCol = 0; startCol < 20; ++startCol) {
        SCOPED_TRACE("from column " + std::to_string(startCol));
        sim::Reset();
        sim::MakeDir(kTraceDir);
        nTraceCol = startCol;
        TraceBytes(block.data(), static_cast<int32_t>(block.size()), 0);

        std::vector<Entry> entries;
        int endCol = -1;
        ASSERT_TRUE(ParseTrace(sim::ReadFileBytes(kTrace), startCol, &entries, &endCol));
        // The loop below indexes entries by the block's positions, so the sizes must match first.
        ASSERT_EQ(entries.size(), block.size());
        for (size_t i = 0; i < block.size(); ++i) {
            ASSERT_FALSE(entries[i].received) << i;
            ASSERT_EQ(entries[i].value, block[i]) << i;
        }
        EXPECT_EQ(endCol, startCol);   // 1000 entries are 50 whole lines
        EXPECT_EQ(nTraceCol, startCol);
    }
}

// Another process appending to the trace between two writes lands between two
// calls, never inside one: each call, up to the longest frame, is one write.
TEST_F(TraceTest, EachCallIsOneWrite)
{
    const std::vector<Call> calls = {{Sequence(0, 14000), 0}, {{0x06}, 1}, {Sequence(0x30, 25), 1}, {{0x15}, 0}};
    // What each call adds on its own, from column 19 so that the long block
    // holds the most line breaks.
    std::vector<std::string> pieces;
    sim::MakeDir(kTraceDir);
    nTraceCol = 19;
    for (const Call& call : calls) {
        // The file's size before the call marks where the call's own text starts.
        const size_t before = sim::ReadFileBytes(kTrace).size();
        TraceCall(call);
        pieces.push_back(sim::ReadFileBytes(kTrace).substr(before));
    }
    // 19 + 14000 = 14019 entries make 700 full lines with 19 left over: 57400 bytes, and the next
    // call starts at column 19 again.
    ASSERT_EQ(pieces[0].size(), 14000u * 4 + 700 * 2);

    sim::Reset();
    sim::MakeDir(kTraceDir);
    // The second writer's "#" follows each write to the file, so a call split into two writes
    // would carry a "#" inside its piece.
    sim::SetSecondWriter(kTrace, "#");
    // Must be the first pass's column, or the line breaks would fall elsewhere than in pieces.
    nTraceCol = 19;
    std::string expected;
    for (size_t i = 0; i < calls.size(); ++i) {
        TraceCall(calls[i]);
        expected += pieces[i] + "#";
    }
    EXPECT_EQ(sim::ReadFileBytes(kTrace), expected);
}

// The reader thread traces each received byte while the host's thread traces the
// blocks it sends: one call at a time, each call whole, one line count.
TEST_F(TraceTest, CallsFromTwoThreadsAreSerialised)
{
    const uint8_t kReceived = 0xA5;
    const uint8_t kSentSingle = 0xFF;
    const Bytes block = Sequence(0x00, 200);   // never 0xFF
    const int kCalls = 1000;
    // True for 50, 150 and so on up to 950: 10 of the 1000 calls send the block.
    auto isBlockCall = [](int i) { return i % 100 == 50; };

    sim::MakeDir(kTraceDir);
    nTraceCol = 0;
    std::atomic<int> ready{0};
    // Holds each thread until both run, so that one cannot finish its calls before the other
    // starts.
    auto waitForBoth = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
            std::this_thread::yield();
        }
    };
    std::thread reader([&] {
        waitForBoth();
        for (int i = 0; i < kCalls; ++i) {
            TraceBytes(&kReceived, 1, 1);
        }
    });
    std::thread sender([&] {
        waitForBoth();
        for (int i = 0; i < kCalls; ++i) {
            if (isBlockCall(i)) {
                TraceBytes(block.data(), static_cast<int32_t>(block.size()), 0);
            } else {
                TraceBytes(&kSentSingle, 1, 0);
            }
        }
    });
    // The file and nTraceCol are read only after both threads have ended.
    reader.join();
    sender.join();

    std::vector<Entry> entries;
    int endCol = -1;
    // Success already shows that no entry was torn and that the breaks follow one count over both
    // threads.
    ASSERT_TRUE(ParseTrace(sim::ReadFileBytes(kTrace), 0, &entries, &endCol));

    Bytes sentExpected;
    for (int i = 0; i < kCalls; ++i) {
        if (isBlockCall(i)) {
            sentExpected.insert(sentExpected.end(), block.begin(), block.end());
        } else {
            sentExpected.push_back(kSentSingle);
        }
    }
    Bytes sent;
    size_t received = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].received) {
            EXPECT_EQ(entries[i].value, kReceived) << i;
            ++received;
            continue;
        }
        sent.push_back(entries[i].value);
        // 0x00 occurs once in a block, at its start, and a single sent byte is 0xFF, so this value
        // marks where a block begins.
        if (entries[i].value == 0x00) {
            // A block's entries stand together: no received byte among them.
            ASSERT_LE(i + block.size(), entries.size());
            for (size_t k = 0; k < block.size(); ++k) {
                ASSERT_FALSE(entries[i + k].received) << "received entry inside a sent block at " << i + k;
            }
        }
    }
    EXPECT_EQ(received, static_cast<size_t>(kCalls));
    // Taken in file order, the sent entries must repeat the sender's order exactly, with nothing
    // lost or doubled.
    EXPECT_EQ(sent, sentExpected);
    // 1000 received, 990 single sent bytes and 10 blocks of 200.
    EXPECT_EQ(entries.size(), 3990u);
    EXPECT_EQ(endCol, 10);   // 3990 entries: 199 full lines and 10
    EXPECT_EQ(nTraceCol, 10);
}

}  // namespace
