// EnvComm: the frame on the wire, the log lines of every outcome and the state
// the reader is left in.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "link/link_helpers.h"

namespace {

using link_test::AckLater;
using link_test::kFrameAbc;
using link_test::Later;
using link_test::NakLater;

class EnvCommTest : public link_test::LinkTest {};

enum class Reader { Awake, Paused };

struct SendCase {
    const char* name;
    std::function<void()> arrange;   // device script and faults, after the open
    const char* text;                // nullptr is passed as is
    int result;
    std::vector<std::string> lines;  // from the entry line on
    std::vector<sim::Bytes> blocks;  // every write attempted
    Reader reader;
};

const std::string kAbcShown = "<02>ABC<03>A";
const std::string kNotAck = "EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>ABC<03>A ";
const std::string kAckTimeOut = "EnvComm ERRO: Time out do ACK <02>ABC<03>A";
const std::string kGaveUp = "EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de <02>ABC<03>A";

TEST_F(EnvCommTest, OutcomesOnTheWireInTheLogAndForTheReader)
{
    const std::vector<SendCase> cases = {
        {"ACK at once", [] { sim::ScriptAnswers({AckLater()}); }, "ABC", 1,
         {"EnvComm(ABC)", "EnvComm OK: <02>ABC<03>A"}, {kFrameAbc}, Reader::Awake},
        {"empty text", [] { sim::ScriptAnswers({AckLater()}); }, "", 1,
         {"EnvComm()", "EnvComm OK: <02><03><01>"}, {{0x02, 0x03, 0x01}}, Reader::Awake},
        {"null text is the empty text", [] { sim::ScriptAnswers({AckLater()}); }, nullptr, 1,
         {"EnvComm()", "EnvComm OK: <02><03><01>"}, {{0x02, 0x03, 0x01}}, Reader::Awake},
        {"text 01 gives the BCC 00, written too", [] { sim::ScriptAnswers({AckLater()}); }, "01", 1,
         {"EnvComm(01)", "EnvComm OK: <02>01<03><00>"}, {{0x02, 0x30, 0x31, 0x03, 0x00}}, Reader::Awake},
        {"text holding 0x03 goes out unchanged", [] { sim::ScriptAnswers({AckLater()}); }, "A\x03" "B", 1,
         {"EnvComm(A\x03" "B)", "EnvComm OK: <02>A<03>B<03><01>"}, {{0x02, 0x41, 0x03, 0x42, 0x03, 0x01}},
         Reader::Awake},
        {"format directives in the text are logged literally", [] { sim::ScriptAnswers({AckLater()}); },
         "%s%n", 1, {"EnvComm(%s%n)", "EnvComm OK: <02><25>s<25>n<03><1C>"},
         {{0x02, 0x25, 0x73, 0x25, 0x6E, 0x03, 0x1C}}, Reader::Awake},
        {"DSR off throughout (CTS on)", [] { sim::SetDsr(false); }, "ABC", 0,
         {"EnvComm(ABC)", "EnvComm Erro: Time out do DSR! modemStatus = 16"}, {}, Reader::Paused},
        {"DSR and CTS off", [] { sim::SetDsr(false); sim::SetCts(false); }, "ABC", 0,
         {"EnvComm(ABC)", "EnvComm Erro: Time out do DSR! modemStatus = 0"}, {}, Reader::Paused},
        {"DSR comes on at the third poll",
         [] { sim::SetDsrPattern({false, false, true}); sim::ScriptAnswers({AckLater()}); }, "ABC", 1,
         {"EnvComm(ABC)", "EnvComm OK: <02>ABC<03>A"}, {kFrameAbc}, Reader::Awake},
        {"a failed status read costs a line, the wait goes on",
         [] { sim::FailModemPolls({1}, 31); sim::ScriptAnswers({AckLater()}); }, "ABC", 1,
         {"EnvComm(ABC)", "Envcomm Erro: Erro no GetCommModemStatus ! Erro = 31", "EnvComm OK: <02>ABC<03>A"},
         {kFrameAbc}, Reader::Awake},
        {"write fails at the second attempt",
         [] {
             sim::ScriptAnswers({NakLater()});
             sim::QueueWriteOutcome(sim::WriteMode::AtOnce);
             sim::QueueWriteOutcome(sim::WriteMode::FailAtOnce, 31);
         },
         "ABC", 0,
         {"EnvComm(ABC)", kNotAck + "[15]", "Erro 31 em WriteFile",
          "EnvComm ERRO: N\xE3o conseguiu enviar " + kAbcShown},
         {kFrameAbc, kFrameAbc}, Reader::Paused},
        {"short write at the first attempt",
         [] { sim::QueueWriteOutcome(sim::WriteMode::PendingShort, 3); }, "ABC", 0,
         {"EnvComm(ABC)", "WriteFile ERRO: S\xF3 enviou 3 bytes de 6",
          "EnvComm ERRO: N\xE3o conseguiu enviar " + kAbcShown},
         {kFrameAbc}, Reader::Paused},
        {"NAK five times",
         [] { sim::ScriptAnswers({NakLater(), NakLater(), NakLater(), NakLater(), NakLater()}); }, "ABC", 0,
         {"EnvComm(ABC)", kNotAck + "[15]", kNotAck + "[15]", kNotAck + "[15]", kNotAck + "[15]", kNotAck + "[15]",
          kGaveUp},
         {kFrameAbc, kFrameAbc, kFrameAbc, kFrameAbc, kFrameAbc}, Reader::Paused},
        {"device silent", [] {}, "ABC", 0,
         {"EnvComm(ABC)", kAckTimeOut, kAckTimeOut, kAckTimeOut, kAckTimeOut, kAckTimeOut, kGaveUp},
         {kFrameAbc, kFrameAbc, kFrameAbc, kFrameAbc, kFrameAbc}, Reader::Paused},
        // The ACK behind the noise is dropped by the next attempt's flush: that
        // attempt sees its own NAK, not the stale ACK.
        {"noise ahead of the ACK",
         [] { sim::ScriptAnswers({Later({{0x7E}, {0x06}}), NakLater(), AckLater()}); }, "ABC", 1,
         {"EnvComm(ABC)", kNotAck + "[7E]", kNotAck + "[15]", "EnvComm OK: <02>ABC<03>A"},
         {kFrameAbc, kFrameAbc, kFrameAbc}, Reader::Awake},
        {"ACK at the third attempt", [] { sim::ScriptAnswers({NakLater(), sim::Silence(), AckLater()}); }, "ABC", 1,
         {"EnvComm(ABC)", kNotAck + "[15]", kAckTimeOut, "EnvComm OK: <02>ABC<03>A"},
         {kFrameAbc, kFrameAbc, kFrameAbc}, Reader::Awake},
    };

    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        Open();
        c.arrange();
        EXPECT_EQ(EnvComm(c.text), c.result);
        EXPECT_EQ(NewLines(), c.lines);
        EXPECT_EQ(sim::WriteBlocks(), c.blocks);
        if (c.reader == Reader::Awake) {
            EXPECT_TRUE(ReaderAwake());
        } else {
            EXPECT_TRUE(ReaderPaused());
        }
        EXPECT_EQ(EndComm(), 1);
        EXPECT_EQ(sim::OpenHandles(), 0);
    }
}

// The DSR time-out and a refused text neither wake nor pause the reader: it
// stays as the call found it.
TEST_F(EnvCommTest, RefusalsLeaveTheReaderAsItWas)
{
    const std::string tooLong(13998, 'A');
    struct Refusal {
        const char* name;
        std::function<void()> arrange;
        std::string text;
        std::string line;
    };
    const std::vector<Refusal> refusals = {
        {"DSR off", [] { sim::SetDsr(false); }, "ABC", "EnvComm Erro: Time out do DSR! modemStatus = 16"},
        {"text too long", [] {}, tooLong, "EnvComm ERRO: Texto muito longo (13998 bytes, m\xE1ximo 13997)"},
    };
    for (const Refusal& r : refusals) {
        for (const Reader before : {Reader::Paused, Reader::Awake}) {
            SCOPED_TRACE(std::string(r.name) + (before == Reader::Awake ? ", reader awake" : ", reader paused"));
            sim::Reset();
            Open();
            if (before == Reader::Awake) {
                sim::ScriptAnswers({AckLater()});
                ASSERT_EQ(EnvComm("ABC"), 1);
            }
            const size_t blocks = sim::WriteBlocks().size();
            r.arrange();
            Mark();
            EXPECT_EQ(EnvComm(r.text.c_str()), 0);
            const std::string entry = "EnvComm(" + r.text + ")";
            EXPECT_EQ(NewLines(), (std::vector<std::string>{entry.substr(0, 1999), r.line}));
            EXPECT_EQ(BlocksFrom(blocks), std::vector<sim::Bytes>{});
            if (before == Reader::Awake) {
                EXPECT_TRUE(ReaderAwake());
            } else {
                EXPECT_TRUE(ReaderPaused());
            }
            EXPECT_EQ(EndComm(), 1);
        }
    }
}

// The longest text goes out whole in one write; the log lines are cut to their
// 2000-byte buffers.
TEST_F(EnvCommTest, LongestTextGoesOutWhole)
{
    Open();
    sim::ScriptAnswers({AckLater()});
    const std::string text(13997, 'A');
    EXPECT_EQ(EnvComm(text.c_str()), 1);

    const std::vector<sim::Bytes> blocks = sim::WriteBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    sim::Bytes expected = {0x02};
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0x03);
    expected.push_back(0x40);  // 13997 'A' (odd count) ^ STX ^ ETX
    EXPECT_EQ(blocks[0].size(), 14000u);
    EXPECT_EQ(blocks[0], expected);
    EXPECT_EQ(sim::FramesReceived(), blocks);

    const std::vector<std::string> lines = NewLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "EnvComm(" + std::string(1991, 'A'));
    EXPECT_EQ(lines[1], "EnvComm OK: <02>" + std::string(1983, 'A'));
}

// No port: every status read fails, one line each, for the whole DSR wait.
TEST_F(EnvCommTest, WithoutAConnectionEveryStatusReadFails)
{
    for (const bool openedBefore : {false, true}) {
        SCOPED_TRACE(openedBefore ? "after EndComm" : "never opened");
        sim::Reset();
        sim::MakeDir("c:\\Kestrova\\Serial");
        if (openedBefore) {
            Open();
            ASSERT_EQ(EndComm(), 1);
        }
        Mark();
        const int pollsBefore = sim::ModemPolls();
        EXPECT_EQ(EnvComm("ABC"), 0);
        const int polls = sim::ModemPolls() - pollsBefore;

        const std::vector<std::string> lines = NewLines();
        ASSERT_GE(polls, 1);
        ASSERT_EQ(lines.size(), static_cast<size_t>(polls) + 2);
        EXPECT_EQ(lines.front(), "EnvComm(ABC)");
        for (int i = 1; i <= polls; ++i) {
            EXPECT_EQ(lines[static_cast<size_t>(i)], "Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6") << i;
        }
        EXPECT_EQ(lines.back(), "EnvComm Erro: Time out do DSR! modemStatus = 0");
        EXPECT_EQ(sim::WriteBlocks(), std::vector<sim::Bytes>{});
        EXPECT_EQ(bRxEnabled.load(), 0);
    }
}

// The reply that follows the ACK is kept: once the reader has taken in what
// came, it waits in the ring for RecComm.
TEST_F(EnvCommTest, ReplyRightBehindTheAckWaitsInTheRing)
{
    Open();
    const sim::Bytes reply = {0x02, 0x58, 0x59, 0x5A, 0x03, 0x5A};
    sim::ScriptAnswers({sim::AckThenReply(reply)});
    EXPECT_EQ(EnvComm("ABC"), 1);
    EXPECT_TRUE(ReaderAwake());

    (void)PlatGetTickCount();  // the simulated clock moves once the reader has taken in the line
    EXPECT_EQ(sim::InputQueued(), 0u);
    // With the tick standing still, a time-out of 0 sees exactly what the ring holds.
    sim::SetTickStep(0);
    char out[16];
    EXPECT_EQ(RecComm(0, out), 1);
    EXPECT_STREQ(out, "XYZ");
    EXPECT_EQ(NewLines().back(), "RecComm OK: Rx = <02>XYZ<03>Z");
}

}  // namespace

namespace {

// The DSR wait lasts 1000 ms and each ACK wait 2500 ms, on the virtual tick
// that moves 1 ms at each reading: DSR or an ACK that comes at the last
// millisecond of its wait is taken, one that comes a millisecond later is not.
TEST_F(EnvCommTest, DsrWaitLasts1000Ms)
{
    if (link_test::QuietRun()) {
        // The cases script DSR by poll, and polls are a tick apart only when
        // the wait polls without pause; quiet waits sleep 1 ms between polls.
        GTEST_SKIP() << "DSR scripted per poll: polling waits only";
    }
    struct DsrCase {
        const char* name;
        int failing;       // status reads, from the first, that fail (code 6)
        size_t offPolls;   // successful status reads that see DSR off before it comes on
        int result;
        int polls;
        const char* closing;
    };
    const char* const ok = "EnvComm OK: <02>ABC<03>A";
    const char* const late = "EnvComm Erro: Time out do DSR! modemStatus = 16";
    // The wait reads the tick for its deadline, then reads the status and
    // tests the deadline in turn: read k comes k - 1 ms after the deadline was
    // set, so read 1001 is the last, at 1000 ms. A failed read is followed by a
    // spin until the tick moves: two more readings of the clock, so each failed
    // read takes 3 ms and a successful one 1 ms; 100 failed reads leave room
    // for 701 successful ones.
    const std::vector<DsrCase> cases = {
        {"DSR on at 1000 ms", 0, 1000, 1, 1001, ok},
        {"DSR on at 1001 ms", 0, 1001, 0, 1001, late},
        {"100 failed reads, then DSR on at the last read", 100, 700, 1, 801, ok},
        {"100 failed reads, then DSR on a read too late", 100, 701, 0, 801, late},
        {"every read fails: one read each 3 ms", 1001, 0, 0, 334, "EnvComm Erro: Time out do DSR! modemStatus = 0"},
    };
    for (const DsrCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        Open();
        std::vector<bool> pattern(c.offPolls, false);
        pattern.push_back(true);
        sim::SetDsrPattern(pattern);
        std::set<int> failing;
        for (int k = 1; k <= c.failing; ++k) {
            failing.insert(k);
        }
        sim::FailModemPolls(failing, 6);
        sim::ScriptAnswers({AckLater()});
        const int pollsBefore = sim::ModemPolls();
        EXPECT_EQ(EnvComm("ABC"), c.result);
        EXPECT_EQ(sim::ModemPolls() - pollsBefore, c.polls);
        std::vector<std::string> lines = {"EnvComm(ABC)"};
        lines.insert(lines.end(), static_cast<size_t>(std::min(c.failing, c.polls)),
                     "Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6");
        lines.push_back(c.closing);
        EXPECT_EQ(NewLines(), lines);
        EXPECT_EQ(EndComm(), 1);
    }
}

TEST_F(EnvCommTest, EachAckWaitLasts2500Ms)
{
    struct AckCase {
        const char* name;
        std::vector<sim::Answer> answers;
        int result;
        std::vector<std::string> lines;
    };
    const sim::Answer at2500 = {sim::Chunk{2500, link_test::kAckByte}};
    const sim::Answer at2501 = {sim::Chunk{2501, link_test::kAckByte}};
    const std::string ok = "EnvComm OK: <02>ABC<03>A";
    // An ACK that misses its wait is dropped by the next attempt's flush.
    const std::vector<AckCase> cases = {
        {"ACK at 2500 ms", {at2500}, 1, {ok}},
        {"ACK at 2501 ms, the next attempt answered at once", {at2501, AckLater()}, 1, {kAckTimeOut, ok}},
        {"ACK at 2500 ms in the fifth attempt", {at2501, at2501, at2501, at2501, at2500}, 1,
         {kAckTimeOut, kAckTimeOut, kAckTimeOut, kAckTimeOut, ok}},
        {"ACK at 2501 ms in the fifth attempt", {at2501, at2501, at2501, at2501, at2501}, 0,
         {kAckTimeOut, kAckTimeOut, kAckTimeOut, kAckTimeOut, kAckTimeOut, kGaveUp}},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        Open();
        sim::ScriptAnswers(c.answers);
        EXPECT_EQ(EnvComm("ABC"), c.result);
        std::vector<std::string> lines = {"EnvComm(ABC)"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(NewLines(), lines);
        EXPECT_EQ(sim::WriteBlocks(), std::vector<sim::Bytes>(c.answers.size(), kFrameAbc));
        EXPECT_EQ(EndComm(), 1);
    }
}

}  // namespace
