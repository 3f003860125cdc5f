// The diagnostic files on the simulated drive (a temporary folder on the
// local disk): one LogLine per line, one TraceBytes per block, each opening,
// writing and closing its file.
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/conn_state.h"
#include "diag/diag.h"
#include "sim/sim.h"

namespace {

void BM_LogLine(benchmark::State& state)
{
    bench::FreshPlatform(false);
    const std::string text((size_t)state.range(0), 'x');
    int64_t lines = 0;
    for (auto _ : state) {
        LogLine(text.c_str());
        // Start the day's file afresh now and then, so it does not grow without end.
        if (++lines % 4096 == 0) {
            state.PauseTiming();
            bench::FreshPlatform(false);
            state.ResumeTiming();
        }
    }
    bench::CountBytes(state, text.size());
}
BENCHMARK(BM_LogLine)->Arg(10)->Arg(100)->Arg(1000)->Arg(1999);

void BM_TraceBytes(benchmark::State& state)
{
    bench::FreshPlatform(true);
    const std::vector<uint8_t> bytes = bench::MixedBytes((size_t)state.range(0));
    int64_t calls = 0;
    for (auto _ : state) {
        TraceBytes(bytes.data(), (int32_t)bytes.size(), 1);
        if (++calls % 4096 == 0) {
            state.PauseTiming();
            bench::FreshPlatform(true);
            state.ResumeTiming();
        }
    }
    bench::CountBytes(state, bytes.size());
}
BENCHMARK(BM_TraceBytes)->Arg(1)->Arg(20)->Arg(128)->Arg(1024)->Arg(14000);

}  // namespace
