// kestrova-log's parsing and report on hand-made logs.
#include "log_parse.h"
#include "log_report.h"
#include "text_out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kestrova_log;

// "HH:MM:SS => text" lines of 23/12/2026 (the date prefix added here).
std::vector<std::string> Dated(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // "HH:MM:SS" is 8 characters long, so an arrow at index 8 marks a line with a time.
        // Others, such as the garbage line, pass unchanged and reach the report without a date.
        out.push_back(l.find(" => ") == 8 ? "23/12/2026, " + l : l);
    }
    return out;
}

// Runs a whole log through one Report and collects its output, one string for each report line.
std::vector<std::string> RunReport(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    Report r([&](const std::string& s) { out.push_back(s); });
    r.BeginFile("d.log");
    for (const auto& l : lines) {
        r.Line(l);
    }
    // The end of the input has no line of its own: a call still open and the last day's summary
    // come out through Finish.
    r.Finish();
    return out;
}

// The lines between the day's header and its summary.
std::vector<std::string> Body(const std::vector<std::string>& lines)
{
    std::vector<std::string> out = RunReport(Dated(lines));
    std::vector<std::string> body;
    for (const auto& l : out) {
        // Stops at the first summary, so Body suits logs of a single day; what a second day added
        // would be dropped.
        if (l.rfind("-- summary", 0) == 0) break;
        // Matches the file header "=== d.log" as well as the day header "== 23/12/2026".
        if (l.rfind("==", 0) != 0) body.push_back(l);
    }
    return body;
}

TEST(LogReport, ADayAtAGlance)
{
    // One log with good and bad calls, a line that belongs to no call, two equal failures in a row
    // and a long pause, so that every line of the summary has something to count.
    const std::vector<std::string> out = RunReport(Dated({
        "10:00:00 => Entrando em IniComm(COM1:19200,N,8,1)",
        "10:00:00 => IniComm ERRO: Velocidade inv\xE1lida",
        "10:00:01 => Entrando em IniComm(COM1:9600,N,8,1)",
        "10:00:01 => IniComm OK",
        "10:00:01 => Entrando SerialBusy, TimeOut = 1",
        "10:00:01 => SerialBusy retornou TRUE",
        "10:00:02 => EnvComm(P\xE7o 1)",
        "10:00:02 => EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>P<E7>o<20>1<03><C8> [15]",
        "10:00:02 => EnvComm OK: <02>P<E7>o<20>1<03><C8>",
        "10:00:02 => RecComm(TimeOut = 5)",
        "10:00:02 => RecComm OK: Rx = <02>T=25.0<20>ok<03>U",
        "10:00:03 => EnvComm(ABC)",
        "10:00:03 => EnvComm OK: <02>ABC<03>A",
        "10:00:03 => RecComm(TimeOut = 5)",
        "10:00:03 => RecComm ERRO: BCC Rx = 6, Calc = 5, Rx: <02>OK<03>",
        "garbage\x1B[2J line",
        "10:40:00 => EnvComm(X)",
        "10:40:01 => EnvComm Erro: Time out do DSR! modemStatus = 16",
        "10:40:02 => EnvComm(X)",
        "10:40:03 => EnvComm Erro: Time out do DSR! modemStatus = 16",
        "10:40:04 => Entrando SerialBusy, TimeOut = 2",
        "10:40:06 => TimeOut em SerialBusy",
        "10:40:07 => Entrando em EndComm()",
        "10:40:07 => EndComm() : OK",
    }));
    // The two "X" exchanges fold into one line that keeps the first one's time and names the start
    // of the last, yet the summary counts both: 4 exchanges, 3 failed, DSR off 2. The garbage line
    // counts among the 24 lines but has no time, so the longest gap runs from 10:00:03 to
    // 10:40:00. "tries 2" is the NAK plus the send that was acknowledged.
    const std::vector<std::string> want = {
        "=== d.log",
        "== 23/12/2026",
        "10:00:00  open \"COM1:19200,N,8,1\": FAILED, speed refused",
        "10:00:01  open \"COM1:9600,N,8,1\": ok",
        "10:00:01  busy check 1 s: DSR on",
        "10:00:02  exchange \"P\xE7o 1\": ok, tries 2 (NAK x 1), reply \"T=25.0 ok\"",
        "10:00:03  exchange \"ABC\": FAILED, tries 1, reply BCC wrong (received 6, computed 5), reply \"OK\"",
        "garbage<1B>[2J line",
        "10:40:00  exchange \"X\": FAILED, tries 0, DSR off (modemStatus 16)  x 2 (the last at 10:40:02)",
        "10:40:04  busy check 2 s: DSR off (time-out)",
        "10:40:07  close: ok",
        "-- summary of 23/12/2026",
        "  first line:   23/12/2026, 10:00:00 => Entrando em IniComm(COM1:19200,N,8,1)",
        "  last line:    23/12/2026, 10:40:07 => EndComm() : OK",
        "  lines:        24 (1 shown as they are)",
        "  opens:        2 (1 ok, 1 failed), closes 1",
        "  exchanges:    4 (1 ok, 3 failed)",
        "  failures:     open: speed refused 1, reply BCC wrong 1, DSR off 2",
        "  busy checks:  2 (1 DSR on, 1 DSR off)",
        "  longest gap:  00:39:57, from 10:00:03 to 10:40:00",
    };
    EXPECT_EQ(out, want);
}

// Each way an exchange ends, as its one line.
TEST(LogReport, EachOutcomeOfAnExchange)
{
    // The log lines of one call and the single report line they must become.
    struct Case {
        std::vector<std::string> lines;
        std::string want;
    };
    // In the first case the five failure lines before the closing "Fim das Tentativas" are five
    // tries; that line itself adds none. Only neighbouring tries with the same cause are grouped,
    // so "no answer x 1" stands both first and last. A command refused for its length counts 0
    // tries because no frame went out, while a failed write counts 1. Seconds come from the
    // RecComm line, and an open's unknown error text is passed on as it stands, as with "algo
    // novo".
    const Case cases[] = {
        {{"10:00:00 => EnvComm(A)", "10:00:02 => EnvComm ERRO: Time out do ACK <02>A<03>", "10:00:05 => EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>A<03>@ [15]",
          "10:00:05 => EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>A<03>@ [15]",
          "10:00:05 => EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>A<03>@ [41]",
          "10:00:07 => EnvComm ERRO: Time out do ACK <02>A<03>@",
          "10:00:07 => EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de <02>A<03>@"},
         "10:00:00  exchange \"A\": FAILED, tries 5 (no answer x 1, NAK x 2, byte 41 x 1, no answer x 1), no ACK"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => Erro 5 em WriteFile", "10:00:00 => EnvComm ERRO: N\xE3o conseguiu enviar <02>A<03>@"},
         "10:00:00  exchange \"A\": FAILED, tries 1, frame not written, Erro 5 em WriteFile"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm ERRO: Texto muito longo (14000 bytes, m\xE1ximo 13997)"},
         "10:00:00  exchange \"A\": FAILED, tries 0, command too long"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:00 => RecComm(TimeOut = 3)",
          "10:00:03 => RecComm ERRO: Time Out, Rx: "},
         "10:00:00  exchange \"A\": FAILED, tries 1, no reply in 3 s"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:00 => RecComm(TimeOut = 3)",
          "10:00:03 => RecComm ERRO: Time Out, Rx: <02>AB"},
         "10:00:00  exchange \"A\": FAILED, tries 1, no reply in 3 s, got \"AB\""},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:00 => RecComm(TimeOut = 3)",
          "10:00:00 => WriteFile ERRO: S\xF3 enviou 0 bytes de 1",
          "10:00:00 => RecComm ERRO: ERRO no envio do ACK, Rx: <02>OK<03><05>"},
         "10:00:00  exchange \"A\": FAILED, tries 1, ACK not written, reply \"OK\", WriteFile ERRO: S\xF3 enviou 0 bytes de 1"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:00 => RecComm(TimeOut = 3)",
          "10:00:00 => RecComm ERRO: Texto muito longo (mais de 13997 bytes), Rx: <02>XYZ"},
         "10:00:00  exchange \"A\": FAILED, tries 1, reply too long, reply \"XYZ\""},
        // The reply's control bytes shown as <XX>; a 0x00 ends nothing here.
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:00 => RecComm(TimeOut = 3)",
          "10:00:00 => RecComm OK: Rx = <02>a<00><1B>b<E7><03><E0>"},
         "10:00:00  exchange \"A\": ok, tries 1, reply \"a<00><1B>b\xE7\""},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@"},
         "10:00:00  exchange \"A\": sent, tries 1, no RecComm after it"},
        {{"10:00:00 => RecComm(TimeOut = 0)", "10:00:00 => RecComm ERRO: Time Out, Rx: "},
         "10:00:00  RecComm 0 s without an EnvComm: FAILED, no reply in 0 s"},
        // EnvComm before any open: one failed status read per poll, for a second.
        {{"10:00:00 => EnvComm(A)", "10:00:00 => Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6",
          "10:00:00 => Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6",
          "10:00:01 => Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6",
          "10:00:01 => EnvComm Erro: Time out do DSR! modemStatus = 0"},
         "10:00:00  exchange \"A\": FAILED, tries 0, DSR off (modemStatus 0), modem status read failed x 3 (Erro = 6)"},
        {{"10:00:00 => Entrando SerialBusy, TimeOut = 1",
          "10:00:00 => SerialBusy Erro: Erro no GetCommModemStatus ! Erro = 6",
          "10:00:01 => TimeOut em SerialBusy"},
         "10:00:00  busy check 1 s: DSR off (time-out), modem status read failed x 1 (Erro = 6)"},
        {{"10:00:00 => Entrando em IniComm(COM1:9600,N,8,1)", "10:00:00 => IniComm Erro: Conex\xE3o j\xE1 aberta"},
         "10:00:00  open \"COM1:9600,N,8,1\": FAILED, already open"},
        {{"10:00:00 => Entrando em IniComm(COM1:9600,N,8,1)", "10:00:00 => IniComm Erro: algo novo"},
         "10:00:00  open \"COM1:9600,N,8,1\": FAILED, algo novo"},
    };
    for (const Case& c : cases) {
        // Comparing with a one-element vector also fails when a call leaves a second line, such as
        // a message shown raw beside it.
        EXPECT_EQ(Body(c.lines), std::vector<std::string>{c.want}) << c.lines[0];
    }
}

// The lines of the open's wait mode and port device, the late bytes dropped
// and the port's overrun, each folded into its call.
TEST(LogReport, TheOpensDeviceAndTheWarningsJoinTheirCall)
{
    // Here want may hold several report lines, parted by "\n".
    struct Case {
        std::vector<std::string> lines;
        std::string want;
    };
    // The added details have fixed places whatever the order of the log lines: the wait mode is
    // logged before the port's device but reported after it, and the late bytes, logged before the
    // EnvComm OK, come after the reply. The overrun in the failing EnvComm's case arrives after
    // the closing line, so a call must still take in lines once its result is known.
    const Case cases[] = {
        {{"10:00:00 => Entrando em IniComm(COM1:9600,N,8,1)", "10:00:00 => IniComm: espera spin",
          "10:00:00 => IniComm: porta COM1 = rfc2217://127.0.0.1:7000", "10:00:00 => IniComm OK"},
         "10:00:00  open \"COM1:9600,N,8,1\": ok, COM1 = rfc2217://127.0.0.1:7000, waits spin"},
        {{"10:00:00 => Entrando em IniComm(COM1:9600,N,8,1)",
          "10:00:00 => IniComm: porta COM1 = tcp://127.0.0.1:7001 (DSR sempre ligado)",
          "10:00:00 => IniComm Erro: N\xE3o foi poss\xEDvel criar nComDev"},
         "10:00:00  open \"COM1:9600,N,8,1\": FAILED, COM1 = tcp://127.0.0.1:7001 (DSR always on), port not opened"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm AVISO: 3 bytes recebidos fora de hora descartados: <06>AB",
          "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:00 => RecComm(TimeOut = 3)",
          "10:00:00 => RecComm AVISO: Bytes perdidos na fila de entrada da porta (erros = 2)",
          "10:00:00 => RecComm OK: Rx = <02>OK<03><05>"},
         "10:00:00  exchange \"A\": ok, tries 1, reply \"OK\", 3 late bytes dropped before it (<06>AB), "
         "bytes lost in the port's input queue (errors 2)"},
        // The overrun written behind the closing line of a failing EnvComm.
        {{"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm ERRO: Time out do ACK <02>A<03>@",
          "10:00:00 => EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de <02>A<03>@",
          "10:00:00 => EnvComm AVISO: Bytes perdidos na fila de entrada da porta (erros = 8)"},
         "10:00:00  exchange \"A\": FAILED, tries 1 (no answer x 1), no ACK, bytes lost in the port's input queue (errors 8)"},
        // A RecComm behind a failed EnvComm is the host's usual order, not a stray RecComm.
        {{"10:00:00 => EnvComm(A)", "10:00:01 => EnvComm Erro: Time out do DSR! modemStatus = 16",
          "10:00:01 => RecComm(TimeOut = 2)", "10:00:03 => RecComm ERRO: Time Out, Rx: "},
         "10:00:00  exchange \"A\": FAILED, tries 0, DSR off (modemStatus 16)\n"
         "10:00:01  RecComm 2 s after the failed EnvComm: FAILED, no reply in 2 s"},
        // Negative numbers stay negative.
        {{"10:00:00 => Entrando SerialBusy, TimeOut = -1", "10:00:00 => TimeOut em SerialBusy"},
         "10:00:00  busy check -1 s: DSR off (time-out)"},
        {{"10:00:00 => EnvComm(A)", "10:00:00 => Erro -5 em WriteFile",
          "10:00:00 => EnvComm ERRO: N\xE3o conseguiu enviar <02>A<03>@"},
         "10:00:00  exchange \"A\": FAILED, tries 1, frame not written, Erro -5 em WriteFile"},
    };
    for (const Case& c : cases) {
        std::string got;
        // Joins the body lines with "\n" and none at the end, so one string comparison covers both
        // their number and their order.
        for (const auto& l : Body(c.lines)) got += (got.empty() ? "" : "\n") + l;
        EXPECT_EQ(got, c.want) << c.lines[0];
    }
    // A RecComm after a good exchange's RecComm stands alone, and a later call ends "after".
    const std::vector<std::string> alone = Body({"10:00:00 => EnvComm(A)",
        "10:00:01 => EnvComm Erro: Time out do DSR! modemStatus = 16", "10:00:01 => Entrando SerialBusy, TimeOut = 1",
        "10:00:01 => SerialBusy retornou TRUE", "10:00:02 => RecComm(TimeOut = 2)", "10:00:04 => RecComm ERRO: Time Out, Rx: "});
    // The failed exchange, the busy check and the RecComm; checked first because alone[2] is read
    // next.
    ASSERT_EQ(alone.size(), 3u);
    // The busy check in between cuts the tie to the failed EnvComm, so the text is "without an
    // EnvComm" and not "after the failed EnvComm" as in the case above.
    EXPECT_EQ(alone[2], "10:00:02  RecComm 2 s without an EnvComm: FAILED, no reply in 2 s");
}

// errodir.log's lines: the open that returned 0 because a log folder could not
// be made, with the folder that failed (the texts name another).
TEST(LogReport, ErrodirLinesAreFailedOpens)
{
    // These lines carry no date, so they go to RunReport directly, without Dated.
    const std::vector<std::string> out = RunReport({"Erro 5 na cria\xE7\xE3o de c:\\KestrovaSer",
                                                    "Erro 3 na cria\xE7\xE3o de KestrovaSer", "Erro x na cria\xE7\xE3o de KestrovaSer"});
    // The file header and the header for lines without a date take out[0] and out[1], so the three
    // lines start at out[2]; the summary follows them.
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[2], "open: FAILED, log folder c:\\Kestrova not made (error 5)");
    EXPECT_EQ(out[3], "open: FAILED, log folder c:\\Kestrova\\Serial not made (error 3)");
    // An error number that does not parse makes the line unknown, and it is shown raw rather than
    // reported as a failed open.
    EXPECT_EQ(out[4], "Erro x na cria\xE7\xE3o de KestrovaSer");
}

// Each call as a JSON record: where it stands, its tries and why each failed,
// its reply as text and hex.
TEST(LogReport, RecordsForScripts)
{
    std::vector<std::string> json;
    // The text output is dropped: the records come through their own sink, which is set before the
    // first line is fed.
    Report r([](const std::string&) {});
    // The record is turned into JSON inside the callback, so nothing of it is kept beyond the
    // call.
    r.SetRecordSink([&](const CallRecord& c) { json.push_back(RecordJson(c)); });
    r.BeginFile("d.log");
    for (const auto& l : Dated({"10:00:00 => EnvComm(P\xE7o)", "10:00:00 => EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>P<E7>o<03><C8> [15]",
                                "10:00:01 => EnvComm OK: <02>P<E7>o<03><C8>", "10:00:01 => RecComm(TimeOut = 3)",
                                "10:00:01 => RecComm OK: Rx = <02>O<22>K<E7><03><05>"})) {
        r.Line(l);
    }
    r.Finish();
    // Five log lines make one record, since the EnvComm and the RecComm behind it are one
    // exchange.
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0], R"({"call": "exchange", "file": "d.log", "line": 1, "date": "23/12/2026", "time": "10:00:00", )"
                       R"("command": "P\u00e7o", "command_hex": "50 E7 6F", "result": "ok", "failed": false, "timeout": 3, )"
                       R"("tries": 2, "try_failures": [{"try": 1, "why": "NAK"}], "reason": "reply \"O\"K\u00e7\"", )"
                       R"("reply": "O\"K\u00e7", "reply_hex": "4F 22 4B E7"})");
    // A try that failed does not make a failure when a later one succeeds: the NAK is listed in
    // try_failures, but the call is ok.
    EXPECT_EQ(r.Failures(), 0u);
}

// A call whose closing line never comes, at the next call and at the end of the file.
TEST(LogReport, ACallWithoutItsClosingLineIsUnfinished)
{
    // The new open ends the exchange, and the end of the input ends the open. An open makes no
    // tries, so its line has no count of them.
    EXPECT_EQ(Body({"10:00:00 => EnvComm(A)", "10:00:05 => Entrando em IniComm(COM1:9600,N,8,1)"}),
              (std::vector<std::string>{"10:00:00  exchange \"A\": unfinished, tries 0, no closing line",
                                        "10:00:05  open \"COM1:9600,N,8,1\": unfinished, no closing line"}));
    // An EnvComm that got its ACK and no RecComm behind it, before the next call.
    EXPECT_EQ(Body({"10:00:00 => EnvComm(A)", "10:00:00 => EnvComm OK: <02>A<03>@", "10:00:01 => Entrando em EndComm()",
                    "10:00:01 => EndComm() : OK"}),
              (std::vector<std::string>{"10:00:00  exchange \"A\": sent, tries 1, no RecComm after it",
                                        "10:00:01  close: ok"}));
}

// Runs of one line fold into one with their count; a different line between
// them keeps them apart. Lines the library does not write stay as they are.
TEST(LogReport, RunsOfTheSameLineFold)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 5234; ++i) {
        // The time changes after 5000 lines but the text does not. The run goes on to 5234, which
        // shows that only the text is compared; the later time appears as the last one.
        lines.push_back(i < 5000 ? "10:00:00 => Erro em WriteFile" : "10:00:09 => Erro em WriteFile");
    }
    // With no open before it, this line closes nothing and is shown raw, date included. It comes
    // again at 10:00:11, but the undated lines between keep the two apart.
    lines.push_back("10:00:10 => IniComm OK");
    lines.push_back("no date at all");
    lines.push_back("no date at all");
    lines.push_back("10:00:11 => IniComm OK");
    // An undated run has only its count, for there is no last time to name.
    EXPECT_EQ(Body(lines), (std::vector<std::string>{
                               "23/12/2026, 10:00:00 => Erro em WriteFile  x 5234 (the last at 10:00:09)",
                               "23/12/2026, 10:00:10 => IniComm OK",
                               "no date at all  x 2",
                               "23/12/2026, 10:00:11 => IniComm OK",
                           }));
}

TEST(LogReport, ASummaryForEachDay)
{
    // The first line has no date and the others cross midnight, so the report must start a new
    // section twice within one file.
    const std::vector<std::string> out = RunReport({
        "a line before any date",
        "23/12/2026, 23:59:58 => Entrando SerialBusy, TimeOut = 1",
        "23/12/2026, 23:59:59 => SerialBusy retornou TRUE",
        "24/12/2026, 00:00:00 => Entrando SerialBusy, TimeOut = 1",
        "24/12/2026, 00:00:00 => SerialBusy retornou TRUE",
    });
    // Each section counts from zero, and gaps are measured within a day: the second from 23:59:59
    // to 00:00:00 appears in neither summary. "none" stands where no times exist to compare, while
    // two lines at the same time give a real gap of 00:00:00.
    const std::vector<std::string> want = {
        "=== d.log",
        "== (lines without a date)",
        "a line before any date",
        "-- summary of the lines without a date",
        "  first line:   a line before any date",
        "  last line:    a line before any date",
        "  lines:        1 (1 shown as they are)",
        "  opens:        0 (0 ok, 0 failed), closes 0",
        "  exchanges:    0 (0 ok, 0 failed)",
        "  failures:     none",
        "  busy checks:  0 (0 DSR on, 0 DSR off)",
        "  longest gap:  none",
        "== 23/12/2026",
        "23:59:58  busy check 1 s: DSR on",
        "-- summary of 23/12/2026",
        "  first line:   23/12/2026, 23:59:58 => Entrando SerialBusy, TimeOut = 1",
        "  last line:    23/12/2026, 23:59:59 => SerialBusy retornou TRUE",
        "  lines:        2 (0 shown as they are)",
        "  opens:        0 (0 ok, 0 failed), closes 0",
        "  exchanges:    0 (0 ok, 0 failed)",
        "  failures:     none",
        "  busy checks:  1 (1 DSR on, 0 DSR off)",
        "  longest gap:  00:00:01, from 23:59:58 to 23:59:59",
        "== 24/12/2026",
        "00:00:00  busy check 1 s: DSR on",
        "-- summary of 24/12/2026",
        "  first line:   24/12/2026, 00:00:00 => Entrando SerialBusy, TimeOut = 1",
        "  last line:    24/12/2026, 00:00:00 => SerialBusy retornou TRUE",
        "  lines:        2 (0 shown as they are)",
        "  opens:        0 (0 ok, 0 failed), closes 0",
        "  exchanges:    0 (0 ok, 0 failed)",
        "  failures:     none",
        "  busy checks:  1 (1 DSR on, 0 DSR off)",
        "  longest gap:  00:00:00, from 00:00:00 to 00:00:00",
    };
    EXPECT_EQ(out, want);
}

TEST(LogParse, OnlyTheLibrarysLinePrefixIsADate)
{
    EXPECT_TRUE(SplitLine("01/01/2026, 00:00:00 => x").dated);
    EXPECT_EQ(SplitLine("31/12/2026, 23:59:59 => x").text, "x");
    // Each string breaks the prefix in one place: day 32, month 13, hour 24, no comma, another
    // arrow, a one-digit day, and an arrow without its closing blank.
    for (const char* bad : {"32/12/2026, 10:00:00 => x", "01/13/2026, 10:00:00 => x", "01/12/2026, 24:00:00 => x",
                            "01/12/2026 10:00:00 => x", "01/12/2026, 10:00:00 -> x", "1/12/2026, 10:00:00 => x",
                            "01/12/2026, 10:00:00 =>"}) {
        EXPECT_FALSE(SplitLine(bad).dated) << bad;
    }
    // A text the library does not write, or one of its prefixes with a bad number.
    for (const char* text : {"IniComm OKAY", "Entrando SerialBusy, TimeOut = x", "RecComm(TimeOut = 5",
                             "EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>A<03>@ [1G]",
                             "RecComm ERRO: BCC Rx = 6, Calc = zz, Rx: ", "Erro x em WriteFile"}) {
        // A message must match to its end and its numbers must parse whole. "IniComm OKAY" is not
        // "IniComm OK" with something behind it, and "1G" is not read as 1. Unknown keeps such a
        // line visible in the report instead of giving it a wrong meaning.
        EXPECT_EQ(Classify(text).kind, Msg::Unknown) << text;
    }
}

// An entry line cut at the library's 2000-byte message lacks its ')'.
TEST(LogParse, AnEntryLineCutAtTheMessageBoundStillOpensItsCall)
{
    // "EnvComm(" is 8 characters, so the whole text is 1999 long: the most a 2000-byte message
    // holds beside its terminating zero.
    const std::string cut = "EnvComm(" + std::string(1999 - 8, 'x');
    const Message m = Classify(cut);
    EXPECT_EQ(m.kind, Msg::SendEnter);
    // The 1991 characters that were logged, with "..." to show that the command went on.
    EXPECT_EQ(m.arg, std::string(1991, 'x') + "...");
    // One character shorter and the bound no longer explains the missing ')', so the line is not
    // taken as an entry.
    EXPECT_EQ(Classify(cut.substr(0, 1998)).kind, Msg::Unknown);
    // This text is 1999 long as well but has its ')', so it is complete and gets no "...".
    EXPECT_EQ(Classify("EnvComm(" + std::string(1990, 'x') + ")").arg, std::string(1990, 'x'));
}

TEST(LogParse, RenderingsReadBackToTheirBytes)
{
    std::vector<uint8_t> bytes;
    // An escape is two hex digits in angle brackets, and other characters stand for themselves, so
    // the 'U' after <03> is simply one more byte.
    ASSERT_TRUE(ParseRendering("<02>T=25.0<20>ok<03>U", bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{2, 'T', '=', '2', '5', '.', '0', 0x20, 'o', 'k', 3, 'U'}));
    // A blank is written as <20>, so a plain one shows that the text is not a rendering.
    EXPECT_FALSE(ParseRendering("<02>a b", bytes));
    // An escape cut off before its end fails rather than giving a byte.
    EXPECT_FALSE(ParseRendering("<0", bytes));
}

// Lines split at LF with the CR before it removed; a line longer than the
// bound is cut there.
TEST(LogParse, LinesSplitAndLongOnesAreCut)
{
    LineSplitter s;
    std::vector<LineSplitter::Line> lines;
    // The run of 'x' is exactly as long as the bound, and its CR is one byte more: the line end
    // must not count towards the length, or this line would be marked as cut. The run of 'y'
    // really is one too long. "last" has no LF, so Feed alone cannot give it out.
    const std::string in = "a\r\nb\nc\r\r\n" + std::string(LineSplitter::kMaxLine, 'x') + "\r\n" +
                           std::string(LineSplitter::kMaxLine + 1, 'y') + "\r\nlast";
    s.Feed((const uint8_t*)in.data(), in.size(), lines);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[1].text, "b");
    // Only the one CR next to the LF belongs to the line end; an earlier one is part of the text.
    EXPECT_EQ(lines[2].text, "c\r");
    EXPECT_EQ(lines[3].text.size(), LineSplitter::kMaxLine);
    EXPECT_FALSE(lines[3].cut);
    EXPECT_EQ(lines[4].text.size(), LineSplitter::kMaxLine);
    // The flag tells a shortened line from one that just fills the bound, as their sizes are
    // equal.
    EXPECT_TRUE(lines[4].cut);
    LineSplitter::Line last;
    // Finish hands over the text left without an LF, and does so once: a second call has nothing
    // more to give.
    ASSERT_TRUE(s.Finish(last));
    EXPECT_EQ(last.text, "last");
    EXPECT_FALSE(s.Finish(last));
}

TEST(TextOut, Latin1BecomesUtf8WhenTheLocaleSaysSo)
{
    using kestrova_tools::Encoding;
    // Each Latin-1 byte from 0x80 up becomes two bytes: 0xE7 turns into C3 A7, and 0xFF, the
    // highest, into C3 BF. ASCII passes unchanged.
    EXPECT_EQ(kestrova_tools::FromLatin1("P\xE7o \xFF!", Encoding::Utf8), "P\xC3\xA7o \xC3\xBF!");
    EXPECT_EQ(kestrova_tools::FromLatin1("P\xE7o", Encoding::Latin1), "P\xE7o");

    // LC_ALL takes precedence over LC_CTYPE and LANG, so setting it alone fixes the locale for
    // each case.
    struct Env {
        const char* lcAll;
        Encoding want;
    };
    // C.UTF-8 is a locale every Debian has; the ISO-8859-1 one need not be
    // installed: its name tells all the same.
    const Env envs[] = {{"C.UTF-8", Encoding::Utf8}, {"pt_BR.ISO-8859-1", Encoding::Latin1},
                        {"pt_BR.utf8", Encoding::Utf8}, {"C", Encoding::Latin1}};
    const char* saved = std::getenv("LC_ALL");
    // A copy, because setenv below may change or free the text that getenv pointed to. From here
    // on saved serves only to tell whether the variable was set.
    const std::string keep = saved ? saved : "";
    for (const Env& e : envs) {
        setenv("LC_ALL", e.lcAll, 1);
        // A failed EXPECT lets the test go on, so the environment is put back even then; an ASSERT
        // would leave the changed LC_ALL to later tests.
        EXPECT_EQ(kestrova_tools::DetectEncoding(), e.want) << e.lcAll;
    }
    if (saved) {
        setenv("LC_ALL", keep.c_str(), 1);
    } else {
        // An LC_ALL that was absent is removed again rather than left empty.
        unsetenv("LC_ALL");
    }
}

}  // namespace

namespace {

// Every line the library writes is known to the report (none is shown raw).
TEST(LogParse, EveryLineTheLibraryWritesIsKnown)
{
    // The spellings differ on purpose, "Erro" beside "ERRO" and "Envcomm" beside "EnvComm", since
    // the texts must match as they are logged. The list is kept by hand, so a new message has to
    // be added here to be covered.
    const char* const texts[] = {
        "Entrando em IniComm(COM1:9600,N,8,1)", "IniComm OK", "IniComm Erro: COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4",
        "IniComm ERRO: Velocidade inv\xE1lida", "IniComm ERRO: N\xFAmero de BITS inv\xE1lido",
        "IniComm Erro: Paridade inv\xE1lida", "IniComm Erro: N\xFAmero de STOP BITS inv\xE1lido",
        "IniComm Erro: N\xE3o foi poss\xEDvel criar osRead.hEvent", "IniComm Erro: Erro em SetCommState()",
        "Entrando em EndComm()", "EndComm() : OK", "Entrando SerialBusy, TimeOut = 1",
        "SerialBusy Erro: Erro no GetCommModemStatus ! Erro = 6", "SerialBusy retornou TRUE", "TimeOut em SerialBusy",
        "EnvComm(ABC)", "Envcomm Erro: Erro no GetCommModemStatus ! Erro = 6",
        "EnvComm ERRO: Texto muito longo (14000 bytes, m\xE1ximo 13997)",
        "EnvComm Erro: Time out do DSR! modemStatus = 16", "EnvComm ERRO: N\xE3o conseguiu enviar <02>A<03>@",
        "EnvComm ERRO: Time out do ACK <02>A<03>@", "EnvComm OK: <02>A<03>@",
        "EnvComm ERRO: N\xE3o recebeu ACK no envio de <02>A<03>@ [15]",
        "EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de <02>A<03>@", "RecComm(TimeOut = 5)",
        "RecComm OK: Rx = <02>OK<03><05>", "RecComm ERRO: Time Out, Rx: ", "RecComm ERRO: BCC Rx = 6, Calc = 5, Rx: <02>OK<03>",
        "RecComm ERRO: ERRO no envio do ACK, Rx: <02>OK<03><05>",
        "RecComm ERRO: Texto muito longo (mais de 13997 bytes), Rx: <02>AB", "Erro 5 em WriteFile", "Erro em WriteFile",
        "WriteFile ERRO: S\xF3 enviou 0 bytes de 6",
        "ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O ARQUIVO c:\\Kestrova\\Serial\\20261101.log",
        "ATEN\xC7\xC3O : N\xC3O FOI POSS\xCDVEL APAGAR O SERIAL.TXT",
        "IniComm: espera quiet", "IniComm: espera spin", "IniComm: porta COM1 = /dev/ttyUSB0",
        "IniComm: porta COM1 = tcp://127.0.0.1:7001 (DSR sempre ligado)",
        "EnvComm AVISO: 3 bytes recebidos fora de hora descartados: <06>AB",
        "RecComm AVISO: Bytes perdidos na fila de entrada da porta (erros = 2)",
        "EnvComm AVISO: Bytes perdidos na fila de entrada da porta (erros = 2)",
    };
    for (const char* t : texts) {
        // Only the recognition is tested, not the kind or the values read from the text; those are
        // checked through the report lines above.
        EXPECT_NE(Classify(t).kind, Msg::Unknown) << t;
    }
}

}  // namespace
