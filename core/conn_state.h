// The one connection of the process: every subsystem reads and writes it here.
// All of it is zero when the library is loaded and again after EndComm.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform.h"

#define RXBUF_SIZE 14000

struct RxRing {
    uint8_t* start;
    uint8_t* end;
    uint8_t* readPos;
    uint8_t* writePos;
    int32_t count;
};

extern PlatHandle nComDev;        // the port; null while no connection is open
extern PlatOverlapped osRead;     // reader's transfers
extern PlatOverlapped osWrite;    // writer's transfers
extern RxRing RxBuf;              // receive ring, guarded by hRxMutex
extern PlatHandle hRxMutex;
extern PlatHandle hCommWatchThread;
extern PlatHandle hRxWake;        // signalled while the reader may poll or must end
extern std::atomic<uint32_t> idCommWatchThread;
extern std::atomic<int32_t> bCommWatchRun;
extern std::atomic<int32_t> bRxEnabled;
extern int32_t bQuietWaits;       // set by the open: waits sleep on signals instead of polling
extern PlatHandle hRxKick;        // quiet waits: set to rouse the reader (pause, stop, room in the ring)
extern PlatHandle hRxData;        // quiet waits: set by the reader when the ring got bytes or a drain ended
extern std::atomic<uint32_t> nRxDrainAsked;  // drain requests made by the host's thread
extern std::atomic<uint32_t> nRxDrainDone;   // the last request the reader found the port empty after
extern std::atomic<uint32_t> nRxLostErrors;  // driver error bits of lost input, not yet logged
extern int32_t nTraceCol;         // trace entries on the current trace line

// 1 while a connection is open.
inline int ConnIsOpen() { return nComDev != nullptr; }
