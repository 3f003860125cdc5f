// Bytes that reach the port outside the exchange they belong to: a reply that
// comes after its RecComm gave up is dropped before the next frame goes out,
// a reply longer than the ring has room for arrives whole, and input the driver
// lost is logged once by the call that ends the exchange.

#include <string>
#include <vector>

#include "link_helpers.h"

using link_test::AckLater;
using link_test::Later;
using link_test::LinkTest;

namespace {

constexpr uint8_t kAck = 0x06;

class LateBytesTest : public LinkTest {
protected:
    // The lines of the log from `first` on that start with `prefix`.
    static std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
};

// The device ACKs A and sends its reply after RecComm has given up; the reply
// waits in the port's queue while the reader is paused. EnvComm(B) drops it,
// so B goes out once and RecComm gets B's own reply.
TEST_F(LateBytesTest, ALateReplyIsDroppedBeforeTheNextFrame)
{
    Open();
    sim::ScriptAnswers({sim::Answer{sim::Chunk{1, {kAck}}, sim::Chunk{500, sim::Frame("STALE")}},
                        Later({{kAck}, sim::Frame("OK")})});
    ASSERT_EQ(1, EnvComm("A"));
    char out[32] = {};
    ASSERT_EQ(0, RecComm(0, out));
    ASSERT_TRUE(ReaderPaused());
    PlatSleep(1000);
    ASSERT_EQ(8u, sim::InputQueued()) << "the late reply waits in the port's queue";
    const size_t framesBefore = sim::FramesReceived().size();
    const std::string traceBefore = Trace();

    Mark();
    const uint32_t start = sim::Tick();
    EXPECT_EQ(1, EnvComm("B"));
    // The drain ends once the reader finds the port empty, not at its bound.
    EXPECT_LT(sim::Tick() - start, 50u);
    const std::vector<sim::Bytes> frames = sim::FramesReceived();
    ASSERT_EQ(framesBefore + 1, frames.size()) << "B went out once";
    EXPECT_EQ(sim::Frame("B"), frames.back());
    EXPECT_EQ(1, RecComm(2, out));
    EXPECT_STREQ("OK", out);

    EXPECT_EQ((std::vector<std::string>{"EnvComm(B)",
                                        "EnvComm AVISO: 8 bytes recebidos fora de hora descartados: <02>STALE<03>N",
                                        "EnvComm OK: <02>B<03>C", "RecComm(TimeOut = 2)", "RecComm OK: Rx = <02>OK<03><05>"}),
              NewLines());
    // The dropped bytes stand in the trace as received, before B's frame.
    EXPECT_EQ(traceBefore + " 02  53  54  41  4C  45  03  4E *02 *42 *03 *43  06  02  4F \r\n 4B  03  05 *06 ", Trace());
}

// Nothing waiting: no line; and a failed DSR wait neither drains nor logs.
TEST_F(LateBytesTest, NoLateBytesNoLineAndNoDrainWithoutDsr)
{
    Open();
    sim::ScriptAnswers({AckLater()});
    EXPECT_EQ(1, EnvComm("B"));
    EXPECT_EQ((std::vector<std::string>{"EnvComm(B)", "EnvComm OK: <02>B<03>C"}), NewLines());
    char out[8];
    EXPECT_EQ(0, RecComm(0, out));
    ASSERT_TRUE(ReaderPaused());

    sim::DeviceSend(sim::Frame("STALE"));
    sim::SetDsr(false);
    Mark();
    EXPECT_EQ(0, EnvComm("B"));
    EXPECT_EQ((std::vector<std::string>{"EnvComm(B)", "EnvComm Erro: Time out do DSR! modemStatus = 16"}), NewLines());
    EXPECT_EQ(8u, sim::InputQueued()) << "the reader was not woken";
}

// Bytes that came behind a reply, in the same burst, are no part of it: RecComm
// leaves them unseen, and the next EnvComm drops them with the late ones.
TEST_F(LateBytesTest, BytesBehindAReplyAreDroppedByTheNextSend)
{
    Open();
    sim::Bytes reply = sim::Frame("OK");
    reply.push_back('X');
    reply.push_back('Y');
    sim::ScriptAnswers({Later({{kAck}, reply}), AckLater()});
    ASSERT_EQ(1, EnvComm("A"));
    char out[32] = {};
    ASSERT_EQ(1, RecComm(2, out));
    EXPECT_STREQ("OK", out);

    Mark();
    EXPECT_EQ(1, EnvComm("B"));
    EXPECT_EQ((std::vector<std::string>{"EnvComm(B)", "EnvComm AVISO: 2 bytes recebidos fora de hora descartados: XY",
                                        "EnvComm OK: <02>B<03>C"}),
              NewLines());
}

struct BoundCase {
    const char* name;
    uint32_t stallMs;     // the port delivers nothing for this long after EnvComm starts
    bool drained;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class DrainBoundTest : public LateBytesTest, public ::testing::WithParamInterface<BoundCase> {};

// The drain waits at most 1000 ms for the reader. A port that delivers the late
// bytes within it has them dropped; one that delivers them later has them taken
// for the answer of the first attempt, which fails as it always did.
TEST_P(DrainBoundTest, TheDrainWaitsAtMost1000Ms)
{
    const BoundCase& c = GetParam();
    Open();
    sim::ScriptAnswers({AckLater(), AckLater()});
    sim::DeviceSend(sim::Frame("STALE"));
    sim::FailReadsUntil(sim::Tick() + c.stallMs, 1117);
    EXPECT_EQ(1, EnvComm("B"));
    if (c.drained) {
        EXPECT_EQ(1u, sim::FramesReceived().size());
        EXPECT_EQ((std::vector<std::string>{"EnvComm(B)",
                                            "EnvComm AVISO: 8 bytes recebidos fora de hora descartados: <02>STALE<03>N",
                                            "EnvComm OK: <02>B<03>C"}),
                  NewLines());
    } else {
        EXPECT_EQ(2u, sim::FramesReceived().size());
        EXPECT_EQ((std::vector<std::string>{"EnvComm(B)", "EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>B<03>C [02]",
                                            "EnvComm OK: <02>B<03>C"}),
                  NewLines());
    }
}

INSTANTIATE_TEST_SUITE_P(LateBytes, DrainBoundTest,
                         ::testing::Values(BoundCase{"PortDeliversWithinTheBound", 990, true},
                                           BoundCase{"PortDeliversAfterTheBound", 1010, false}),
                         [](const ::testing::TestParamInfo<BoundCase>& p) { return std::string(p.param.name); });

// The rendering of many dropped bytes is cut at a whole entry, with no ellipsis,
// so that the line keeps within its 2000 bytes.
TEST_F(LateBytesTest, TheLineShowsTheFirstBytesCutAtAWholeEntry)
{
    Open();
    sim::ScriptAnswers({AckLater()});
    sim::DeviceSend(sim::Bytes(3000, 0x20));
    EXPECT_EQ(1, EnvComm("B"));
    const std::vector<std::string> lines = NewLines();
    ASSERT_EQ(3u, lines.size());
    const std::string head = "EnvComm AVISO: 3000 bytes recebidos fora de hora descartados: ";
    ASSERT_EQ(head, lines[1].substr(0, head.size()));
    const std::string shown = lines[1].substr(head.size());
    // 1999 bytes of message at most: the entries that fit after the head, whole.
    EXPECT_EQ((1999 - head.size()) / 4 * 4, shown.size());
    for (size_t i = 0; i < shown.size(); i += 4) {
        ASSERT_EQ("<20>", shown.substr(i, 4)) << "at " << i;
    }
}

struct LongReplyCase {
    const char* name;
    size_t noise;
    size_t text;
};

void PrintTo(const LongReplyCase& c, std::ostream* os) { *os << c.name; }

class FullRingTest : public LateBytesTest, public ::testing::WithParamInterface<LongReplyCase> {};

// Noise and a reply of nearly 14000 bytes fill the ring while the host waits
// 500 ms before RecComm; the rest waits in the port's queue and arrives once
// RecComm takes bytes out, so the reply comes whole.
TEST_P(FullRingTest, AReplyLongerThanTheRoomArrivesWhole)
{
    const LongReplyCase& c = GetParam();
    Open();
    std::string text(c.text, 'x');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    sim::Bytes after(c.noise, 0x7F);
    const sim::Bytes frame = sim::Frame(text);
    after.insert(after.end(), frame.begin(), frame.end());
    sim::ScriptAnswers({sim::Answer{sim::Chunk{1, {kAck}}, sim::Chunk{2, after}}});
    ASSERT_EQ(1, EnvComm("B"));
    PlatSleep(500);
    Mark();
    static char out[14000];
    // The simulated tick moves 1 ms at each reading, one per byte taken.
    ASSERT_EQ(1, RecComm(30, out));
    EXPECT_EQ(text, std::string(out));
    EXPECT_EQ(0u, sim::InputQueued());
    EXPECT_EQ((std::vector<std::string>{}), With(NewLines(), "RecComm AVISO"));
    // Every byte stands in the trace once: 4 characters and a line break per 20.
    const size_t entries = 4 + 1 + after.size() + 1;   // B's frame, ACK, noise and reply, our ACK
    EXPECT_EQ(entries * 4 + entries / 20 * 2, Trace().size());
}

INSTANTIATE_TEST_SUITE_P(LateBytes, FullRingTest,
                         ::testing::Values(LongReplyCase{"Text13994Noise3", 3, 13994},
                                           LongReplyCase{"Text13995Noise3", 3, 13995},
                                           LongReplyCase{"Text13996Noise2", 2, 13996},
                                           LongReplyCase{"Text13997Noise5", 5, 13997}),
                         [](const ::testing::TestParamInfo<LongReplyCase>& p) { return std::string(p.param.name); });

// Input the driver reports lost is logged once, by the call that ends the
// exchange, just before its closing line; the reader itself writes nothing.
TEST_F(LateBytesTest, LostInputIsLoggedOnceByTheCallThatEndsTheExchange)
{
    Open();
    // RecComm ends the exchange.
    sim::ScriptAnswers({Later({{kAck}, sim::Frame("OK")}), Later({{kAck}, sim::Frame("OK")})});
    sim::ReportCommErrors(PLAT_CE_OVERRUN);
    ASSERT_EQ(1, EnvComm("B"));
    char out[8];
    ASSERT_EQ(1, RecComm(2, out));
    std::vector<std::string> lines = NewLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("RecComm AVISO: Bytes perdidos na fila de entrada da porta (erros = 2)", lines[lines.size() - 2]);
    EXPECT_EQ(1u, With(lines, "RecComm AVISO").size());
    EXPECT_EQ(0u, With(lines, "EnvComm AVISO").size()) << "a successful EnvComm does not end the exchange";

    // Logged once: the next exchange has none.
    Mark();
    ASSERT_EQ(1, EnvComm("B"));
    ASSERT_EQ(1, RecComm(2, out));
    EXPECT_EQ(0u, With(NewLines(), "RecComm AVISO").size());

    // A failing EnvComm ends it.
    Mark();
    sim::ScriptAnswers({link_test::NakLater(), link_test::NakLater(), link_test::NakLater(), link_test::NakLater(),
                        link_test::NakLater()});
    sim::ReportCommErrors(PLAT_CE_OVERRUN | PLAT_CE_RXOVER);
    ASSERT_EQ(0, EnvComm("B"));
    lines = NewLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("EnvComm AVISO: Bytes perdidos na fila de entrada da porta (erros = 3)", lines[lines.size() - 2]);
    EXPECT_EQ("EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de <02>B<03>C", lines.back());
    EXPECT_EQ(1u, With(lines, "EnvComm AVISO").size());
}

}  // namespace
