// kestrova-report: a day's log (and the wire trace) as one HTML page.
#include "html_report.h"
#include "input.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

// The exit statuses in the last paragraph are part of the tool's contract and mirror the return
// statements in main; change both together.
const char kFooter[] = R"HELP(
Writes one self-contained HTML page (no scripts, nothing fetched: it opens
from disk anywhere) with, at the top, the day's verdict (exchanges, failures by
kind: no ACK, NAK, bad BCC, DSR off, time-out, stale bytes, port errors, opens
and closes) and a timeline of exchanges per minute with the failures marked;
then the failures grouped, each with what it means and what to check; a table
of every call (time, command, tries and why each failed, result, reply); and,
with --trace, each exchange of the last connection as a sequence diagram of the
wire (host and device lanes, frames, ACK and NAK, resends, bad BCCs in red).
The trace holds only the last connection: the library deletes it at each open.

Texts from the device and the host are shown as text, whatever they hold.
The page is named after the log (20261223.log gives 20261223.html) unless -o
says otherwise.

Exit status: 0 when the day had no failure, 1 when it had one (the page is
written all the same) or an input could not be read, 2 for a bad command line.)HELP";

}  // namespace

// Settles the options first, then hands them to Build, which does all the reading and writing.
// Progress, errors and the summary all go to stderr.
int main(int argc, char** argv)
{
    kestrova_report::Options opts;
    CLI::App app{"kestrova-report: a day's KestrovaSer log (and wire trace) as one HTML page.", "kestrova-report"};
    app.footer(kFooter);
    app.add_option("log", opts.log, "The day's log (c:\\Kestrova\\Serial\\YYYYMMDD.log)")->type_name("LOG")->required();
    app.add_option("--trace", opts.trace, "The wire trace (c:\\KestrovaSer\\serial.txt)")->type_name("TRACE");
    app.add_option("-o,--output", opts.out, "The page to write (default: beside the log, named after it)")
        ->type_name("FILE");
    KESTROVA_TOOL_PARSE(app, argc, argv);
    // A dash, the usual name for standard input, is refused up front because a pipe cannot be
    // rewound for the second read.
    if (opts.log == "-" || opts.trace == "-") {
        std::fprintf(stderr, "kestrova-report: the log and the trace must be files, read twice (see --help)\n");
        return 2;
    }
    // This has to come after parsing, since the default name is derived from the log's name, and
    // before Build, which writes to opts.out.
    if (opts.out.empty()) {
        opts.out = kestrova_report::DefaultOutput(opts.log);
    }
    // The temporary string made from the trace name lives until the end of the whole call, so its
    // c_str() is still valid while fprintf reads it.
    std::fprintf(stderr, "kestrova-report: reading %s%s\n", opts.log.c_str(),
                 opts.trace.empty() ? "" : (" and " + opts.trace).c_str());
    kestrova_report::Stats stats;
    std::string error;
    if (!kestrova_report::Build(opts, stats, error)) {
        std::fprintf(stderr, "kestrova-report: %s\n", error.c_str());
        return 1;
    }
    // The casts are needed because uint64_t may be unsigned long on some platforms, while %llu
    // expects unsigned long long.
    std::fprintf(stderr, "kestrova-report: wrote %s: %llu exchanges, %llu failed; %llu calls failed\n", opts.out.c_str(),
                 (unsigned long long)stats.exchanges, (unsigned long long)stats.exchangesFailed,
                 (unsigned long long)stats.failures);
    // The status follows failed calls, not failed exchanges, and the page has already been written
    // either way.
    return stats.failures > 0 ? 1 : 0;
}
