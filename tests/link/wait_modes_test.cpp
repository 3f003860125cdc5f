// The two ways to wait give the same exchange: the same results, log texts and
// trace; with quiet waits the reader does not poll the port while it waits.

#include <string>
#include <vector>

#include "link_helpers.h"

using link_test::LinkTest;

namespace {

struct Outcome {
    int sent = 0;
    int received = 0;
    std::string reply;
    std::vector<std::string> lines;
    std::string trace;
    int polls = 0;   // ClearCommError calls from the open's end to the close
};

class WaitModesTest : public LinkTest {
protected:
    // One exchange whose reply comes 4 s after the frame, and one that gets no
    // reply within RecComm's 2 s, in the given mode.
    Outcome Exchange(const char* waits)
    {
        sim::Reset();
        sim::SetEnv("KESTROVA_WAITS", waits);
        Open();
        const int before = sim::Calls(sim::Op::ClearCommError);
        sim::ScriptAnswers({sim::Answer{sim::Chunk{1, {0x06}}, sim::Chunk{4000, sim::Frame("LATE OK")}},
                            sim::Answer{sim::Chunk{1, {0x06}}}});
        Outcome run;
        char out[32] = {};
        run.sent = EnvComm("A");
        run.received = RecComm(5, out);
        run.reply = out;
        run.sent += EnvComm("B");
        run.received += RecComm(2, out);
        run.polls = sim::Calls(sim::Op::ClearCommError) - before;
        run.lines = NewLines();
        run.trace = Trace();
        EndComm();
        return run;
    }
};

TEST_F(WaitModesTest, QuietAndSpinGiveTheSameExchangeAndQuietDoesNotPoll)
{
    const Outcome spin = Exchange("spin");
    const Outcome quiet = Exchange("quiet");
    EXPECT_EQ(2, spin.sent);
    EXPECT_EQ(1, spin.received);
    EXPECT_EQ("LATE OK", spin.reply);
    EXPECT_EQ((std::vector<std::string>{"EnvComm(A)", "EnvComm OK: <02>A<03><40>", "RecComm(TimeOut = 5)",
                                        "RecComm OK: Rx = <02>LATE<20>OK<03>9", "EnvComm(B)",
                                        "EnvComm OK: <02>B<03>C", "RecComm(TimeOut = 2)",
                                        "RecComm ERRO: Time Out, Rx: "}),
              spin.lines);
    EXPECT_EQ(spin.sent, quiet.sent);
    EXPECT_EQ(spin.received, quiet.received);
    EXPECT_EQ(spin.reply, quiet.reply);
    EXPECT_EQ(spin.lines, quiet.lines);
    EXPECT_EQ(spin.trace, quiet.trace);
    // Through 6 s of waiting the quiet reader looks at the port only when
    // something came: a few polls per exchange (a reader that polled on
    // would make one per turn, over a hundred here).
    EXPECT_LE(quiet.polls, 20);
}

struct ModeCase {
    const char* value;   // KESTROVA_WAITS, nullptr for unset
    bool quietByDefault;
    const char* line;
};

// KESTROVA_WAITS is read at each open, in any case; anything else keeps the
// platform's default.
TEST_F(WaitModesTest, KestrovaWaitsChoosesTheModeAtEachOpen)
{
    const ModeCase cases[] = {
        {nullptr, false, "IniComm: espera spin"},   {nullptr, true, "IniComm: espera quiet"},
        {"quiet", false, "IniComm: espera quiet"},  {"QuIeT", false, "IniComm: espera quiet"},
        {"spin", true, "IniComm: espera spin"},     {"SPIN", true, "IniComm: espera spin"},
        {"", true, "IniComm: espera quiet"},        {"slow", false, "IniComm: espera spin"},
        {"quiet ", false, "IniComm: espera spin"},  {"quietquietquietquiet", false, "IniComm: espera spin"},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        sim::Reset();
        sim::SetEnv("KESTROVA_WAITS", c.value);
        sim::SetQuietWaitsByDefault(c.quietByDefault);
        sim::MakeDir(link_test::kTraceDir);
        ASSERT_EQ(1, IniComm(link_test::kSettings));
        const std::vector<std::string> lines = LogLines();
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ("Entrando em IniComm(COM1:9600,N,8,1)", lines[0]);
        EXPECT_EQ(c.line, lines[1]);
        EXPECT_EQ(std::string(c.line) == "IniComm: espera quiet" ? 1 : 0, bQuietWaits);
        EXPECT_EQ(1, EndComm());
    }
}

}  // namespace
