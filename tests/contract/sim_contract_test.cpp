// The seam contract on the simulated platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "seam_contract.h"
#include "sim/sim.h"

namespace {

// Length of the DTR history already handed out. It must go back to 0 with each simulator reset, or
// moves of the new run would be skipped.
size_t gDtrSeen = 0;

int PeerSendsAck(PlatHandle)
{
    sim::DeviceSend({0x06});
    return 1;
}

int OpenDescriptors()
{
    return sim::OpenHandles() + sim::OpenFiles();
}

int PortExclusive(PlatHandle)
{
    return -1;
}

int AppliedLine(SeamLine* line)
{
    // No DCB applied yet gives 0, kept apart from the -1 of a view that cannot be given.
    if (!sim::HasAppliedDcb()) {
        return 0;
    }
    const PlatDcb d = sim::LastAppliedDcb();
    line->inSpeed = d.BaudRate;
    line->outSpeed = d.BaudRate;
    line->dataBits = d.ByteSize;
    line->parity = d.Parity;
    line->stopBits = d.StopBits == PLAT_TWOSTOPBITS ? 2 : 1;
    return 1;
}

int WriteLimit(PlatHandle, uint32_t length, int64_t* ms)
{
    // The Win32 rule for a write: multiplier times length plus constant, so 2, 10 bytes and 100
    // give 120 ms. The cast comes before the product so that it is formed in 64 bits.
    const PlatCommTimeouts t = sim::LastTimeouts();
    *ms = static_cast<int64_t>(t.WriteTotalTimeoutMultiplier) * length + t.WriteTotalTimeoutConstant;
    return 1;
}

int DtrMoves(char* moves, size_t size)
{
    const std::string all = sim::DtrMoves();
    // The start is clamped because substr throws when it lies past the end. With 2 moves seen,
    // "HLH" gives "H".
    const std::string fresh = all.substr(gDtrSeen < all.size() ? gDtrSeen : all.size());
    gDtrSeen = all.size();
    std::snprintf(moves, size, "%s", fresh.c_str());
    return 1;
}

int MakeReadOnly(const char* path)
{
    sim::LockFile(path, PLAT_ERROR_ACCESS_DENIED);
    return 1;
}

long ReadFile(const char* path, char* out, size_t size)
{
    if (!sim::FileExists(path)) {
        return -1;
    }
    const std::string bytes = sim::ReadFileBytes(path);
    const size_t n = bytes.size() < size ? bytes.size() : size;
    // No terminating zero is added; the caller has to go by the returned count.
    std::memcpy(out, bytes.data(), n);
    return static_cast<long>(n);
}

// SeamPrint carries no context pointer, so the result lines gather in a global.
std::string gOutput;

void Print(const char* line)
{
    gOutput += line;
    gOutput += '\n';
}

TEST(SeamContract, Simulation)
{
    sim::Reset();
    sim::SetAbsentPorts({"COM3"});
    sim::SetPortDevices({{"COM1", "/dev/ttyKS7"}});
    sim::MakeDir("c:\\contract");
    gDtrSeen = 0;
    const SeamWorld world = {"simulation", "COM1", "COM3", "/dev/ttyKS7", "c:\\contract", PeerSendsAck, OpenDescriptors,
                             PortExclusive, AppliedLine, WriteLimit, DtrMoves, MakeReadOnly, ReadFile, 0};
    gOutput.clear();
    EXPECT_EQ(RunSeamContract(world, Print), 0) << gOutput;
    std::fputs(gOutput.c_str(), stdout);
    sim::Cleanup();
}

} // namespace
