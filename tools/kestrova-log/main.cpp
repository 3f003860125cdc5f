// kestrova-log: the day's log at a glance.
#include "color.h"
#include "follow.h"
#include "input.h"
#include "live_cli.h"
#include "log_report.h"
#include "text_out.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Printed by --help below the options, exactly as it stands between the markers. It describes the
// output lines, JSON keys and exit status, so a change to any of these belongs here too.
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

--json prints one JSON object per call instead, for scripts: "call" (open,
close, busy, exchange, recv), "file" and "line" (where its entry line is),
"date", "time", "command" and "command_hex", "result", "failed", "tries",
"try_failures" ([{"try": 1, "why": "NAK"}, ...]), "reason", "reply" and
"reply_hex" (texts as Latin-1 characters), "count" for a folded run; last
{"call": "summary", "failures": N}.

--follow reads the log as the library writes it, like tail -F, and shows each
call as soon as its closing line is written; stop it with Ctrl-C. Given the log
folder (c:\Kestrova\Serial), it follows the newest daily log and moves on to
the next day's when it begins. --keep DIR
then saves each connection's lines (from its open to the next) in a file of
their own in DIR.

Exit status: 0 when every file was read and no call failed, 1 when a call
failed (an open, an exchange, a RecComm) or a file could not be read (the
others are still shown), 2 for a bad command line.)HELP";

// Ends the follow loop when not zero. It is handed to StopOnInterrupt and also set when a file for
// --keep cannot be started; volatile makes the loop read it anew each time.
volatile int gStop = 0;

// ": FAILED" red, ": ok" green, the day's header bold.
std::string Colour(const std::string& line, bool on)
{
    using kestrova_tools::Color;
    using kestrova_tools::Paint;
    if (!on) {
        return line;
    }
    // A file heading begins with "===", so it does not match "== " and stays plain.
    if (line.rfind("== ", 0) == 0 || line.rfind("-- summary", 0) == 0) {
        return Paint(line, Color::Bold, true);
    }
    // Tried in this order, and the first word found is the only one coloured.
    for (const auto& w : {std::make_pair(std::string(": FAILED"), Color::Red),
                          std::make_pair(std::string(": unfinished"), Color::Red),
                          std::make_pair(std::string(": ok"), Color::Green)}) {
        const size_t at = line.find(w.first);
        if (at != std::string::npos) {
            // The colon and blank stay plain: for "close: ok" the match is at 5, the first 7
            // characters are copied, and only "ok" is painted.
            return line.substr(0, at + 2) + Paint(w.first.substr(2), w.second, true) + line.substr(at + w.first.size());
        }
    }
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> paths;
    std::string encodingName = "auto";
    bool json = false, follow = false;
    std::string keepDir, colorMode = "auto";
    CLI::App app{"kestrova-log: the daily log of KestrovaSer at a glance.", "kestrova-log"};
    app.footer(kFooter);
    app.add_option("logs", paths, "Daily log files, in order; - for standard input")->type_name("FILE")->required();
    app.add_option("--encoding", encodingName, "Output encoding: auto (default), utf-8 or latin1")
        ->check(CLI::IsMember({"auto", "utf-8", "latin1"}));
    app.add_flag("--json", json, "One JSON object per call, for scripts");
    kestrova_tools::AddLiveOptions(app, follow, keepDir, colorMode, "Follow the (one) log as it grows",
                                   "While following, save each connection's lines in this folder");
    KESTROVA_TOOL_PARSE(app, argc, argv);
    // Following needs one named source that can be looked at again, so standard input is refused.
    if (follow && (paths.size() != 1 || paths[0] == "-")) {
        std::fprintf(stderr, "kestrova-log: --follow takes one log file or folder (see --help)\n");
        return 2;
    }
    if (!keepDir.empty() && !follow) {
        std::fprintf(stderr, "kestrova-log: --keep needs --follow (see --help)\n");
        return 2;
    }

    const kestrova_tools::Encoding encoding = encodingName == "utf-8"    ? kestrova_tools::Encoding::Utf8
                                              : encodingName == "latin1" ? kestrova_tools::Encoding::Latin1
                                                                         : kestrova_tools::DetectEncoding();
    const bool color = !json && kestrova_tools::ColorWanted(colorMode, stdout);
    // The report produces text lines in both modes; with --json they are dropped here and only the
    // records are printed.
    kestrova_log::Report report([&](const std::string& line) {
        if (!json) {
            kestrova_tools::WriteLatin1(stdout, Colour(line, color) + "\n", encoding);
        }
    });
    if (json) {
        // JSON escapes every byte past 0x7E: the output is plain ASCII.
        report.SetRecordSink([&](const kestrova_log::CallRecord& r) {
            std::fprintf(stdout, "%s\n", kestrova_log::RecordJson(r).c_str());
        });
    }
    kestrova_tools::Keeper keeper(keepDir);
    std::string keepError;
    auto line = [&](const kestrova_log::LineSplitter::Line& l) {
        if (keeper.Active()) {
            const kestrova_log::LogLine split = kestrova_log::SplitLine(l.text);
            // A dated open entry begins a new kept file before the line is written, so each file
            // starts with the open of its own connection.
            if (split.dated && kestrova_log::Classify(split.text).kind == kestrova_log::Msg::OpenEnter) {
                if (keeper.Start("log", ".log", keepError)) {
                    std::fprintf(stderr, "kestrova-log: keeping this connection's lines in %s\n", keeper.Current().c_str());
                } else {
                    // Only asks the loop to stop. The lines already read are still reported, and
                    // keepError becomes the error message after the loop.
                    gStop = 1;
                }
            }
            keeper.Write((const uint8_t*)l.text.data(), l.text.size());
            // The splitter hands over lines without their breaks, so each kept line gets one back.
            keeper.Write((const uint8_t*)"\r\n", 2);
        }
        report.Line(l.text, l.cut);
    };
    int status = 0;
    for (const std::string& path : paths) {
        report.BeginFile(path == "-" ? std::string("standard input") : path);
        // A fresh one for each file, so an unended last line cannot join with the first line of
        // the next.
        kestrova_log::LineSplitter splitter;
        std::vector<kestrova_log::LineSplitter::Line> lines;
        std::string error;
        auto feed = [&](const uint8_t* data, size_t size) {
            lines.clear();
            splitter.Feed(data, size, lines);
            for (const auto& l : lines) {
                line(l);
            }
        };
        bool ok = true;
        if (follow) {
            kestrova_tools::StopOnInterrupt(&gStop);
            // A folder: its newest daily log, and the next day's once it begins.
            const bool folder = kestrova_tools::IsFolder(path);
            // Stays empty while the folder has no daily log yet; the loop below then waits for
            // one.
            std::string current = folder ? kestrova_tools::NewestDailyLog(path) : path;
            auto follower = std::make_unique<kestrova_tools::Follower>(current);
            std::fprintf(stderr, "kestrova-log: following %s (Ctrl-C to stop)\n",
                         current.empty() ? (path + ", its newest daily log").c_str() : current.c_str());
            // When called with a file present, ends the open call and begins the file again,
            // dropping any half line of the old content. current is captured by reference, so
            // after a change of day this names the new file.
            auto restart = [&](bool present) {
                if (present) {
                    report.EndFile();
                    report.BeginFile(current);
                    splitter = kestrova_log::LineSplitter();
                }
            };
            bool waitingShown = false;
            for (unsigned looks = 1; gStop == 0; ++looks) {
                const bool any = follower->Poll(feed, restart);
                // The folder is searched on every tenth look only, which is about once a second
                // while idle, at 100 ms a pause.
                if (folder && looks % 10 == 0) {
                    const std::string newest = kestrova_tools::NewestDailyLog(path);
                    if (!newest.empty() && newest != current) {
                        follower->Poll(feed, restart);  // the old day's last lines
                        kestrova_log::LineSplitter::Line rest;
                        // The old log's last line may have no line break. It must be taken out
                        // before the splitter is replaced, and before EndFile closes the call it
                        // may belong to.
                        if (splitter.Finish(rest)) {
                            line(rest);
                        }
                        splitter = kestrova_log::LineSplitter();
                        // With no log before this one, the heading with the folder's name already
                        // stands, and no second one is given.
                        if (!current.empty()) {
                            report.EndFile();
                            report.BeginFile(newest);
                        }
                        current = newest;
                        follower = std::make_unique<kestrova_tools::Follower>(current);
                        std::fprintf(stderr, "kestrova-log: now following %s\n", current.c_str());
                        // Skips the pause, so the new log is read at once.
                        continue;
                    }
                }
                // Said once for each absence; the mark is cleared when the file is there again.
                if (!follower->Present() && !waitingShown) {
                    std::fprintf(stderr, "kestrova-log: waiting for %s to appear\n",
                                 current.empty() ? ("a daily log in " + path).c_str() : current.c_str());
                }
                waitingShown = !follower->Present();
                // With nothing new, the held line is shown instead of waiting for a possible
                // repeat. A run interrupted by such a quiet look therefore comes out as several
                // lines.
                if (!any) {
                    report.Flush();
                    std::fflush(stdout);
                    kestrova_tools::PauseMs(100);
                }
            }
            if (!keepError.empty()) {
                error = keepError;
                ok = false;
            }
        } else {
            ok = kestrova_tools::ReadInput("kestrova-log", path, feed, error);
        }
        kestrova_log::LineSplitter::Line last;
        // A last line without a break still counts, and has to reach the report before EndFile.
        if (splitter.Finish(last)) {
            line(last);
        }
        report.EndFile();
        if (!ok) {
            // Puts the results so far ahead of the error when both streams go to the same place.
            // Later files are still read.
            std::fflush(stdout);
            std::fprintf(stderr, "kestrova-log: %s\n", error.c_str());
            status = 1;
        }
    }
    report.Finish();
    if (json) {
        // Counts every failed call, also those folded into one record: a run of 5 adds 5 here.
        std::fprintf(stdout, "{\"call\": \"summary\", \"failures\": %llu}\n", (unsigned long long)report.Failures());
    }
    std::fflush(stdout);
    return status != 0 || report.Failures() > 0 ? 1 : 0;
}
