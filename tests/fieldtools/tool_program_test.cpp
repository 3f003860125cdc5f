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

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

using test_helpers::ReadFile;

class ToolProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    std::string File(const std::string& name, const std::string& bytes)
    {
        const std::string path = temp_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Runs `env program args` through the shell, stdout and stderr captured.
    Result Run(const std::string& env, const std::string& program, const std::string& args)
    {
        const std::string cmd = "env " + env + " '" + program + "' " + args + " >'" + dir_ + "/out' 2>'" + dir_ + "/err'";
        const int rc = std::system(cmd.c_str());
        Result r;
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = ReadFile(dir_ + "/out");
        r.err = ReadFile(dir_ + "/err");
        return r;
    }
    test_helpers::TempDir temp_;
    const std::string dir_ = temp_.Path();
};

TEST_F(ToolProgram, HelpAndUsageErrors)
{
    for (const char* tool : {KESTROVA_TRACE_EXE, KESTROVA_LOG_EXE}) {
        const Result help = Run("", tool, "--help");
        EXPECT_EQ(help.status, 0) << tool;
        EXPECT_NE(help.out.find("Exit status"), std::string::npos) << tool;
        const Result bad = Run("", tool, "--no-such-option x");
        EXPECT_EQ(bad.status, 2) << tool;
        EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos) << tool;
    }
    EXPECT_EQ(Run("", KESTROVA_LOG_EXE, "").status, 2);
    EXPECT_EQ(Run("", KESTROVA_LOG_EXE, "--encoding ebcdic x.log").status, 2);
}

TEST_F(ToolProgram, AnUnreadableFileIsNamed)
{
    const Result trace = Run("", KESTROVA_TRACE_EXE, "'" + dir_ + "/serial.txt'");
    EXPECT_EQ(trace.status, 1);
    EXPECT_EQ(trace.err, "kestrova-trace: cannot open " + dir_ + "/serial.txt: No such file or directory\n");
    EXPECT_EQ(trace.out, "");
    const Result folder = Run("", KESTROVA_TRACE_EXE, "'" + dir_ + "'");
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "kestrova-trace: cannot read " + dir_ + ": Is a directory\n");

    // One log that cannot be read: the others are still shown.
    const std::string good = File("20261223.log", "23/12/2026, 10:00:00 => Entrando em EndComm()\r\n"
                                                  "23/12/2026, 10:00:00 => EndComm() : OK\r\n");
    const Result log = Run("LC_ALL=C", KESTROVA_LOG_EXE, "'" + dir_ + "/missing.log' '" + good + "'");
    EXPECT_EQ(log.status, 1);
    EXPECT_EQ(log.err, "kestrova-log: cannot open " + dir_ + "/missing.log: No such file or directory\n");
    EXPECT_NE(log.out.find("10:00:00  close: ok\n"), std::string::npos) << log.out;
}

TEST_F(ToolProgram, TraceFromAFileOrStandardInput)
{
    const std::string trace = "*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 ";
    const std::string path = File("serial.txt", trace);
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
    const std::string path = File("20261223.log", "23/12/2026, 10:00:00 => EnvComm(P\xE7o)\r\n"
                                                  "23/12/2026, 10:00:01 => EnvComm Erro: Time out do DSR! modemStatus = 16\r\n");
    auto with = [](const char* c) {
        return "10:00:00  exchange \"P" + std::string(c) + "o\": FAILED, tries 0, DSR off (modemStatus 16)\n";
    };
    struct Case {
        std::string env, args, want;
    };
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

// Progress shows on a terminal past 1 MiB, on a file or pipe only past 64 MiB.
TEST(Progress, ShowsOnlyForLongInputs)
{
    using kestrova_tools::Progress;
    EXPECT_FALSE(Progress("t", "x", Progress::kProgressMinBytes, true).Active());
    EXPECT_TRUE(Progress("t", "x", Progress::kProgressMinBytes + 1, true).Active());
    EXPECT_FALSE(Progress("t", "x", Progress::kProgressQuietBytes, false).Active());
    EXPECT_TRUE(Progress("t", "x", Progress::kProgressQuietBytes + 1, false).Active());
}

}  // namespace
