// Shared pieces of the link-protocol and exchange tests: an open line with a
// wire trace, answers of the simulated device, and the log lines of one step.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "sim/sim.h"
#include "sim/sim_fixture.h"

namespace link_test {

// True in the run of the suite with quiet waits (KESTROVA_SIM_WAITS=quiet).
inline bool QuietRun()
{
    const char* waits = std::getenv("KESTROVA_SIM_WAITS");
    return waits != nullptr && std::string(waits) == "quiet";
}

constexpr const char* kSettings = "COM1:9600,N,8,1";
constexpr const char* kTraceDir = "c:\\KestrovaSer";

// The frame of the text ABC, as on the wire.
inline const sim::Bytes kFrameAbc = {0x02, 0x41, 0x42, 0x43, 0x03, 0x41};
inline const sim::Bytes kAckByte = {0x06};
inline const sim::Bytes kNakByte = {0x15};

// A device answer whose bytes arrive 1 ms after the frame was written: the
// library has traced its frame before the answer is on the line, so the trace
// order is fixed.
inline sim::Answer Later(const std::vector<sim::Bytes>& chunks)
{
    sim::Answer answer;
    for (const sim::Bytes& c : chunks) {
        answer.push_back(sim::Chunk{1, c});
    }
    return answer;
}
inline sim::Answer AckLater() { return Later({kAckByte}); }
inline sim::Answer NakLater() { return Later({kNakByte}); }

// Open connection on COM1 with the trace directory present; lines logged from
// Mark() on are what NewLines() returns.
class LinkTest : public SimTest {
protected:
    void TearDown() override
    {
        if (ConnIsOpen()) {
            EndComm();
        }
        SimTest::TearDown();
    }

    void Open()
    {
        sim::MakeDir(kTraceDir);
        ASSERT_EQ(IniComm(kSettings), 1);
        Mark();
    }

    void Mark() { mark_ = LogLines().size(); }

    std::vector<std::string> NewLines() const
    {
        const std::vector<std::string> all = LogLines();
        if (all.size() < mark_) {
            return all;
        }
        return std::vector<std::string>(all.begin() + static_cast<long>(mark_), all.end());
    }

    // The blocks written from the given index on.
    static std::vector<sim::Bytes> BlocksFrom(size_t first)
    {
        const std::vector<sim::Bytes> all = sim::WriteBlocks();
        if (all.size() < first) {
            return all;
        }
        return std::vector<sim::Bytes>(all.begin() + static_cast<long>(first), all.end());
    }

    // The reader is paused: its flag clear and the thread waiting for a wake.
    static bool ReaderPaused()
    {
        return bRxEnabled.load() == 0 && sim::WaitReaderIdle() && sim::ReaderWaitsOn(hRxWake);
    }
    // The reader is awake: its flag set and the thread not waiting for a wake
    // (it polls the port, or with quiet waits sleeps on it).
    static bool ReaderAwake() { return bRxEnabled.load() == 1 && !sim::ReaderWaitsOn(hRxWake); }

    size_t mark_ = 0;
};

}  // namespace link_test
