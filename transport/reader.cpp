#include "core/conn_state.h"
#include "diag/diag.h"
#include "transport/transport.h"

// The reader's own buffer for one read.
static uint8_t gReadBuffer[RXBUF_SIZE];
// Bytes at the start of gReadBuffer that a quiet wait took and that are not
// delivered yet (0 or 1); the reader's own.
static uint32_t gHeld = 0;

// Reads at most `length` bytes of what the driver holds into buffer; the count
// read, 0 when nothing came or the read failed (the port's error state is then cleared).
static uint32_t ReadWaiting(uint8_t* buffer, uint32_t length)
{
    uint32_t errors = 0;
    uint32_t got = 0;
    if (!PlatReadFile(nComDev, buffer, length, &got, &osRead)) {
        if (PlatGetLastError() != PLAT_ERROR_IO_PENDING) {
            PlatClearCommError(nComDev, &errors, nullptr);
            return 0;
        }
        while (!PlatGetOverlappedResult(nComDev, &osRead, &got, 1)) {
            if (PlatGetLastError() != PLAT_ERROR_IO_INCOMPLETE) {
                PlatClearCommError(nComDev, &errors, nullptr);
                return 0;
            }
        }
    }
    // Never deliver more than was asked for, whatever the driver reports.
    return got < length ? got : length;
}

// Traces what the reader holds as one block, outside hRxMutex, then puts it
// into the ring under one lock; a quiet host wait is told.
static void DeliverHeld(void)
{
    if (gHeld == 0) {
        return;
    }
    TraceBytes(gReadBuffer, (int32_t)gHeld, 1);
    RxBufPutBlock(gReadBuffer, (int32_t)gHeld);
    gHeld = 0;
    if (bQuietWaits) {
        PlatSetEvent(hRxData);
    }
}

// With quiet waits: sleeps until the port has input, or until it is roused by
// a pause, a stop or room in the ring. While the ring is full only the latter
// can help: input would rouse it at once and for ever.
static void SleepUntilInput(void)
{
    if (RxBufRoom() <= 0) {
        PlatWaitForSingleObject(hRxKick, PLAT_INFINITE);
        return;
    }
    if (PlatWaitPortInput(nComDev, &osRead, gReadBuffer, &gHeld, hRxKick, PLAT_INFINITE) == 0) {
        gHeld = 0;
        // A port that fails every wait (an adapter unplugged) is retried once a tick.
        PlatSleep(1);
    }
}

// One turn of an awake reader: what waits at the port, as much as the ring has
// room for, goes into the ring; with nothing waiting a drain request is answered
// and, with quiet waits, the reader sleeps until there is input.
static void ReaderTurn(void)
{
    // The drain request this turn answers: one made after the poll below
    // is answered only by a later turn.
    const uint32_t asked = nRxDrainAsked.load();
    uint32_t errors = 0;
    PlatComStat stat = {};
    uint32_t waiting = 0;
    if (PlatClearCommError(nComDev, &errors, &stat)) {
        waiting = stat.cbInQue;
        if (errors & (PLAT_CE_RXOVER | PLAT_CE_OVERRUN)) {
            // The reader never logs: the call that ends the exchange does.
            nRxLostErrors.fetch_or(errors);
        }
    }
    if (waiting > 0) {
        // Never read more than the ring can take: the rest waits in the
        // driver's queue until the link has taken bytes out. The held byte
        // has its room already (the reader is the ring's only filler).
        const int32_t room = RxBufRoom();
        uint32_t want = waiting < RXBUF_SIZE - gHeld ? waiting : RXBUF_SIZE - gHeld;
        if (room <= (int32_t)gHeld) {
            want = 0;
        } else if (want > (uint32_t)room - gHeld) {
            want = (uint32_t)room - gHeld;
        }
        if (want > 0) {
            gHeld += ReadWaiting(gReadBuffer + gHeld, want);
        }
    }
    if (gHeld > 0) {
        DeliverHeld();
        return;
    }
    if (waiting > 0) {
        // Nothing came: the ring is full or the read failed.
        if (bQuietWaits) {
            if (RxBufRoom() <= 0) {
                PlatWaitForSingleObject(hRxKick, PLAT_INFINITE);
            } else {
                PlatSleep(1);
            }
        }
        return;
    }
    if (nRxDrainDone.exchange(asked) != asked && bQuietWaits) {
        PlatSetEvent(hRxData);
    }
    if (bQuietWaits) {
        SleepUntilInput();
    }
}

uint32_t CommWatchThread(void* unused)
{
    (void)unused;
    for (;;) {
        if (!bCommWatchRun.load()) {
            gHeld = 0;
            idCommWatchThread.store(0);
            return 1;
        }
        if (!bRxEnabled.load()) {
            // A byte a quiet wait took before the pause is part of the turn under way.
            DeliverHeld();
            // Paused: hRxWake is reset with the flag and set by a wake or a stop,
            // so a wake between the test and the wait is never missed.
            PlatWaitForSingleObject(hRxWake, PLAT_INFINITE);
            continue;
        }
        ReaderTurn();
    }
}

// Closes the events of quiet waits, where there are any.
static void CloseQuietEvents(void)
{
    if (hRxKick != nullptr) {
        PlatCloseHandle(hRxKick);
        hRxKick = nullptr;
    }
    if (hRxData != nullptr) {
        PlatCloseHandle(hRxData);
        hRxData = nullptr;
    }
}

int StartReader(void)
{
    nRxDrainDone.store(nRxDrainAsked.load());
    nRxLostErrors.store(0);
    gHeld = 0;
    bCommWatchRun.store(1);
    bRxEnabled.store(0);
    hRxWake = PlatCreateEvent(1, 0);
    if (hRxWake == nullptr) {
        bCommWatchRun.store(0);
        return 0;
    }
    if (bQuietWaits) {
        hRxKick = PlatCreateEvent(0, 0);
        hRxData = PlatCreateEvent(0, 0);
        if (hRxKick == nullptr || hRxData == nullptr) {
            CloseQuietEvents();
            bCommWatchRun.store(0);
            PlatCloseHandle(hRxWake);
            hRxWake = nullptr;
            return 0;
        }
    }
    uint32_t id = 0;
    PlatHandle thread = PlatCreateThread(CommWatchThread, nullptr, &id);
    if (thread == nullptr) {
        bCommWatchRun.store(0);
        CloseQuietEvents();
        PlatCloseHandle(hRxWake);
        hRxWake = nullptr;
        return 0;
    }
    hCommWatchThread = thread;
    idCommWatchThread.store(id);
    return 1;
}

// With quiet waits, rouses a reader asleep on the port.
static void RouseReader(void)
{
    if (hRxKick != nullptr) {
        PlatSetEvent(hRxKick);
    }
}

void WakeReader(void)
{
    bRxEnabled.store(1);
    if (hRxWake != nullptr) {
        PlatSetEvent(hRxWake);
    }
    // An awake reader asleep on the port looks at it again (a drain request).
    RouseReader();
}

void PauseReader(void)
{
    bRxEnabled.store(0);
    if (hRxWake != nullptr) {
        PlatResetEvent(hRxWake);
    }
    RouseReader();
}

void ReaderRoomMade(void)
{
    if (!bRxEnabled.load()) {
        return;
    }
    if (hRxKick != nullptr) {
        PlatSetEvent(hRxKick);
    } else if (hRxWake != nullptr) {
        // A polling reader polls on; setting its wake again only tells the
        // simulated line that the reader has something new to look at.
        PlatSetEvent(hRxWake);
    }
}

void StopReader(void)
{
    bRxEnabled.store(0);
    bCommWatchRun.store(0);
    if (hCommWatchThread == nullptr) {
        CloseQuietEvents();
        return;
    }
    PlatSetEvent(hRxWake);
    RouseReader();
    PlatWaitForSingleObject(hCommWatchThread, PLAT_INFINITE);
    PlatCloseHandle(hCommWatchThread);
    PlatCloseHandle(hRxWake);
    CloseQuietEvents();
    hCommWatchThread = nullptr;
    hRxWake = nullptr;
    idCommWatchThread.store(0);
}

void RequestDrain(void)
{
    nRxDrainAsked.fetch_add(1);
}

int DrainDone(void)
{
    return nRxDrainDone.load() == nRxDrainAsked.load() ? 1 : 0;
}

void CancelDrain(void)
{
    nRxDrainDone.store(nRxDrainAsked.load());
}

uint32_t TakeRxLoss(void)
{
    return nRxLostErrors.exchange(0);
}
