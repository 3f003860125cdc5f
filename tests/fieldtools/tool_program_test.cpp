// The two programs as a technician runs them: files, standard input, the
// command line, the output encoding, and the progress line's thresholds.
#include "input.h"
#include "process_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

namespace {

// What one run leaves behind. Status stays -1 unless the shell exits normally, so a run that never
// started cannot be taken for exit status 0, 1 or 2.
struct Result {
    int status = -1;
    std::string out, err;
};

using test_helpers::ReadFile;

// Gives each test a temporary directory of its own for inputs and captured output. The members
// depend on their order: dir_ is initialised from temp_, so temp_ has to be declared first.
class ToolProgram : public ::testing::Test {
protected:
    // An empty directory name would turn the redirections in Run into /out and /err at the root,
    // so a fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    // Writes bytes unchanged, CRLF included, and returns the full path. The stream is a temporary
    // that closes at the end of its statement, so the file is complete before a tool is started on
    // it.
    std::string File(const std::string& name, const std::string& bytes)
    {
        const std::string path = temp_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Runs `env program args` through the shell, stdout and stderr captured.
    Result Run(const std::string& env, const std::string& program, const std::string& args)
    {
        // Only the program and the capture paths are quoted here. env and args go to the shell as
        // they are, so env may hold several assignments and args may hold a redirection such as
        // "--json < 'file'"; callers quote their own paths.
        const std::string cmd = "env " + env + " '" + program + "' " + args + " >'" + dir_ + "/out' 2>'" + dir_ + "/err'";
        const int rc = std::system(cmd.c_str());
        Result r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        // Each run overwrites the same two files, so their contents are copied into the result
        // before another Run can replace them.
        r.out = ReadFile(dir_ + "/out");
        r.err = ReadFile(dir_ + "/err");
        return r;
    }
    test_helpers::TempDir temp_;
    const std::string dir_ = temp_.Path();
};

TEST_F(ToolProgram, HelpAndUsageErrors)
{
    for (const char* tool : {KESTROVA_TRACE_EXE, KESTROVA_LOG_EXE, KESTROVA_REPORT_EXE, KESTROVA_PORTS_EXE}) {
        const Result help = Run("", tool, "--help");
        EXPECT_EQ(help.status, 0) << tool;
        EXPECT_NE(help.out.find("Exit status"), std::string::npos) << tool;
        const Result version = Run("", tool, "--version");
        EXPECT_EQ(version.status, 0) << tool;
        // regex_match has to cover the whole output, so this also proves that the version is a
        // single line with nothing before or after it. Three numbers are required and a fourth is
        // optional.
        EXPECT_TRUE(std::regex_match(version.out, std::regex("kestrova-[a-z]+ [0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?\n")))
            << version.out;
        // One line naming the tool and the fault, pointing at --help.
        const Result bad = Run("", tool, "--no-such-option COM1");
        // Status 2 is for a wrong command line, while 1 means that the input could not be read or
        // that it holds a failure.
        EXPECT_EQ(bad.status, 2) << tool;
        EXPECT_TRUE(std::regex_match(bad.err, std::regex("kestrova-[a-z]+: [^\n]*--no-such-option[^\n]*\\(see --help\\)\n")))
            << bad.err;
    }
    // The file names in these calls are never created by the test. A tool that tried to open them
    // before checking its options would end with 1, as for a missing file, and not with 2.
    EXPECT_EQ(Run("", KESTROVA_TRACE_EXE, "--keep /tmp x").status, 2);  // --keep without --follow
    EXPECT_EQ(Run("", KESTROVA_TRACE_EXE, "--color=sometimes x").status, 2);
    EXPECT_EQ(Run("", KESTROVA_LOG_EXE, "--follow a.log b.log").status, 2);
    EXPECT_EQ(Run("", KESTROVA_PORTS_EXE, "COM5").status, 2);
    EXPECT_EQ(Run("", KESTROVA_LOG_EXE, "").status, 2);
    EXPECT_EQ(Run("", KESTROVA_LOG_EXE, "--encoding ebcdic x.log").status, 2);
}

TEST_F(ToolProgram, AnUnreadableFileIsNamed)
{
    const Result trace = Run("", KESTROVA_TRACE_EXE, "'" + dir_ + "/serial.txt'");
    EXPECT_EQ(trace.status, 1);
    EXPECT_EQ(trace.err, "kestrova-trace: cannot open " + dir_ + "/serial.txt: No such file or directory\n");
    EXPECT_EQ(trace.out, "");
    // Opening a directory for reading succeeds on Linux and only the read fails, hence "cannot
    // read" here where the missing file gave "cannot open".
    const Result folder = Run("", KESTROVA_TRACE_EXE, "'" + dir_ + "'");
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "kestrova-trace: cannot read " + dir_ + ": Is a directory\n");

    // One log that cannot be read: the others are still shown.
    const std::string good = File("20261223.log", "23/12/2026, 10:00:00 => Entrando em EndComm()\r\n"
                                                  "23/12/2026, 10:00:00 => EndComm() : OK\r\n");
    // The missing log comes first on purpose: the good log's line in the output then shows that
    // the tool went on after the error, while the exit status still remembers it.
    const Result log = Run("LC_ALL=C", KESTROVA_LOG_EXE, "'" + dir_ + "/missing.log' '" + good + "'");
    EXPECT_EQ(log.status, 1);
    EXPECT_EQ(log.err, "kestrova-log: cannot open " + dir_ + "/missing.log: No such file or directory\n");
    EXPECT_NE(log.out.find("10:00:00  close: ok\n"), std::string::npos) << log.out;
}

TEST_F(ToolProgram, TraceFromAFileOrStandardInput)
{
    // Each entry takes four characters, and a star marks a sent byte. The check byte is the XOR of
    // everything from 02 to 03 inclusive: 02^41^42^43^03 = 41 for the sent frame, and 02^4F^4B^03
    // = 05 for the reply.
    const std::string trace = "*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 ";
    const std::string path = File("serial.txt", trace);
    // The whole output is compared, so the order of the units, the column alignment and each zero
    // counter are part of what is pinned.
    const std::string want =
        "-> frame \"ABC\" bcc ok\n<- ACK\n<- frame \"OK\" bcc ok\n-> ACK\n"
        "summary:\n"
        "  frames:       1 sent, 1 received\n"
        "  bad BCC:      0 sent, 0 received\n"
        "  ACKs:         1 sent, 1 received\n"
        "  NAKs:         0 sent, 0 received\n"
        "  retries:      0\n"
        "  stray bytes:  0 sent, 0 received\n"
        "  partial:      0 sent, 0 received\n"
        "  no answer:    0\n"
        "  stray answer: 0\n"
        "  new opens:    0\n"
        "  problems:     0\n"
        "  failures:     0\n";
    const Result file = Run("", KESTROVA_TRACE_EXE, "'" + path + "'");
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out, want);
    EXPECT_EQ(file.err, "");
    // The same bytes through standard input, with no file name given. Only the first JSON line is
    // compared: the sent frame, whose six bytes run from 02 to the check byte 41.
    const Result in = Run("", KESTROVA_TRACE_EXE, "--json < '" + path + "'");
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.out.substr(0, in.out.find('\n')),
              R"({"dir": "sent", "kind": "frame", "text": "ABC", "rendering": "ABC", "bcc_ok": true, "try": 1, )"
              R"("hex": "02 41 42 43 03 41", "bytes": 6, "offset": 0, "line": 1})");

    // A malformed place: named on standard error, exit 1, decoding goes on.
    const Result bad = Run("", KESTROVA_TRACE_EXE, "--no-summary '" + File("bad.txt", "*02 *41 *03 *40 ?? 06 ") + "'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "-> frame \"A\" bcc ok\n<- ACK\n");
    EXPECT_EQ(bad.err, "kestrova-trace: " + dir_ +
                           "/bad.txt: line 1, column 17 (byte 16): skipped 2 bytes that are not trace entries: \"??\"\n");
}

// Latin-1 in, the terminal's encoding out.
TEST_F(ToolProgram, LogTextsInTheTerminalsEncoding)
{
    // The \xE7 escape ends before the "o" only because "o" is not a hex digit. A letter from a to
    // f in its place would be swallowed into the escape.
    const std::string path = File("20261223.log", "23/12/2026, 10:00:00 => EnvComm(P\xE7o)\r\n"
                                                  "23/12/2026, 10:00:01 => EnvComm Erro: Time out do DSR! modemStatus = 16\r\n");
    // Builds the expected line around the bytes for the one non-ASCII letter. The time is that of
    // the call, 10:00:00, and not that of the error logged a second later.
    auto with = [](const char* c) {
        return "10:00:00  exchange \"P" + std::string(c) + "o\": FAILED, tries 0, DSR off (modemStatus 16)\n";
    };
    struct Case {
        std::string env, args, want;
    };
    // The first four cases take the encoding from the locale, the second of them with LC_ALL and
    // LC_CTYPE empty so that LANG decides. The last two show --encoding winning over the locale in
    // both directions.
    const Case cases[] = {
        {"LC_ALL=C.UTF-8", "", with("\xC3\xA7")},
        {"LC_ALL= LC_CTYPE= LANG=pt_BR.UTF-8", "", with("\xC3\xA7")},
        {"LC_ALL=C", "", with("\xE7")},
        {"LC_ALL=pt_BR.ISO-8859-1", "", with("\xE7")},
        {"LC_ALL=C.UTF-8", "--encoding latin1", with("\xE7")},
        {"LC_ALL=C", "--encoding utf-8", with("\xC3\xA7")},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.env, KESTROVA_LOG_EXE, c.args + " '" + path + "'");
        EXPECT_EQ(r.status, 1);  // the exchange failed
        EXPECT_NE(r.out.find(c.want), std::string::npos) << c.env << " " << c.args << "\n" << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// The verdict in the exit status and the JSON, on a session that failed and
// on one that did not.
TEST_F(ToolProgram, ExitStatusAndJsonTellAFailedSessionFromAGoodOne)
{
    const std::string good = File("good.txt", "*02 *41 *03 *40  06  02  4F  4B  03  05 *06 ");
    // The same frame sent three times and refused with 15 each time, so the third carries try 3
    // and each refusal counts as a failure.
    const std::string naks = File("naks.txt", "*02 *41 *03 *40  15 *02 *41 *03 *40  15 *02 *41 *03 *40  15 ");
    // The same frame sent twice with no answer at all. The first goes unanswered because the
    // second follows it, the second because the input ends, which gives two failures.
    const std::string silent = File("silent.txt", "*02 *41 *03 *40 *02 *41 *03 *40 ");
    const Result g = Run("", KESTROVA_TRACE_EXE, "--json '" + good + "'");
    EXPECT_EQ(g.status, 0);
    // The closing brace in the searched text pins the whole number and its place as the last
    // field; without it "failures": 0 would not be told from a longer value.
    EXPECT_NE(g.out.find(R"("failures": 0})"), std::string::npos) << g.out;
    const Result n = Run("", KESTROVA_TRACE_EXE, "--json '" + naks + "'");
    EXPECT_EQ(n.status, 1);
    EXPECT_NE(n.out.find(R"("naks_received": 3)"), std::string::npos) << n.out;
    EXPECT_NE(n.out.find(R"("try": 3, "hex": "02 41 03 40")"), std::string::npos) << n.out;
    EXPECT_NE(n.out.find(R"("failures": 3})"), std::string::npos) << n.out;
    const Result q = Run("", KESTROVA_TRACE_EXE, "'" + silent + "'");
    EXPECT_EQ(q.status, 1);
    EXPECT_NE(q.out.find("<- no answer (try 2)\n"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("  failures:     2\n"), std::string::npos) << q.out;

    // The reply is logged with its framing, <02>OK<03><05>, and the JSON below must give only the
    // text between 02 and 03, as "OK" and as 4F 4B.
    const std::string okLog = File("ok.log", "23/12/2026, 10:00:00 => EnvComm(A)\r\n23/12/2026, 10:00:00 => EnvComm OK: <02>A<03>@\r\n"
                                             "23/12/2026, 10:00:00 => RecComm(TimeOut = 3)\r\n"
                                             "23/12/2026, 10:00:00 => RecComm OK: Rx = <02>OK<03><05>\r\n");
    // The call never gets as far as a reply: the wait for DSR times out, and that one failed
    // exchange must set both the exit status and the summary count.
    const std::string badLog = File("bad.log", "23/12/2026, 10:00:00 => EnvComm(A)\r\n"
                                               "23/12/2026, 10:00:01 => EnvComm Erro: Time out do DSR! modemStatus = 0\r\n");
    const Result lo = Run("LC_ALL=C", KESTROVA_LOG_EXE, "--json '" + okLog + "'");
    EXPECT_EQ(lo.status, 0);
    EXPECT_NE(lo.out.find(R"("reply": "OK", "reply_hex": "4F 4B"})"), std::string::npos) << lo.out;
    EXPECT_NE(lo.out.find(R"({"call": "summary", "failures": 0})"), std::string::npos) << lo.out;
    const Result lb = Run("LC_ALL=C", KESTROVA_LOG_EXE, "--json '" + badLog + "'");
    EXPECT_EQ(lb.status, 1);
    EXPECT_NE(lb.out.find(R"("result": "FAILED", "failed": true)"), std::string::npos) << lb.out;
    EXPECT_NE(lb.out.find(R"({"call": "summary", "failures": 1})"), std::string::npos) << lb.out;
}

// Colour when asked, on a terminal only when auto, never with NO_COLOR.
TEST_F(ToolProgram, ColourOnlyWhereItShows)
{
    const std::string naks = File("naks.txt", "*02 *41 *03 *40  15 *02 *41 *03 *40  06 ");
    // The coloured stretch includes the space before NAK, so the expected bytes start with the
    // escape sequence and not with the word.
    const std::string red = "\x1B[31m NAK\x1B[0m";
    struct Case {
        std::string env, args;
        bool coloured;
    };
    // Run sends standard output to a file, so auto, given or by default, must come out plain here.
    const Case cases[] = {
        {"", "--color=always", true},
        {"NO_COLOR=1", "--color=always", true},  // asked for on the command line
        {"", "--color=never", false},
        {"", "", false},  // a file, not a terminal
        {"", "--color=auto", false},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.env, KESTROVA_TRACE_EXE, c.args + " --no-summary '" + naks + "'");
        // Two checks, because they fail differently: the first wants the refusal in exactly this
        // red, the second catches a stray escape byte anywhere in output that should be plain.
        EXPECT_EQ(r.out.find(red) != std::string::npos, c.coloured) << c.env << " " << c.args;
        EXPECT_EQ(r.out.find('\x1B') != std::string::npos, c.coloured) << c.env << " " << c.args;
    }
    // On a terminal: coloured unless NO_COLOR says otherwise (script gives the tool a pty).
    if (std::system("command -v script >/dev/null 2>&1") == 0) {
        // An empty NO_COLOR counts as not set, so the first value must still give colour. Setting
        // it explicitly also overrides a NO_COLOR inherited from whoever runs the tests.
        for (const char* env : {"NO_COLOR=", "NO_COLOR=1"}) {
            // The command is nested in quotes: double quotes hold the -c string for script, and
            // single quotes inside them protect the paths. The typescript goes to /dev/null; what
            // is examined is the copy script writes to its standard output.
            const Result t = Run("", "script", "-qec \"env " + std::string(env) + " TERM=xterm '" + KESTROVA_TRACE_EXE +
                                                   "' --no-summary '" + naks + "'\" /dev/null");
            EXPECT_EQ(t.out.find(red) != std::string::npos, std::string(env) == "NO_COLOR=") << env << t.out;
        }
    }
}

// Follows a trace across its deletion at an open: every unit of both files,
// stamped, the open between them, and each connection's trace kept whole.
TEST_F(ToolProgram, FollowSurvivesTheTracesDeletion)
{
    const std::string trace = temp_ / "serial.txt", keep = temp_ / "kept";
    ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
    // The first connection is a complete exchange that ends well. The second is a frame "Z", check
    // byte 02^5A^03 = 5B, that gets refused, so the two can be told apart in the output by their
    // nak.
    const std::string first = "*02 *41 *03 *40  06  02  4F  4B  03  05 *06 ", second = "*02 *5A *03 *5B  15 ";
    const std::string outPath = temp_ / "follow.out";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((temp_ / "follow.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    const pid_t pid = test_helpers::Spawn({KESTROVA_TRACE_EXE, "--follow", "--json", "--keep", keep, trace}, {}, out, -1, err);
    // The child has its own copies of both descriptors, so the test can close these and read the
    // files by name while the tool writes them.
    close(out);
    close(err);
    // Polls the whole output file until the text turns up. Each later step waits on this, because
    // the tool runs concurrently and there is no other signal of how far it has read.
    auto outputHas = [&](const std::string& what) {
        return test_helpers::WaitFor([&] { return ReadFile(outPath).find(what) != std::string::npos; });
    };
    // The tool waits for the trace to appear, then reads it as it grows.
    ASSERT_TRUE(test_helpers::WaitFor([&] { return ReadFile(temp_ / "follow.err").find("waiting for") != std::string::npos; }));
    // Sixteen characters are four entries, *02 *41 *03 *40: exactly the sent frame with its check
    // byte, and nothing of the answer.
    std::ofstream(trace, std::ios::binary) << first.substr(0, 16);
    EXPECT_TRUE(outputHas(R"("text": "A")"));  // the frame alone, before its answer
    // The rest, and at once the open deletes the trace: what the old file held
    // is still read to its end, then the new one.
    std::ofstream(trace, std::ios::binary | std::ios::app) << first.substr(16);
    // Removing the name does not remove the data while the tool has the file open, so the tail
    // appended just before can still be read. The wait for the sent ACK, the last entry of the
    // first trace, proves that it was.
    ASSERT_EQ(unlink(trace.c_str()), 0);
    EXPECT_TRUE(outputHas(R"("dir": "sent", "kind": "ack")"));
    // The new trace is created only after the tool has reported the deletion, so the order of
    // events is fixed: old file finished, deletion noticed, new file found.
    EXPECT_TRUE(test_helpers::WaitFor([&] { return ReadFile(temp_ / "follow.err").find("was deleted") != std::string::npos; }));
    std::ofstream(trace, std::ios::binary) << second;
    EXPECT_TRUE(outputHas(R"("kind": "nak")"));
    // Following has no end of its own. The interrupt must lead to an orderly exit with the summary
    // written, which is why WIFEXITED is required below and not death by the signal.
    kill(pid, SIGINT);
    int status = 0;
    // Waiting for the process to end also guarantees that the output and the kept files are
    // complete before they are read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // the second connection's frame was refused

    std::vector<std::string> kinds;
    std::string line;
    std::istringstream lines(ReadFile(outPath));
    // The time stamp has to be the last field of the line, as HH:MM:SS with three digits of
    // milliseconds, for example "seen": "10:00:00.123"}.
    const std::regex stamp(R"(.*"seen": "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}"\}$)");
    while (std::getline(lines, line)) {
        const size_t k = line.find("\"kind\": \"");
        // The searched key with its opening quote is nine characters long, so the value starts at
        // k + 9 and runs to the next quote; "kind": "ack" yields ack.
        kinds.push_back(line.substr(k + 9, line.find('"', k + 9) - k - 9));
        if (kinds.back() != "summary") {
            EXPECT_TRUE(std::regex_match(line, stamp)) << line;
        }
    }
    // The full sequence shows that nothing was lost or reported twice across the deletion: four
    // units from the first trace, the open, two units from the second, then one summary.
    EXPECT_EQ(kinds, (std::vector<std::string>{"frame", "ack", "frame", "ack", "open", "frame", "nak", "summary"}));
    // Each connection's trace in a file of its own, in order.
    std::vector<std::string> kept;
    DIR* d = opendir(keep.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries that readdir also returns.
        if (e->d_name[0] != '.') kept.push_back(e->d_name);
    }
    closedir(d);
    ASSERT_EQ(kept.size(), 2u);
    // readdir gives no useful order, so the names are sorted by what follows the last dash, the
    // connection number: "-1.txt" comes before "-2.txt". The comparison is textual, which is
    // enough for single digits.
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind('-')) < b.substr(b.rfind('-'));
    });
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(serial-[0-9]{8}-[0-9]{6}-1\.txt)"))) << kept[0];
    // Compared byte for byte, so the part written just before the deletion must have reached the
    // first kept file, and none of it the second.
    EXPECT_EQ(ReadFile(keep + "/" + kept[0]), first);
    EXPECT_EQ(ReadFile(keep + "/" + kept[1]), second);
}

// kestrova-log follows the day's log and keeps each connection's lines.
TEST_F(ToolProgram, LogFollowShowsEachCallAndKeepsEachConnection)
{
    const std::string log = temp_ / "20261223.log", keep = temp_ / "kept";
    ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
    const std::string open1 = "23/12/2026, 10:00:00 => Entrando em IniComm(COM1:9600,N,8,1)\r\n"
                              "23/12/2026, 10:00:00 => IniComm OK\r\n";
    const std::string send = "23/12/2026, 10:00:01 => EnvComm(A)\r\n"
                             "23/12/2026, 10:00:02 => EnvComm Erro: Time out do DSR! modemStatus = 16\r\n";
    // Here the log already exists when the tool starts, and what it holds must be shown too, not
    // only what is appended later.
    std::ofstream(log, std::ios::binary) << open1;
    const std::string outPath = temp_ / "follow.out";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((temp_ / "follow.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = test_helpers::Spawn({KESTROVA_LOG_EXE, "--follow", "--encoding", "latin1", "--keep", keep, log},
                                          {}, out, -1, err);
    close(out);
    close(err);
    auto outputHas = [&](const std::string& what) {
        return test_helpers::WaitFor([&] { return ReadFile(outPath).find(what) != std::string::npos; });
    };
    EXPECT_TRUE(outputHas("10:00:00  open \"COM1:9600,N,8,1\": ok\n"));
    // One append holds the end of the first connection and the opening of the second. The log is
    // neither deleted nor renamed, so only the IniComm entry can tell the tool where to split.
    std::ofstream(log, std::ios::binary | std::ios::app) << send << open1;
    EXPECT_TRUE(outputHas("10:00:01  exchange \"A\": FAILED, tries 0, DSR off (modemStatus 16)\n"));
    // The second kept file is the last effect of the append, so interrupting the tool before it
    // exists could cut the test short. Counting entries without a leading dot leaves out "." and
    // "..".
    EXPECT_TRUE(test_helpers::WaitFor([&] {
        DIR* d = opendir(keep.c_str());
        int n = 0;
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
        return n == 2;
    }));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The orderly exit still reports the failed exchange as status 1.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> kept;
    DIR* d = opendir(keep.c_str());
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') kept.push_back(keep + "/" + e->d_name);
    }
    closedir(d);
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind('-')) < b.substr(b.rfind('-'));
    });
    ASSERT_EQ(kept.size(), 2u);
    // The split falls right before the second IniComm entry: the failed send stays with the first
    // connection, and the second file holds only its own opening.
    EXPECT_EQ(ReadFile(kept[0]), open1 + send);
    EXPECT_EQ(ReadFile(kept[1]), open1);
}

// Given the log folder, kestrova-log follows the newest day and moves on at midnight.
TEST_F(ToolProgram, LogFollowMovesToTheNextDaysLog)
{
    const std::string folder = temp_ / "Serial";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Both days exist before the tool starts, so it has to choose. The eight-digit names sort by
    // date, and the two logs hold different times so that the output shows which was read.
    std::ofstream(folder + "/20261222.log", std::ios::binary) << "22/12/2026, 09:00:00 => Entrando em EndComm()\r\n"
                                                                 "22/12/2026, 09:00:00 => EndComm() : OK\r\n";
    std::ofstream(folder + "/20261223.log", std::ios::binary) << "23/12/2026, 23:59:59 => Entrando em EndComm()\r\n"
                                                                 "23/12/2026, 23:59:59 => EndComm() : OK\r\n";
    const std::string outPath = temp_ / "follow.out";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((temp_ / "follow.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = test_helpers::Spawn({KESTROVA_LOG_EXE, "--follow", "--encoding", "latin1", folder}, {}, out, -1, err);
    close(out);
    close(err);
    auto outputHas = [&](const std::string& what) {
        return test_helpers::WaitFor([&] { return ReadFile(outPath).find(what) != std::string::npos; });
    };
    EXPECT_TRUE(outputHas("23:59:59  close: ok\n"));
    // Written only after the previous day's line has been seen, so this tests the move to a new
    // file and not the choice made at the start.
    std::ofstream(folder + "/20261224.log", std::ios::binary) << "24/12/2026, 00:00:01 => Entrando em EndComm()\r\n"
                                                                 "24/12/2026, 00:00:01 => EndComm() : OK\r\n";
    EXPECT_TRUE(outputHas("00:00:01  close: ok\n"));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Every call in the log that was followed succeeded, so the interrupted tool ends with 0,
    // unlike the two follow tests above.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string got = ReadFile(outPath);
    EXPECT_EQ(got.find("09:00:00"), std::string::npos) << got;  // an older day is not read
    // The new day is announced by a heading with its path, so the times below it can be assigned
    // to the right date.
    EXPECT_NE(got.find("=== " + folder + "/20261224.log\n"), std::string::npos) << got;
}

// kestrova-ports on ptys: a free one, a missing one, one held by this process,
// one locked the way the library locks it, and a network port.
TEST_F(ToolProgram, PortsShowsWhatEachComIs)
{
    // Makes a pty and returns the path of its slave side, which plays the serial port. The master
    // goes back to the caller, who must keep it open for as long as the slave is used. ptsname may
    // reuse its buffer, so the name is copied into a string at once.
    auto pty = [](int& master) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        return std::string(ptsname(master));
    };
    int m1 = -1, m3 = -1;
    const std::string free = pty(m1), held = pty(m3);
    // COM3 is held by a child that keeps it open (the tool leaves itself out).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A separate process is needed as holder, with a pid the tool can report. It leaves only
    // through _exit or a signal, so it never runs the test's destructors, which would act on the
    // directory the parent still uses.
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(held.c_str(), O_RDWR | O_NOCTTY);
        flock(fd, LOCK_EX);
        // The byte is sent only after the port is open and the lock requested, and the parent
        // blocks on reading it, so the tool is not started before the port is really held.
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // One port of each sort: COM1 free, COM2 a path that does not exist, COM3 held by the child,
    // COM4 a network address in place of a device.
    const std::string env = "KESTROVA_COM1=" + free + " KESTROVA_COM2=" + dir_ + "/nothing KESTROVA_COM3=" + held +
                            " KESTROVA_COM4=tcp://127.0.0.1:7001";
    const Result r = Run(env, KESTROVA_PORTS_EXE, "--json");
    const Result table = Run(env, KESTROVA_PORTS_EXE, "");
    // Both runs come before this, since the JSON and the table must each see the holder alive.
    // Reaping it afterwards leaves no zombie.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 0);
    // Stops at the opening quote of the name, because the holder is a fork of this test program
    // and its process name depends on how the test was built.
    const std::string holderEntry = "\"holders\": [{\"pid\": " + std::to_string(holder) + ", \"name\": \"";
    std::vector<std::string> ports;
    std::string line;
    std::istringstream lines(r.out);
    while (std::getline(lines, line)) ports.push_back(line);
    // Fatal, because the checks below index ports 0 to 3, one output line for each configured
    // port.
    ASSERT_EQ(ports.size(), 4u) << r.out;
    EXPECT_NE(ports[0].find("\"device\": \"" + free + "\", \"source\": \"KESTROVA_COM1\""), std::string::npos) << ports[0];
    EXPECT_NE(ports[0].find("\"exists\": true, \"kind\": \"pty\", \"held\": false, \"holders\": [], \"opened\": true"),
              std::string::npos) << ports[0];
    EXPECT_NE(ports[1].find("\"exists\": false"), std::string::npos) << ports[1];
    EXPECT_NE(ports[2].find("\"held\": true, " + holderEntry), std::string::npos) << ports[2];
    EXPECT_NE(ports[2].find("\"opened\": false"), std::string::npos) << ports[2];  // a held port is never opened
    EXPECT_NE(ports[3].find("\"kind\": \"network (raw TCP, DSR always on)\""), std::string::npos) << ports[3];
    EXPECT_NE(table.out.find("(" + std::to_string(holder) + ")"), std::string::npos) << table.out;

    // Locked by a program this tool cannot see in /proc (the library's own
    // lock): found when it opens the port.
    const int fd = open(free.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const Result locked = Run("KESTROVA_COM1=" + free, KESTROVA_PORTS_EXE, "--json COM1");
    EXPECT_EQ(locked.status, 1);  // no port free
    EXPECT_NE(locked.out.find("\"held\": true"), std::string::npos) << locked.out;
    close(fd);
    EXPECT_EQ(Run("KESTROVA_COM1=" + free, KESTROVA_PORTS_EXE, "--json COM1").status, 0);
    // The masters stay open until the last run is over, as the slave devices would stop working
    // without them.
    close(m1);
    close(m3);
}

// The kind of a tty from sysfs: a USB adapter's ids and names from the USB
// device above the tty, an on-board UART, a UART slot with nothing behind it.
TEST_F(ToolProgram, PortsNamesTheKindFromSysfs)
{
    const std::string sys = temp_ / "sys";
    // Creates the parent directories, then the file with a trailing newline as sysfs attributes
    // have. A failed ASSERT in here leaves only the lambda, not the test.
    auto make = [&](const std::string& path, const std::string& text) {
        ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
        std::ofstream(path) << text << "\n";
    };
    // The ids and names sit at the USB device 1-2, while the tty lies two levels below it, under
    // 1-2:1.0/ttyUSB0. The tool has to climb from the tty's device link to find them.
    const std::string usb = sys + "/devices/pci0000:00/usb1/1-2";
    make(usb + "/idVendor", "0403");
    make(usb + "/idProduct", "6001");
    make(usb + "/manufacturer", "FTDI");
    make(usb + "/product", "FT232R USB UART");
    make(usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0/dev", "188:0");
    make(sys + "/devices/platform/serial8250/tty/ttyS0/dev", "4:64");
    make(sys + "/devices/platform/serial8250/tty/ttyS1/dev", "4:65");
    // Both on-board ports link to the same serial8250 directory, so type is what separates them: 4
    // must be shown as a UART and 0 as a slot with none behind it.
    make(sys + "/class/tty/ttyS0/type", "4");
    make(sys + "/class/tty/ttyS1/type", "0");
    // A plain mkdir is enough because the type files above already created class/tty. The links
    // below rely on them too, for the ttyS0 and ttyS1 directories.
    ASSERT_EQ(mkdir((sys + "/class/tty/ttyUSB0").c_str(), 0700), 0);
    ASSERT_EQ(symlink((usb + "/1-2:1.0/ttyUSB0").c_str(), (sys + "/class/tty/ttyUSB0/device").c_str()), 0);
    ASSERT_EQ(symlink((sys + "/devices/platform/serial8250").c_str(), (sys + "/class/tty/ttyS0/device").c_str()), 0);
    ASSERT_EQ(symlink((sys + "/devices/platform/serial8250").c_str(), (sys + "/class/tty/ttyS1/device").c_str()), 0);
    // The devices themselves: files of those names (nothing opens them as ttys).
    for (const char* dev : {"ttyUSB0", "ttyS0", "ttyS1"}) std::ofstream(temp_ / dev) << "";
    const Result r = Run("KESTROVA_SYSFS=" + sys + " KESTROVA_COM1=" + dir_ + "/ttyUSB0 KESTROVA_COM2=" + dir_ +
                             "/ttyS0 KESTROVA_COM3=" + dir_ + "/ttyS1 KESTROVA_COM4=" + dir_ + "/ttyS9",
                         KESTROVA_PORTS_EXE, "--json --no-open");
    std::vector<std::string> ports;
    std::string line;
    std::istringstream lines(r.out);
    while (std::getline(lines, line)) ports.push_back(line);
    ASSERT_EQ(ports.size(), 4u) << r.out;
    EXPECT_NE(ports[0].find(R"("kind": "USB adapter", "usb_id": "0403:6001", "vendor": "FTDI", "product": "FT232R USB UART")"),
              std::string::npos) << ports[0];
    EXPECT_NE(ports[1].find(R"("kind": "on-board UART",)"), std::string::npos) << ports[1];
    EXPECT_NE(ports[2].find(R"x("kind": "on-board UART slot (no UART behind it)")x"), std::string::npos) << ports[2];
    EXPECT_NE(ports[3].find(R"("exists": false)"), std::string::npos) << ports[3];
    EXPECT_EQ(r.status, 0);
}

// Progress shows on a terminal past 1 MiB, on a file or pipe only past 64 MiB.
TEST(Progress, ShowsOnlyForLongInputs)
{
    using kestrova_tools::Progress;
    // The last argument says whether the output is a terminal. The limit itself is still quiet and
    // one byte more is not, so the comparison has to be strictly greater.
    EXPECT_FALSE(Progress("t", "x", Progress::kProgressMinBytes, true).Active());
    EXPECT_TRUE(Progress("t", "x", Progress::kProgressMinBytes + 1, true).Active());
    // The same boundary for output that is not a terminal, with the higher limit: exactly 64 MiB
    // shows nothing, 64 MiB and one byte does.
    EXPECT_FALSE(Progress("t", "x", Progress::kProgressQuietBytes, false).Active());
    EXPECT_TRUE(Progress("t", "x", Progress::kProgressQuietBytes + 1, false).Active());
}

}  // namespace
