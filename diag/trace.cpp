#include <mutex>

#include "core/conn_state.h"
#include "diag/diag.h"

// Serialises the reader's and the writer's trace calls; never held with hRxMutex.
static std::mutex gTraceLock;

static const char kHex[] = "0123456789ABCDEF";

void TraceBytes(const uint8_t* data, int32_t length, int32_t received)
{
    std::lock_guard<std::mutex> hold(gTraceLock);
    PlatHandle file = PlatAppendOpen(TRACE_FILE);
    if (file == nullptr) {
        return;
    }
    char stage[512];
    size_t used = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (used + 6 > sizeof stage) {
            PlatAppendWrite(file, stage, used);
            used = 0;
        }
        stage[used++] = received ? ' ' : '*';
        stage[used++] = kHex[data[i] >> 4];
        stage[used++] = kHex[data[i] & 0x0F];
        stage[used++] = ' ';
        if (++nTraceCol == 20) {
            stage[used++] = '\r';
            stage[used++] = '\n';
            nTraceCol = 0;
        }
    }
    if (used > 0) {
        PlatAppendWrite(file, stage, used);
    }
    PlatAppendClose(file);
}

void ResetTraceColumn(void)
{
    std::lock_guard<std::mutex> hold(gTraceLock);
    nTraceCol = 0;
}
