// The daily log: the bytes of each line, the file each line goes to, and the
// lines that are dropped.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "sim/sim_fixture.h"

namespace {

const char kLogDir[] = "c:\\Kestrova\\Serial";

// Names of the entries of a directory on the simulated drive, sorted.
std::vector<std::string> DirEntries(const std::string& windowsDir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload yields an empty range for a folder that does not exist instead of
    // throwing, so a missing folder gives an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(sim::HostPath(windowsDir), ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

class LogLineTest : public SimTest {};

struct LineCase {
    const char* name;
    std::string text;
    std::string expected;   // whole content of 20261222.log
};

// Each LF of the text becomes CR LF and one more CR LF ends the line. Other bytes pass through, so
// a CR already before an LF gives CR CR LF.
TEST_F(LogLineTest, AppendsTheTextByteForByteWithItsLineBreaksAsCrLf)
{
    // 3514 bytes with breaks in the middle and at the end. LogLine must not cut it, unlike
    // LogFormat, which stops at 1999.
    const std::string longText = std::string(511, 'a') + "\n\n" + std::string(3000, 'b') + "\n";
    const std::vector<LineCase> cases = {
        {"plain text", "text", "22/12/2026, 10:00:00 => text\r\n"},
        {"empty text", "", "22/12/2026, 10:00:00 => \r\n"},
        {"line break inside", "a\nb", "22/12/2026, 10:00:00 => a\r\nb\r\n"},
        {"CR of the caller kept before the line break", "a\r\nb", "22/12/2026, 10:00:00 => a\r\r\nb\r\n"},
        {"Latin-1 and control bytes unchanged", "cria\xE7\xE3o \xC7\xFF\x80\x01\t\r",
         "22/12/2026, 10:00:00 => cria\xE7\xE3o \xC7\xFF\x80\x01\t\r\r\n"},
        {"percent signs are text", "%s%n%x%%", "22/12/2026, 10:00:00 => %s%n%x%%\r\n"},
        {"a text longer than a message buffer goes whole", longText,
         "22/12/2026, 10:00:00 => " + std::string(511, 'a') + "\r\n\r\n" + std::string(3000, 'b') + "\r\n\r\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::MakeDir(kLogDir);
        LogLine(c.text.c_str());
        // The exact listing also shows that no second file was made beside the day's log.
        EXPECT_EQ(DirEntries(kLogDir), std::vector<std::string>{"20261222.log"});
        EXPECT_EQ(sim::ReadFileBytes("c:\\Kestrova\\Serial\\20261222.log"), c.expected);
        EXPECT_EQ(sim::OpenFiles(), 0);
    }
}

// Host programs on one machine share the day's log: another process appending
// between two writes lands between two lines, never inside one.
TEST_F(LogLineTest, EachLineIsOneWrite)
{
    const std::string other = "outro processo\r\n";
    // The worst case for one write: each LF doubles, so 1999 bytes become 3998, and the 24-byte
    // date prefix and the final CR LF make 4024.
    const std::string breaks(1999, '\n');   // the longest line a message buffer gives
    sim::MakeDir(kLogDir);
    // The simulator adds this text after each write to the file. A line written in two pieces
    // would therefore show it in the middle.
    sim::SetSecondWriter("c:\\Kestrova\\Serial\\20261222.log", other);
    LogLine("IniComm OK");
    LogFormat("%s", breaks.c_str());
    // "EnvComm(" is 8 bytes and ")" is 1, so with 1990 the message is exactly 1999 bytes and loses
    // nothing.
    LogFormat("EnvComm(%s)", std::string(1990, 'x').c_str());

    std::string crlfs;
    for (size_t i = 0; i < breaks.size(); ++i) {
        crlfs += "\r\n";
    }
    EXPECT_EQ(RawLog(2026, 12, 22), "22/12/2026, 10:00:00 => IniComm OK\r\n" + other +
                                        "22/12/2026, 10:00:00 => " + crlfs + "\r\n" + other +
                                        "22/12/2026, 10:00:00 => EnvComm(" + std::string(1990, 'x') + ")\r\n" +
                                        other);
}

// The date is taken anew for each line, so two lines a second apart across midnight go to
// different files. Name and prefix pad with zeros: 5 March 2027 gives 20270305.log and 05/03/2027.
TEST_F(LogLineTest, EachLineGoesToTheFileOfItsOwnDate)
{
    struct Stamp {
        int year, month, day, hour, minute, second;
        const char* text;
    };
    const std::vector<Stamp> stamps = {
        {2026, 12, 31, 23, 59, 59, "last second"},
        {2027, 1, 1, 0, 0, 0, "next second"},
        {2027, 3, 5, 7, 8, 9, "leading zeros"},
        {2027, 3, 5, 17, 48, 9, "same day, appended"},
    };
    // Made once and never reset in the loop, so the files pile up and the last two stamps share
    // one.
    sim::MakeDir(kLogDir);
    for (const Stamp& s : stamps) {
        sim::SetLocalTime(s.year, s.month, s.day, s.hour, s.minute, s.second);
        LogLine(s.text);
    }
    EXPECT_EQ(DirEntries(kLogDir), (std::vector<std::string>{"20261231.log", "20270101.log", "20270305.log"}));
    EXPECT_EQ(sim::ReadFileBytes("c:\\Kestrova\\Serial\\20261231.log"), "31/12/2026, 23:59:59 => last second\r\n");
    EXPECT_EQ(sim::ReadFileBytes("c:\\Kestrova\\Serial\\20270101.log"), "01/01/2027, 00:00:00 => next second\r\n");
    EXPECT_EQ(sim::ReadFileBytes("c:\\Kestrova\\Serial\\20270305.log"),
              "05/03/2027, 07:08:09 => leading zeros\r\n"
              "05/03/2027, 17:48:09 => same day, appended\r\n");
}

// Logging must never create its own directory: without it the line is lost, and the disk stays as
// it was.
TEST_F(LogLineTest, WritesNothingWithoutTheLogDirectory)
{
    struct DirCase {
        const char* name;
        bool rootPresent;
    };
    for (const DirCase& c : {DirCase{"no log root", false}, DirCase{"root without its log directory", true}}) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        if (c.rootPresent) {
            sim::MakeDir("c:\\Kestrova");
        }
        LogLine("lost");
        LogFormat("lost %d", 2);
        EXPECT_EQ(sim::FileExists("c:\\Kestrova"), c.rootPresent);
        EXPECT_FALSE(sim::FileExists(kLogDir));
        // Lists the drive's root to catch a log file dropped somewhere else.
        EXPECT_EQ(DirEntries("c:\\"), c.rootPresent ? std::vector<std::string>{"Kestrova"} : std::vector<std::string>{});
        EXPECT_EQ(sim::Calls(sim::Op::CreateDirectory), 0);
        EXPECT_EQ(sim::OpenFiles(), 0);
    }
}

TEST_F(LogLineTest, ALineWhoseFileDoesNotOpenIsDroppedWithoutRetry)
{
    sim::WriteFileBytes("c:\\Kestrova\\Serial\\20261222.log", "earlier\r\n");
    // Only the first open fails, so the second line shows that one failure does not switch logging
    // off.
    sim::FailNth(sim::Op::AppendOpen, 1, 32);
    LogLine("lost");
    LogLine("kept");
    // One open per line: the lost line is neither tried again nor held back for the next one.
    EXPECT_EQ(sim::Calls(sim::Op::AppendOpen), 2);
    EXPECT_EQ(RawLog(2026, 12, 22), "earlier\r\n22/12/2026, 10:00:00 => kept\r\n");
    EXPECT_EQ(sim::OpenFiles(), 0);
}

// The limit of 1999 bytes applies to the formatted message, before the date prefix and before LF
// turns into CR LF. With "Texto: " taking 7 bytes, 1992 of the argument remain; 1998 letters and
// an LF fill the buffer, so "more" is cut.
TEST_F(LogLineTest, LogFormatCutsTheMessageToItsBufferAndKeepsArgumentsLiteral)
{
    const std::string x2500(2500, 'x');
    const std::string y2500(2500, 'y');
    const std::string x1999(1999, 'x');
    struct FormatCase {
        const char* name;
        // A captureless lambda, so that each case can hold its own literal format string and pass
        // only the argument.
        void (*log)(const std::string&);
        std::string arg;
        std::string text;   // the text after the date prefix
    };
    const std::vector<FormatCase> cases = {
        {"1999 bytes fit", [](const std::string& a) { LogFormat("%s", a.c_str()); }, x1999, x1999},
        {"2500 bytes cut to 1999", [](const std::string& a) { LogFormat("%s", a.c_str()); }, x2500, x1999},
        {"cut counts the format's own text",
         [](const std::string& a) { LogFormat("Texto: %s", a.c_str()); }, y2500, "Texto: " + std::string(1992, 'y')},
        {"line break counted as one byte before it becomes CR LF",
         [](const std::string& a) { LogFormat("%s", a.c_str()); }, std::string(1998, 'z') + "\nmore",
         std::string(1998, 'z') + "\r\n"},
        {"conversions in an argument stay literal",
         [](const std::string& a) { LogFormat("Entrando em EnvComm(%s)", a.c_str()); }, "%s%n%x",
         "Entrando em EnvComm(%s%n%x)"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Reset();
        sim::MakeDir(kLogDir);
        c.log(c.arg);
        EXPECT_EQ(RawLog(2026, 12, 22), "22/12/2026, 10:00:00 => " + c.text + "\r\n");
    }
}

}  // namespace
