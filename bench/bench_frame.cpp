// The link frame's pure work: BuildFrame, FrameBcc and FrameToText, per frame
// size from 3 to 14000 bytes.
#include <vector>

#include "bench_support.h"
#include "link/link.h"

namespace {

void BM_BuildFrame(benchmark::State& state)
{
    const size_t frameLength = (size_t)state.range(0);
    // BuildFrame puts three bytes around the text, so size 3 gives an empty text and 14000 gives
    // 13997 bytes. A size below 3 would wrap this unsigned subtraction.
    const std::vector<uint8_t> text = bench::MixedBytes(frameLength - 3);
    std::vector<uint8_t> frame(frameLength);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildFrame(text.data(), (int32_t)text.size(), frame.data()));
        // DoNotOptimize keeps only the returned value; the clobber makes the compiler treat the
        // bytes stored in frame as read, so the stores stay in the timing.
        benchmark::ClobberMemory();
    }
    bench::CountBytes(state, frameLength);
}
BENCHMARK(BM_BuildFrame)->Apply(bench::FrameSizes);

void BM_FrameBcc(benchmark::State& state)
{
    const std::vector<uint8_t> frame = bench::MixedBytes((size_t)state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(FrameBcc(frame.data(), (int32_t)frame.size()));
    }
    bench::CountBytes(state, frame.size());
}
BENCHMARK(BM_FrameBcc)->Apply(bench::FrameSizes);

// The whole rendering, in room for four characters a byte.
void BM_FrameToText(benchmark::State& state)
{
    const std::vector<uint8_t> frame = bench::MixedBytes((size_t)state.range(0));
    // A byte shown as hex, such as <02>, takes four characters: 3 bytes need at most 12 and the
    // terminating zero, 13 in all.
    std::vector<char> text(frame.size() * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FrameToText(frame.data(), (int32_t)frame.size(), text.data(), text.size()));
        benchmark::ClobberMemory();
    }
    bench::CountBytes(state, frame.size());
}
BENCHMARK(BM_FrameToText)->Apply(bench::FrameSizes);

}  // namespace
