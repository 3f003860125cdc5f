#include "core/conn_state.h"
#include "transport/transport.h"

// The ring's storage lives in static data: it is never allocated or freed.
static uint8_t gRxStorage[RXBUF_SIZE];

// The link takes bytes one at a time, and a lock per byte is a round trip to
// the system where the lock is the system's (a Win32 mutex under Wine goes to
// its server): ReadCommByte takes what the ring holds, up to RX_TAKE_SIZE
// bytes, under one lock into this buffer of the host's thread and hands them
// out from here. Flushing and discarding empty it with the ring, so the link
// sees the bytes, and only the bytes, it would see taking them one by one.
#define RX_TAKE_SIZE 512
static uint8_t gTaken[RX_TAKE_SIZE];
static int32_t gTakenPos;
static int32_t gTakenCount;

static void ForgetTaken(void)
{
    gTakenPos = 0;
    gTakenCount = 0;
}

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

// After bytes left a full ring: the reader left input in the port's queue for
// want of room and may take it now.
static void RoomAfterFull(int32_t heldBefore)
{
    if (heldBefore == RXBUF_SIZE) {
        ReaderRoomMade();
    }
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
    ForgetTaken();
    return 1;
}

void RxBufRelease(void)
{
    if (hRxMutex != nullptr) {
        PlatCloseHandle(hRxMutex);
        hRxMutex = nullptr;
    }
    RxBuf = RxRing{};
    ForgetTaken();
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

int RxBufPutBlock(const uint8_t* data, int32_t length)
{
    if (length <= 0) {
        return 1;
    }
    if (!LockRing()) {
        return 0;
    }
    if (length > RXBUF_SIZE - RxBuf.count) {
        UnlockRing();
        return 0;
    }
    for (int32_t i = 0; i < length; ++i) {
        *RxBuf.writePos = data[i];
        if (++RxBuf.writePos == RxBuf.end) {
            RxBuf.writePos = RxBuf.start;
        }
    }
    RxBuf.count += length;
    UnlockRing();
    return 1;
}

int32_t RxBufRoom(void)
{
    if (!LockRing()) {
        return 0;
    }
    const int32_t room = RXBUF_SIZE - RxBuf.count;
    UnlockRing();
    return room;
}

int32_t RxBufDiscard(uint8_t* keep, int32_t keepRoom)
{
    if (!LockRing()) {
        return 0;
    }
    // The bytes ReadCommByte took ahead are the oldest the link has not seen.
    int32_t kept = 0;
    const int32_t early = gTakenCount - gTakenPos;
    for (; kept < early && kept < keepRoom; ++kept) {
        keep[kept] = gTaken[gTakenPos + kept];
    }
    ForgetTaken();
    const int32_t held = RxBuf.count;
    const uint8_t* pos = RxBuf.readPos;
    for (int32_t i = 0; i < held && kept < keepRoom; ++i) {
        keep[kept++] = *pos;
        if (++pos == RxBuf.end) {
            pos = RxBuf.start;
        }
    }
    RxBuf.readPos = RxBuf.start;
    RxBuf.writePos = RxBuf.start;
    RxBuf.count = 0;
    UnlockRing();
    RoomAfterFull(held);
    return early + held;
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
    const int32_t held = RxBuf.count;
    *byte = *RxBuf.readPos;
    if (++RxBuf.readPos == RxBuf.end) {
        RxBuf.readPos = RxBuf.start;
    }
    --RxBuf.count;
    UnlockRing();
    RoomAfterFull(held);
    return 1;
}

int ReadCommByte(uint8_t* byte)
{
    if (gTakenPos == gTakenCount) {
        if (!LockRing()) {
            return 0;
        }
        const int32_t held = RxBuf.count;
        const int32_t n = held < RX_TAKE_SIZE ? held : RX_TAKE_SIZE;
        for (int32_t i = 0; i < n; ++i) {
            gTaken[i] = *RxBuf.readPos;
            if (++RxBuf.readPos == RxBuf.end) {
                RxBuf.readPos = RxBuf.start;
            }
        }
        RxBuf.count -= n;
        UnlockRing();
        RoomAfterFull(held);
        gTakenPos = 0;
        gTakenCount = n;
        if (n == 0) {
            return 0;
        }
    }
    *byte = gTaken[gTakenPos++];
    return 1;
}

void RxBufFlush(void)
{
    if (!LockRing()) {
        return;
    }
    const int32_t held = RxBuf.count;
    RxBuf.readPos = RxBuf.start;
    RxBuf.writePos = RxBuf.start;
    RxBuf.count = 0;
    ForgetTaken();
    UnlockRing();
    RoomAfterFull(held);
}
