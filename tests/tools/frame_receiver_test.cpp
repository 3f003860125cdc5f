// The device simulator's receiver: how it splits what the host sends.
#include "frame_receiver.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace kestrova_sim;

// Feeds hex listings to a FrameReceiver byte by byte and compares the units it completes, rendered
// as text, with the expected ones. The local Feed adds a line only when a byte completes a unit;
// whatever is still open stays in the receiver, where Partial() shows it and the next call
// continues it.
Bytes Hex(const std::string& s)
{
    Bytes out;
    std::istringstream in(s);
    // Read as a number, since extraction into a uint8_t would take single characters: 41 would
    // come out as '4' and '1'.
    unsigned v;
    while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Each completed unit as "RX bytes | description".
std::vector<std::string> Feed(FrameReceiver& rx, const Bytes& bytes)
{
    std::vector<std::string> out;
    RxUnit unit;
    for (std::uint8_t b : bytes)
        if (rx.Feed(b, unit)) out.push_back(HexBytes(unit.raw) + " | " + DescribeUnit(unit));
    return out;
}

struct RxCase {
    const char* bytes;
    std::vector<std::string> units;
};

void PrintTo(const RxCase& c, std::ostream* os) { *os << c.bytes; }

class Receiving : public ::testing::TestWithParam<RxCase> {};

TEST_P(Receiving, GivesTheUnits)
{
    FrameReceiver rx;
    EXPECT_EQ(Feed(rx, Hex(GetParam().bytes)), GetParam().units);
    EXPECT_TRUE(rx.Partial().empty());
}

// The BCC is the XOR of the bytes from STX through ETX: 02^41^42^43^03 = 41. Inside a frame
// another 02 is text and the first 03 ends it; outside one, 03 is a stray.
INSTANTIATE_TEST_SUITE_P(
    All, Receiving,
    ::testing::Values(
        RxCase{"02 41 42 43 03 41", {"02 41 42 43 03 41 | FRAME \"ABC\" bcc ok"}},
        RxCase{"02 41 42 43 03 42", {"02 41 42 43 03 42 | FRAME \"ABC\" bcc bad 42 want 41"}},
        RxCase{"02 03 01", {"02 03 01 | FRAME \"\" bcc ok"}},
        RxCase{"02 30 31 03 00", {"02 30 31 03 00 | FRAME \"01\" bcc ok"}},
        // A BCC equal to ETX or STX is just the byte after the first ETX.
        RxCase{"02 02 03 03", {"02 02 03 03 | FRAME \"\\x02\" bcc ok"}},
        RxCase{"02 41 02 42 03 00", {"02 41 02 42 03 00 | FRAME \"A\\x02B\" bcc ok"}},
        RxCase{"02 22 5C 00 FF 03 7F", {"02 22 5C 00 FF 03 7F | FRAME \"\\\"\\\\\\x00\\xFF\" bcc bad 7F want 80"}},
        RxCase{"06 15 41 02 41 03 40 06",
               {"06 | HOST ACK", "15 | HOST NAK", "41 | STRAY 41", "02 41 03 40 | FRAME \"A\" bcc ok",
                "06 | HOST ACK"}},
        RxCase{"03 02 58 03 59 02 03 01",
               {"03 | STRAY 03", "02 58 03 59 | FRAME \"X\" bcc ok", "02 03 01 | FRAME \"\" bcc ok"}}));

TEST(Receiving, KeepsAFrameInProgressAcrossFeeds)
{
    FrameReceiver rx;
    EXPECT_TRUE(Feed(rx, Hex("02 41 42")).empty());
    EXPECT_EQ(HexBytes(rx.Partial()), "02 41 42");
    // The ETX alone completes nothing: the BCC is still due.
    EXPECT_TRUE(Feed(rx, Hex("43 03")).empty());
    EXPECT_EQ(Feed(rx, Hex("41 06")),
              (std::vector<std::string>{"02 41 42 43 03 41 | FRAME \"ABC\" bcc ok", "06 | HOST ACK"}));
    EXPECT_TRUE(rx.Partial().empty());
}

// The limit counts from STX to ETX, without the BCC. With 4, the 43 fills the frame with no ETX
// and it is dropped, so 44, 03 and 00 are strays until the next 02.
TEST(Receiving, DropsAFrameThatOutgrowsTheLimitAndStartsAfresh)
{
    FrameReceiver rx(4);
    EXPECT_EQ(Feed(rx, Hex("02 41 42 43 44 03 00 02 03 01")),
              (std::vector<std::string>{" | OVERLONG frame dropped after 4 bytes", "44 | STRAY 44", "03 | STRAY 03",
                                        "00 | STRAY 00", "02 03 01 | FRAME \"\" bcc ok"}));
    // A frame just within the limit is whole.
    EXPECT_EQ(Feed(rx, Hex("02 41 42 03 02")), (std::vector<std::string>{"02 41 42 03 02 | FRAME \"AB\" bcc ok"}));
}

}  // namespace
