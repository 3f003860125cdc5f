// kestrova-report's page builder on small days: escaping, the bound on the
// table, the trace lined up with the log's last connection.
#include "html_parts.h"
#include "html_report.h"
#include "process_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using test_helpers::ReadFile;

TEST(HtmlReport, TextsAreEscapedAndLatin1ShowsRight)
{
    EXPECT_EQ(kestrova_report::Html("<script>\"a\" & 'b'</script>"),
              "&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/script&gt;");
    EXPECT_EQ(kestrova_report::Html("P\xE7o\x01\x85"), "P\xC3\xA7o&lt;01&gt;&lt;85&gt;");
}

class Day : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = temp_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string Exchange(int i)
    {
        const std::string t = "23/12/2026, 10:00:0" + std::to_string(i % 10) + " => ";
        return t + "EnvComm(C" + std::to_string(i) + ")\r\n" + t + "EnvComm OK: <02>A<03>@\r\n" + t +
               "RecComm(TimeOut = 1)\r\n" + t + "RecComm OK: Rx = <02>OK<03><05>\r\n";
    }
    static size_t Count(const std::string& s, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    }
    test_helpers::TempDir temp_;
};

// The table holds maxRows rows and says how many more there were: on each side
// of the bound; past it a failure is still listed.
TEST_F(Day, TheTableIsBounded)
{
    std::string log;
    for (int i = 0; i < 5; ++i) log += Exchange(i);
    const std::string failed = "23/12/2026, 10:00:09 => EnvComm(BAD)\r\n"
                               "23/12/2026, 10:00:09 => EnvComm Erro: Time out do DSR! modemStatus = 0\r\n";
    kestrova_report::Options o;
    o.log = Write("d.log", log + failed);
    for (size_t rows : {4u, 5u}) {
        o.out = temp_ / "d.html";
        o.maxRows = rows;
        kestrova_report::Stats s;
        std::string error;
        ASSERT_TRUE(kestrova_report::Build(o, s, error)) << error;
        const std::string page = ReadFile(o.out);
        EXPECT_EQ(Count(page, "<tr id=\"c"), rows + 1);
        EXPECT_NE(page.find("BAD</td>"), std::string::npos);
        EXPECT_EQ(page.find("1 more calls not listed") != std::string::npos, rows == 4) << rows;
        EXPECT_EQ(s.exchanges, 6u);
        EXPECT_NE(page.find("data-exchanges=\"6\" data-failed=\"1\" data-failures=\"1\""), std::string::npos);
    }
}

// Only the last connection's exchanges are drawn, each with the frames of its
// tries; a trace that does not line up with the log says so.
TEST_F(Day, TheTraceIsTheLastConnections)
{
    const std::string open = "23/12/2026, 10:00:00 => Entrando em IniComm(COM1:9600,N,8,1)\r\n"
                             "23/12/2026, 10:00:00 => IniComm OK\r\n";
    kestrova_report::Options o;
    o.log = Write("d.log", open + Exchange(1) + open + Exchange(2) + Exchange(3));
    o.out = temp_ / "d.html";
    const std::string frame = "*02 *41 *03 *40  06  02  4F  4B  03  05 *06 ";
    for (int frames : {2, 3}) {
        std::string trace;
        for (int i = 0; i < frames; ++i) trace += frame;
        o.trace = Write("serial.txt", trace);
        kestrova_report::Stats s;
        std::string error;
        ASSERT_TRUE(kestrova_report::Build(o, s, error)) << error;
        const std::string page = ReadFile(o.out);
        // Calls: open, exchange 1, open, exchange 2 (c4), exchange 3 (c5).
        EXPECT_EQ(page.find("href=\"#t2\""), std::string::npos);
        EXPECT_NE(page.find("<h3 id=\"t4\">"), std::string::npos);
        EXPECT_NE(page.find("<h3 id=\"t5\">"), std::string::npos);
        EXPECT_EQ(page.find("id=\"mismatch\"") != std::string::npos, frames != 2) << frames;
        EXPECT_EQ(Count(page, "<svg class=\"seq\""), frames == 2 ? 2u : 3u);
    }
    // An open refused for its settings deletes the trace as well; one refused
    // because the connection is open leaves it: then both exchanges are drawn.
    for (const std::string refusal : {"IniComm Erro: COM inv\xE1lida. Tem que ser 1, 2, 3 ou 4",
                                      "IniComm Erro: Conex\xE3o j\xE1 aberta"}) {
        const bool deletes = refusal.find("COM") != std::string::npos;
        o.log = Write("d.log", open + Exchange(1) + "23/12/2026, 10:00:00 => Entrando em IniComm(COM9:9600,N,8,1)\r\n"
                                                   "23/12/2026, 10:00:00 => " + refusal + "\r\n" + Exchange(2));
        o.trace = Write("serial.txt", deletes ? frame : frame + frame);
        kestrova_report::Stats s;
        std::string error;
        ASSERT_TRUE(kestrova_report::Build(o, s, error)) << error;
        const std::string page = ReadFile(o.out);
        EXPECT_EQ(page.find("href=\"#t2\"") != std::string::npos, !deletes) << refusal;
        EXPECT_NE(page.find("<h3 id=\"t4\">"), std::string::npos) << refusal;
        EXPECT_EQ(page.find("id=\"mismatch\""), std::string::npos) << refusal;
    }
}

}  // namespace
