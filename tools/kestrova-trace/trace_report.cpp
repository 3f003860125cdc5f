/*
 * Formats what the decoder found: an event as a line of text or a JSON object, the totals as a
 * table or an object, a problem as a message. The functions keep no state between calls and take
 * the bytes of an event through RenderText and WireBytes. EventText and EventJson branch on
 * ev.kind, because many fields are filled for some kinds and hold defaults for the rest.
 */
#include "trace_report.h"

#include "color.h"
#include "text_out.h"

#include <cstdio>

namespace kestrova_trace {

namespace {

const char* Arrow(Dir d) { return d == Dir::Sent ? "->" : "<-"; }
const char* DirName(Dir d) { return d == Dir::Sent ? "sent" : "received"; }

std::string Hex2(uint8_t b)
{
    // Two digits and the terminating NUL.
    char s[3];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

std::string HexList(const std::vector<uint8_t>& bytes, bool cut)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < 16; ++i) {
        out += (i ? " " : "") + Hex2(bytes[i]);
    }
    // The dots stand for bytes left out here or dropped earlier by the decoder.
    if (cut || bytes.size() > 16) {
        out += " ...";
    }
    return out;
}

}  // namespace

std::string EventText(const Event& ev, bool color)
{
    using kestrova_tools::Color;
    using kestrova_tools::Paint;
    std::string s = ev.seen.empty() ? std::string() : ev.seen + " ";
    if (ev.kind == Kind::Open) {
        // An open belongs to neither side; its dir is just the default, so it returns before the
        // arrow is added.
        return s + Paint("-- new open (trace line " + std::to_string(ev.line) + ")", Color::Bold, color);
    }
    s += Paint(Arrow(ev.dir), ev.dir == Dir::Sent ? Color::Cyan : Color::Magenta, color);
    switch (ev.kind) {
    case Kind::Frame:
        s += " frame \"" + RenderText(ev.bytes, ev.textCut) + "\"";
        if (ev.bccOk) {
            s += Paint(" bcc ok", Color::Green, color);
        } else {
            s += Paint(" bcc bad (received " + Hex2(ev.bcc) + ", computed " + Hex2(ev.computed) + ")", Color::Red,
                       color);
        }
        // A first try is not marked, and a received frame, whose attempt stays 0, gets no mark
        // either.
        if (ev.attempt > 1) {
            s += " (try " + std::to_string(ev.attempt) + ")";
        }
        break;
    case Kind::Ack:
        s += Paint(" ACK", Color::Green, color);
        break;
    case Kind::Nak:
        s += Paint(" NAK", Color::Red, color);
        break;
    case Kind::Noise:
        // The number comes from wireBytes and the list from the kept bytes: 300 stray bytes are
        // announced as 300 and 16 are listed.
        s += Paint((ev.wireBytes == 1 ? " stray byte " : " " + std::to_string(ev.wireBytes) + " stray bytes ") +
                       HexList(ev.bytes, ev.textCut),
                   Color::Yellow, color);
        break;
    case Kind::Partial:
        // The count includes the STX, so a frame cut after the text "AB" is reported as 3 bytes.
        s += Paint(" partial frame \"" + RenderText(ev.bytes, ev.textCut) + "\" (" + std::to_string(ev.wireBytes) +
                       (ev.wireBytes == 1 ? " byte" : " bytes") + ", cut by " +
                       (ev.cutByOpen ? "a new open)" : "the end of the trace)"),
                   Color::Red, color);
        break;
    case Kind::NoAnswer:
        s += Paint(" no answer (try " + std::to_string(ev.attempt) + ")", Color::Red, color);
        break;
    case Kind::Open:
        break;
    }
    // Stray bytes or a frame queued behind a held ACK can be early too, so the note stands outside
    // the switch.
    if (ev.early) {
        s += " (traced ahead of the frame it answers)";
    }
    return s;
}

std::string EventJson(const Event& ev)
{
    // Indexed by the value of Kind, so the names must keep the order of that enum, and a new kind
    // needs its name at the same place.
    static const char* const kKinds[] = {"frame", "ack", "nak", "noise", "partial", "open", "no_answer"};
    std::string s = "{";
    if (ev.kind != Kind::Open) {
        s += "\"dir\": \"" + std::string(DirName(ev.dir)) + "\", ";
    }
    s += "\"kind\": \"" + std::string(kKinds[(int)ev.kind]) + "\"";
    if (ev.kind == Kind::Frame || ev.kind == Kind::Partial) {
        // No quotes are added around these two values here, unlike the strings built by hand
        // below.
        s += ", \"text\": " + kestrova_tools::JsonLatin1(std::string(ev.bytes.begin(), ev.bytes.end()));
        s += ", \"rendering\": " + kestrova_tools::JsonLatin1(RenderText(ev.bytes, ev.textCut));
    }
    if (ev.kind == Kind::Frame) {
        s += ev.bccOk ? ", \"bcc_ok\": true" : ", \"bcc_ok\": false";
        if (!ev.bccOk) {
            s += ", \"bcc\": \"" + Hex2(ev.bcc) + "\", \"bcc_computed\": \"" + Hex2(ev.computed) + "\"";
        }
    }
    // NoAnswer carries the try of the frame that went unanswered; a received frame has no try to
    // show.
    if ((ev.kind == Kind::Frame && ev.dir == Dir::Sent) || ev.kind == Kind::NoAnswer) {
        s += ", \"try\": " + std::to_string(ev.attempt);
    }
    // An open and a missing answer put no bytes on the wire, so they have no hex, length or
    // offset.
    if (ev.kind != Kind::Open && ev.kind != Kind::NoAnswer) {
        std::string hex;
        for (uint8_t b : WireBytes(ev)) {
            hex += (hex.empty() ? "" : " ") + Hex2(b);
        }
        s += ", \"hex\": \"" + hex + "\"";
        // Tells the reader that "hex" is shorter than "bytes" says: a stray run of 300 lists 256.
        if (ev.textCut) {
            s += ", \"cut\": true";
        }
        s += ", \"bytes\": " + std::to_string(ev.wireBytes) + ", \"offset\": " + std::to_string(ev.offset);
    }
    // Unanswered sets no line, and printing its default 0 would look like a position.
    if (ev.kind != Kind::NoAnswer) {
        s += ", \"line\": " + std::to_string(ev.line);
    }
    if (ev.early) {
        s += ", \"early\": true";
    }
    if (ev.kind == Kind::Partial) {
        s += ev.cutByOpen ? ", \"cut_by\": \"open\"" : ", \"cut_by\": \"end\"";
    }
    if (!ev.seen.empty()) {
        // The stamp goes in unescaped, so it must not contain a quote or backslash.
        s += ", \"seen\": \"" + ev.seen + "\"";
    }
    return s + "}";
}

std::string SummaryText(const Totals& t)
{
    auto both = [](const char* what, uint64_t sent, uint64_t received) {
        char line[128];
        // The width 13 fits the longest label, "stray answer:". Two 20-digit counts make a line of
        // 73 characters, well within the buffer.
        std::snprintf(line, sizeof line, "  %-13s %llu sent, %llu received\n", what, (unsigned long long)sent,
                      (unsigned long long)received);
        return std::string(line);
    };
    auto one = [](const char* what, uint64_t n) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-13s %llu\n", what, (unsigned long long)n);
        return std::string(line);
    };
    // Failures is a sum over other counters, not a count of frames: a sent frame with a bad BCC
    // that the device answers with NAK adds 2.
    return "summary:\n" + both("frames:", t.sent.frames, t.received.frames) +
           both("bad BCC:", t.sent.badBcc, t.received.badBcc) + both("ACKs:", t.sent.acks, t.received.acks) +
           both("NAKs:", t.sent.naks, t.received.naks) + one("retries:", t.retries) +
           both("stray bytes:", t.sent.strayBytes, t.received.strayBytes) +
           both("partial:", t.sent.partial, t.received.partial) + one("no answer:", t.noAnswer) +
           one("stray answer:", t.strayAnswers) + one("new opens:", t.opens) + one("problems:", t.problems) +
           one("failures:", t.Failures());
}

std::string SummaryJson(const Totals& t)
{
    // A member brings its own leading comma, so the object has to start with one written out, here
    // "kind".
    auto n = [](const char* key, uint64_t v) { return ", \"" + std::string(key) + "\": " + std::to_string(v); };
    return "{\"kind\": \"summary\"" + n("frames_sent", t.sent.frames) + n("frames_received", t.received.frames) +
           n("bad_bcc_sent", t.sent.badBcc) + n("bad_bcc_received", t.received.badBcc) +
           n("acks_sent", t.sent.acks) + n("acks_received", t.received.acks) + n("naks_sent", t.sent.naks) +
           n("naks_received", t.received.naks) + n("retries", t.retries) +
           n("stray_bytes_sent", t.sent.strayBytes) + n("stray_bytes_received", t.received.strayBytes) +
           n("partial_sent", t.sent.partial) + n("partial_received", t.received.partial) +
           n("no_answer", t.noAnswer) + n("stray_answers", t.strayAnswers) + n("opens", t.opens) +
           n("problems", t.problems) + n("failures", t.Failures()) + "}";
}

std::string ProblemText(const std::string& name, const Problem& p)
{
    return "kestrova-trace: " + name + ": line " + std::to_string(p.line) + ", column " + std::to_string(p.column) +
           " (byte " + std::to_string(p.offset) + "): " + p.what;
}

}  // namespace kestrova_trace
