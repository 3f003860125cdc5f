// A whole exchange over the simulated platform: EnvComm("PING") acknowledged,
// then RecComm of a reply of n text bytes, with the real reader thread. The
// 200 ms pause after the reply's ACK passes on the virtual clock, so the
// figure is the library's own work (and the simulated platform's); the
// virtual milliseconds per exchange are shown beside it. The reply comes right
// behind the ACK, all at once, so replies stay below the ring's 14000 bytes
// (a longer one would overflow it, as no line delivers bytes that fast).
#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "bench_support.h"
#include "sim/sim.h"

namespace {

void Open(bool withTrace)
{
    bench::FreshPlatform(withTrace);
    if (IniComm("COM1:9600,N,8,1") != 1) {
        std::abort();
    }
}

void BM_Exchange(benchmark::State& state)
{
    const size_t n = (size_t)state.range(0);
    const bool withTrace = state.range(1) != 0;
    const sim::Bytes reply = sim::Frame(std::string(n, 'R'));
    std::vector<char> out(n + 1);
    Open(withTrace);
    int64_t exchanges = 0;
    uint64_t virtualMs = 0;
    for (auto _ : state) {
        sim::ScriptAnswers({sim::AckThenReply(reply)});
        const uint32_t before = sim::Tick();
        if (EnvComm("PING") != 1 || RecComm(60, out.data()) != 1) {
            state.SkipWithError("the exchange failed");
            break;
        }
        virtualMs += sim::Tick() - before;
        // The simulated platform records every byte written: start afresh now and then.
        if (++exchanges % 256 == 0) {
            state.PauseTiming();
            EndComm();
            Open(withTrace);
            state.ResumeTiming();
        }
    }
    EndComm();
    bench::CountBytes(state, reply.size());
    state.counters["virtual_ms"] = exchanges ? (double)virtualMs / (double)exchanges : 0;
    state.counters["trace"] = withTrace;
}
BENCHMARK(BM_Exchange)
    ->ArgsProduct({{4, 100, 1000, 10000}, {0, 1}})
    ->ArgNames({"reply", "trace"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
