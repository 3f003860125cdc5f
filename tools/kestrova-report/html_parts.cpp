/*
 * Makes the HTML and SVG pieces of the report page as strings, keeping no state between calls.
 * Html is the one gate for text from logs and traces: SequenceSvg passes each unit's label from
 * UnitLabel through it before placing it in the drawing. The two drawings work in fixed
 * coordinates, with one unit of width per minute in the timeline and one row per unit in the
 * sequence. The failure texts are tables indexed by FailureKind, so their order has to follow the
 * enum.
 */
#include "html_parts.h"

#include "log_report.h"
#include "text_out.h"
#include "trace_report.h"

#include <algorithm>
#include <cstdio>

namespace kestrova_report {

std::string Html(const std::string& latin1)
{
    // The entities have to come last: the angle brackets that mark a control byte must be escaped
    // as well, or a browser would read <02> as markup. Going byte by byte after the conversion is
    // sound, since the bytes of a multi-byte UTF-8 character are 0x80 or above and match no case
    // below.
    const std::string safe = kestrova_tools::FromLatin1(kestrova_log::SafeText(latin1), kestrova_tools::Encoding::Utf8);
    std::string out;
    // Room for some entities up front; a text with more of them just grows the string.
    out.reserve(safe.size() + safe.size() / 8);
    for (char c : safe) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string TimelineSvg(const std::vector<Minute>& minutes)
{
    // Starts at 1, so that a day without exchanges does not divide by zero below.
    uint32_t top = 1;
    for (const Minute& m : minutes) {
        top = std::max(top, m.exchanges);
    }
    std::string s = "<svg class=\"timeline\" role=\"img\" aria-label=\"exchanges per minute\" viewBox=\"0 0 1440 90\" "
                    "preserveAspectRatio=\"none\" xmlns=\"http://www.w3.org/2000/svg\">"
                    "<rect x=\"0\" y=\"0\" width=\"1440\" height=\"70\" fill=\"#f6f6f6\"/>";
    char buf[256];
    // The index is both the minute of the day and the x position in a drawing 1440 wide; entries
    // past that would fall outside it.
    for (size_t i = 0; i < minutes.size() && i < 1440; ++i) {
        const Minute& m = minutes[i];
        if (m.exchanges == 0 && m.failures == 0) {
            continue;
        }
        // The busiest minute gets 66 of the 70 units, and the others scale to it: with a top of
        // 50, 10 exchanges give 13, drawn from y 57 down to 70. The floor of 2 keeps a quiet
        // minute visible beside a busy one, and gives a minute with failures alone a bar too.
        const int h = std::max(2, (int)(66.0 * m.exchanges / top));
        std::snprintf(buf, sizeof buf, "<rect class=\"ok\" x=\"%zu\" y=\"%d\" width=\"1\" height=\"%d\"/>", i, 70 - h, h);
        s += buf;
        if (m.failures > 0) {
            // Drawn after the bar, so it stays visible on top of a full one, which begins at y 4.
            // It is two wide because a single minute is hard to spot.
            std::snprintf(buf, sizeof buf, "<rect class=\"fail\" x=\"%zu\" y=\"0\" width=\"2\" height=\"8\"/>", i);
            s += buf;
        }
    }
    // Runs to 24 to mark the right edge, labelled 00:00. The first and last labels are anchored at
    // their outer ends, or half of each would be cut off.
    for (int hour = 0; hour <= 24; hour += 3) {
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%d\" y1=\"70\" x2=\"%d\" y2=\"75\" stroke=\"#888\"/>"
                      "<text x=\"%d\" y=\"87\" font-size=\"11\" text-anchor=\"%s\">%02d:00</text>",
                      hour * 60, hour * 60, hour * 60, hour == 0 ? "start" : hour == 24 ? "end" : "middle", hour % 24);
        s += buf;
    }
    return s + "</svg>";
}

namespace {

// Gives plain text, not markup; the caller has to escape it.
std::string UnitLabel(const kestrova_trace::Event& ev)
{
    using kestrova_trace::Kind;
    switch (ev.kind) {
    case Kind::Frame: {
        std::string s = "frame \"" + kestrova_trace::RenderText(ev.bytes, ev.textCut) + "\"";
        // The value in bcc comes first and the one in computed second, as in " bad BCC (41, not
        // 42)".
        if (!ev.bccOk) {
            char b[64];
            std::snprintf(b, sizeof b, " bad BCC (%02X, not %02X)", ev.bcc, ev.computed);
            s += b;
        }
        // A first attempt carries no mark; a frame sent again reads "try 2" and so on.
        if (ev.attempt > 1) {
            s += " try " + std::to_string(ev.attempt);
        }
        return s;
    }
    case Kind::Ack: return "ACK";
    case Kind::Nak: return "NAK";
    case Kind::Noise: return std::to_string(ev.wireBytes) + (ev.wireBytes == 1 ? " stray byte" : " stray bytes");
    case Kind::Partial: return "partial frame \"" + kestrova_trace::RenderText(ev.bytes, ev.textCut) + "\"";
    case Kind::NoAnswer: return "no answer";
    case Kind::Open: return "new open";
    }
    return std::string();
}

}  // namespace

std::string SequenceSvg(const std::vector<kestrova_trace::Event>& units, uint64_t more)
{
    using kestrova_trace::Dir;
    using kestrova_trace::Kind;
    const int row = 24, top = 30, hostX = 60, devX = 560;
    // Three units and nothing left out give 30 + 72 + 10 = 112, with the last arrow at y 102.
    // Left-out units take one row together, whatever their number.
    const int height = top + row * (int)(units.size() + (more > 0 ? 1 : 0)) + 10;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<svg class=\"seq\" role=\"img\" aria-label=\"sequence of the exchange\" width=\"620\" height=\"%d\" "
                  "viewBox=\"0 0 620 %d\" xmlns=\"http://www.w3.org/2000/svg\">"
                  "<text x=\"%d\" y=\"16\" text-anchor=\"middle\" font-weight=\"bold\">host</text>"
                  "<text x=\"%d\" y=\"16\" text-anchor=\"middle\" font-weight=\"bold\">device</text>"
                  "<line x1=\"%d\" y1=\"22\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>"
                  "<line x1=\"%d\" y1=\"22\" x2=\"%d\" y2=\"%d\" stroke=\"#999\"/>",
                  height, height, hostX, devX, hostX, hostX, height, devX, devX, height);
    std::string s = buf;
    int y = top;
    for (const kestrova_trace::Event& ev : units) {
        // Moved down before drawing, so the first arrow lies at 54 and its label, 5 above the
        // line, clears the lane titles.
        y += row;
        const bool bad = (ev.kind == Kind::Frame && !ev.bccOk) || ev.kind == Kind::Nak || ev.kind == Kind::Partial ||
                         ev.kind == Kind::NoAnswer || ev.kind == Kind::Noise;
        // The class names are the ones the page's style sheet colours; "unit" has no rule of its
        // own and takes the default dark line.
        const char* cls = ev.kind == Kind::Ack ? "ack" : bad ? "bad" : "unit";
        const std::string label = Html(UnitLabel(ev) + (ev.early ? " (traced early)" : ""));
        // A new open belongs to neither lane: a dashed line across both, with no direction.
        if (ev.kind == Kind::Open) {
            std::snprintf(buf, sizeof buf,
                          "<line x1=\"10\" y1=\"%d\" x2=\"610\" y2=\"%d\" stroke=\"#555\" stroke-dasharray=\"6 3\"/>"
                          "<text x=\"310\" y=\"%d\" text-anchor=\"middle\">new open</text>",
                          y - 4, y - 4, y - 8);
            s += buf;
            continue;
        }
        // Dashed from the device's lane to the host's and without an arrowhead, since nothing was
        // sent; ev.dir plays no part.
        if (ev.kind == Kind::NoAnswer) {
            std::snprintf(buf, sizeof buf,
                          "<g class=\"bad\"><line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke-dasharray=\"4 4\"/>"
                          "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">",
                          devX, y, hostX, y, (hostX + devX) / 2, y - 5);
            s += buf + label + "</text></g>";
            continue;
        }
        const int from = ev.dir == Dir::Sent ? hostX : devX, to = ev.dir == Dir::Sent ? devX : hostX;
        // The arrowhead's base lies 8 units back from the lane it points at: 552 for a frame sent
        // to the device at 560, 68 for one that reaches the host at 60.
        const int tip = ev.dir == Dir::Sent ? to - 8 : to + 8;
        std::snprintf(buf, sizeof buf,
                      "<g class=\"%s\"><line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>"
                      "<polygon points=\"%d,%d %d,%d %d,%d\"/><text x=\"%d\" y=\"%d\" text-anchor=\"middle\">",
                      cls, from, y, to, y, to, y, tip, y - 4, tip, y + 4, (hostX + devX) / 2, y - 5);
        // The label is joined on as a string and never goes through buf, so a long frame is not
        // cut by the buffer's size.
        s += buf + label + "</text></g>";
    }
    if (more > 0) {
        y += row;
        std::snprintf(buf, sizeof buf, "<text x=\"310\" y=\"%d\" text-anchor=\"middle\">... %llu more units</text>", y,
                      (unsigned long long)more);
        s += buf;
    }
    return s + "</svg>";
}

// Count is the number of kinds and has no name: passing it would read past the end of the table.
const char* FailureName(FailureKind k)
{
    static const char* const kNames[] = {"no ACK", "NAK", "bad BCC", "DSR off", "time-out", "stale bytes",
                                         "port errors", "open failed", "other"};
    return kNames[(int)k];
}

// The page takes these texts as they are, without Html, so an & or < added here would have to be
// written as an entity.
const char* FailureMeaning(FailureKind k)
{
    static const char* const kMeaning[] = {
        "The device sent nothing (or a stray byte) within 2500 ms after a frame: it did not see the frame, or is too slow. The frame is sent again, five times in all.",
        "The device answered a frame with NAK: it saw the frame with a wrong check byte (noise on the line, or wrong speed or parity).",
        "The reply's check byte was wrong: bytes of the reply were corrupted on the line. The library answered NAK and RecComm returned 0.",
        "The device did not hold DSR on within 1000 ms: nothing was sent.",
        "No whole reply frame came before RecComm's time-out: the device does not answer that command, needs longer, or the reply was cut.",
        "Bytes came in outside any exchange (late answers or noise) and were dropped before the frame was sent.",
        "The port failed: bytes were lost in its input queue (a driver overrun), or a write failed (an adapter pulled, a driver fault).",
        "The port would not open, or the settings string was refused.",
        "A command or reply too long, or a call without its closing line (the host died inside it).",
    };
    return kMeaning[(int)k];
}

// Also goes into the page unescaped. A new kind needs an entry at the same position in all three
// tables, before Count.
const char* FailureCheck(FailureKind k)
{
    static const char* const kCheck[] = {
        "Check the speed, parity, data and stop bits against the device's, and the cable (TX/RX crossed?). The trace shows whether anything came back.",
        "Check the line settings and the cable's length and shielding.",
        "One now and then is noise; often: check the speed, parity and data bits, the cable and its length.",
        "Check that the device is on and not busy, its power and the cable (DSR is pin 6 on a DB9). The modem status word: 0 no cable or device off, 16 present but not ready.",
        "A cut frame: check the cable and the trace. Nothing at all: the device does not answer that command or needs a longer time-out.",
        "The device answers late (after the host gave up) or the line picks up noise: check the host's time-outs and the cable.",
        "Check the adapter and its driver; on an overrun, a slower speed or a better adapter; restart the host once the port is back.",
        "Check the settings string, that the port exists and that no other program holds it (kestrova-ports shows who does).",
        "See the lines in the day's log (kestrova-log) and docs/log-messages.md.",
    };
    return kCheck[(int)k];
}

}  // namespace kestrova_report
