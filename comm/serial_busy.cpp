/*
 * Polls the modem status until DSR has been seen five times, not necessarily in a row, or the
 * deadline passes.
 */
#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "diag/diag.h"
#include "transport/time_expired.h"

#define DSR_SIGHTINGS 5

extern "C" int KESTROVA_CALL SerialBusy(int timeoutSeconds)
{
    uint32_t status = 0;
    int sightings = 0;
    LogFormat("Entrando SerialBusy, TimeOut = %d", timeoutSeconds);
    const uint32_t deadline = DeadlineAfter(TimeoutSecondsToMs(timeoutSeconds));
    for (;;) {
        // A failed read keeps the last good status.
        uint32_t polled = status;
        if (PlatGetCommModemStatus(nComDev, &polled)) {
            status = polled;
            if (status & PLAT_MS_DSR_ON) {
                ++sightings;
            }
        } else {
            LogFormat("SerialBusy Erro: Erro no GetCommModemStatus ! Erro = %d", (int)PlatGetLastError());
            if (!bQuietWaits) {
                WaitNextTick(deadline);
            }
        }
        // Tested after the poll, so the port is asked at least once.
        if (TimeExpired(deadline) || sightings >= DSR_SIGHTINGS) {
            break;
        }
        PauseBetweenPolls(deadline);
    }

    // The last good status decides: DSR seen only twice still returns 1 if it was on then.
    if (status & PLAT_MS_DSR_ON) {
        LogLine("SerialBusy retornou TRUE");
        return 1;
    }
    LogLine("TimeOut em SerialBusy");
    return 0;
}
