// A day's log, and the wire trace of its last connection when given, as one
// self-contained HTML page: the verdict and a timeline at the top, the
// failures grouped with what to check, a table of the calls, and each
// exchange's part of the trace as a sequence diagram. Both inputs are read as
// streams; what the page holds beyond the counts is written out as it comes,
// so memory stays bounded whatever the size of the log.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova_report {

struct Options {
    std::string log, trace, out;  // trace may be empty
    std::string tool = "kestrova-report";
    size_t maxRows = 20000;         // table rows (a folded run is one); past them as many failures again
    size_t maxDiagrams = 2000;      // exchanges drawn from the trace
    size_t maxUnitsPerDiagram = 200;
};

struct Stats {
    uint64_t calls = 0, exchanges = 0, exchangesFailed = 0, failures = 0, opens = 0, closes = 0;
    uint64_t rows = 0, diagrams = 0, traceUnits = 0;
};

// The default page name: the log's name with .html for its extension.
std::string DefaultOutput(const std::string& log);

// Writes the page to opts.out. False with error set when an input cannot be
// read or the page cannot be written.
bool Build(const Options& opts, Stats& stats, std::string& error);

}  // namespace kestrova_report
