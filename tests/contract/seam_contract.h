// What every implementation of core/platform.h does, as Win32 does it: one
// table of cases over the seam's operations, run by one runner per
// implementation (the simulated platform in-process, the POSIX seam natively
// on a pseudo-terminal and a scratch folder, the Win32 seam under Wine).
//
// A runner describes its implementation with a SeamWorld: the port names to
// use, a scratch folder, and the views the seam itself cannot give (what the
// operating system was asked to do, the descriptors the process holds). A view
// an implementation cannot give returns -1, and the case says so instead of
// passing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"

// The line as the operating system was asked to set it.
struct SeamLine {
    uint32_t inSpeed;
    uint32_t outSpeed;
    uint32_t dataBits;  // 5 to 8
    uint32_t parity;    // PLAT_NOPARITY, PLAT_ODDPARITY, PLAT_EVENPARITY (3 mark, 4 space)
    uint32_t stopBits;  // 1 or 2
};

struct SeamWorld {
    const char* name;
    // A port with a device on it that answers a frame with an ACK (0x06).
    const char* port;
    // A port name the system does not have.
    const char* missingPort;
    // The device the port's name stands for where the platform maps names; null where the name is the device.
    const char* portDevice;
    // An empty folder to work in, as a library path ("c:\\...").
    const char* folder;
    // Makes the device send one ACK byte to the open port; 1 when sent.
    int (*peerSendsAck)(PlatHandle port);
    // Descriptors or handles the process holds now; -1 when it cannot tell.
    int (*openDescriptors)(void);
    // 1 when the port's open refused other openers, 0 when not; -1 when it cannot tell.
    int (*portExclusive)(PlatHandle port);
    // The line settings last asked of the system; 1 when known, -1 when it cannot tell.
    int (*appliedLine)(SeamLine* line);
    // The bound in milliseconds that a write of `length` bytes is held to now; -1 when it cannot tell.
    int (*writeLimit)(PlatHandle port, uint32_t length, int64_t* milliseconds);
    // The DTR changes since the last call, 'H' up and 'L' down; -1 when it cannot tell.
    int (*dtrMoves)(char* moves, size_t size);
    // Makes a file read-only, as its attributes or mode say; 1 when done.
    int (*makeReadOnly)(const char* libraryPath);
    // Reads a whole file by library path; its length, or -1 when absent.
    long (*readFile)(const char* libraryPath, char* out, size_t size);
    // Non-zero for the Win32 seam under Wine, which differs from Windows in
    // what the cases that read it name.
    int underWine;
};

// One result line: "ok <case>", "FAILED <case>: why" or "n/a <case>: why".
typedef void (*SeamPrint)(const char* line);

// Runs every case; returns the number of cases that failed. Cases the world
// cannot show are printed as "n/a" and do not fail.
int RunSeamContract(const SeamWorld& world, SeamPrint print);
