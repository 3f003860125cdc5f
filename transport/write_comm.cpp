/*
 * Sends one block through the port's overlapped write and stays until it ends or fails, tracing
 * the block and logging failures.
 */
#include "core/conn_state.h"
#include "diag/diag.h"
#include "transport/transport.h"

int WriteComm(const uint8_t* data, int32_t length)
{
    uint32_t sent = 0;
    uint32_t errors = 0;
    if (PlatWriteFile(nComDev, data, (uint32_t)length, &sent, &osWrite)) {
        TraceBytes(data, length, 0);
        return 1;
    }
    const uint32_t code = PlatGetLastError();
    // Pending is no failure: the write goes on while the loop below waits for it.
    if (code != PLAT_ERROR_IO_PENDING) {
        PlatClearCommError(nComDev, &errors, nullptr);
        LogFormat("Erro %d em WriteFile", (int)code);
        return 0;
    }
    while (!PlatGetOverlappedResult(nComDev, &osWrite, &sent, 1)) {
        // Incomplete means not finished yet, so the wait is repeated; another code ends it.
        if (PlatGetLastError() != PLAT_ERROR_IO_INCOMPLETE) {
            PlatClearCommError(nComDev, &errors, nullptr);
            LogLine("Erro em WriteFile");
            return 0;
        }
    }
    if (sent != (uint32_t)length) {
        LogFormat("WriteFile ERRO: S\xF3 enviou %d bytes de %d", (int)sent, (int)length);
        TraceBytes(data, length, 0);
        return 0;
    }
    TraceBytes(data, length, 0);
    return 1;
}
