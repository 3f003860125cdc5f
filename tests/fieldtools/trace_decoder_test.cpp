// kestrova-trace's decoder on hand-made traces, one for each of the trace's ways.
#include "trace_decoder.h"
#include "trace_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrova_trace;

struct Decoded {
    std::vector<std::string> lines;     // EventText of each event
    std::vector<std::string> json;      // EventJson of each event (Open left out)
    std::vector<std::string> problems;  // ProblemText
    Totals totals;
};

// Feeds the trace in pieces of `step` bytes (0: all at once).
Decoded Decode(const std::string& trace, size_t step = 0)
{
    Decoder d;
    Decoded out;
    if (step == 0) {
        d.Feed((const uint8_t*)trace.data(), trace.size());
    } else {
        for (size_t i = 0; i < trace.size(); i += step) {
            d.Feed((const uint8_t*)trace.data() + i, std::min(step, trace.size() - i));
        }
    }
    d.Finish();
    for (const auto& ev : d.TakeEvents()) {
        out.lines.push_back(EventText(ev));
        if (!EventJson(ev).empty()) {
            out.json.push_back(EventJson(ev));
        }
    }
    for (const auto& p : d.TakeProblems()) {
        out.problems.push_back(ProblemText("t", p));
    }
    out.totals = d.Summary();
    return out;
}

struct Case {
    const char* name;
    std::string trace;
    std::vector<std::string> lines;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kExchange = "*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 ";

const Case kCases[] = {
    {"exchange", kExchange,
     {"-> frame \"ABC\" bcc ok", "<- ACK", "<- frame \"OK\" bcc ok", "-> ACK"}},
    // The reader traced the device's ACK before the writer traced the frame.
    {"ack_ahead", " 06 *02 *41 *42 *43 *03 *41  02  4F  4B  03  05 *06 ",
     {"-> frame \"ABC\" bcc ok", "<- ACK (traced ahead of the frame it answers)", "<- frame \"OK\" bcc ok",
      "-> ACK"}},
    // ... and the whole reply as well.
    {"reply_ahead", " 06  02  4F  4B  03  05 *02 *41 *42 *43 *03 *41 *06 ",
     {"-> frame \"ABC\" bcc ok", "<- ACK (traced ahead of the frame it answers)",
      "<- frame \"OK\" bcc ok (traced ahead of the frame it answers)", "-> ACK"}},
    // The sent block lands inside the reply.
    {"reply_around_frame", " 06  02  4F *02 *41 *42 *43 *03 *41  4B  03  05 *06 ",
     {"-> frame \"ABC\" bcc ok", "<- ACK (traced ahead of the frame it answers)", "<- frame \"OK\" bcc ok",
      "-> ACK"}},
    // A NAK, the frame again; one full line of 20 entries means nothing.
    {"nak_then_ack", "*02 *41 *42 *43 *03 *41  15 *02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 \r\n",
     {"-> frame \"ABC\" bcc ok", "<- NAK", "-> frame \"ABC\" bcc ok (try 2)", "<- ACK", "<- frame \"OK\" bcc ok",
      "-> ACK"}},
    // The NAK for the first sending and the ACK for the second, both ahead of the second.
    {"nak_and_ack_ahead", "*02 *41 *03 *40  15  06 *02 *41 *03 *40 ",
     {"-> frame \"A\" bcc ok", "<- NAK", "-> frame \"A\" bcc ok (try 2)",
      "<- ACK (traced ahead of the frame it answers)"}},
    // A line break inside the reply; a blank and a Latin-1 byte rendered as the log does.
    {"line_break_in_frame",
     "*02 *50 *E7 *6F *20 *31 *03 *C8  06  02  54  3D  32  35  2E  30  20  6F  6B  03 \r\n 55 *06 ",
     {"-> frame \"P<E7>o<20>1\" bcc ok", "<- ACK", "<- frame \"T=25.0<20>ok\" bcc ok", "-> ACK"}},
    {"bad_reply_bcc", "*02 *41 *42 *43 *03 *41  06  02  4F  4B  03  06 *15 ",
     {"-> frame \"ABC\" bcc ok", "<- ACK", "<- frame \"OK\" bcc bad (received 06, computed 05)", "-> NAK"}},
    // Noise ahead of the ACK: the attempt fails, the frame goes again.
    {"noise", "*02 *41 *03 *40  99  98 *02 *41 *03 *40  06 ",
     {"-> frame \"A\" bcc ok", "<- 2 stray bytes 99 98", "-> frame \"A\" bcc ok (try 2)", "<- ACK"}},
    {"silent_device", "*02 *41 *03 *40 *02 *41 *03 *40 *02 *41 *03 *40 ",
     {"-> frame \"A\" bcc ok", "<- no answer (try 1)", "-> frame \"A\" bcc ok (try 2)", "<- no answer (try 2)",
      "-> frame \"A\" bcc ok (try 3)", "<- no answer (try 3)"}},
    // A frame after an ACK starts anew, even with the same text.
    {"same_text_twice", "*02 *41 *03 *40  06 *02 *41 *03 *40  06 ",
     {"-> frame \"A\" bcc ok", "<- ACK", "-> frame \"A\" bcc ok", "<- ACK"}},
    // STX inside the text is a text byte; a BCC of 03 closes the frame.
    {"stx_in_text_bcc_etx", "*02 *02 *03 *03  06 ", {"-> frame \"<02>\" bcc ok", "<- ACK"}},
    {"empty_text", "*02 *03 *01  06 ", {"-> frame \"\" bcc ok", "<- ACK"}},
    {"cut_by_end", "*02 *41 *03 *40  06  02  41  42 ",
     {"-> frame \"A\" bcc ok", "<- ACK", "<- partial frame \"AB\" (3 bytes, cut by the end of the trace)"}},
    // 7 entries of an earlier run, then an open that found the folders to be
    // made: 20 more entries on the same line, then the break.
    {"cut_by_open",
     "*02 *41 *03 *40  06  02  41 "
     "*02 *41 *42 *43 *03 *41  15 *02 *41 *42 *43 *03 *41  06  02  4F  4B  03  05 *06 \r\n",
     {"-> frame \"A\" bcc ok", "<- ACK", "<- partial frame \"A\" (2 bytes, cut by a new open)",
      "-- new open (trace line 1)", "-> frame \"ABC\" bcc ok", "<- NAK", "-> frame \"ABC\" bcc ok (try 2)", "<- ACK",
      "<- frame \"OK\" bcc ok", "-> ACK"}},
    // 21 entries on a line: the open is after the first.
    {"open_after_one", "*02 *02 *41 *03 *40  06 *02 *41 *03 *40  06 *02 *41 *03 *40  06 *02 *41 *03 *40  06 \r\n",
     {"-> partial frame \"\" (1 byte, cut by a new open)", "-- new open (trace line 1)", "-> frame \"A\" bcc ok",
      "<- ACK", "-> frame \"A\" bcc ok", "<- ACK", "-> frame \"A\" bcc ok", "<- ACK", "-> frame \"A\" bcc ok",
      "<- ACK"}},
    // An open's repeat of the same text is no retry.
    {"no_retry_across_open",
     "*02 *41 *03 *40 *02 *41 *03 *40 *02 *41 *03 *40 *02 *41 *03 *40 *02 *41 *03 *40 *02 *41 *03 *40 \r\n",
     {"-> frame \"A\" bcc ok", "<- no answer (try 1)", "-- new open (trace line 1)", "-> frame \"A\" bcc ok",
      "<- no answer (try 1)", "-> frame \"A\" bcc ok (try 2)", "<- no answer (try 2)", "-> frame \"A\" bcc ok (try 3)",
      "<- no answer (try 3)", "-> frame \"A\" bcc ok (try 4)", "<- no answer (try 4)", "-> frame \"A\" bcc ok (try 5)",
      "<- no answer (try 5)"}},
};

// What the decoder once got wrong: a stray ETX outside a frame is one stray
// byte and the next frame stands whole; a NAK traced ahead of its frame is
// shown behind it; a frame with no answer at all is marked, also at an open.
const Case kFaultCases[] = {
    {"stray_etx_received", "*02 *41 *03 *40  06  03  02  4F  4B  03  05 *06 ",
     {"-> frame \"A\" bcc ok", "<- ACK", "<- stray byte 03", "<- frame \"OK\" bcc ok", "-> ACK"}},
    {"stray_etx_sent", "*03 *02 *41 *03 *40  06 ", {"-> stray byte 03", "-> frame \"A\" bcc ok", "<- ACK"}},
    {"nak_ahead_of_first_frame", " 15 *02 *41 *03 *40  06 ",
     {"-> frame \"A\" bcc ok", "<- NAK (traced ahead of the frame it answers)", "<- ACK"}},
    {"no_answer_then_open",
     "*02 *41 *03 *40 *02 *41 *03 *40  06 *02 *41 *03 *40  06 *02 *41 *03 *40  06 *02 *41 *03 *40 *06 \r\n",
     {"-> frame \"A\" bcc ok", "<- no answer (try 1)", "-- new open (trace line 1)", "-> frame \"A\" bcc ok", "<- ACK",
      "-> frame \"A\" bcc ok", "<- ACK", "-> frame \"A\" bcc ok", "<- ACK", "-> frame \"A\" bcc ok", "-> ACK",
      "<- no answer (try 1)"}},
};

class TraceCases : public ::testing::TestWithParam<Case> {};

TEST_P(TraceCases, DecodesAsTheConversation)
{
    const Case& c = GetParam();
    const Decoded whole = Decode(c.trace);
    EXPECT_EQ(whole.lines, c.lines);
    EXPECT_TRUE(whole.problems.empty()) << whole.problems[0];
    // The pieces the input comes in change nothing.
    for (size_t step : {1, 3, 5}) {
        const Decoded pieces = Decode(c.trace, step);
        EXPECT_EQ(pieces.lines, c.lines) << "fed " << step << " bytes at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(Golden, TraceCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Faults, TraceCases, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A flood is counted whole, past the 256 bytes kept of it, on each side of that bound.
TEST(TraceDecoder, AFloodIsCountedWhole)
{
    for (size_t n : {256u, 257u, 1000u}) {
        std::string trace;
        for (size_t i = 0; i < n; ++i) trace += " 99 ";
        const Decoded d = Decode(trace);
        EXPECT_EQ(d.totals.received.strayBytes, n);
        EXPECT_EQ(d.lines, std::vector<std::string>{"<- " + std::to_string(n) +
                                                    " stray bytes 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 ..."});
    }
}

// Failures: NAKs from the device, bad BCCs, frames without an answer or with a
// stray one, frames cut short; a clean exchange has none.
TEST(TraceDecoder, FailuresAreCounted)
{
    struct F {
        std::string trace;
        uint64_t failures, noAnswer, strayAnswers;
    };
    const F cases[] = {
        {kExchange, 0, 0, 0},
        {"*02 *41 *03 *40  15 *02 *41 *03 *40  06 ", 1, 0, 0},
        {"*02 *41 *03 *40 *02 *41 *03 *40  06 ", 1, 1, 0},
        {"*02 *41 *03 *40 ", 1, 1, 0},
        {"*02 *41 *03 *40  99 *02 *41 *03 *40  06 ", 1, 0, 1},
        {"*02 *41 *03 *40  06  02  4F  4B  03  06 *15 ", 1, 0, 0},
        {"*02 *41 *03 *40  06  02  4F ", 1, 0, 0},
    };
    for (const F& c : cases) {
        const Decoded d = Decode(c.trace);
        EXPECT_EQ(d.totals.Failures(), c.failures) << c.trace;
        EXPECT_EQ(d.totals.noAnswer, c.noAnswer) << c.trace;
        EXPECT_EQ(d.totals.strayAnswers, c.strayAnswers) << c.trace;
    }
}

// The JSON gives the text's own bytes (a Latin-1 character, a blank) beside
// the log's rendering, the hex of every wire byte, and the try.
TEST(TraceDecoder, JsonGivesTheBytesAsTextAndHex)
{
    const Decoded d = Decode("*02 *50 *E7 *6F *20 *31 *03 *C8 *02 *50 *E7 *6F *20 *31 *03 *C8  06 ");
    ASSERT_EQ(d.json.size(), 4u);
    EXPECT_EQ(d.json[2], R"({"dir": "sent", "kind": "frame", "text": "P\u00e7o 1", "rendering": "P<E7>o<20>1", )"
                         R"("bcc_ok": true, "try": 2, "hex": "02 50 E7 6F 20 31 03 C8", "bytes": 8, "offset": 32, "line": 1})");
    EXPECT_EQ(d.json[1], R"({"dir": "received", "kind": "no_answer", "try": 1})");
}

// Live: each unit as soon as it is whole, none held for a long line; a restart
// (the trace deleted by an open) cuts what was in progress and counts anew.
TEST(TraceDecoder, LiveUnitsComeAtOnceAndARestartIsAnOpen)
{
    Decoder d;
    d.SetLive(true);
    d.SetStamp("10:00:00.000");
    const std::string a = "*02 *41 *03 *40 ";
    d.Feed((const uint8_t*)a.data(), a.size());
    auto ev = d.TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(EventText(ev[0]), "10:00:00.000 -> frame \"A\" bcc ok");
    d.SetStamp("10:00:02.500");
    const std::string b = " 02  41 ";
    d.Feed((const uint8_t*)b.data(), b.size());
    EXPECT_TRUE(d.TakeEvents().empty());
    d.Restart();
    std::vector<std::string> lines;
    for (const auto& e : d.TakeEvents()) lines.push_back(EventText(e));
    EXPECT_EQ(lines, (std::vector<std::string>{"10:00:02.500 <- partial frame \"A\" (2 bytes, cut by a new open)",
                                               "10:00:02.500 -- new open (trace line 1)"}));
    d.Feed((const uint8_t*)a.data(), a.size());
    ev = d.TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].offset, 0u);
    EXPECT_EQ(ev[0].attempt, 1);
    // An ACK with no frame awaiting it is held for the frame it may answer;
    // when nothing more comes for a while it is shown as it is.
    const std::string ack = " 06  06 ";
    d.Feed((const uint8_t*)ack.data(), ack.size());
    ASSERT_EQ(d.TakeEvents().size(), 1u);  // the first answers the frame
    EXPECT_TRUE(d.TakeEvents().empty());
    d.Idle();
    ev = d.TakeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(EventText(ev[0]), "10:00:02.500 <- ACK");
}

// Exactly 20 entries on a line: no open.
TEST(TraceDecoder, TwentyEntriesOnALineHoldNoOpen)
{
    const Decoded d = Decode("*02 *41 *03 *40  06 *02 *41 *03 *40  06 *02 *41 *03 *40  06 *02 *41 *03 *40 \r\n 06 ");
    EXPECT_EQ(d.totals.opens, 0u);
    EXPECT_EQ(d.totals.sent.frames, 4u);
    EXPECT_EQ(d.totals.received.acks, 4u);
}

TEST(TraceDecoder, JsonCarriesTheFieldsAndTheSummaryTheCounts)
{
    const Decoded d = Decode("*02 *41 *42 *43 *03 *41  15 *02 *41 *42 *43 *03 *41  06  77  02  4F  4B  03  06 \r\n"
                             "*15  02  41 ");
    const std::vector<std::string> want = {
        R"({"dir": "sent", "kind": "frame", "text": "ABC", "rendering": "ABC", "bcc_ok": true, "try": 1, )"
        R"("hex": "02 41 42 43 03 41", "bytes": 6, "offset": 0, "line": 1})",
        R"({"dir": "received", "kind": "nak", "hex": "15", "bytes": 1, "offset": 24, "line": 1})",
        R"({"dir": "sent", "kind": "frame", "text": "ABC", "rendering": "ABC", "bcc_ok": true, "try": 2, )"
        R"("hex": "02 41 42 43 03 41", "bytes": 6, "offset": 28, "line": 1})",
        R"({"dir": "received", "kind": "ack", "hex": "06", "bytes": 1, "offset": 52, "line": 1})",
        R"({"dir": "received", "kind": "noise", "hex": "77", "bytes": 1, "offset": 56, "line": 1})",
        R"({"dir": "received", "kind": "frame", "text": "OK", "rendering": "OK", "bcc_ok": false, "bcc": "06", )"
        R"("bcc_computed": "05", "hex": "02 4F 4B 03 06", "bytes": 5, "offset": 60, "line": 1})",
        R"({"dir": "sent", "kind": "nak", "hex": "15", "bytes": 1, "offset": 82, "line": 2})",
        R"({"dir": "received", "kind": "partial", "text": "A", "rendering": "A", "hex": "02 41", "bytes": 2, )"
        R"("offset": 86, "line": 2, "cut_by": "end"})",
    };
    EXPECT_EQ(d.json, want);
    EXPECT_EQ(SummaryJson(d.totals),
              R"({"kind": "summary", "frames_sent": 2, "frames_received": 1, "bad_bcc_sent": 0, )"
              R"("bad_bcc_received": 1, "acks_sent": 0, "acks_received": 1, "naks_sent": 1, "naks_received": 1, )"
              R"("retries": 1, "stray_bytes_sent": 0, "stray_bytes_received": 1, "partial_sent": 0, )"
              R"("partial_received": 1, "no_answer": 0, "stray_answers": 0, "opens": 0, "problems": 0, "failures": 3})");
    EXPECT_EQ(SummaryText(d.totals),
              "summary:\n"
              "  frames:       2 sent, 1 received\n"
              "  bad BCC:      0 sent, 1 received\n"
              "  ACKs:         0 sent, 1 received\n"
              "  NAKs:         1 sent, 1 received\n"
              "  retries:      1\n"
              "  stray bytes:  0 sent, 1 received\n"
              "  partial:      0 sent, 1 received\n"
              "  no answer:    0\n"
              "  stray answer: 0\n"
              "  new opens:    0\n"
              "  problems:     0\n"
              "  failures:     3\n");
}

// Whatever is not an entry is named with its position and skipped; the
// entries around it decode as before.
TEST(TraceDecoder, MalformedPlacesAreReportedAndSkipped)
{
    struct Bad {
        std::string trace;
        std::vector<std::string> problems;
        std::vector<std::string> lines;
    };
    const Bad cases[] = {
        {"*02 *4G *41 *03 *40 ",
         {"kestrova-trace: t: line 1, column 5 (byte 4): skipped 4 bytes that are not trace entries: \"*4G \""},
         {"-> frame \"A\" bcc ok", "<- no answer (try 1)"}},
        // lower-case digits are not what the library writes
        {"*02 *41 *03 *40  0a  06 ",
         {"kestrova-trace: t: line 1, column 17 (byte 16): skipped 4 bytes that are not trace entries: \" 0a \""},
         {"-> frame \"A\" bcc ok", "<- ACK"}},
        // an entry cut short by a line break, on the second line
        {"*02 *41 *03 *40 \r\n 0\r\n 06 ",
         {"kestrova-trace: t: line 2, column 1 (byte 18): skipped 2 bytes that are not trace entries: \" 0\""},
         {"-> frame \"A\" bcc ok", "<- ACK"}},
        // binary junk between entries
        {std::string("*02 *41 \x00\xFF\"\\\x1B*03 *40 ", 21),
         {"kestrova-trace: t: line 1, column 9 (byte 8): skipped 5 bytes that are not trace entries: "
          "\"\\x00\\xFF\\x22\\x5C\\x1B\""},
         {"-> frame \"A\" bcc ok", "<- no answer (try 1)"}},
        // the trace ends inside an entry
        {"*02 *41 *03 *40  0",
         {"kestrova-trace: t: line 1, column 17 (byte 16): the trace ends inside an entry: \" 0\""},
         {"-> frame \"A\" bcc ok", "<- no answer (try 1)"}},
        // a lone CR
        {"*02 *41 \r*03 *40 ",
         {"kestrova-trace: t: line 1, column 9 (byte 8): skipped 1 byte that is not a trace entry: \"\\x0D\""},
         {"-> frame \"A\" bcc ok", "<- no answer (try 1)"}},
    };
    for (const Bad& c : cases) {
        for (size_t step : {0, 1}) {
            const Decoded d = Decode(c.trace, step);
            EXPECT_EQ(d.problems, c.problems) << c.trace;
            EXPECT_EQ(d.lines, c.lines) << c.trace;
            EXPECT_EQ(d.totals.problems, c.problems.size());
        }
    }
}

// A line with junk in it gives no open, however many entries it holds.
TEST(TraceDecoder, NoOpenIsInferredOnATroubledLine)
{
    std::string line;
    for (int i = 0; i < 21; ++i) line += " 99 ";
    const Decoded clean = Decode(line + "\r\n");
    EXPECT_EQ(clean.totals.opens, 1u);
    const Decoded troubled = Decode("xx" + line + "\r\n");
    EXPECT_EQ(troubled.totals.opens, 0u);
    EXPECT_EQ(troubled.lines, std::vector<std::string>{"<- 21 stray bytes 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 ..."});
}

// A frame without ETX keeps kMaxKeptText bytes of text and counts the rest.
TEST(TraceDecoder, AnEndlessFrameIsKeptWithinItsBound)
{
    std::string trace = " 02 ";
    for (size_t i = 0; i < Decoder::kMaxKeptText + 1; ++i) trace += " 41 ";
    Decoder d;
    d.Feed((const uint8_t*)trace.data(), trace.size());
    d.Finish();
    const auto events = d.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Partial);
    EXPECT_EQ(events[0].bytes.size(), Decoder::kMaxKeptText);
    EXPECT_TRUE(events[0].textCut);
    EXPECT_EQ(events[0].wireBytes, Decoder::kMaxKeptText + 2);
    EXPECT_EQ(RenderText(events[0].bytes, true).substr(Decoder::kMaxKeptText), "...");

    std::string fits = " 02 ";
    for (size_t i = 0; i < Decoder::kMaxKeptText; ++i) fits += " 41 ";
    Decoder e;
    e.Feed((const uint8_t*)fits.data(), fits.size());
    e.Finish();
    EXPECT_FALSE(e.TakeEvents()[0].textCut);
}

// The rendering is the log's own (FrameToText).
TEST(TraceDecoder, RendersTextsAsTheLogDoes)
{
    EXPECT_EQ(RenderText({'a', 'b', 'c', '=', '>', '.', 0x7B, 0x7F, 0xE3, 0x00, '"'}), "abc=>.<7B><7F><E3><00><22>");
}

}  // namespace
