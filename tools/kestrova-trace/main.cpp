// kestrova-trace: the wire trace serial.txt as the conversation it records.
#include "input.h"
#include "trace_decoder.h"
#include "trace_report.h"

#include <CLI/CLI.hpp>

#include <cstdio>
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
  -- new open (trace line 7)  an open began a new count inside that line
A device answer traced ahead of the frame it answers (the reader traces as it
reads, the writer once its write completes) is shown behind that frame, marked
"(traced ahead of the frame it answers)". A summary ends the output.

--json prints one object per line instead:
  {"dir": "sent"|"received", "kind": "frame"|"ack"|"nak"|"noise"|"partial",
   "text": "...", "bcc_ok": true|false, "bytes": N}
("text" for frames and partial frames, "bcc_ok" for frames) and last
{"kind": "summary", ...} with the counts.

Whatever is not a trace entry is reported on standard error with its line,
column and byte offset, and skipped.
Exit status: 0 for a clean trace, 1 when the input could not be read or held
anything that is not a trace entry, 2 for a bad command line.)HELP";

}  // namespace

int main(int argc, char** argv)
{
    std::string path = "-";
    bool json = false;
    bool noSummary = false;
    CLI::App app{"kestrova-trace: the wire trace (c:\\KestrovaSer\\serial.txt) decoded into frames."};
    app.footer(kFooter);
    app.add_option("trace", path, "The trace file; - or none for standard input")->type_name("FILE");
    app.add_flag("--json", json, "One JSON object per line, for scripts");
    app.add_flag("--no-summary", noSummary, "Leave the summary out");
    KESTROVA_TOOL_PARSE(app, argc, argv);

    const std::string name = path == "-" ? std::string("standard input") : path;
    kestrova_trace::Decoder decoder;
    auto drain = [&]() {
        for (const auto& p : decoder.TakeProblems()) {
            std::fprintf(stderr, "%s\n", kestrova_trace::ProblemText(name, p).c_str());
        }
        for (const auto& ev : decoder.TakeEvents()) {
            const std::string line = json ? kestrova_trace::EventJson(ev) : kestrova_trace::EventText(ev);
            if (!line.empty()) {
                std::fprintf(stdout, "%s\n", line.c_str());
            }
        }
    };
    std::string error;
    const bool read = kestrova_tools::ReadInput(
        "kestrova-trace", path,
        [&](const uint8_t* data, size_t size) {
            decoder.Feed(data, size);
            drain();
        },
        error);
    if (!read && decoder.Summary().entries == 0) {
        std::fprintf(stderr, "kestrova-trace: %s\n", error.c_str());
        return 1;
    }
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
    if (totals.problems > kestrova_trace::Decoder::kMaxKeptProblems) {
        std::fprintf(stderr, "kestrova-trace: %s: %llu places that are not trace entries, the first %zu shown\n",
                     name.c_str(), (unsigned long long)totals.problems, kestrova_trace::Decoder::kMaxKeptProblems);
    }
    if (!read) {
        std::fprintf(stderr, "kestrova-trace: %s\n", error.c_str());
    }
    std::fflush(stdout);
    return (!read || totals.problems > 0) ? 1 : 0;
}
