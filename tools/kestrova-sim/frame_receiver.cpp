/*
 * Cuts the byte stream coming from the host into units (frames, single ACK or NAK bytes, strays,
 * overlong frames) and renders them as text. Feed takes one byte at a time and keeps the partial
 * frame and its running BCC between calls; DescribeUnit formats a finished unit with the help of
 * QuoteText and HexBytes.
 */
#include "frame_receiver.h"

#include <cstdio>

namespace kestrova_sim {

// Returns true when this byte completes a unit; on false, unit is left untouched.
bool FrameReceiver::Feed(std::uint8_t byte, RxUnit& unit)
{
    switch (state_) {
    case WaitStx:
        if (byte == kStx) {
            raw_.assign(1, byte);
            text_.clear();
            // Seeding with STX makes the running value match what FrameBcc computes.
            running_ = kStx;
            state_ = InText;
            return false;
        }
        unit = RxUnit{};
        // ACK and NAK count as answers only between frames; inside a frame they are text.
        unit.kind = byte == kAck ? RxUnit::HostAck : byte == kNak ? RxUnit::HostNak : RxUnit::Stray;
        unit.raw.assign(1, byte);
        return true;
    case InText:
        raw_.push_back(byte);
        // This runs before the ETX test because ETX is part of the BCC.
        running_ ^= byte;
        if (byte == kEtx) {
            // ETX is tested before the limit, so a frame whose ETX lands exactly on the limit
            // still completes.
            state_ = WaitBcc;
        } else if (raw_.size() >= limit_) {
            unit = RxUnit{};
            unit.kind = RxUnit::Overlong;
            unit.dropped = raw_.size();
            raw_.clear();
            text_.clear();
            state_ = WaitStx;
            return true;
        } else {
            text_.push_back(byte);
        }
        return false;
    // Any value is taken as the BCC, even STX or ETX, and a mismatch still yields a frame, with
    // both values recorded.
    case WaitBcc:
        raw_.push_back(byte);
        unit = RxUnit{};
        unit.kind = RxUnit::Frame;
        unit.raw.swap(raw_);
        unit.text.swap(text_);
        unit.bcc = byte;
        unit.want = running_;
        raw_.clear();
        text_.clear();
        state_ = WaitStx;
        return true;
    }
    return false;
}

std::string HexBytes(const Bytes& bytes)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string QuoteText(const Bytes& text)
{
    std::string s = "\"";
    char buf[8];
    for (std::uint8_t b : text) {
        if (b == '"' || b == '\\') {
            s += '\\';
            s += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            s += buf;
        }
    }
    return s + "\"";
}

std::string DescribeUnit(const RxUnit& unit)
{
    char buf[48];
    switch (unit.kind) {
    case RxUnit::Frame:
        if (unit.BccOk()) return "FRAME " + QuoteText(unit.text) + " bcc ok";
        std::snprintf(buf, sizeof buf, " bcc bad %02X want %02X", unit.bcc, unit.want);
        return "FRAME " + QuoteText(unit.text) + buf;
    case RxUnit::HostAck:
        return "HOST ACK";
    case RxUnit::HostNak:
        return "HOST NAK";
    case RxUnit::Overlong:
        return "OVERLONG frame dropped after " + std::to_string(unit.dropped) + " bytes";
    case RxUnit::Stray:
        break;
    }
    return "STRAY " + HexBytes(unit.raw);
}

}  // namespace kestrova_sim
