// One failing platform call at a time, at every point of a whole connection:
// open over a prepared log directory, one exchange, close. For N = 1, 2, ... the
// Nth platform call on the host's thread fails; the run must end in success or in
// the documented failure of that call, with everything released, until a run
// reaches its end without meeting the Nth call.

#include <map>
#include <utility>

#include "comm_test_util.h"

using namespace comm_test;

namespace {

constexpr uint32_t kCode = 31;

// The daily log of the run without a fault.
const char* const kEntry = "Entrando em IniComm(COM1:9600,N,8,1)";
const char* const kWaits = "IniComm: espera spin";
const char* const kSend = "EnvComm(PING)";
const char* const kSendOk = "EnvComm OK: <02>PING<03><11>";
const char* const kReceive = "RecComm(TimeOut = 1)";
const char* const kReceiveOk = "RecComm OK: Rx = <02>OK<03><05>";
const std::vector<std::string> kLog = {kEntry, kWaits, kOpenOk, kSend, kSendOk, kReceive, kReceiveOk, kEndEntry, kEndOk};

// The wire trace of that run: the frame sent, the ACK and the reply received, the ACK sent.
const char* const kTraceSent = "*02 *50 *49 *4E *47 *03 *11 ";
const char* const kTraceReceived = " 06  02  4F  4B  03  05 ";
const char* const kTraceAck = "*06 ";
const std::string kTrace = std::string(kTraceSent) + kTraceReceived + kTraceAck;

const char* const kOldLogName = "c:\\Kestrova\\Serial\\20261107.log";   // 45 days old
const char* const kOldTrace = "*41 ";

std::vector<std::string> Without(const std::string& line)
{
    std::vector<std::string> log;
    for (const std::string& l : kLog) {
        if (l != line) {
            log.push_back(l);
        }
    }
    return log;
}

std::vector<std::string> WithAfter(const char* before, const std::string& line)
{
    std::vector<std::string> log;
    if (before == nullptr) {
        log.push_back(line);
    }
    for (const std::string& l : kLog) {
        log.push_back(l);
        if (before != nullptr && l == before) {
            log.push_back(line);
        }
    }
    return log;
}

std::string TraceWithout(const std::string& part)
{
    std::string trace = kTrace;
    trace.erase(trace.find(part), part.size());
    return trace;
}

struct Outcome {
    int open;       // the scenario ends with a failed open
    int send;
    int receive;
    std::vector<std::string> log;
    std::string trace;
    std::vector<bool> dtr;
};

Outcome Success(std::vector<std::string> log = kLog, std::string trace = kTrace)
{
    return {1, 1, 1, std::move(log), std::move(trace), {true, false}};
}

Outcome OpenFails(const char* message)
{
    return {0, 0, 0, {kEntry, kWaits, message}, "", {}};
}

// The outcome of the nth call of an operation failing. Every host call the
// scenario makes is listed; a call not listed fails the test.
typedef std::pair<sim::Op, int> Point;

const std::map<Point, Outcome>& Expected()
{
    using sim::Op;
    static const std::map<Point, Outcome> table = {
        // The purge: the old log, then the trace, each named in its own line.
        {{Op::DeleteFile, 1},
         Success(WithAfter(nullptr, std::string("ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ARQUIVO ") +
                                        kOldLogName))},
        {{Op::DeleteFile, 2},
         Success(WithAfter(nullptr, "ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O SERIAL.TXT"),
                 kOldTrace + kTrace)},
        // The open.
        {{Op::CreateMutex, 1}, OpenFails(kNoMutex)},
        {{Op::CreateEvent, 1}, OpenFails(kNoReadEvent)},
        {{Op::CreateEvent, 2}, OpenFails(kNoWriteEvent)},
        {{Op::OpenPort, 1}, OpenFails(kNoPort)},
        {{Op::SetupComm, 1}, Success()},
        {{Op::SetCommTimeouts, 1}, Success()},
        {{Op::GetCommState, 1}, Success()},
        {{Op::SetCommState, 1}, OpenFails(kSetStateFailed)},
        {{Op::CreateEvent, 3}, OpenFails(kNoThread)},   // the reader's wake event
        {{Op::CreateThread, 1}, OpenFails(kNoThread)},
        {{Op::EscapeCommFunction, 1}, {1, 1, 1, kLog, kTrace, {false}}},   // DTR not raised
        // The exchange.
        {{Op::GetCommModemStatus, 1},
         Success(WithAfter(kSend, "Envcomm Erro: Erro no GetCommModemStatus ! Erro = 31"))},
        {{Op::WriteFile, 1},
         {1, 0, 0,
          {kEntry, kWaits, kOpenOk, kSend, "Erro 31 em WriteFile", "EnvComm ERRO: N\xE3o conseguiu enviar <02>PING<03><11>",
           kReceive, "RecComm ERRO: Time Out, Rx: ", kEndEntry, kEndOk},
          "",
          {true, false}}},
        {{Op::WriteFile, 2},
         {1, 1, 0,
          {kEntry, kWaits, kOpenOk, kSend, kSendOk, kReceive, "Erro 31 em WriteFile",
           "RecComm ERRO: ERRO no envio do ACK, Rx: <02>OK<03><05>", kEndEntry, kEndOk},
          TraceWithout(kTraceAck),
          {true, false}}},
        // The close.
        {{Op::EscapeCommFunction, 2}, {1, 1, 1, kLog, kTrace, {true}}},   // DTR left high
        // Each file open of the host's thread: that line, or that trace entry, is dropped.
        {{Op::AppendOpen, 1}, Success(Without(kEntry))},
        {{Op::AppendOpen, 2}, Success(Without(kWaits))},
        {{Op::AppendOpen, 3}, Success(Without(kOpenOk))},
        {{Op::AppendOpen, 4}, Success(Without(kSend))},
        {{Op::AppendOpen, 5}, Success(kLog, TraceWithout(kTraceSent))},
        {{Op::AppendOpen, 6}, Success(Without(kSendOk))},
        {{Op::AppendOpen, 7}, Success(Without(kReceive))},
        {{Op::AppendOpen, 8}, Success(kLog, TraceWithout(kTraceAck))},
        {{Op::AppendOpen, 9}, Success(Without(kReceiveOk))},
        {{Op::AppendOpen, 10}, Success(Without(kEndEntry))},
        {{Op::AppendOpen, 11}, Success(Without(kEndOk))},
    };
    return table;
}

class FaultSimTest : public SimTest {};

TEST_F(FaultSimTest, EveryFailingHostCallEndsInSuccessOrItsDocumentedFailureWithEverythingReleased)
{
    std::map<sim::Op, int> seen;   // injected calls per operation so far
    std::map<Point, int> hits;
    int n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 500) << "the scenario does not end";
        sim::Reset();
        sim::MakeDir(kLogDir);
        sim::WriteFileBytes(kOldLogName, "old\r\n");
        sim::WriteFileBytes(kTraceFile, kOldTrace);
        // ACK and reply arrive 1 ms after the frame, once the frame stands in the trace.
        const sim::Answer ackAndReply = {sim::Chunk{1, {0x06, 0x02, 0x4F, 0x4B, 0x03, 0x05}}};
        sim::ScriptAnswers({ackAndReply});
        sim::FailNthHostCall(n, kCode);

        Outcome got = {};
        got.open = IniComm(kSettings);
        if (got.open) {
            got.send = EnvComm("PING");
            char out[16] = {};
            got.receive = RecComm(1, out);
            EXPECT_EQ(1, EndComm());
        }
        got.log = LogLines();
        got.trace = Trace();
        got.dtr = sim::DtrHistory();

        const sim::Injection injected = sim::HostInjection();
        if (!injected.fired) {
            SCOPED_TRACE("no fault: call " + std::to_string(n) + " was never made");
            const Outcome ok = Success();
            EXPECT_EQ(1, got.open);
            EXPECT_EQ(1, got.send);
            EXPECT_EQ(1, got.receive);
            EXPECT_EQ(ok.log, got.log);
            EXPECT_EQ(ok.trace, got.trace);
            EXPECT_EQ(ok.dtr, got.dtr);
            ExpectAllReleased();
            break;
        }
        EXPECT_EQ(kCode, injected.code);
        const Point point(injected.op, ++seen[injected.op]);
        SCOPED_TRACE("host call " + std::to_string(n) + ": call " + std::to_string(point.second) + " of " +
                     sim::OpName(point.first) + " fails");
        const auto it = Expected().find(point);
        if (it == Expected().end()) {
            ADD_FAILURE() << "this failure has no expected outcome";
            continue;
        }
        ++hits[point];
        const Outcome& want = it->second;
        EXPECT_EQ(want.open, got.open);
        EXPECT_EQ(want.send, got.send);
        EXPECT_EQ(want.receive, got.receive);
        EXPECT_EQ(want.log, got.log);
        EXPECT_EQ(want.trace, got.trace);
        EXPECT_EQ(want.dtr, got.dtr);
        ExpectAllReleased();
    }
    for (const auto& entry : Expected()) {
        EXPECT_EQ(1, hits[entry.first]) << "never failed: call " << entry.first.second << " of "
                                        << sim::OpName(entry.first.first);
    }
}

}  // namespace
