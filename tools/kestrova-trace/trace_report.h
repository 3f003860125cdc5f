// The decoded trace as lines for people or as JSON objects for scripts.
#pragma once

#include "trace_decoder.h"

#include <string>

namespace kestrova_trace {

// One line, without its line break: -> frame "PING" bcc ok, <- ACK, ...;
// with its time first when it has one; coloured for a terminal when asked.
std::string EventText(const Event& ev, bool color = false);
// One JSON object: {"dir": "sent", "kind": "frame", "text": "PING",
// "rendering": "PING", "bcc_ok": true, "try": 1, "hex": "02 50 49 4E 47 03 1E",
// "bytes": 7, "offset": 0, "line": 1}; "text" holds the text's own bytes (as
// Latin-1 characters), "rendering" the log's form of it.
std::string EventJson(const Event& ev);
// The summary block (several lines, each ending in a line break).
std::string SummaryText(const Totals& t);
// The last JSON object: {"kind": "summary", ...}.
std::string SummaryJson(const Totals& t);
// kestrova-trace: serial.txt: line 3, column 41 (byte 240): ...
std::string ProblemText(const std::string& name, const Problem& p);

}  // namespace kestrova_trace
