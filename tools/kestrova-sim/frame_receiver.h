// The device's receiver: splits the bytes the host sends into frames and the
// single bytes between them, the way the library's own receiver does: a frame
// starts at STX, its text runs to the first ETX (an STX inside the text is a
// text byte), and the one byte after ETX is its BCC. There is no limit on the
// time between bytes.
#pragma once

#include "device_script.h"

#include <string>

namespace kestrova_sim {

struct RxUnit {
    enum Kind { Frame, HostAck, HostNak, Stray, Overlong } kind = Stray;
    Bytes raw;               // every byte of the unit as received (Overlong: none)
    std::size_t dropped = 0; // Overlong: how many bytes were dropped
    Bytes text;              // Frame: the text between STX and ETX
    std::uint8_t bcc = 0;    // Frame: the BCC received
    std::uint8_t want = 0;   // Frame: the BCC computed
    bool BccOk() const { return bcc == want; }
};

class FrameReceiver {
public:
    static constexpr std::size_t kDefaultLimit = 1u << 20;

    explicit FrameReceiver(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Takes one byte; returns true and fills unit when it completes a unit.
    bool Feed(std::uint8_t byte, RxUnit& unit);

    // The bytes of a frame still in progress (empty between frames).
    const Bytes& Partial() const { return raw_; }

private:
    std::size_t limit_;
    enum State { WaitStx, InText, WaitBcc } state_ = WaitStx;
    Bytes raw_;
    Bytes text_;
    std::uint8_t running_ = 0;
};

// "02 41 42" (no prefix, no trailing blank; empty for no bytes).
std::string HexBytes(const Bytes& bytes);

// The text in double quotes: printable ASCII as itself, '"' and '\' escaped
// with a backslash, every other byte as \xHH.
std::string QuoteText(const Bytes& text);

// The log line that describes a unit, after its RX line:
//   FRAME "ABC" bcc ok
//   FRAME "ABC" bcc bad 42 want 41
//   HOST ACK / HOST NAK / STRAY 41
//   OVERLONG frame dropped after 1048576 bytes
std::string DescribeUnit(const RxUnit& unit);

}  // namespace kestrova_sim
