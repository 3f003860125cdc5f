// kestrova-trace: the wire trace serial.txt as the conversation it records.
#include "color.h"
#include "follow.h"
#include "input.h"
#include "live_cli.h"
#include "trace_decoder.h"
#include "trace_report.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <string>

namespace {

const char kFooter[] = R"HELP(
Each line is one unit of the conversation, in the order of the trace:
  -> frame "PING" bcc ok      a frame the library sent (its text as the log renders it)
  <- ACK / <- NAK             the device's answer; -> ACK / -> NAK the library's
  <- frame "OK" bcc bad (received 06, computed 05)
  -> frame "PING" bcc ok (try 2)   the same frame sent again, unanswered before
  <- 2 stray bytes 41 42      bytes outside any frame
  <- partial frame "AB" (3 bytes, cut by the end of the trace)
  <- no answer (try 1)        the device said nothing to the frame before
  -- new open (trace line 7)  an open began a new count inside that line
A device answer traced ahead of the frame it answers (the reader traces as it
reads, the writer once its write completes) is shown behind that frame, marked
"(traced ahead of the frame it answers)". A summary ends the output.

--json prints one object per line instead:
  {"dir": "sent"|"received", "kind": "frame"|"ack"|"nak"|"noise"|"partial"|
   "no_answer"|"open", "text": "...", "rendering": "...", "bcc_ok": true|false,
   "try": N, "hex": "02 41 03 40", "bytes": N, "offset": N, "line": N}
("text" is the frame's own bytes, each a Latin-1 character, "rendering" the
log's form of it; "try" for sent frames; "offset" the unit's byte position in
the trace file) and last {"kind": "summary", ...} with the counts.

--follow reads the trace as the library writes it, like tail -F: each unit is
printed as soon as it is whole, stamped with the time it was seen (the trace
holds no times of its own), and when an open deletes the trace the follower
reads what the old file held to its end and starts again on the new one. Stop
it with Ctrl-C. --keep DIR then saves each connection's trace in DIR before the
next open deletes it.

Whatever is not a trace entry is reported on standard error with its line,
column and byte offset, and skipped.
Exit status: 0 when the session had no failure (every frame answered, no NAK,
no bad BCC, no frame cut short) and the trace was clean; 1 when it had one, or
the input could not be read or held anything that is not a trace entry; 2 for
a bad command line.)HELP";

// Ends the loop in Follow. The interrupt handling gets its address, and Follow sets it itself when
// a trace cannot be kept.
volatile int gStop = 0;

// Follows the trace until Ctrl-C: new bytes go to the decoder stamped with the
// time they were seen; a deletion is a new open.
bool Follow(const std::string& path, const std::string& keepDir, kestrova_trace::Decoder& decoder,
            const std::function<void()>& drain, std::string& error)
{
    kestrova_tools::StopOnInterrupt(&gStop);
    kestrova_tools::Follower follower(path);
    kestrova_tools::Keeper keeper(keepDir);
    decoder.SetLive(true);
    std::fprintf(stderr, "kestrova-trace: following %s (Ctrl-C to stop)\n", path.c_str());
    // waitingShown keeps the "waiting" message to one per absence of the file. keeping tells
    // whether the current connection already has its saved file.
    bool waitingShown = false, keeping = false;
    int idle = 0;
    while (gStop == 0) {
        // The stamp is set before the poll, so all bytes that one poll delivers carry the same
        // time.
        decoder.SetStamp(kestrova_tools::NowStamp());
        const bool any = follower.Poll(
            [&](const uint8_t* data, size_t size) {
                // The saved file is started with the first bytes of a connection and not when the
                // trace appears, so an open that writes nothing leaves no file behind.
                if (keeper.Active() && !keeping) {
                    keeping = keeper.Start("serial", ".txt", error);
                    if (!keeping) {
                        // The callback cannot end Follow by itself. It leaves error set and the
                        // bytes undecoded, and the test after drain then returns false.
                        gStop = 1;
                        return;
                    }
                    std::fprintf(stderr, "kestrova-trace: keeping this connection's trace in %s\n",
                                 keeper.Current().c_str());
                }
                keeper.Write(data, size);
                decoder.Feed(data, size);
            },
            [&](bool present) {
                if (!present) {
                    std::fprintf(stderr, "kestrova-trace: %s was deleted (a new open); waiting for the new trace\n",
                                 path.c_str());
                } else {
                    // The decoder has to start afresh before the new file's bytes reach it, or a
                    // frame cut off in the old trace could join with them. Clearing keeping gives
                    // the new connection a saved file of its own.
                    decoder.Restart();
                    keeping = false;
                }
            });
        if (!follower.Present() && !waitingShown) {
            std::fprintf(stderr, "kestrova-trace: waiting for %s to appear\n", path.c_str());
            waitingShown = true;
        } else if (follower.Present()) {
            waitingShown = false;
        }
        if (any) {
            idle = 0;
        } else if (++idle == 10) {
            decoder.Idle();  // a second without bytes: nothing more is coming for the held answers
        }
        drain();
        if (!error.empty()) {
            return false;
        }
        // After a poll that brought bytes the next one follows at once, so a fast-growing trace is
        // not read at the pace of the pause.
        if (!any) {
            kestrova_tools::PauseMs(100);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path = "-";
    bool json = false;
    bool noSummary = false;
    bool follow = false;
    std::string keepDir;
    std::string colorMode = "auto";
    CLI::App app{"kestrova-trace: the wire trace (c:\\KestrovaSer\\serial.txt) decoded into frames.", "kestrova-trace"};
    app.footer(kFooter);
    app.add_option("trace", path, "The trace file; - or none for standard input")->type_name("FILE");
    app.add_flag("--json", json, "One JSON object per line, for scripts");
    app.add_flag("--no-summary", noSummary, "Leave the summary out");
    kestrova_tools::AddLiveOptions(app, follow, keepDir, colorMode, "Follow the trace as it grows, across its deletion at each open",
                                   "While following, save each connection's trace in this folder");
    KESTROVA_TOOL_PARSE(app, argc, argv);
    // These two checks need the values of several options together, so they come after the
    // parsing; they end with 2 like other usage errors.
    if (!keepDir.empty() && !follow) {
        std::fprintf(stderr, "kestrova-trace: --keep needs --follow (see --help)\n");
        return 2;
    }
    if (follow && path == "-") {
        std::fprintf(stderr, "kestrova-trace: --follow needs a trace file (see --help)\n");
        return 2;
    }
    const bool color = !json && kestrova_tools::ColorWanted(colorMode, stdout);

    const std::string name = path == "-" ? std::string("standard input") : path;
    kestrova_trace::Decoder decoder;
    // Empties the decoder's two lists, problems to standard error and events to stdout, so that
    // scripts reading stdout get nothing but the conversation. It runs after each chunk, which
    // keeps the lists short on a long trace, and once more after Finish.
    auto drain = [&]() {
        for (const auto& p : decoder.TakeProblems()) {
            std::fprintf(stderr, "%s\n", kestrova_trace::ProblemText(name, p).c_str());
        }
        for (const auto& ev : decoder.TakeEvents()) {
            const std::string line = json ? kestrova_trace::EventJson(ev) : kestrova_trace::EventText(ev, color);
            std::fprintf(stdout, "%s\n", line.c_str());
        }
        // stdout to a pipe or file is buffered in blocks, so without this a unit seen while
        // following could stay unseen for long.
        if (follow) {
            std::fflush(stdout);
        }
    };
    std::string error;
    bool read = true;
    if (follow) {
        read = Follow(path, keepDir, decoder, drain, error);
    } else {
        read = kestrova_tools::ReadInput(
            "kestrova-trace", path,
            [&](const uint8_t* data, size_t size) {
                decoder.Feed(data, size);
                drain();
            },
            error);
        // Input that failed before one entry was decoded ends here, with no summary of nothing. If
        // entries were decoded, what was read is still finished and summed up, and the error is
        // reported at the end.
        if (!read && decoder.Summary().entries == 0) {
            std::fprintf(stderr, "kestrova-trace: %s\n", error.c_str());
            return 1;
        }
    }
    // Settles what the decoder still holds, such as a frame cut by the end of the trace. It has to
    // come before the last drain and before the totals are used, as it may add events and
    // failures. After Ctrl-C the same path runs, so following ends with a summary too.
    decoder.Finish();
    drain();
    const auto& totals = decoder.Summary();
    if (!noSummary) {
        if (json) {
            std::fprintf(stdout, "%s\n", kestrova_trace::SummaryJson(totals).c_str());
        } else {
            std::fputs(kestrova_trace::SummaryText(totals).c_str(), stdout);
        }
    }
    // The decoder keeps a limited number of problems but counts them all, so this tells the reader
    // that the list above is not complete.
    if (totals.problems > kestrova_trace::Decoder::kMaxKeptProblems) {
        std::fprintf(stderr, "kestrova-trace: %s: %llu places that are not trace entries, the first %zu shown\n",
                     name.c_str(), (unsigned long long)totals.problems, kestrova_trace::Decoder::kMaxKeptProblems);
    }
    if (!read) {
        std::fprintf(stderr, "kestrova-trace: %s\n", error.c_str());
    }
    std::fflush(stdout);
    // Three separate reasons give 1: the input failed, the trace held something that is no entry,
    // or the session itself had a failure. A trace that was read to its end can therefore still
    // give 1.
    return (!read || totals.problems > 0 || totals.Failures() > 0) ? 1 : 0;
}
