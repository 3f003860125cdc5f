// The link frame's pure functions on arbitrary bytes: FrameToText into a
// buffer of arbitrary size, BuildFrame and FrameBcc, each against this suite's
// own rendering and framing, with a guard region behind every output.
//
// Input: flags, the buffer size (two bytes), then the bytes.
//   flags bit 0: pass a negative count (the rendering is then empty)
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/link.h"

namespace {

const uint8_t kGuard = 0xA5;
const size_t kGuardSize = 64;

// The rendering that fits size bytes with its terminator: whole entries only.
std::string FittingRendering(const std::string& bytes, size_t size)
{
    std::string text;
    for (char c : bytes) {
        const std::string entry = fuzz::Render(std::string(1, c));
        if (text.size() + entry.size() + 1 > size) {
            break;
        }
        text += entry;
    }
    return text;
}

void RenderCase(const std::string& bytes, size_t size, bool negative)
{
    std::vector<uint8_t> buffer(size + kGuardSize, kGuard);
    const int32_t count = negative ? -(int32_t)bytes.size() - 1 : (int32_t)bytes.size();
    const int32_t used = FrameToText(reinterpret_cast<const uint8_t*>(bytes.data()), count,
                                     reinterpret_cast<char*>(buffer.data()), size);
    if (size == 0) {
        fuzz::CheckEq("FrameToText into no room returns 0", 0, used);
        fuzz::CheckUntouched(buffer, 0, kGuard, "FrameToText into no room writes nothing");
        return;
    }
    const std::string expected = negative ? std::string() : FittingRendering(bytes, size);
    fuzz::CheckEq("FrameToText's result is the rendering's length", (long long)expected.size(), used);
    fuzz::CheckEq("FrameToText's rendering", expected, std::string(reinterpret_cast<char*>(buffer.data()), used));
    fuzz::CheckEq("FrameToText terminates the rendering", 0, buffer[used]);
    fuzz::CheckUntouched(buffer, (size_t)used + 1, kGuard, "FrameToText writes nothing past the terminator");
}

void FrameCase(const std::string& text)
{
    if (text.size() > FRAME_MAX_TEXT) {
        return;
    }
    const std::string expected = fuzz::Frame(text);
    const uint8_t bcc = (uint8_t)expected.back();

    std::vector<uint8_t> frame(text.size() + 3 + kGuardSize, kGuard);
    const int32_t length = BuildFrame(reinterpret_cast<const uint8_t*>(text.data()), (int32_t)text.size(), frame.data());
    fuzz::CheckEq("BuildFrame's length", (long long)expected.size(), length);
    fuzz::CheckEq("BuildFrame's bytes", expected, std::string(reinterpret_cast<char*>(frame.data()), expected.size()));
    fuzz::CheckUntouched(frame, expected.size(), kGuard, "BuildFrame writes nothing past the frame");
    fuzz::CheckEq("FrameBcc of a whole frame but its BCC", bcc, FrameBcc(frame.data(), length - 1));
    fuzz::CheckEq("FrameBcc of a whole frame is 0", 0, FrameBcc(frame.data(), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const size_t room = in.Word();
    const std::string bytes = in.Rest();
    RenderCase(bytes, room, flags & 1);
    FrameCase(bytes);
    return 0;
}
