#include "link/link.h"

// The rendering never passes this size with its terminator.
static const size_t kRenderLimit = 16000;

uint8_t FrameBcc(const uint8_t* bytes, int32_t count)
{
    uint8_t bcc = 0;
    for (int32_t i = 0; i < count; ++i) {
        bcc ^= bytes[i];
    }
    return bcc;
}

int32_t BuildFrame(const uint8_t* text, int32_t n, uint8_t* frame)
{
    frame[0] = LINK_STX;
    for (int32_t i = 0; i < n; ++i) {
        frame[1 + i] = text[i];
    }
    frame[1 + n] = LINK_ETX;
    frame[2 + n] = FrameBcc(frame, n + 2);
    return n + 3;
}

static int Printable(uint8_t b)
{
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '=' ||
           b == '>' || b == '.';
}

std::string FrameToText(const uint8_t* bytes, int32_t count)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    if (count <= 0) {
        return text;
    }
    text.reserve((size_t)count * 4 < kRenderLimit ? (size_t)count * 4 : kRenderLimit);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (Printable(b)) {
            if (text.size() + 1 >= kRenderLimit) {
                break;
            }
            text += (char)b;
        } else {
            if (text.size() + 4 >= kRenderLimit) {
                break;
            }
            text += '<';
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
            text += '>';
        }
    }
    return text;
}
