// The link frame: STX, text, ETX, BCC; ACK or NAK answers each frame.
#pragma once

#include <cstddef>
#include <cstdint>

#define LINK_STX 0x02
#define LINK_ETX 0x03
#define LINK_ACK 0x06
#define LINK_NAK 0x15

// Room for a frame (a text of at most FRAME_MAX_TEXT bytes).
#define FRAME_BUF_SIZE 14000
#define FRAME_MAX_TEXT (FRAME_BUF_SIZE - 3)
// Room for the copy of a frame that the log lines show, with its terminator.
#define FRAME_COPY_SIZE 2000

// Writes STX, the n text bytes, ETX and the BCC into frame; returns n + 3.
int32_t BuildFrame(const uint8_t* text, int32_t n, uint8_t* frame);
// Exclusive OR of the bytes.
uint8_t FrameBcc(const uint8_t* bytes, int32_t count);
// Room for the rendering of any frame the log shows, with its terminator.
#define FRAME_TEXT_SIZE 16000

// Printable rendering into text (size bytes with the terminator): digits,
// letters, '=', '>' and '.' as themselves, every other byte as "<XX>". The
// rendering is cut at a whole entry where it would not fit and is always
// terminated; a count of 0 or less gives the empty text. Returns its length.
int32_t FrameToText(const uint8_t* bytes, int32_t count, char* text, size_t size);
