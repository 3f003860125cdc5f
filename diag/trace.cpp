#include <atomic>
#include <thread>

#include "core/conn_state.h"
#include "diag/diag.h"

// Serialises the reader's and the writer's trace calls; never held with hRxMutex.
// A flag rather than std::mutex, whose lock throws when the system refuses it:
// nothing may be thrown through the reader's routine or an exported call. The
// two threads meet here rarely and for one file write, so a waiter yields.
static std::atomic<bool> gTraceBusy(false);

static void TakeTraceLock(void)
{
    while (gTraceBusy.exchange(true, std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

static void ReleaseTraceLock(void)
{
    gTraceBusy.store(false, std::memory_order_release);
}

static const char kHex[] = "0123456789ABCDEF";

// Room for the entries of the longest block written or read at once (a whole
// frame, or one read of the reader), with their line breaks; guarded by the trace lock.
#define TRACE_BLOCK_MAX 14000
static char gStage[TRACE_BLOCK_MAX * 4 + (TRACE_BLOCK_MAX / 20 + 1) * 2];

void TraceBytes(const uint8_t* data, int32_t length, int32_t received)
{
    TakeTraceLock();
    PlatHandle file = PlatAppendOpen(TRACE_FILE);
    if (file == nullptr) {
        ReleaseTraceLock();
        return;
    }
    // Every call of up to TRACE_BLOCK_MAX bytes reaches the file in one write,
    // so another process sharing the trace never lands inside it.
    size_t used = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (used + 6 > sizeof gStage) {
            PlatAppendWrite(file, gStage, used);
            used = 0;
        }
        gStage[used++] = received ? ' ' : '*';
        gStage[used++] = kHex[data[i] >> 4];
        gStage[used++] = kHex[data[i] & 0x0F];
        gStage[used++] = ' ';
        if (++nTraceCol == 20) {
            gStage[used++] = '\r';
            gStage[used++] = '\n';
            nTraceCol = 0;
        }
    }
    if (used > 0) {
        PlatAppendWrite(file, gStage, used);
    }
    PlatAppendClose(file);
    ReleaseTraceLock();
}

void ResetTraceColumn(void)
{
    TakeTraceLock();
    nTraceCol = 0;
    ReleaseTraceLock();
}
