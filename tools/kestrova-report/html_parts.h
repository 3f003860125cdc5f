// The pieces of the day's page: escaping, the timeline and the sequence
// diagram of one exchange's part of the trace, and what to check per failure.
#pragma once

#include "trace_decoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova_report {

// A Latin-1 text for HTML: control bytes as <XX> (as kestrova-log shows
// them), then &, <, >, " and ' as entities, and the rest as UTF-8.
std::string Html(const std::string& latin1);

// Exchanges and failures in each minute of the day.
struct Minute {
    uint32_t exchanges = 0, failures = 0;
};

// The day's timeline: a bar per minute with exchanges, failures marked red,
// the hours named below. Inline SVG.
std::string TimelineSvg(const std::vector<Minute>& minutes);

// A sequence diagram: a host lane and a device lane, an arrow per unit (frames,
// ACK, NAK, stray bytes folded into one), bad BCCs and NAKs in red. Inline SVG.
std::string SequenceSvg(const std::vector<kestrova_trace::Event>& units, uint64_t more);

// The kinds of failure the verdict counts, in the order shown.
enum class FailureKind { NoAck, Nak, BadBcc, DsrOff, TimeOut, StaleBytes, PortErrors, OpenFailed, Other, Count };
const char* FailureName(FailureKind k);
// The catalogue's explanation of the kind and what to check.
const char* FailureMeaning(FailureKind k);
const char* FailureCheck(FailureKind k);

}  // namespace kestrova_report
