#include <cstring>

#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "diag/diag.h"
#include "link/link.h"
#include "transport/time_expired.h"
#include "transport/transport.h"

#define DSR_WAIT_MS 1000u
#define ACK_WAIT_MS 2500u
#define SEND_ATTEMPTS 5

// Polls the modem status until DSR is on or DSR_WAIT_MS have passed; the status
// word of the last successful read (0 if none). A successful read is followed
// by the next at once, a failed one (logged) by the next at the next tick.
static uint32_t WaitForDsr(void)
{
    uint32_t status = 0;
    const uint32_t deadline = DeadlineAfter(DSR_WAIT_MS);
    for (;;) {
        uint32_t polled = status;
        if (PlatGetCommModemStatus(nComDev, &polled)) {
            status = polled;
        } else {
            LogFormat("Envcomm Erro: Erro no GetCommModemStatus ! Erro = %d", (int)PlatGetLastError());
            WaitNextTick(deadline);
        }
        if (TimeExpired(deadline) || (status & PLAT_MS_DSR_ON)) {
            return status;
        }
    }
}

// The first byte the ring yields within ACK_WAIT_MS; 0 when none came.
static int WaitFirstByte(uint8_t* byte)
{
    const uint32_t deadline = DeadlineAfter(ACK_WAIT_MS);
    for (;;) {
        if (ReadCommByte(byte)) {
            return 1;
        }
        if (TimeExpired(deadline)) {
            return 0;
        }
    }
}

extern "C" int KESTROVA_CALL EnvComm(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    LogFormat("EnvComm(%s)", text);

    const size_t length = strlen(text);
    if (length > FRAME_MAX_TEXT) {
        LogFormat("EnvComm ERRO: Texto muito longo (%d bytes, m\xE1ximo %d)",
                  length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, FRAME_MAX_TEXT);
        return 0;
    }

    const uint32_t status = WaitForDsr();
    if (!(status & PLAT_MS_DSR_ON)) {
        LogFormat("EnvComm Erro: Time out do DSR! modemStatus = %d", (int)status);
        return 0;
    }
    WakeReader();

    static uint8_t frame[FRAME_BUF_SIZE];
    const int32_t frameLength = BuildFrame((const uint8_t*)text, (int32_t)length, frame);
    // The log lines show the copy of the frame that fits FRAME_COPY_SIZE with its terminator.
    const int32_t shown = frameLength < FRAME_COPY_SIZE - 1 ? frameLength : FRAME_COPY_SIZE - 1;
    static char rendering[FRAME_TEXT_SIZE];
    FrameToText(frame, shown, rendering, sizeof rendering);

    for (int attempt = 1; attempt <= SEND_ATTEMPTS; ++attempt) {
        RxBufFlush();
        if (!WriteComm(frame, frameLength)) {
            PauseReader();
            LogFormat("EnvComm ERRO: N\xE3o conseguiu enviar %s", rendering);
            return 0;
        }
        uint8_t answer = 0;
        if (!WaitFirstByte(&answer)) {
            LogFormat("EnvComm ERRO: Time out do ACK %s", rendering);
        } else if (answer == LINK_ACK) {
            LogFormat("EnvComm OK: %s", rendering);
            return 1;
        } else {
            LogFormat("EnvComm ERRO: N\xE3o recebeu ACK no envio de %s [%02X]", rendering, answer);
        }
    }
    PauseReader();
    LogFormat("EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de %s", rendering);
    return 0;
}
