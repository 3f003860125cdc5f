#include "core/conn_state.h"
#include "transport/transport.h"

// The ring's storage lives in static data: it is never allocated or freed.
static uint8_t gRxStorage[RXBUF_SIZE];

// The ring is never used without its lock: with none (before an open, after a
// close) every operation does nothing.
static int LockRing(void)
{
    if (hRxMutex == nullptr) {
        return 0;
    }
    PlatWaitForSingleObject(hRxMutex, PLAT_INFINITE);
    return 1;
}

static void UnlockRing(void)
{
    PlatReleaseMutex(hRxMutex);
}

int RxBufInit(void)
{
    hRxMutex = PlatCreateMutex();
    if (hRxMutex == nullptr) {
        return 0;
    }
    RxBuf.start = gRxStorage;
    RxBuf.end = gRxStorage + RXBUF_SIZE;
    RxBuf.readPos = RxBuf.start;
    RxBuf.writePos = RxBuf.start;
    RxBuf.count = 0;
    return 1;
}

void RxBufRelease(void)
{
    if (hRxMutex != nullptr) {
        PlatCloseHandle(hRxMutex);
        hRxMutex = nullptr;
    }
    RxBuf = RxRing{};
}

int RxBufPut(uint8_t byte)
{
    if (!LockRing()) {
        return 0;
    }
    if (RxBuf.writePos == RxBuf.readPos && RxBuf.count != 0) {
        UnlockRing();
        return 0;
    }
    *RxBuf.writePos = byte;
    if (++RxBuf.writePos == RxBuf.end) {
        RxBuf.writePos = RxBuf.start;
    }
    ++RxBuf.count;
    UnlockRing();
    return 1;
}

int RxBufGet(uint8_t* byte)
{
    if (!LockRing()) {
        return 0;
    }
    if (RxBuf.count == 0) {
        UnlockRing();
        return 0;
    }
    *byte = *RxBuf.readPos;
    if (++RxBuf.readPos == RxBuf.end) {
        RxBuf.readPos = RxBuf.start;
    }
    --RxBuf.count;
    UnlockRing();
    return 1;
}

int ReadCommByte(uint8_t* byte)
{
    uint8_t taken;
    if (!RxBufGet(&taken)) {
        return 0;
    }
    *byte = taken;
    return 1;
}

void RxBufFlush(void)
{
    if (!LockRing()) {
        return;
    }
    RxBuf.readPos = RxBuf.start;
    RxBuf.writePos = RxBuf.start;
    RxBuf.count = 0;
    UnlockRing();
}
