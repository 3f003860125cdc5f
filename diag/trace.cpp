#include <mutex>

#include "core/conn_state.h"
#include "diag/diag.h"

// Serialises the reader's and the writer's trace calls; never held with hRxMutex.
static std::mutex gTraceLock;

static const char kHex[] = "0123456789ABCDEF";

// Room for the entries of the longest block written or read at once (a whole
// frame, or one read of the reader), with their line breaks; guarded by gTraceLock.
#define TRACE_BLOCK_MAX 14000
static char gStage[TRACE_BLOCK_MAX * 4 + (TRACE_BLOCK_MAX / 20 + 1) * 2];

void TraceBytes(const uint8_t* data, int32_t length, int32_t received)
{
    std::lock_guard<std::mutex> hold(gTraceLock);
    PlatHandle file = PlatAppendOpen(TRACE_FILE);
    if (file == nullptr) {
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
}

void ResetTraceColumn(void)
{
    std::lock_guard<std::mutex> hold(gTraceLock);
    nTraceCol = 0;
}
