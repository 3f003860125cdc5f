// The settings parse: an accepted string (no log line), and a refused one
// (one log line on the simulated drive).
#include "bench_support.h"
#include "comm/comm.h"

namespace {

void BM_ParseSettingsAccepted(benchmark::State& state)
{
    bench::FreshPlatform(false);
    PortSettings settings;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseSettings("COM1:9600,N,8,1", &settings));
    }
}
BENCHMARK(BM_ParseSettingsAccepted);

void BM_ParseSettingsRefused(benchmark::State& state)
{
    bench::FreshPlatform(false);
    PortSettings settings;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseSettings("COM1:9600,N,8,3", &settings));
    }
}
BENCHMARK(BM_ParseSettingsRefused);

}  // namespace
