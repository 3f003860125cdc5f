// The decoded trace as lines for people or as JSON objects for scripts.
#pragma once

#include "trace_decoder.h"

#include <string>

namespace kestrova_trace {

// One line, without its line break: -> frame "PING" bcc ok, <- ACK, ...
std::string EventText(const Event& ev);
// One JSON object: {"dir": "sent", "kind": "frame", "text": "PING", "bcc_ok": true, "bytes": 7}.
// Open events have no JSON form (they show in the summary's count): empty.
std::string EventJson(const Event& ev);
// The summary block (several lines, each ending in a line break).
std::string SummaryText(const Totals& t);
// The last JSON object: {"kind": "summary", ...}.
std::string SummaryJson(const Totals& t);
// kestrova-trace: serial.txt: line 3, column 41 (byte 240): ...
std::string ProblemText(const std::string& name, const Problem& p);

}  // namespace kestrova_trace
