/*
 * Builds outgoing frames and renders frame bytes for the log, working only in buffers the caller
 * supplies.
 */
#include "link/link.h"

uint8_t FrameBcc(const uint8_t* bytes, int32_t count)
{
    uint8_t bcc = 0;
    for (int32_t i = 0; i < count; ++i) {
        bcc ^= bytes[i];
    }
    return bcc;
}

// The caller keeps n within FRAME_MAX_TEXT, so that n + 3 bytes fit the frame.
int32_t BuildFrame(const uint8_t* text, int32_t n, uint8_t* frame)
{
    frame[0] = LINK_STX;
    for (int32_t i = 0; i < n; ++i) {
        frame[1 + i] = text[i];
    }
    frame[1 + n] = LINK_ETX;
    // Covers STX through ETX, as RecComm's running check does: text "A" gives 02 ^ 41 ^ 03 = 40.
    frame[2 + n] = FrameBcc(frame, n + 2);
    return n + 3;
}

static int Printable(uint8_t b)
{
    // '<' is left out and becomes <3C>, so a '<' in the rendering marks an escaped byte.
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '=' ||
           b == '>' || b == '.';
}

int32_t FrameToText(const uint8_t* bytes, int32_t count, char* text, size_t size)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (text == nullptr || size == 0) {
        return 0;
    }
    size_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        // Each entry goes in whole or not at all, with room left for the terminator.
        if (Printable(b)) {
            if (used + 1 >= size) {
                break;
            }
            text[used++] = (char)b;
        } else {
            // Four characters and the terminator need five free bytes.
            if (used + 4 >= size) {
                break;
            }
            text[used++] = '<';
            text[used++] = kHex[b >> 4];
            text[used++] = kHex[b & 0x0F];
            text[used++] = '>';
        }
    }
    text[used] = '\0';
    return (int32_t)used;
}
