/*
 * Turns script text into the blocks of bytes a simulated device writes, and picks which step
 * answers a given frame. ParseScript cuts the contents into lines and gives each to ParseStep,
 * which splits off the step word, decodes its argument as hex, escaped text or a delay, and builds
 * reply frames through BuildFrame. Errors travel back up as strings, each level adding its
 * context. No state is kept between calls, so the caller holds the steps and the frame index
 * passed to StepForFrame.
 */
#include "device_script.h"

#include <cerrno>
#include <cstdlib>

namespace kestrova_sim {

namespace {

// Gives -1 for anything that is not a hex digit, so callers must test the sign before combining
// two digits.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One or more bytes written as pairs of hex digits.
bool ParseHex(const std::string& s, Bytes& out, std::string& error)
{
    out.clear();
    if (s.empty()) {
        error = "no bytes given (want hex pairs such as 06 or 15FF)";
        return false;
    }
    // An even length is what keeps s[i + 1] inside the string in the loop below.
    if (s.size() % 2 != 0) {
        error = "odd number of hex digits in \"" + s + "\"";
        return false;
    }
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]);
        int lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) {
            error = "not a hex byte: \"" + s.substr(i, 2) + "\"";
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Text with the escapes \xHH and \\.
bool ParseText(const std::string& s, Bytes& out, std::string& error)
{
    // Unlike ParseHex, an empty string is accepted here and gives no bytes, which makes a frame
    // with empty text possible.
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
            continue;
        }
        // Exactly two digits are taken: \x41 gives 4 * 16 + 1 = 65, the letter A, and a third
        // digit would be ordinary text. The length test comes first so that a cut-off escape falls
        // through to the error.
        if (i + 3 < s.size() && s[i + 1] == 'x' && HexDigit(s[i + 2]) >= 0 &&
            HexDigit(s[i + 3]) >= 0) {
            out.push_back(static_cast<std::uint8_t>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3])));
            i += 3;
            continue;
        }
        error = "bad escape in text (want \\xHH or \\\\)";
        return false;
    }
    return true;
}

// A delay in milliseconds: decimal digits only, at most one hour.
bool ParseDelay(const std::string& s, unsigned& ms, std::string& error)
{
    // The digits-only test must precede strtoul, which would otherwise accept leading blanks and a
    // sign, and turn "-1" into a huge value.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
        error = "delay \"" + s + "\" is not a number of milliseconds";
        return false;
    }
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (errno != 0 || v > 3600000ul) {
        error = "delay \"" + s + "\" is above 3600000 ms";
        return false;
    }
    ms = static_cast<unsigned>(v);
    return true;
}

Block Single(std::uint8_t b) { return Block{0, Bytes{b}, false}; }

}  // namespace

// For the text "A" this is 02 ^ 41 ^ 03 = 40 in hex; for empty text it is 01.
std::uint8_t FrameBcc(const Bytes& text)
{
    std::uint8_t bcc = kStx;
    for (std::uint8_t b : text) bcc ^= b;
    return static_cast<std::uint8_t>(bcc ^ kEtx);
}

Bytes BuildFrame(const Bytes& text)
{
    Bytes f;
    f.reserve(text.size() + 3);
    f.push_back(kStx);
    f.insert(f.end(), text.begin(), text.end());
    f.push_back(kEtx);
    f.push_back(FrameBcc(text));
    return f;
}

// The step is reset first and its source set, so after a failure it holds the text but not a
// usable answer.
bool ParseStep(const std::string& text, Step& step, std::string& error)
{
    step = Step{};
    step.source = text;
    // Only the first colon separates the word, so "ack+reply:A:B" keeps "A:B" as its argument.
    // hasArg tells "ack:" (refused) from "ack", since rest is empty for both.
    const std::size_t colon = text.find(':');
    const std::string word = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    const bool hasArg = colon != std::string::npos;
    std::string why;

    auto fail = [&](const std::string& reason) {
        error = "bad step \"" + text + "\": " + reason;
        return false;
    };
    auto noArg = [&]() { return hasArg ? fail("takes no argument") : true; };

    if (word == "ack") {
        if (!noArg()) return false;
        step.blocks.push_back(Single(kAck));
        return true;
    }
    if (word == "nak") {
        if (!noArg()) return false;
        step.blocks.push_back(Single(kNak));
        return true;
    }
    // Success with no blocks is how silence is represented.
    if (word == "silence") return noArg();
    if (word == "noise") {
        Bytes noise;
        // A missing argument needs no check of its own, because ParseHex refuses an empty string.
        if (!ParseHex(rest, noise, why)) return fail(why);
        step.blocks.push_back(Block{0, noise, false});
        return true;
    }

    if (word != "ack+reply" && word != "ack+reply-delay" && word != "ack+badbcc" &&
        word != "ack+truncated" && word != "ack+noise-then-reply")
        return fail("unknown step (see --help for the forms)");
    if (!hasArg) return fail("needs :TEXT (which may be empty)");

    unsigned delay = 0;
    Bytes noise;
    std::string textPart = rest;
    // These two forms carry a second field before the text, again cut at the first colon:
    // "500:A:B" means a delay of 500 and the text "A:B".
    if (word == "ack+reply-delay" || word == "ack+noise-then-reply") {
        const std::size_t c2 = rest.find(':');
        if (c2 == std::string::npos)
            return fail(word == "ack+reply-delay" ? "needs :MS:TEXT" : "needs :XX:TEXT");
        const std::string first = rest.substr(0, c2);
        textPart = rest.substr(c2 + 1);
        if (word == "ack+reply-delay" ? !ParseDelay(first, delay, why) : !ParseHex(first, noise, why))
            return fail(why);
    }
    Bytes replyText;
    if (!ParseText(textPart, replyText, why)) return fail(why);

    Bytes frame = BuildFrame(replyText);
    step.blocks.push_back(Single(kAck));
    if (word == "ack+badbcc") {
        // The cast wraps FF to 00, so the result differs from the right BCC for every value.
        frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
    } else if (word == "ack+truncated") {
        // A frame has at least three bytes, so STX always remains; "A" leaves 02 41.
        frame.resize(frame.size() - 2);  // drop ETX and BCC
    } else if (word == "ack+noise-then-reply") {
        step.blocks.push_back(Block{0, noise, false});
    }
    // A frame with a bad BCC still counts as a reply, while a truncated one does not. The delay is
    // nonzero only for ack+reply-delay.
    step.blocks.push_back(Block{delay, frame, word != "ack+truncated"});
    return true;
}

// On failure, steps keeps the lines parsed before the bad one.
bool ParseScript(const std::string& contents, std::vector<Step>& steps, std::string& error)
{
    steps.clear();
    std::size_t pos = 0;
    unsigned lineNo = 0;
    while (pos < contents.size()) {
        std::size_t end = contents.find('\n', pos);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // Without this, a CR from a Windows line ending would become part of TEXT. Trailing blanks
        // are kept, as they may be meant as text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        Step step;
        std::string why;
        if (!ParseStep(line.substr(first), step, why)) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

// The pointer refers into steps and is valid only while that vector is unchanged. With three
// steps, index 5 gives the third under Repeat and null under Silence.
const Step* StepForFrame(const std::vector<Step>& steps, std::size_t index, AfterScript after)
{
    if (steps.empty()) return nullptr;
    if (index < steps.size()) return &steps[index];
    return after == AfterScript::Repeat ? &steps.back() : nullptr;
}

}  // namespace kestrova_sim
