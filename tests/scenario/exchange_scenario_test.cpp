// Whole sessions as a host makes them (open, busy check, send, receive, close),
// checked through the daily log, the wire trace and the results; and every
// platform failure that one exchange can meet.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "link/link_helpers.h"

namespace {

using link_test::kAckByte;
using link_test::kFrameAbc;
using link_test::kNakByte;
using link_test::kSettings;
using link_test::kTraceDir;
using link_test::Later;

class ScenarioTest : public link_test::LinkTest {};

// The daily log as it must be on disk: every line dated, CR LF after each.
std::string Dated(const std::string& prefix, const std::vector<std::string>& lines)
{
    std::string raw;
    for (const std::string& line : lines) {
        raw += prefix + line + "\r\n";
    }
    return raw;
}

TEST_F(ScenarioTest, HostSessionWithOneExchange)
{
    sim::SetLocalTime(2027, 3, 5, 7, 8, 9);
    sim::MakeDir(kTraceDir);
    // "DATA=20261222." in a frame; its BCC is 0x07.
    const sim::Bytes reply = {0x02, 0x44, 0x41, 0x54, 0x41, 0x3D, 0x32, 0x30, 0x32,
                              0x36, 0x31, 0x32, 0x32, 0x32, 0x2E, 0x03, 0x07};
    sim::ScriptAnswers({Later({kAckByte, reply})});

    char out[64];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(IniComm(kSettings), 1);
    EXPECT_TRUE(sim::Dtr());
    EXPECT_EQ(SerialBusy(1), 1);
    EXPECT_EQ(EnvComm("ABC"), 1);
    EXPECT_EQ(RecComm(5, out), 1);
    EXPECT_STREQ(out, "DATA=20261222.");
    EXPECT_EQ(EndComm(), 1);

    EXPECT_EQ(RawLog(2027, 3, 5), Dated("05/03/2027, 07:08:09 => ",
                                        {
                                            "Entrando em IniComm(COM1:9600,N,8,1)",
                                            "IniComm: espera spin",
                                            "IniComm OK",
                                            "Entrando SerialBusy, TimeOut = 1",
                                            "SerialBusy retornou TRUE",
                                            "EnvComm(ABC)",
                                            "EnvComm OK: <02>ABC<03>A",
                                            "RecComm(TimeOut = 5)",
                                            "RecComm OK: Rx = <02>DATA=20261222.<03><07>",
                                            "Entrando em EndComm()",
                                            "EndComm() : OK",
                                        }));
    EXPECT_EQ(Trace(), "*02 *41 *42 *43 *03 *41  06  02  44  41  54  41  3D  32  30  32  36  31  32  32 \r\n"
                       " 32  2E  03  07 *06 ");
    EXPECT_EQ(sim::WriteBlocks(), (std::vector<sim::Bytes>{kFrameAbc, kAckByte}));
    EXPECT_FALSE(sim::Dtr());
    EXPECT_EQ(sim::ThreadsStarted(), 1);
    EXPECT_EQ(sim::ThreadsEnded(), 1);
    EXPECT_EQ(sim::OpenHandles(), 0);
}

TEST_F(ScenarioTest, NakThenAckAndAReplyWithAWrongBcc)
{
    sim::MakeDir(kTraceDir);
    const sim::Bytes reply = {0x02, 0x58, 0x59, 0x5A, 0x03, 0x00};  // the BCC of XYZ is 0x5A
    sim::ScriptAnswers({Later({kNakByte}), Later({kAckByte, reply})});

    char out[16];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(IniComm(kSettings), 1);
    EXPECT_EQ(EnvComm("ABC"), 1);
    EXPECT_EQ(RecComm(5, out), 0);
    EXPECT_EQ(std::string(out, 4), "XYZZ");  // the text, no terminator
    EXPECT_EQ(EndComm(), 1);

    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Entrando em IniComm(COM1:9600,N,8,1)",
                              "IniComm: espera spin",
                              "IniComm OK",
                              "EnvComm(ABC)",
                              "EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>ABC<03>A [15]",
                              "EnvComm OK: <02>ABC<03>A",
                              "RecComm(TimeOut = 5)",
                              "RecComm ERRO: BCC Rx = 0, Calc = 5a, Rx: <02>XYZ<03>",
                              "Entrando em EndComm()",
                              "EndComm() : OK",
                          }));
    EXPECT_EQ(Trace(), "*02 *41 *42 *43 *03 *41  15 *02 *41 *42 *43 *03 *41  06  02  58  59  5A  03  00 \r\n"
                       "*15 ");
    EXPECT_EQ(sim::WriteBlocks(), (std::vector<sim::Bytes>{kFrameAbc, kFrameAbc, kNakByte}));
    EXPECT_EQ(sim::OpenHandles(), 0);
}

// For N = 1, 2, ... the Nth platform call that the host's thread makes from the
// start of an exchange (EnvComm then RecComm on an open connection) fails. Each
// run must end in one of the documented outcomes for the operation that failed,
// and the connection must still close cleanly. The loop ends with the first run
// in which nothing failed.
TEST_F(ScenarioTest, EveryHostCallOfAnExchangeFailing)
{
    const uint32_t kCode = 31;
    const std::vector<std::string> kLines = {
        "EnvComm(ABC)",
        "EnvComm OK: <02>ABC<03>A",
        "RecComm(TimeOut = 1)",
        "RecComm OK: Rx = <02>XYZ<03>Z",
    };
    const std::string kSent = "*02 *41 *42 *43 *03 *41 ";
    const std::string kReceived = " 06  02  58  59  5A  03  5A ";
    const std::string kTrace = kSent + kReceived + "*06 ";
    const std::vector<std::string> kClose = {"Entrando em EndComm()", "EndComm() : OK"};

    struct Run {
        int sent;
        int received;
        std::string out;  // what out holds; the byte behind it stays untouched
        std::vector<std::string> lines;
        std::string trace;
    };
    auto lacking = [](std::vector<std::string> lines, size_t i) {
        lines.erase(lines.begin() + static_cast<long>(i));
        return lines;
    };
    const std::string kReply = std::string("XYZ\0", 4);
    const Run golden = {1, 1, kReply, kLines, kTrace};

    // The outcomes each operation may have, whichever of its calls failed.
    auto accepted = [&](sim::Op op) {
        std::vector<Run> runs;
        switch (op) {
        case sim::Op::GetCommModemStatus:
            // One status read of the DSR wait: a line, and the wait goes on.
            runs.push_back({1, 1, kReply,
                            {kLines[0], "Envcomm Erro: Erro no GetCommModemStatus ! Erro = 31", kLines[1], kLines[2],
                             kLines[3]},
                            kTrace});
            break;
        case sim::Op::WriteFile:
            // The frame: nothing went out, so nothing comes back.
            runs.push_back({0, 0, "",
                            {kLines[0], "Erro 31 em WriteFile",
                             "EnvComm ERRO: N\xE3o conseguiu enviar <02>ABC<03>A", kLines[2],
                             "RecComm ERRO: Time Out, Rx: "},
                            ""});
            // The ACK of the reply.
            runs.push_back({1, 0, "XYZ",
                            {kLines[0], kLines[1], kLines[2], "Erro 31 em WriteFile",
                             "RecComm ERRO: ERRO no envio do ACK, Rx: <02>XYZ<03>Z"},
                            kSent + kReceived});
            break;
        case sim::Op::AppendOpen:
            // One log line dropped, or one sent block missing from the trace.
            for (size_t i = 0; i < kLines.size(); ++i) {
                runs.push_back({1, 1, kReply, lacking(kLines, i), kTrace});
            }
            runs.push_back({1, 1, kReply, kLines, kReceived + "*06 "});
            runs.push_back({1, 1, kReply, kLines, kSent + kReceived});
            break;
        default:
            break;
        }
        return runs;
    };

    std::set<std::string> failedOps;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE("failing host call " + std::to_string(n));
        sim::Reset();
        sim::MakeDir(kTraceDir);
        ASSERT_EQ(IniComm(kSettings), 1);
        sim::ScriptAnswers({Later({kAckByte, {0x02, 0x58, 0x59, 0x5A, 0x03, 0x5A}})});
        const size_t opened = LogLines().size();

        sim::FailNthHostCall(n, kCode);
        char out[16];
        std::memset(out, 'Z', sizeof out);
        const int sent = EnvComm("ABC");
        const int received = RecComm(1, out);
        const sim::Injection inExchange = sim::HostInjection();
        const std::vector<std::string> afterExchange = LogLines();
        const std::string trace = Trace();
        const int closed = EndComm();
        const sim::Injection inClose = sim::HostInjection();

        ASSERT_GE(afterExchange.size(), opened);
        const std::vector<std::string> lines(afterExchange.begin() + static_cast<long>(opened), afterExchange.end());
        const std::vector<std::string> all = LogLines();
        const std::vector<std::string> closing(all.begin() + static_cast<long>(afterExchange.size()), all.end());

        // Whatever failed, the connection closes and releases everything.
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(sim::OpenHandles(), 0);
        EXPECT_EQ(sim::ThreadsEnded(), sim::ThreadsStarted());

        auto matches = [&](const Run& want) {
            return want.sent == sent && want.received == received &&
                   std::string(out, want.out.size()) == want.out && out[want.out.size()] == 'Z' &&
                   want.lines == lines && want.trace == trace;
        };
        const std::string seen = "results " + std::to_string(sent) + "/" + std::to_string(received) + ", trace [" +
                                 trace + "], lines:\n" + ::testing::PrintToString(lines);

        if (inExchange.fired) {
            failedOps.insert(sim::OpName(inExchange.op));
            SCOPED_TRACE(std::string("failed: ") + sim::OpName(inExchange.op));
            const std::vector<Run> runs = accepted(inExchange.op);
            EXPECT_FALSE(runs.empty()) << "no outcome is documented for a failing " << sim::OpName(inExchange.op);
            bool found = false;
            for (const Run& want : runs) {
                found = found || matches(want);
            }
            EXPECT_TRUE(found) << seen;
            EXPECT_EQ(closing, kClose);
            continue;
        }
        // Nothing failed in the exchange: it went as without faults.
        EXPECT_TRUE(matches(golden)) << seen;
        if (!inClose.fired) {
            EXPECT_EQ(closing, kClose);
            break;
        }
        // The failure fell in EndComm, which examines no platform result: only
        // its close and release were checked.
    }
    // Every kind of call the exchange makes on the host's thread was failed.
    EXPECT_EQ(failedOps, (std::set<std::string>{sim::OpName(sim::Op::GetCommModemStatus),
                                                sim::OpName(sim::Op::WriteFile), sim::OpName(sim::Op::AppendOpen)}));
}

}  // namespace
