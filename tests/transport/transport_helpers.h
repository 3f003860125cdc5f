// Shared pieces of the byte-transport tests: an open line with a wire trace,
// the reader's catch-up point, and readers of the ring and the trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "sim/handle_roles.h"
#include "sim/sim.h"
#include "sim/sim_fixture.h"
#include "transport/transport.h"

namespace transport_test {

// True in the run of the suite with quiet waits (KESTROVA_SIM_WAITS=quiet).
inline bool QuietRun()
{
    const char* waits = std::getenv("KESTROVA_SIM_WAITS");
    return waits != nullptr && std::string(waits) == "quiet";
}

// What stopping the reader closes, by role, in order: the thread, then its events.
inline std::vector<std::string> ReaderCloses()
{
    std::vector<std::string> closes = sim::CloseOrder(QuietRun());
    closes.resize(QuietRun() ? 4 : 2);
    return closes;
}

constexpr const char* kTraceDir = "c:\\KestrovaSer";
constexpr const char* kSettings = "COM1:9600,N,8,1";

// Everything the ring holds, oldest first, taken out with ReadCommByte.
inline sim::Bytes Drain()
{
    sim::Bytes taken;
    uint8_t byte = 0;
    while (ReadCommByte(&byte)) {
        taken.push_back(byte);
    }
    return taken;
}

// Returns once the reader has taken in what waits in the port's queue: the
// simulated clock moves only when the line is quiet.
inline void LetReaderCatchUp()
{
    (void)PlatGetTickCount();
}

// A byte sequence that does not repeat with period 256, so that a shift of
// whole laps shows.
inline sim::Bytes Pattern(size_t n)
{
    sim::Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31u + i / 251u + 7u);
    }
    return bytes;
}

// Trace entries of received bytes for a trace that starts at column 0.
inline std::string ReceivedEntries(const sim::Bytes& bytes)
{
    std::string out;
    char entry[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(entry, sizeof entry, " %02X ", bytes[i]);
        out += entry;
        if (i % 20 == 19) {
            out += "\r\n";
        }
    }
    return out;
}

// Names parameterised cases after their `name` field.
struct ByName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const
    {
        return param.param.name;
    }
};

// A test that opens the line with COM1:9600,N,8,1 over a drive that has the
// trace directory; the line is closed again at its end.
class OpenLineTest : public SimTest {
protected:
    void TearDown() override
    {
        EndComm();
        SimTest::TearDown();
    }

    void OpenLine()
    {
        sim::MakeDir(kTraceDir);
        ASSERT_EQ(1, IniComm(kSettings));
        ASSERT_TRUE(sim::WaitReaderIdle());
    }
};

}  // namespace transport_test
