// libFuzzer entry point: any bytes as a trace, fed in two pieces at a split the
// input chooses, so that the scanner's joins across chunks are tried as well.
#include "trace_decoder.h"
#include "trace_report.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kestrova_trace::Decoder decoder;
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    decoder.Feed(data, split);
    decoder.Feed(data + split, size - split);
    decoder.Finish();
    for (const auto& ev : decoder.TakeEvents()) {
        (void)kestrova_trace::EventText(ev);
        (void)kestrova_trace::EventJson(ev);
    }
    for (const auto& p : decoder.TakeProblems()) {
        (void)kestrova_trace::ProblemText("fuzz", p);
    }
    (void)kestrova_trace::SummaryJson(decoder.Summary());
    return 0;
}
