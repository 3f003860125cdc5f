// The connection from open to close: the reader's start and end, what the close
// releases and in which order, and the calls that come at the wrong time.

#include "comm_test_util.h"
#include "sim/handle_roles.h"

using namespace comm_test;

namespace {

class LifecycleTest : public SimTest {};

// The handles of one open and close by role, with nothing else in between.
const std::vector<std::string> kOpenHandles = sim::Created(sim::OpenOrder(false));
const std::vector<std::string> kCloseHandles = sim::CloseOrder(false);

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(LifecycleTest, TheReaderStartsPausedAndEndCommRightAfterTheOpenEndsItAndReleasesInOrder)
{
    // Bytes already waiting on the line stay there: a paused reader does not poll.
    sim::DeviceSend({0x41, 0x42});
    ASSERT_EQ(1, IniComm(kSettings));
    ASSERT_TRUE(sim::WaitReaderIdle());
    EXPECT_TRUE(sim::ReaderBlocked());
    EXPECT_EQ(1, bCommWatchRun.load());
    EXPECT_EQ(0, bRxEnabled.load());
    EXPECT_NE(0u, idCommWatchThread.load());
    EXPECT_EQ(1, sim::ThreadsStarted());
    EXPECT_EQ(0, sim::ThreadsEnded());
    EXPECT_EQ(2u, sim::InputQueued());
    const sim::Roles roles = sim::ConnectionRoles();
    EXPECT_EQ(kOpenHandles, sim::ByRole(sim::HandleLog(), roles));
    EXPECT_EQ(static_cast<int>(kOpenHandles.size()), sim::OpenHandles());

    EXPECT_EQ(1, EndComm());
    EXPECT_EQ((std::vector<std::string>{OpenEntry(kSettings), kWaitsSpin, kOpenOk, kEndEntry, kEndOk}), LogLines());
    EXPECT_EQ(Joined(kOpenHandles, kCloseHandles), sim::ByRole(sim::HandleLog(), roles));
    EXPECT_EQ(0, sim::Calls(sim::Op::ClearCommError)) << "the reader never polled";
    EXPECT_EQ(0, sim::Calls(sim::Op::ReadFile));
    EXPECT_EQ(1, sim::ThreadsEnded());
    ExpectAllReleased();
}

TEST_F(LifecycleTest, EndCommEndsAReaderThatWasWokenAndPausedTwice)
{
    sim::ScriptAnswers({sim::AckThenReply(sim::Frame("OK"))});
    ASSERT_EQ(1, IniComm(kSettings));
    const sim::Roles roles = sim::ConnectionRoles();
    ASSERT_EQ(1, EnvComm("A"));
    char out[16] = {};
    ASSERT_EQ(1, RecComm(1, out));
    EXPECT_STREQ("OK", out);
    EXPECT_EQ(0, RecComm(0, out));   // the second pause
    ASSERT_TRUE(sim::WaitReaderIdle());
    EXPECT_TRUE(sim::ReaderBlocked());

    EXPECT_EQ(1, EndComm());
    EXPECT_EQ((std::vector<std::string>{kEndEntry, kEndOk}), From(LogLines(), LogLines().size() - 2));
    EXPECT_EQ(Joined(kOpenHandles, kCloseHandles), sim::ByRole(sim::HandleLog(), roles));
    EXPECT_EQ(1, sim::ThreadsEnded());
    ExpectAllReleased();
}

// EndComm lowers DTR only once the reader has ended, whatever state it was in:
// never woken, awake after an acknowledged send, paused after a receive.
TEST_F(LifecycleTest, EndCommLowersDtrOnlyAfterTheReaderHasEnded)
{
    struct ReaderCase {
        const char* name;
        void (*drive)();
    };
    const std::vector<ReaderCase> cases = {
        {"never woken", [] {}},
        {"awake", [] {
             sim::ScriptAnswers({sim::AckThenReply(sim::Frame("OK"))});
             ASSERT_EQ(1, EnvComm("A"));
         }},
        {"paused", [] {
             sim::ScriptAnswers({sim::AckThenReply(sim::Frame("OK"))});
             ASSERT_EQ(1, EnvComm("A"));
             char out[16] = {};
             ASSERT_EQ(1, RecComm(1, out));
         }},
    };
    for (const EntryPoint& entry : EntryPoints()) {
        for (const ReaderCase& c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ", reader " + c.name);
            sim::Reset();
            ASSERT_EQ(1, entry.open(kSettings));
            c.drive();
            EXPECT_EQ(1, EndComm());
            // The open sets DTR with its reader running; the close lowers it with none left.
            EXPECT_EQ((std::vector<bool>{entry.raisesDtr, false}), sim::DtrHistory());
            EXPECT_EQ((std::vector<int>{1, 0}), sim::DtrReadersAlive());
            // Every move of the line, whatever made it: IniComm2 never raises
            // DTR, not even for a moment (a device that resets on DTR would).
            EXPECT_EQ(entry.raisesDtr ? "HL" : "", sim::DtrMoves());
            ExpectAllReleased();
        }
    }
}

TEST_F(LifecycleTest, EndCommDiscardsBytesReceivedButNeverReadAndTheNextOpenStartsEmpty)
{
    sim::ScriptAnswers({sim::AckThenReply(sim::Frame("OK"))});
    ASSERT_EQ(1, IniComm(kSettings));
    ASSERT_EQ(1, EnvComm("A"));
    // The reply came behind the ACK and waits in the ring.
    uint8_t byte = 0;
    ASSERT_EQ(1, ReadCommByte(&byte));
    EXPECT_EQ(0x02, byte);

    EXPECT_EQ(1, EndComm());
    byte = 0x5A;
    EXPECT_EQ(0, ReadCommByte(&byte));
    EXPECT_EQ(0x5A, byte);
    ExpectAllReleased();

    ASSERT_EQ(1, IniComm(kSettings));
    EXPECT_EQ(0, ReadCommByte(&byte));
    char out[16] = {};
    EXPECT_EQ(0, RecComm(0, out));
    EXPECT_EQ("RecComm ERRO: Time Out, Rx: ", LogLines().back());
    EXPECT_EQ(1, EndComm());
    ExpectAllReleased();
}

TEST_F(LifecycleTest, EndCommWithNoConnectionLogsBothLinesAndTouchesNothing)
{
    sim::MakeDir(kLogDir);
    ExpectStateAsLoaded();
    EXPECT_EQ(1, EndComm());
    EXPECT_EQ((std::vector<std::string>{kEndEntry, kEndOk}), LogLines());
    EXPECT_TRUE(sim::HandleLog().empty());
    EXPECT_EQ(0, sim::Calls(sim::Op::EscapeCommFunction));
    ExpectStateAsLoaded();

    // A second EndComm after a close.
    ASSERT_EQ(1, IniComm(kSettings));
    ASSERT_EQ(1, EndComm());
    const std::vector<std::string> handles = sim::HandleLog();
    const int escapes = sim::Calls(sim::Op::EscapeCommFunction);
    const size_t lines = LogLines().size();
    EXPECT_EQ(1, EndComm());
    EXPECT_EQ((std::vector<std::string>{kEndEntry, kEndOk}), From(LogLines(), lines));
    EXPECT_EQ(handles, sim::HandleLog()) << "no released handle is closed again";
    EXPECT_EQ(escapes, sim::Calls(sim::Op::EscapeCommFunction));
    EXPECT_EQ((std::vector<bool>{true, false}), sim::DtrHistory());
    ExpectAllReleased();
}

TEST_F(LifecycleTest, AnOpenWhileOpenIsRefusedAndLeavesTheConnectionTheDirectoriesAndTheTraceAlone)
{
    ASSERT_EQ(1, IniComm(kSettings));
    const sim::Roles roles = sim::ConnectionRoles();
    // What a second open's purge would delete: a log 45 days old and the trace.
    const std::string oldLog = LogPath(2026, 11, 7);
    sim::WriteFileBytes(oldLog, "old log\r\n");
    sim::WriteFileBytes(kTraceFile, "*02 ");
    const std::vector<std::string> handles = sim::HandleLog();

    for (const EntryPoint& entry : EntryPoints()) {
        SCOPED_TRACE(entry.name);
        const size_t lines = LogLines().size();
        EXPECT_EQ(0, entry.open("COM2:4800,E,7,2"));
        EXPECT_EQ((std::vector<std::string>{OpenEntry("COM2:4800,E,7,2"), kAlreadyOpen}), From(LogLines(), lines));
    }
    EXPECT_EQ(handles, sim::HandleLog());
    EXPECT_EQ((std::vector<bool>{true}), sim::DtrHistory());
    EXPECT_EQ("COM1", sim::LastOpenedPort());
    EXPECT_EQ(9600u, sim::LastAppliedDcb().BaudRate);
    EXPECT_EQ(0, sim::Calls(sim::Op::DeleteFile));
    EXPECT_EQ("old log\r\n", sim::ReadFileBytes(oldLog));
    EXPECT_EQ("*02 ", Trace());
    EXPECT_EQ(1, sim::ThreadsStarted());

    // The first connection still works and closes as usual.
    sim::ScriptAnswers({sim::Ack()});
    EXPECT_EQ(1, EnvComm("A"));
    EXPECT_EQ(1, EndComm());
    EXPECT_EQ(Joined(kOpenHandles, kCloseHandles), sim::ByRole(sim::HandleLog(), roles));
    ExpectAllReleased();
}

TEST_F(LifecycleTest, CallsAfterEndCommFailOnTheirOwnAndTouchNoReleasedHandle)
{
    ASSERT_EQ(1, IniComm(kSettings));
    ASSERT_EQ(1, EndComm());
    const std::vector<std::string> handles = sim::HandleLog();
    const int escapes = sim::Calls(sim::Op::EscapeCommFunction);
    size_t lines = LogLines().size();

    EXPECT_EQ(0, SerialBusy(0));
    EXPECT_EQ((std::vector<std::string>{"Entrando SerialBusy, TimeOut = 0",
                                        "SerialBusy Erro: Erro no GetCommModemStatus ! Erro = 6",
                                        "TimeOut em SerialBusy"}),
              From(LogLines(), lines));

    lines = LogLines().size();
    EXPECT_EQ(0, EnvComm("A"));
    std::vector<std::string> env = From(LogLines(), lines);
    ASSERT_GE(env.size(), 3u);
    EXPECT_EQ("EnvComm(A)", env.front());
    EXPECT_EQ("EnvComm Erro: Time out do DSR! modemStatus = 0", env.back());
    for (size_t i = 1; i + 1 < env.size(); ++i) {
        ASSERT_EQ("Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6", env[i]) << "line " << i;
    }

    lines = LogLines().size();
    char out[8] = {'x', 0};
    EXPECT_EQ(0, RecComm(0, out));
    EXPECT_EQ((std::vector<std::string>{"RecComm(TimeOut = 0)", "RecComm ERRO: Time Out, Rx: "}),
              From(LogLines(), lines));
    EXPECT_EQ('x', out[0]);

    uint8_t byte = 0x5A;
    EXPECT_EQ(0, ReadCommByte(&byte));
    EXPECT_EQ(0x5A, byte);

    EXPECT_EQ(handles, sim::HandleLog());
    EXPECT_EQ(escapes, sim::Calls(sim::Op::EscapeCommFunction));
    EXPECT_TRUE(sim::WriteBlocks().empty());
    ExpectAllReleased();
}

}  // namespace
