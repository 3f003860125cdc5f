/*
 * Compares what a fuzz target observed with a model of the expected bytes and aborts the process
 * at the first mismatch. The string comparison finds the first differing byte and prints a window
 * around it, and all the checks end in Fail. The model side builds frames, renderings and log
 * bytes with its own code. FreshPlatform comes first in a run, since the log read back later sits
 * in the folder it creates.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "sim/sim.h"

namespace fuzz {

namespace {

// A readable form of bytes for a failure report, cut around the first
// difference so that long texts stay legible.
std::string Show(const std::string& s, size_t from)
{
    std::string shown;
    // A difference at byte 100 gives a window over bytes 60 to 259.
    const size_t start = from > 40 ? from - 40 : 0;
    if (start > 0) {
        shown += "...";
    }
    for (size_t i = start; i < s.size() && i < start + 200; ++i) {
        const unsigned char c = (unsigned char)s[i];
        // The backslash is escaped as well, so a literal "\x41" in the data can't be mistaken for
        // an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += (char)c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        }
    }
    if (start + 200 < s.size()) {
        shown += "...";
    }
    return shown + " (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

void Fail(const char* what, const std::string& expected, const std::string& actual)
{
    std::fprintf(stderr, "\n*** fuzz check failed: %s\n  expected: %s\n  actual:   %s\n", what, expected.c_str(),
                 actual.c_str());
    std::abort();
}

void Check(bool ok, const char* what)
{
    if (!ok) {
        Fail(what, "true", "false");
    }
}

void CheckEq(const char* what, const std::string& expected, const std::string& actual)
{
    if (expected == actual) {
        return;
    }
    // When one string is a prefix of the other, the scan stops at the shorter length, and the
    // report shows where the extra bytes begin.
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    Fail(what, Show(expected, at), Show(actual, at));
}

void CheckEq(const char* what, long long expected, long long actual)
{
    if (expected != actual) {
        Fail(what, std::to_string(expected), std::to_string(actual));
    }
}

// The first changed byte ends the run; a from at or past the buffer's end checks nothing.
void CheckUntouched(const std::vector<uint8_t>& buffer, size_t from, uint8_t guard, const char* what)
{
    for (size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != guard) {
            Fail(what, "untouched from byte " + std::to_string(from), "byte " + std::to_string(i) + " written");
        }
    }
}

std::string Hex2(uint8_t b)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

std::string HexLower(uint8_t b)
{
    char s[8];
    std::snprintf(s, sizeof s, "%x", b);
    return s;
}

std::string Frame(const std::string& text)
{
    std::string frame = "\x02" + text + "\x03";
    // For "ABC": 02 ^ 41 ^ 42 ^ 43 ^ 03 = 41, so the frame ends in 'A'. A result of 00 is still
    // appended as a byte.
    uint8_t bcc = 0;
    for (char c : frame) {
        bcc ^= (uint8_t)c;
    }
    return frame + (char)bcc;
}

std::string Render(const std::string& bytes)
{
    std::string text;
    for (unsigned char b : bytes) {
        const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           b == '=' || b == '>' || b == '.';
        if (plain) {
            text += (char)b;
        } else {
            text += "<" + Hex2(b) + ">";
        }
    }
    return text;
}

std::string Cut(const std::string& message)
{
    // At most 1999 bytes stay, the last place being the terminator's.
    return message.substr(0, kMessageRoom - 1);
}

std::string LogBytes(const std::vector<std::string>& texts)
{
    std::string bytes;
    for (const std::string& text : texts) {
        bytes += "22/12/2026, 10:00:00 => ";
        for (char c : text) {
            // A CR already in the text is kept, so CR LF comes out as CR CR LF. This growth comes
            // after any Cut, so a logged line may exceed 1999 bytes.
            if (c == '\n') {
                bytes += '\r';
            }
            bytes += c;
        }
        bytes += "\r\n";
    }
    return bytes;
}

std::string DailyLog()
{
    // The file name carries the same day as the prefix in LogBytes; the two must change together.
    return sim::ReadFileBytes("c:\\Kestrova\\Serial\\20261222.log");
}

void FreshPlatform(bool withTrace)
{
    // Targets call this for each input in one process, so the exit handler is registered only the
    // first time.
    static bool cleanupAtExit = false;
    if (!cleanupAtExit) {
        std::atexit(sim::Cleanup);
        cleanupAtExit = true;
    }
    sim::Reset();
    // A reply of 14000 bytes keeps the reader busy for a second on an idle
    // machine and for many on a loaded one: the clock waits up to 30 s for it
    // before it calls the reader stalled (libFuzzer's own limit is 60 s an input).
    sim::SetGateLimit(30000);
    sim::MakeDir("c:\\Kestrova\\Serial");
    if (withTrace) {
        sim::MakeDir("c:\\KestrovaSer");
    }
}

void CheckClockDidNotStall()
{
    CheckEq("the simulated clock never stalled waiting for the reader", 0, sim::GateTimeouts());
}

}  // namespace fuzz
