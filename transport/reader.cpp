#include "core/conn_state.h"
#include "diag/diag.h"
#include "transport/transport.h"

// The reader's own buffer for one read.
static uint8_t gReadBuffer[RXBUF_SIZE];

// Reads what the driver holds into gReadBuffer; the count read, 0 when nothing
// came or the read failed (the port's error state is then cleared).
static uint32_t ReadWaiting(uint32_t waiting)
{
    uint32_t errors = 0;
    uint32_t got = 0;
    if (!PlatReadFile(nComDev, gReadBuffer, waiting, &got, &osRead)) {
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
    return got < waiting ? got : waiting;
}

uint32_t CommWatchThread(void* unused)
{
    (void)unused;
    for (;;) {
        if (!bCommWatchRun.load()) {
            idCommWatchThread.store(0);
            return 1;
        }
        if (!bRxEnabled.load()) {
            // Paused: hRxWake is reset with the flag and set by a wake or a stop,
            // so a wake between the test and the wait is never missed.
            PlatWaitForSingleObject(hRxWake, PLAT_INFINITE);
            continue;
        }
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
        if (waiting == 0) {
            nRxDrainDone.store(asked);
            continue;
        }
        if (waiting > RXBUF_SIZE) {
            waiting = RXBUF_SIZE;
        }
        // Never read more than the ring can take: the rest waits in the
        // driver's queue until the link has taken bytes out.
        const int32_t room = RxBufRoom();
        if (room <= 0) {
            continue;
        }
        if (waiting > (uint32_t)room) {
            waiting = (uint32_t)room;
        }
        const uint32_t got = ReadWaiting(waiting);
        if (got > 0) {
            // Traced before it enters the ring, outside hRxMutex, as one block.
            TraceBytes(gReadBuffer, (int32_t)got, 1);
            RxBufPutBlock(gReadBuffer, (int32_t)got);
        }
    }
}

int StartReader(void)
{
    nRxDrainDone.store(nRxDrainAsked.load());
    nRxLostErrors.store(0);
    bCommWatchRun.store(1);
    bRxEnabled.store(0);
    hRxWake = PlatCreateEvent(1, 0);
    if (hRxWake == nullptr) {
        bCommWatchRun.store(0);
        return 0;
    }
    uint32_t id = 0;
    PlatHandle thread = PlatCreateThread(CommWatchThread, nullptr, &id);
    if (thread == nullptr) {
        bCommWatchRun.store(0);
        PlatCloseHandle(hRxWake);
        hRxWake = nullptr;
        return 0;
    }
    hCommWatchThread = thread;
    idCommWatchThread.store(id);
    return 1;
}

void WakeReader(void)
{
    bRxEnabled.store(1);
    if (hRxWake != nullptr) {
        PlatSetEvent(hRxWake);
    }
}

void PauseReader(void)
{
    bRxEnabled.store(0);
    if (hRxWake != nullptr) {
        PlatResetEvent(hRxWake);
    }
}

void StopReader(void)
{
    bRxEnabled.store(0);
    bCommWatchRun.store(0);
    if (hCommWatchThread == nullptr) {
        return;
    }
    PlatSetEvent(hRxWake);
    PlatWaitForSingleObject(hCommWatchThread, PLAT_INFINITE);
    PlatCloseHandle(hCommWatchThread);
    PlatCloseHandle(hRxWake);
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
