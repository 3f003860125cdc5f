// Pieces shared by the fuzz targets: reading an input, checks that stop the
// run with what differed, and this suite's own expectations of the library's
// texts (the printable rendering of frame bytes, the daily log's bytes), kept
// apart from the library's code so that the targets compare against a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// The link's control bytes, the longest text a frame carries and the longest
// frame copy the log lines show, as this suite knows them.
const uint8_t STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;
const size_t kMaxText = 13997;
const size_t kFrameCopyMax = 1999;

// Reads a fuzz input front to back; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Two bytes, low byte first.
    uint16_t Word()
    {
        const uint16_t low = Byte();
        return (uint16_t)(low | (Byte() << 8));
    }
    // Up to n bytes (fewer at the end of the input).
    std::string Bytes(size_t n)
    {
        const size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::string s(reinterpret_cast<const char*>(data_ + pos_), Empty() ? 0 : take);
        pos_ += s.size();
        return s;
    }
    std::string Rest() { return Bytes(size_ - pos_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Ends the run (abort), printing what was checked and both sides: libFuzzer
// keeps the input that led here.
[[noreturn]] void Fail(const char* what, const std::string& expected, const std::string& actual);
void Check(bool ok, const char* what);
void CheckEq(const char* what, const std::string& expected, const std::string& actual);
void CheckEq(const char* what, long long expected, long long actual);

// Every byte of buffer from `from` on still holds guard.
void CheckUntouched(const std::vector<uint8_t>& buffer, size_t from, uint8_t guard, const char* what);

// A byte in two uppercase hex digits ("0A"), and in lowercase hex without
// leading zeros ("a").
std::string Hex2(uint8_t b);
std::string HexLower(uint8_t b);
// The link frame of a text: STX, the text, ETX, the exclusive OR of them all.
std::string Frame(const std::string& text);

// The rendering of bytes in the log lines: digits, letters, '=', '>' and '.'
// as themselves, every other byte as "<XX>" (uppercase hex).
std::string Render(const std::string& bytes);

// The room of a composed log message, terminator included, and the longest
// text it holds.
constexpr size_t kMessageRoom = 2000;
// A message as the library composes it: cut to its buffer.
std::string Cut(const std::string& message);
// The bytes the daily log holds for these texts, as written on the simulated
// clock's day (22/12/2026 10:00:00): prefix, text with each '\n' as CR LF, CR LF.
std::string LogBytes(const std::vector<std::string>& texts);
// The daily log of that day, as the simulated drive holds it.
std::string DailyLog();
// Fresh simulated platform with the log folder present, and the trace folder
// when asked (without it the reader opens no file per received byte).
void FreshPlatform(bool withTrace);
// Abort when the simulated clock gave up waiting for the reader (a library
// that left bytes unread with an awake reader would otherwise only be slow).
void CheckClockDidNotStall();

}  // namespace fuzz
