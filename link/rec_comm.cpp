#include "KestrovaSer.h"
#include "core/conn_state.h"
#include "diag/diag.h"
#include "link/link.h"
#include "transport/time_expired.h"
#include "transport/transport.h"

#define ACK_SETTLE_MS 200u

enum RxState { WAIT_STX, IN_TEXT, WAIT_BCC };

// The bytes received from STX on, kept for the log lines; cut at its buffer.
struct FrameCopy {
    uint8_t bytes[FRAME_COPY_SIZE];
    int32_t length;
};

static void CopyAppend(FrameCopy* copy, uint8_t byte)
{
    if (copy->length < FRAME_COPY_SIZE - 1) {
        copy->bytes[copy->length++] = byte;
    }
}

// The rendering of the copy, in a buffer of its own (the host's thread only).
static const char* Render(const FrameCopy& copy)
{
    static char text[FRAME_TEXT_SIZE];
    FrameToText(copy.bytes, copy.length, text, sizeof text);
    return text;
}

// Logs the input the driver reported lost during the exchange, once.
static void LogRxLoss(void)
{
    const uint32_t lost = TakeRxLoss();
    if (lost != 0) {
        LogFormat("RecComm AVISO: Bytes perdidos na fila de entrada da porta (erros = %d)", (int)lost);
    }
}

// Answers a refused reply with NAK (its result changes nothing) and pauses the reader.
static void RefuseReply(void)
{
    const uint8_t nak = LINK_NAK;
    WriteComm(&nak, 1);
    PauseReader();
    LogRxLoss();
}

extern "C" int KESTROVA_CALL RecComm(int timeoutSeconds, char* out)
{
    LogFormat("RecComm(TimeOut = %d)", timeoutSeconds);
    const uint32_t deadline = DeadlineAfter(TimeoutSecondsToMs(timeoutSeconds));

    static FrameCopy copy;
    copy.length = 0;
    RxState state = WAIT_STX;
    uint8_t bcc = 0;
    int32_t stored = 0;  // text bytes taken, at most FRAME_MAX_TEXT

    for (;;) {
        if (TimeExpired(deadline)) {
            PauseReader();
            LogRxLoss();
            LogFormat("RecComm ERRO: Time Out, Rx: %s", Render(copy));
            return 0;
        }
        uint8_t byte;
        if (!ReadCommByte(&byte)) {
            WaitForReader(deadline);
            continue;
        }
        switch (state) {
        case WAIT_STX:
            if (byte == LINK_STX) {
                bcc = LINK_STX;
                CopyAppend(&copy, byte);
                state = IN_TEXT;
            }
            break;
        case IN_TEXT:
            if (byte != LINK_ETX && stored == FRAME_MAX_TEXT) {
                // No frame carries a longer text: refuse the reply before out overflows.
                RefuseReply();
                LogFormat("RecComm ERRO: Texto muito longo (mais de %d bytes), Rx: %s", FRAME_MAX_TEXT,
                          Render(copy));
                return 0;
            }
            bcc ^= byte;
            CopyAppend(&copy, byte);
            if (byte == LINK_ETX) {
                state = WAIT_BCC;
            } else {
                if (out != nullptr) {
                    out[stored] = (char)byte;
                }
                ++stored;
            }
            break;
        case WAIT_BCC:
            if (byte == bcc) {
                CopyAppend(&copy, byte);
                const uint8_t ack = LINK_ACK;
                if (!WriteComm(&ack, 1)) {
                    PauseReader();
                    LogRxLoss();
                    LogFormat("RecComm ERRO: ERRO no envio do ACK, Rx: %s", Render(copy));
                    return 0;
                }
                PlatSleep(ACK_SETTLE_MS);
                if (out != nullptr) {
                    out[stored] = '\0';
                }
                PauseReader();
                LogRxLoss();
                LogFormat("RecComm OK: Rx = %s", Render(copy));
                return 1;
            }
            RefuseReply();
            LogFormat("RecComm ERRO: BCC Rx = %x, Calc = %x, Rx: %s", byte, bcc, Render(copy));
            return 0;
        }
    }
}
