// The device's answer script: one step per frame received.
//
// A step says what the device writes back after a frame with a correct BCC.
// Step forms (TEXT takes the escapes \xHH and \\, every other character stands
// for itself, colons included; XX is one or more bytes as pairs of hex digits):
//
//   ack                           ACK
//   nak                           NAK
//   silence                       nothing
//   noise:XX                      the bytes XX
//   ack+reply:TEXT                ACK, then the frame STX TEXT ETX BCC
//   ack+reply-delay:MS:TEXT       ACK, then the reply frame MS milliseconds later
//   ack+badbcc:TEXT               ACK, then the reply frame with BCC + 1
//   ack+truncated:TEXT            ACK, then STX TEXT, with no ETX and no BCC
//   ack+noise-then-reply:XX:TEXT  ACK, the bytes XX, then the reply frame
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova_sim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

// Exclusive OR of every byte from STX through ETX.
std::uint8_t FrameBcc(const Bytes& text);

// STX, text, ETX, BCC.
Bytes BuildFrame(const Bytes& text);

// One block the device writes, delayMs after the frame that asked for it
// arrived (blocks of one answer go out in order; a delay counts from the
// frame's arrival).
struct Block {
    unsigned delayMs = 0;
    Bytes bytes;
    bool isReply = false;  // a reply frame, which the host answers with ACK or NAK
};

struct Step {
    std::string source;         // the step as written
    std::vector<Block> blocks;  // what the device writes, in order
};

// Parses one step; on failure returns false and sets error to a line that
// names the step and the fault.
bool ParseStep(const std::string& text, Step& step, std::string& error);

// Parses a script file's contents: one step per line; blank lines and lines
// whose first non-blank character is '#' are skipped; leading blanks and a
// trailing CR are dropped. The error names the line number.
bool ParseScript(const std::string& contents, std::vector<Step>& steps, std::string& error);

// What follows the last step when more frames arrive.
enum class AfterScript { Repeat, Silence };

// Picks the step for the frame with the given 0-based index among the frames
// answered by the script. Returns null for silence.
const Step* StepForFrame(const std::vector<Step>& steps, std::size_t index, AfterScript after);

}  // namespace kestrova_sim
