// The printable rendering of frame bytes that every frame log line shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"

namespace {

std::string Render(const std::string& bytes)
{
    return FrameToText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
}

struct RenderCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

TEST(FrameToText, RendersEachByteOnItsOwn)
{
    const std::vector<RenderCase> cases = {
        {"frame ABC", std::string("\x02" "ABC" "\x03" "A"), "<02>ABC<03>A"},
        {"frame abc", std::string("\x02" "abc" "\x03" "a"), "<02>abc<03>a"},
        {"empty frame", std::string("\x02\x03\x01"), "<02><03><01>"},
        {"frame 01, BCC 00", std::string("\x02" "01" "\x03" "\x00", 5), "<02>01<03><00>"},
        {"digits and letters", "0189AZaz", "0189AZaz"},
        {"the three punctuation marks kept", "=>.", "=>."},
        {"space", " ", "<20>"},
        {"opening angle bracket is not kept", "<", "<3C>"},
        {"neighbours of the kept ranges", "/:@[`{", "<2F><3A><40><5B><60><7B>"},
        {"comma, minus, slash, backslash", ",-\\", "<2C><2D><5C>"},
        {"0x7B 0x7F", "\x7B\x7F", "<7B><7F>"},
        {"high bytes in upper case", "\x80\xAB\xE3\xFF", "<80><AB><E3><FF>"},
        {"control bytes", std::string("\x00\x0A\x0D\x1F", 4), "<00><0A><0D><1F>"},
    };
    for (const RenderCase& c : cases) {
        EXPECT_EQ(Render(c.bytes), c.expected) << c.name;
    }
}

TEST(FrameToText, CountOfZeroOrLessGivesTheEmptyText)
{
    const uint8_t bytes[] = {0x02, 0x41, 0x03, 0x40};
    for (int32_t count : {0, -1, -2147483647 - 1}) {
        EXPECT_EQ(FrameToText(bytes, count), "") << count;
    }
    EXPECT_EQ(FrameToText(nullptr, 0), "");
}

// The rendering stays within 16000 characters with its terminator, and is cut
// at a whole entry.
TEST(FrameToText, StaysWithinItsBound)
{
    const std::vector<uint8_t> letters(20000, 'A');
    EXPECT_EQ(FrameToText(letters.data(), 20000), std::string(15999, 'A'));

    const std::vector<uint8_t> zeros(5000, 0x00);
    std::string expected;
    for (int i = 0; i < 3999; ++i) {
        expected += "<00>";
    }
    EXPECT_EQ(FrameToText(zeros.data(), 5000), expected);

    // 3999 hexadecimal entries fit exactly; one more byte does not change that.
    EXPECT_EQ(FrameToText(zeros.data(), 3999), expected);
    EXPECT_EQ(FrameToText(zeros.data(), 4000), expected);
}

}  // namespace
