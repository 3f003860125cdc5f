/*
 * Common steps of a benchmark: input sizes at registration, a platform reset before the timed
 * loop, and byte figures after it, when the iteration count is final.
 */
#include "bench_support.h"

#include "sim/sim.h"

namespace bench {

void FrameSizes(benchmark::internal::Benchmark* b)
{
    for (int n : {3, 16, 128, 1024, 4096, 14000}) {
        b->Arg(n);
    }
}

void FreshPlatform(bool withTrace)
{
    sim::Reset();
    sim::MakeDir("c:\\Kestrova\\Serial");
    if (withTrace) {
        sim::MakeDir("c:\\KestrovaSer");
    }
}

std::vector<uint8_t> MixedBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // Steps of 7 modulo 256 (1, 8, 15 ... 253, 4) meet every value once in 256 bytes.
        bytes[i] = (uint8_t)(i * 7 + 1);
    }
    return bytes;
}

void CountBytes(benchmark::State& state, size_t bytesPerIteration)
{
    state.SetBytesProcessed((int64_t)(state.iterations() * bytesPerIteration));
    state.counters["bytes"] = (double)bytesPerIteration;
}

}  // namespace bench
