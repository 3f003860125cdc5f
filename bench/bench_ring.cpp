// The receive ring: RxBufPut and RxBufGet of a block of bytes, and
// RxBufFlush, each byte under the ring's lock (the simulated platform's mutex).
#include "bench_support.h"
#include "core/conn_state.h"
#include "transport/transport.h"

namespace {

void BM_RxBufPutGet(benchmark::State& state)
{
    bench::FreshPlatform(false);
    RxBufInit();
    const int n = (int)state.range(0);
    uint8_t byte = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            RxBufPut((uint8_t)i);
        }
        for (int i = 0; i < n; ++i) {
            RxBufGet(&byte);
        }
    }
    benchmark::DoNotOptimize(byte);
    RxBufRelease();
    bench::CountBytes(state, (size_t)n);
}
BENCHMARK(BM_RxBufPutGet)->Arg(1)->Arg(16)->Arg(1024)->Arg(14000);

// A flush of a ring holding n bytes (the puts are not timed).
void BM_RxBufFlush(benchmark::State& state)
{
    bench::FreshPlatform(false);
    RxBufInit();
    const int n = (int)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; ++i) {
            RxBufPut((uint8_t)i);
        }
        state.ResumeTiming();
        RxBufFlush();
    }
    RxBufRelease();
    state.counters["bytes"] = n;
}
// Fixed iterations: the untimed puts cost a thousand times the flush.
BENCHMARK(BM_RxBufFlush)->Arg(0)->Arg(14000)->Iterations(2000);

}  // namespace
