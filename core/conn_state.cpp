/*
 * Holds the state shared by the open, the transfers and the reader thread; flags and drain
 * counters are atomic, while the ring relies on its mutex.
 */
#include "core/conn_state.h"

PlatHandle nComDev = nullptr;
PlatOverlapped osRead = {};
PlatOverlapped osWrite = {};
RxRing RxBuf = {};
PlatHandle hRxMutex = nullptr;
PlatHandle hCommWatchThread = nullptr;
PlatHandle hRxWake = nullptr;
std::atomic<uint32_t> idCommWatchThread{0};
std::atomic<int32_t> bCommWatchRun{0};
std::atomic<int32_t> bRxEnabled{0};
int32_t bQuietWaits = 0;
PlatHandle hRxKick = nullptr;
PlatHandle hRxData = nullptr;
std::atomic<uint32_t> nRxDrainAsked{0};
std::atomic<uint32_t> nRxDrainDone{0};
std::atomic<uint32_t> nRxLostErrors{0};
int32_t nTraceCol = 0;
