// The printable rendering of frame bytes that every frame log line shows.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"

namespace {

// The rendering into a buffer of the library's size; the returned length must
// agree with the terminated text.
std::string Render(const uint8_t* bytes, int32_t count, size_t size = FRAME_TEXT_SIZE)
{
    std::vector<char> text(size + 8, '#');
    const int32_t length = FrameToText(bytes, count, text.data(), size);
    EXPECT_EQ(static_cast<size_t>(length), strlen(text.data()));
    EXPECT_EQ(std::string(text.begin() + size, text.end()), std::string(8, '#')) << "written past the buffer";
    return std::string(text.data());
}

std::string Render(const std::string& bytes)
{
    return Render(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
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
        EXPECT_EQ(Render(bytes, count), "") << count;
    }
    EXPECT_EQ(Render(nullptr, 0), "");
}

// The rendering stays within 16000 characters with its terminator, and is cut
// at a whole entry.
TEST(FrameToText, StaysWithinItsBound)
{
    const std::vector<uint8_t> letters(20000, 'A');
    EXPECT_EQ(Render(letters.data(), 20000), std::string(15999, 'A'));

    const std::vector<uint8_t> zeros(5000, 0x00);
    std::string expected;
    for (int i = 0; i < 3999; ++i) {
        expected += "<00>";
    }
    EXPECT_EQ(Render(zeros.data(), 5000), expected);

    // 3999 hexadecimal entries fit exactly; one more byte does not change that.
    EXPECT_EQ(Render(zeros.data(), 3999), expected);
    EXPECT_EQ(Render(zeros.data(), 4000), expected);
}

// A smaller buffer cuts at the last whole entry that leaves room for the
// terminator; a buffer of one byte holds the empty text.
TEST(FrameToText, CutsToTheBufferGiven)
{
    const uint8_t bytes[] = {0x02, 'A', 'B', 0x03};
    EXPECT_EQ(Render(bytes, 4, 1), "");
    EXPECT_EQ(Render(bytes, 4, 4), "");
    EXPECT_EQ(Render(bytes, 4, 5), "<02>");
    EXPECT_EQ(Render(bytes, 4, 6), "<02>A");
    EXPECT_EQ(Render(bytes, 4, 10), "<02>AB");
    EXPECT_EQ(Render(bytes, 4, 11), "<02>AB<03>");
    char untouched = '#';
    EXPECT_EQ(FrameToText(bytes, 4, &untouched, 0), 0);
    EXPECT_EQ(untouched, '#');
}

}  // namespace
