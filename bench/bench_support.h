// Shared set-up of the benchmarks: the input sizes and a fresh simulated platform.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace bench {

// Input sizes from the shortest frame (3 bytes) to the longest (14000).
void FrameSizes(benchmark::internal::Benchmark* b);
// Fresh simulated platform with the log folder, and the trace folder when asked.
void FreshPlatform(bool withTrace);
// n bytes of every value in turn (a third of them print as themselves).
std::vector<uint8_t> MixedBytes(size_t n);
// Figures per input byte: bytes/s, and the input size as a counter.
void CountBytes(benchmark::State& state, size_t bytesPerIteration);

}  // namespace bench
