#include <cstdio>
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
#define DRAIN_WAIT_MS 1000u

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
            if (!bQuietWaits) {
                WaitNextTick(deadline);
            }
        }
        if (TimeExpired(deadline) || (status & PLAT_MS_DSR_ON)) {
            return status;
        }
        PauseBetweenPolls(deadline);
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
        WaitForReader(deadline);
    }
}

// Logs format (a literal with %d and then %s) with the count and the rendering
// of the bytes, the rendering cut at a whole entry so that the line fits its buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
static void LogCountAndBytes(const char* format, int32_t count, const uint8_t* bytes, int32_t n)
{
    char head[LOG_MSG_SIZE];
    int headLength = snprintf(head, sizeof head, format, (int)count, "");
    if (headLength < 0 || headLength >= LOG_MSG_SIZE) {
        headLength = LOG_MSG_SIZE - 1;
    }
    static char rendering[LOG_MSG_SIZE];
    FrameToText(bytes, n, rendering, sizeof rendering - (size_t)headLength);
    LogFormat(format, (int)count, rendering);
}
#pragma GCC diagnostic pop

// Bytes that reached the port after the last exchange ended (a reply that came
// after its RecComm gave up) would be taken for this frame's answer. The reader,
// asked to drain and woken, takes in everything waiting, within DRAIN_WAIT_MS; the ring is then emptied
// and what it held is logged once, its first bytes rendered whole to the line.
static void DropLateBytes(void)
{
    static uint8_t first[FRAME_COPY_SIZE];
    int32_t kept = 0;
    int32_t dropped = 0;
    const uint32_t deadline = DeadlineAfter(DRAIN_WAIT_MS);
    for (;;) {
        // Taken out as they come, so that a full ring never holds the drain up.
        const int32_t held = RxBufDiscard(first + kept, FRAME_COPY_SIZE - kept);
        kept += held < FRAME_COPY_SIZE - kept ? held : FRAME_COPY_SIZE - kept;
        dropped += held;
        if (DrainDone() || TimeExpired(deadline)) {
            break;
        }
        WaitForReader(deadline);
    }
    CancelDrain();
    const int32_t held = RxBufDiscard(first + kept, FRAME_COPY_SIZE - kept);
    kept += held < FRAME_COPY_SIZE - kept ? held : FRAME_COPY_SIZE - kept;
    dropped += held;
    if (dropped == 0) {
        return;
    }
    LogCountAndBytes("EnvComm AVISO: %d bytes recebidos fora de hora descartados: %s", dropped, first, kept);
}

// Logs the input the driver reported lost during the exchange, once.
static void LogRxLoss(void)
{
    const uint32_t lost = TakeRxLoss();
    if (lost != 0) {
        LogFormat("EnvComm AVISO: Bytes perdidos na fila de entrada da porta (erros = %d)", (int)lost);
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
    // Asked before the wake, so that the reader's first turn answers it.
    RequestDrain();
    WakeReader();
    DropLateBytes();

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
            LogRxLoss();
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
    LogRxLoss();
    LogFormat("EnvComm ERRO: Fim das Tentativas. Ret = FALSE no envio de %s", rendering);
    return 0;
}
