// kestrova-log: the day's log at a glance.
#include "input.h"
#include "log_report.h"
#include "text_out.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char kFooter[] = R"HELP(
Reads daily logs (c:\Kestrova\Serial\YYYYMMDD.log: Latin-1, lines
"DD/MM/YYYY, HH:MM:SS => text") and prints, in order:
  == 23/12/2026                                 a new day
  10:15:00  open "COM1:9600,N,8,1": ok          each call of the library
  10:15:01  busy check 1 s: DSR on
  10:15:01  exchange "ABC": ok, tries 1, reply "OK"
  10:15:09  exchange "ABC": FAILED, tries 5 (NAK x 5), no ACK
  10:15:20  close: ok
  a line the library does not write, as it is
and a summary at the end of each day (opens, exchanges, failures by reason,
busy checks, the longest gap, the first and the last line). A run of the same
line is folded into one, followed by its count: "x 5234 (the last at 10:20:00)".
Control bytes in texts are shown as <XX>. The output is in the terminal's
encoding (UTF-8 when the locale says so, Latin-1 otherwise; on Windows the
console's), or as --encoding says.

Exit status: 0 when every file was read, 1 when one could not be (the others are
still shown), 2 for a bad command line.)HELP";

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string encodingName = "auto";
    CLI::App app{"kestrova-log: the daily log of KestrovaSer at a glance."};
    app.footer(kFooter);
    app.add_option("logs", paths, "Daily log files, in order; - for standard input")->type_name("FILE")->required();
    app.add_option("--encoding", encodingName, "Output encoding: auto (default), utf-8 or latin1")
        ->check(CLI::IsMember({"auto", "utf-8", "latin1"}));
    KESTROVA_TOOL_PARSE(app, argc, argv);

    const kestrova_tools::Encoding encoding = encodingName == "utf-8"    ? kestrova_tools::Encoding::Utf8
                                              : encodingName == "latin1" ? kestrova_tools::Encoding::Latin1
                                                                         : kestrova_tools::DetectEncoding();
    kestrova_log::Report report([&](const std::string& line) {
        kestrova_tools::WriteLatin1(stdout, line + "\n", encoding);
    });
    int status = 0;
    for (const std::string& path : paths) {
        report.BeginFile(path == "-" ? std::string("standard input") : path);
        kestrova_log::LineSplitter splitter;
        std::vector<kestrova_log::LineSplitter::Line> lines;
        std::string error;
        const bool ok = kestrova_tools::ReadInput(
            "kestrova-log", path,
            [&](const uint8_t* data, size_t size) {
                lines.clear();
                splitter.Feed(data, size, lines);
                for (const auto& l : lines) {
                    report.Line(l.text, l.cut);
                }
            },
            error);
        kestrova_log::LineSplitter::Line last;
        if (splitter.Finish(last)) {
            report.Line(last.text, last.cut);
        }
        report.EndFile();
        if (!ok) {
            std::fflush(stdout);
            std::fprintf(stderr, "kestrova-log: %s\n", error.c_str());
            status = 1;
        }
    }
    report.Finish();
    std::fflush(stdout);
    return status;
}
