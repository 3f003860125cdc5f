// RecComm: every way out, with what it writes to the device, to out and to the
// log, and the paused reader it leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "link/link_helpers.h"
#include "transport/transport.h"

namespace {

using link_test::kAckByte;
using link_test::kFrameAbc;
using link_test::kNakByte;
using link_test::Later;
using link_test::NakLater;

class RecCommTest : public link_test::LinkTest {
protected:
    // Opens and has EnvComm("ABC") acknowledged; the device then sends the
    // chunks (reply bytes) given, each after its delay.
    void ExchangeUpTo(const sim::Answer& afterAck)
    {
        Open();
        sim::Answer answer = {sim::Chunk{1, kAckByte}};
        answer.insert(answer.end(), afterAck.begin(), afterAck.end());
        sim::ScriptAnswers({answer});
        ASSERT_EQ(EnvComm("ABC"), 1);
        Mark();
    }
};

const char kFill = 'Z';

struct ReceiveCase {
    const char* name;
    sim::Answer reply;               // what the device sends behind its ACK
    std::function<void()> arrange;   // faults or clock, right before RecComm
    int timeout;
    int result;
    std::string out;                 // the bytes out holds; the byte after them keeps kFill
    std::vector<std::string> lines;  // from the entry line on
    std::vector<sim::Bytes> written; // blocks RecComm attempted
};

sim::Answer Now(const sim::Bytes& bytes) { return {sim::Chunk{1, bytes}}; }

TEST_F(RecCommTest, EveryExit)
{
    const std::string entry5 = "RecComm(TimeOut = 5)";
    const std::string entry1 = "RecComm(TimeOut = 1)";
    const auto none = [] {};
    const auto failNextWrite = [] { sim::QueueWriteOutcome(sim::WriteMode::FailAtOnce, 31); };

    const std::vector<ReceiveCase> cases = {
        {"good frame", Now(kFrameAbc), none, 5, 1, std::string("ABC\0", 4),
         {entry5, "RecComm OK: Rx = <02>ABC<03>A"}, {kAckByte}},
        {"wrong BCC", Now({0x02, 0x41, 0x42, 0x43, 0x03, 0x42}), none, 5, 0, "ABC",
         {entry5, "RecComm ERRO: BCC Rx = 42, Calc = 41, Rx: <02>ABC<03>"}, {kNakByte}},
        {"wrong BCC values in lower-case hex without leading zeros", Now({0x02, 0x30, 0x31, 0x03, 0x0A}), none, 5,
         0, "01", {entry5, "RecComm ERRO: BCC Rx = a, Calc = 0, Rx: <02>01<03>"}, {kNakByte}},
        {"empty reply", Now({0x02, 0x03, 0x01}), none, 5, 1, std::string("\0", 1),
         {entry5, "RecComm OK: Rx = <02><03><01>"}, {kAckByte}},
        {"bytes ahead of STX are skipped and not logged",
         Now({0x06, 0x15, 0x7E, 0x41, 0x03, 0x00, 0x02, 0x41, 0x42, 0x43, 0x03, 0x41}), none, 5, 1,
         std::string("ABC\0", 4), {entry5, "RecComm OK: Rx = <02>ABC<03>A"}, {kAckByte}},
        {"a second STX is a text byte and in the BCC", Now({0x02, 0x41, 0x02, 0x42, 0x03, 0x00}), none, 5, 1,
         std::string("A\x02" "B\0", 4), {entry5, "RecComm OK: Rx = <02>A<02>B<03><00>"}, {kAckByte}},
        {"a 0x00 text byte is stored; BCC equal to STX", Now({0x02, 0x41, 0x00, 0x42, 0x03, 0x02}), none, 5, 1,
         std::string("A\0B\0", 4), {entry5, "RecComm OK: Rx = <02>A<00>B<03><02>"}, {kAckByte}},
        {"BCC 0x00", Now({0x02, 0x30, 0x31, 0x03, 0x00}), none, 5, 1, std::string("01\0", 3),
         {entry5, "RecComm OK: Rx = <02>01<03><00>"}, {kAckByte}},
        {"BCC 0x03", Now({0x02, 0x30, 0x32, 0x03, 0x03}), none, 5, 1, std::string("02\0", 3),
         {entry5, "RecComm OK: Rx = <02>02<03><03>"}, {kAckByte}},
        {"BCC 0x06, the value of ACK", Now({0x02, 0x30, 0x37, 0x03, 0x06}), none, 5, 1, std::string("07\0", 3),
         {entry5, "RecComm OK: Rx = <02>07<03><06>"}, {kAckByte}},
        {"reply split and late, within the time-out",
         {sim::Chunk{1500, {0x02, 0x41}}, sim::Chunk{3000, {0x42, 0x43, 0x03, 0x41}}}, none, 5, 1,
         std::string("ABC\0", 4), {entry5, "RecComm OK: Rx = <02>ABC<03>A"}, {kAckByte}},
        {"nothing at all", {}, none, 1, 0, "", {entry1, "RecComm ERRO: Time Out, Rx: "}, {}},
        {"frame stops after two text bytes", Now({0x02, 0x41, 0x42}), none, 1, 0, "AB",
         {entry1, "RecComm ERRO: Time Out, Rx: <02>AB"}, {}},
        {"frame stops after ETX", Now({0x02, 0x41, 0x42, 0x03}), none, 1, 0, "AB",
         {entry1, "RecComm ERRO: Time Out, Rx: <02>AB<03>"}, {}},
        {"reply later than the time-out", {sim::Chunk{1500, kFrameAbc}}, none, 1, 0, "",
         {entry1, "RecComm ERRO: Time Out, Rx: "}, {}},
        {"ACK write fails", Now(kFrameAbc), failNextWrite, 5, 0, "ABC",
         {entry5, "Erro 31 em WriteFile", "RecComm ERRO: ERRO no envio do ACK, Rx: <02>ABC<03>A"}, {kAckByte}},
        {"ACK write short", Now(kFrameAbc), [] { sim::QueueWriteOutcome(sim::WriteMode::PendingShort, 0); }, 5, 0,
         "ABC",
         {entry5, "WriteFile ERRO: S\xF3 enviou 0 bytes de 1", "RecComm ERRO: ERRO no envio do ACK, Rx: <02>ABC<03>A"},
         {kAckByte}},
        {"NAK write fails: only the writer's line", Now({0x02, 0x41, 0x42, 0x43, 0x03, 0x42}), failNextWrite, 5, 0,
         "ABC", {entry5, "Erro 31 em WriteFile", "RecComm ERRO: BCC Rx = 42, Calc = 41, Rx: <02>ABC<03>"},
         {kNakByte}},
        // A time-out of 0 is the current tick: with the tick standing still the
        // call takes what the ring holds; when the tick moves it times out at once.
        {"time-out 0 takes what the ring holds", Now(kFrameAbc), [] { sim::SetTickStep(0); }, 0, 1,
         std::string("ABC\0", 4), {"RecComm(TimeOut = 0)", "RecComm OK: Rx = <02>ABC<03>A"}, {kAckByte}},
        {"time-out 0 with nothing", {}, none, 0, 0, "", {"RecComm(TimeOut = 0)", "RecComm ERRO: Time Out, Rx: "},
         {}},
        // Out-of-range time-outs: negative counts as 0, above 2147483 s as 2147483 s.
        {"negative time-out", {}, none, -5, 0, "", {"RecComm(TimeOut = -5)", "RecComm ERRO: Time Out, Rx: "}, {}},
        {"most negative time-out", {}, none, INT_MIN, 0, "",
         {"RecComm(TimeOut = -2147483648)", "RecComm ERRO: Time Out, Rx: "}, {}},
        {"largest time-out", {sim::Chunk{3000, kFrameAbc}}, none, INT_MAX, 1, std::string("ABC\0", 4),
         {"RecComm(TimeOut = 2147483647)", "RecComm OK: Rx = <02>ABC<03>A"}, {kAckByte}},
        {"time-out just above the bound", {sim::Chunk{3000, kFrameAbc}}, none, 2147484, 1, std::string("ABC\0", 4),
         {"RecComm(TimeOut = 2147484)", "RecComm OK: Rx = <02>ABC<03>A"}, {kAckByte}},
    };

    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        ExchangeUpTo(c.reply);
        const size_t blocks = sim::WriteBlocks().size();
        c.arrange();
        char out[32];
        std::memset(out, kFill, sizeof out);
        const uint32_t tickBefore = sim::Tick();

        EXPECT_EQ(RecComm(c.timeout, out), c.result);

        EXPECT_EQ(std::string(out, c.out.size()), c.out);
        EXPECT_EQ(out[c.out.size()], kFill);
        EXPECT_EQ(NewLines(), c.lines);
        EXPECT_EQ(BlocksFrom(blocks), c.written);
        if (c.result == 1) {
            // The ACK is followed by a 200 ms wait.
            EXPECT_GE(sim::Tick() - tickBefore, 200u);
        }
        EXPECT_TRUE(ReaderPaused());
        EXPECT_EQ(EndComm(), 1);
        EXPECT_EQ(sim::OpenHandles(), 0);
    }
}

// With out null nothing is stored; the exchange is otherwise the same.
TEST_F(RecCommTest, NullOutStoresNothing)
{
    struct NullCase {
        sim::Bytes reply;
        int result;
        std::string line;
        sim::Bytes answer;
    };
    const std::vector<NullCase> cases = {
        {kFrameAbc, 1, "RecComm OK: Rx = <02>ABC<03>A", kAckByte},
        {{0x02, 0x41, 0x42, 0x43, 0x03, 0x42}, 0, "RecComm ERRO: BCC Rx = 42, Calc = 41, Rx: <02>ABC<03>", kNakByte},
    };
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.line);
        sim::Reset();
        ExchangeUpTo(Now(c.reply));
        EXPECT_EQ(RecComm(5, nullptr), c.result);
        EXPECT_EQ(NewLines(), (std::vector<std::string>{"RecComm(TimeOut = 5)", c.line}));
        EXPECT_EQ(sim::WriteBlocks().back(), c.answer);
        EXPECT_TRUE(ReaderPaused());
        EXPECT_EQ(EndComm(), 1);
    }
}

// A reply longer than the frame copy: out receives every byte, the log copy and
// line are cut at their buffers.
TEST_F(RecCommTest, LongReplyGoesToOutWhole)
{
    const std::string text(2500, '\x7E');
    sim::Bytes reply(text.begin(), text.end());
    reply.insert(reply.begin(), 0x02);
    reply.push_back(0x03);
    reply.push_back(0x01);  // an even count of equal bytes cancels out: STX ^ ETX
    ExchangeUpTo(Now(reply));

    // Exactly the room the host must give, on the heap, so that a byte written
    // past it shows under the address sanitizer.
    std::vector<char> out(text.size() + 1, kFill);
    EXPECT_EQ(RecComm(5, out.data()), 1);
    EXPECT_EQ(std::string(out.data(), text.size()), text);
    EXPECT_EQ(out[text.size()], '\0');

    // 1999 characters: the message, "<02>", 494 whole entries and the start of one more.
    std::string line = "RecComm OK: Rx = <02>";
    for (int i = 0; i < 494; ++i) {
        line += "<7E>";
    }
    line += "<7";
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"RecComm(TimeOut = 5)", line}));
    EXPECT_EQ(sim::WriteBlocks().back(), kAckByte);
}

// After a failed EnvComm the reader is paused: RecComm has only what reached
// the ring before the pause, and bytes that come later stay in the port.
TEST_F(RecCommTest, AfterAFailedSendOnlyBytesGatheredBeforeThePause)
{
    Open();
    const sim::Bytes reply = {0x02, 0x58, 0x59, 0x5A, 0x03, 0x5A};
    sim::ScriptAnswers({NakLater(), NakLater(), NakLater(), NakLater(), Later({kNakByte, reply})});
    ASSERT_EQ(EnvComm("ABC"), 0);
    ASSERT_TRUE(ReaderPaused());
    Mark();

    const sim::Bytes late = {0x02, 0x4C, 0x03, 0x4D};
    sim::DeviceSend(late);
    char out[16];
    EXPECT_EQ(RecComm(1, out), 1);
    EXPECT_STREQ(out, "XYZ");
    EXPECT_EQ(RecComm(1, out), 0);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"RecComm(TimeOut = 1)", "RecComm OK: Rx = <02>XYZ<03>Z",
                                                    "RecComm(TimeOut = 1)", "RecComm ERRO: Time Out, Rx: "}));
    EXPECT_EQ(sim::InputQueued(), late.size());
    EXPECT_TRUE(ReaderPaused());
}

// A second RecComm after one EnvComm: the frame that came behind the first
// (gathered before the pause, during the 200 ms after the ACK) is still there;
// nothing after the pause is.
TEST_F(RecCommTest, SecondReceiveUsesWhatTheRingKept)
{
    const sim::Bytes first = {0x02, 0x31, 0x03, 0x30};
    const sim::Bytes second = {0x02, 0x32, 0x03, 0x33};
    ExchangeUpTo({sim::Chunk{1, first}, sim::Chunk{100, second}});

    char out[16];
    EXPECT_EQ(RecComm(5, out), 1);
    EXPECT_STREQ(out, "1");
    // Bytes that come once the reader has stopped polling are not taken in.
    ASSERT_TRUE(ReaderPaused());
    sim::DeviceSend(kFrameAbc);
    EXPECT_EQ(RecComm(1, out), 1);
    EXPECT_STREQ(out, "2");
    EXPECT_EQ(RecComm(1, out), 0);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"RecComm(TimeOut = 5)", "RecComm OK: Rx = <02>1<03>0",
                                                    "RecComm(TimeOut = 1)", "RecComm OK: Rx = <02>2<03>3",
                                                    "RecComm(TimeOut = 1)", "RecComm ERRO: Time Out, Rx: "}));
    EXPECT_EQ(sim::InputQueued(), kFrameAbc.size());
    EXPECT_EQ(sim::WriteBlocks(), (std::vector<sim::Bytes>{kFrameAbc, kAckByte, kAckByte}));
}

}  // namespace

namespace {

// The bytes as the device sends them, in chunks of 1000 a millisecond apart
// (the first 1 ms after the frame it answers), so that the ring never overflows
// while RecComm takes them.
sim::Answer Chunked(const sim::Bytes& bytes)
{
    sim::Answer answer;
    for (size_t at = 0; at < bytes.size(); at += 1000) {
        const size_t end = std::min(bytes.size(), at + 1000);
        answer.push_back(sim::Chunk{static_cast<uint32_t>(1 + at / 1000), sim::Bytes(bytes.begin() + static_cast<long>(at),
                                                  bytes.begin() + static_cast<long>(end))});
    }
    return answer;
}

// n text bytes running through the capital letters: never ETX, and each one
// printable, so that the log line shows them as they are.
std::string Letters(size_t n)
{
    std::string text(n, 'A');
    for (size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    return text;
}

// A log line cut, like every line, to 1999 characters.
std::string Cut(const std::string& line) { return line.substr(0, 1999); }

// The text stored in out is bounded at 13997 bytes, the longest text a frame
// carries: the 13998th text byte ends the call with NAK and 0.
TEST_F(RecCommTest, TextBoundedAtTheLongestFrame)
{
    const std::string longest = Letters(13997);
    const std::string tooLong = Letters(13998);
    const std::string refused = "RecComm ERRO: Texto muito longo (mais de 13997 bytes), Rx: <02>";
    struct BoundCase {
        const char* name;
        sim::Bytes reply;  // STX on
        bool nullOut;
        int result;
        std::string out;   // the bytes out holds; the byte after them keeps kFill
        std::string line;
        sim::Bytes answer;
        int next;          // the byte the ring yields after the call, -1 for none
    };
    const int behind = 'A' + 13998 % 26;  // the text byte behind the 13998th
    const std::vector<BoundCase> cases = {
        {"13997 text bytes: accepted", sim::Frame(longest), false, 1, longest + std::string(1, '\0'),
         Cut("RecComm OK: Rx = <02>" + longest), kAckByte, -1},
        {"13998 text bytes: refused at the 13998th", sim::Frame(tooLong), false, 0, longest,
         Cut(refused + longest), kNakByte, 0x03},
        {"STX then noise and no ETX", [] {
             const std::string noise = Letters(20000);
             sim::Bytes bytes(noise.begin(), noise.end());
             bytes.insert(bytes.begin(), 0x02);
             return bytes;
         }(), false, 0, longest, Cut(refused + longest), kNakByte, behind},
        {"13998 text bytes with no out", sim::Frame(tooLong), true, 0, "", Cut(refused + longest), kNakByte, 0x03},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        ExchangeUpTo(Chunked(c.reply));
        const size_t blocks = sim::WriteBlocks().size();
        // The room the host is told to give, on the heap, so that a byte written
        // past it shows under the address sanitizer.
        std::vector<char> out(13998, kFill);

        EXPECT_EQ(RecComm(30, c.nullOut ? nullptr : out.data()), c.result);

        // The call ends as the 13998th text byte arrives: the bytes behind it stay in the ring.
        uint8_t next = 0;
        EXPECT_EQ(ReadCommByte(&next) ? next : -1, c.next);
        EXPECT_EQ(std::string(out.data(), c.out.size()), c.out);
        if (c.out.size() < out.size()) {
            EXPECT_EQ(out[c.out.size()], kFill);
        }
        EXPECT_EQ(NewLines(), (std::vector<std::string>{"RecComm(TimeOut = 30)", c.line}));
        EXPECT_EQ(BlocksFrom(blocks), (std::vector<sim::Bytes>{c.answer}));
        EXPECT_TRUE(ReaderPaused());
        EXPECT_EQ(EndComm(), 1);
        EXPECT_EQ(sim::OpenHandles(), 0);
    }
}

}  // namespace
