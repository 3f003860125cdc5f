// The telnet and COM-PORT-OPTION codec over plain buffers: the parser's
// transcript of serial bytes and events for a server's streams (whole, cut
// into single bytes, and into a data buffer of one byte), the escaping both
// ways, the commands' bytes, and the answers to a server's negotiation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_test_util.h"
#include "platform/net/telnet.h"

namespace {

using net_test::B;
using net_test::Bytes;
using net_test::Hex;

// Runs the parser over the stream in pieces of `chunk` bytes with a data
// buffer of `room` bytes, and writes what came out as one line: serial bytes
// as "d:XX" and events as "WILL 44", "SB 44 [6B 20]" (cut: "SB! ..."), "CMD F1".
std::string Transcript(const Bytes& in, size_t chunk, size_t room)
{
    // One parser lives through the whole stream, because a command may begin in one piece and end
    // in the next. Its state has to carry over between calls.
    TelParser p = {};
    std::string out;
    // Holds 64 bytes, so room must not be larger; the callers pass 64 or 1.
    uint8_t data[64];
    size_t pos = 0;
    int guard = 0;
    // The guard ends the loop if the parser stops taking input. It then stands at exactly 10000,
    // which the check after the loop reports as a failure instead of hanging the test.
    while (pos < in.size() && ++guard < 10000) {
        // With chunk 1 the stream is also cut between an IAC and its verb, and between the verb
        // and its option.
        const size_t piece = std::min(chunk, in.size() - pos);
        size_t used = 0;
        TelEvent ev;
        // A call hands back n serial bytes and at most one event, and used says how far it read.
        // The next call starts from there, so input left unread after an event or a full buffer is
        // offered again.
        const size_t n = TelParse(&p, in.data() + pos, piece, data, room, &used, &ev);
        EXPECT_LE(used, piece);
        EXPECT_LE(n, room);
        pos += used;
        // Serial bytes are written before the event of the same call, so the transcript is right
        // only if the parser stops at an event and leaves later bytes for the next call. For 41 FF
        // FD 2C 42 that gives "d:41 DO 44 d:42".
        for (size_t i = 0; i < n; ++i) {
            char buf[8];
            snprintf(buf, sizeof buf, "d:%02X ", data[i]);
            out += buf;
        }
        char buf[64];
        // ev is declared without a value, so this relies on TelParse setting kind on each call,
        // also when nothing happened.
        switch (ev.kind) {
        case TEL_EV_NONE: break;
        case TEL_EV_WILL: snprintf(buf, sizeof buf, "WILL %d ", ev.option); out += buf; break;
        case TEL_EV_WONT: snprintf(buf, sizeof buf, "WONT %d ", ev.option); out += buf; break;
        case TEL_EV_DO: snprintf(buf, sizeof buf, "DO %d ", ev.option); out += buf; break;
        case TEL_EV_DONT: snprintf(buf, sizeof buf, "DONT %d ", ev.option); out += buf; break;
        case TEL_EV_OTHER: snprintf(buf, sizeof buf, "CMD %02X ", ev.command); out += buf; break;
        case TEL_EV_SB:
            // Checked before the value is printed, since the length decides how much of ev.value
            // is read. The longest text in the cases, 16 bytes with the cut mark, takes 57
            // characters and fits buf.
            EXPECT_LE(ev.length, TEL_SB_MAX);
            snprintf(buf, sizeof buf, "SB%s %d [%s] ", ev.cut ? "!" : "", ev.option,
                     Hex(Bytes(ev.value, ev.value + ev.length)).c_str());
            out += buf;
            break;
        }
    }
    EXPECT_LT(guard, 10000) << "the parser stopped making progress";
    // Each item ends in a space, so the last one is dropped. A stream that yields nothing stays an
    // empty string, on which pop_back would be undefined.
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

// One stream and the single transcript expected from it, however the stream is cut and however
// small the data buffer is.
struct ParseCase {
    const char* name;
    Bytes in;
    const char* transcript;
};

TEST(TelParse, StreamsGiveTheirSerialBytesAndEventsInOrder)
{
    // Option 0x2C prints as 44. A value broken off by another command is still reported, marked as
    // cut: a verb after it gives its own event, while FF F1 gives none. Of an 18-byte value the
    // first 16 are kept and the rest is dropped up to the closing FF F0, so the 0x41 behind it is
    // serial data again. A command left unfinished at the end of the stream produces no event.
    const ParseCase cases[] = {
        {"plain bytes", B({0x02, 0x41, 0x03, 0x40}), "d:02 d:41 d:03 d:40"},
        {"doubled 0xFF is one byte", B({0x41, 0xFF, 0xFF, 0x42}), "d:41 d:FF d:42"},
        {"two doubled 0xFF", B({0xFF, 0xFF, 0xFF, 0xFF}), "d:FF d:FF"},
        {"negotiation between bytes", B({0x41, 0xFF, 0xFD, 0x2C, 0x42}), "d:41 DO 44 d:42"},
        {"all four verbs", B({0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x03, 0xFF, 0xFD, 0x2C, 0xFF, 0xFE, 0x01}),
         "WILL 0 WONT 3 DO 44 DONT 1"},
        {"modem state notification", B({0xFF, 0xFA, 0x2C, 0x6B, 0x20, 0xFF, 0xF0, 0x06}), "SB 44 [6B 20] d:06"},
        {"0xFF inside a value", B({0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFF, 0xFF, 0xF0}), "SB 44 [6B FF]"},
        {"baud rate answer", B({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}),
         "SB 44 [65 00 00 25 80]"},
        {"empty subnegotiation", B({0xFF, 0xFA, 0x2C, 0xFF, 0xF0}), "SB 44 []"},
        {"other commands", B({0xFF, 0xF1, 0x41, 0xFF, 0xF6}), "CMD F1 d:41 CMD F6"},
        {"stray SE", B({0xFF, 0xF0, 0x41}), "CMD F0 d:41"},
        {"verb inside a value cuts it", B({0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFD, 0x00, 0x41}), "SB! 44 [6B] DO 0 d:41"},
        {"other command inside a value cuts it", B({0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xF1, 0x41}), "SB! 44 [6B] d:41"},
        {"SB inside a value starts a new one", B({0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0}),
         "SB! 44 [6B] SB 44 [6B 30]"},
        {"value longer than the store",
         B({0xFF, 0xFA, 0x2C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xFF, 0xF0, 0x41}),
         "SB! 44 [01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10] d:41"},
        {"value of exactly the store",
         B({0xFF, 0xFA, 0x2C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF, 0xF0}),
         "SB 44 [01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10]"},
        {"stream ends inside a command", B({0x41, 0xFF, 0xFB}), "d:41"},
        {"stream ends inside a value", B({0xFF, 0xFA, 0x2C, 0x6B, 0x20}), ""},
    };
    // The three runs must agree: the whole stream at once, a cut after each byte, and a full data
    // buffer after each serial byte.
    for (const ParseCase& c : cases) {
        EXPECT_EQ(c.transcript, Transcript(c.in, c.in.size(), 64)) << c.name << " (whole)";
        EXPECT_EQ(c.transcript, Transcript(c.in, 1, 64)) << c.name << " (byte by byte)";
        EXPECT_EQ(c.transcript, Transcript(c.in, c.in.size(), 1)) << c.name << " (one byte of room)";
    }
}

TEST(TelParse, StopsWhenTheDataBufferIsFullAndGoesOnFromThere)
{
    TelParser p = {};
    const Bytes in = B({0x41, 0x42, 0xFF, 0xFF, 0x43});
    uint8_t data[2];
    size_t used = 0;
    TelEvent ev;
    // 0x41 and 0x42 fill the buffer, so the call returns with the doubled 0xFF still ahead.
    EXPECT_EQ(2u, TelParse(&p, in.data(), in.size(), data, 2, &used, &ev));
    EXPECT_EQ(TEL_EV_NONE, ev.kind);
    // The escaped 0xFF is not taken without room for it (its IAC at most).
    ASSERT_GE(used, 2u);
    ASSERT_LE(used, 3u);
    size_t at = used;
    // With no room at all the parser may still take the first 0xFF of the pair, but must not lose
    // the byte it stands for. That is why the position may reach 3 and no further.
    EXPECT_EQ(0u, TelParse(&p, in.data() + at, in.size() - at, data, 0, &used, &ev));
    at += used;
    ASSERT_LE(at, 3u);
    // Whether the parser stood at 2 or 3, this call has to deliver 0xFF and 0x43 and end at 5.
    // used counts from the start of each call, so it is added to at.
    EXPECT_EQ(2u, TelParse(&p, in.data() + at, in.size() - at, data, 2, &used, &ev));
    EXPECT_EQ(in.size(), at + used);
    EXPECT_EQ(0xFF, data[0]);
    EXPECT_EQ(0x43, data[1]);
}

TEST(TelEscape, DoublesEveryFFAndNeverCutsOneInHalf)
{
    const Bytes in = B({0x41, 0xFF, 0x42});
    uint8_t out[8];
    size_t used = 0;
    // The return value counts bytes written and used counts input bytes taken. They differ by one
    // for each doubled 0xFF: here 4 and 3.
    EXPECT_EQ(4u, TelEscape(in.data(), in.size(), out, sizeof out, &used));
    EXPECT_EQ(3u, used);
    EXPECT_EQ("41 FF FF 42", Hex(Bytes(out, out + 4)));
    // Room for two bytes: the 0xFF needs two, so only 0x41 goes.
    EXPECT_EQ(1u, TelEscape(in.data(), in.size(), out, 2, &used));
    // The caller goes on from used, so the untaken 0xFF is sent whole with the next buffer.
    EXPECT_EQ(1u, used);
    // Room for three: 0x41 and the doubled 0xFF.
    EXPECT_EQ(3u, TelEscape(in.data(), in.size(), out, 3, &used));
    EXPECT_EQ(2u, used);
}

TEST(TelEscape, EveryByteValueComesBackThroughTheParser)
{
    // Each value is followed by 0xFF, so the next value comes right behind an escaped 0xFF. Values
    // such as 0xFB or 0xF0, which would be commands after a single 0xFF, must come back as data
    // there.
    Bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<uint8_t>(i));
        all.push_back(0xFF);
    }
    uint8_t wire[1024];
    size_t used = 0;
    const size_t n = TelEscape(all.data(), all.size(), wire, sizeof wire, &used);
    ASSERT_EQ(all.size(), used);
    // The 512 bytes hold 257 times 0xFF: 256 added ones and the value 255 itself. The wire form is
    // therefore 769 bytes, which fits the 1024.
    EXPECT_EQ(all.size() + 257, n);
    TelParser p = {};
    uint8_t back[600];
    TelEvent ev;
    // One call is enough, because there is room for all 512 bytes and no event should interrupt
    // the data.
    const size_t got = TelParse(&p, wire, n, back, sizeof back, &used, &ev);
    EXPECT_EQ(n, used);
    EXPECT_EQ(TEL_EV_NONE, ev.kind);
    EXPECT_EQ(all, Bytes(back, back + got));
}

struct CommandCase {
    const char* name;
    Bytes wire;
    const char* expected;
};

TEST(TelComPort, CommandsAreTheirGoldenBytes)
{
    uint8_t buf[32];
    // Both helpers write into the same buf and return a copy, so building one case does not
    // overwrite the bytes of another.
    auto Cmd = [&](uint8_t command, Bytes value) {
        const size_t n = TelComPort(command, value.data(), value.size(), buf, sizeof buf);
        return Bytes(buf, buf + n);
    };
    auto Baud = [&](uint32_t baud) { return Bytes(buf, buf + TelSetBaudRate(baud, buf, sizeof buf)); };
    // The frame is FF FA 2C, the command, the value, then FF F0. A speed goes as four bytes,
    // highest first: 9600 is 0x2580, so 00 00 25 80. 0xFF00FF is 00 FF 00 FF, and each FF in it is
    // doubled. The mask value 0xFF is doubled the same way.
    const CommandCase cases[] = {
        {"9600 baud", Baud(9600), "FF FA 2C 01 00 00 25 80 FF F0"},
        {"1200 baud", Baud(1200), "FF FA 2C 01 00 00 04 B0 FF F0"},
        {"a speed with 0xFF bytes", Baud(0xFF00FFu), "FF FA 2C 01 00 FF FF 00 FF FF FF F0"},
        {"7 data bits", Cmd(TEL_CPO_SET_DATASIZE, B({7})), "FF FA 2C 02 07 FF F0"},
        {"even parity", Cmd(TEL_CPO_SET_PARITY, B({TEL_PARITY_EVEN})), "FF FA 2C 03 03 FF F0"},
        {"two stop bits", Cmd(TEL_CPO_SET_STOPSIZE, B({TEL_STOPSIZE_2})), "FF FA 2C 04 02 FF F0"},
        {"DTR on", Cmd(TEL_CPO_SET_CONTROL, B({TEL_CONTROL_DTR_ON})), "FF FA 2C 05 08 FF F0"},
        {"DTR off", Cmd(TEL_CPO_SET_CONTROL, B({TEL_CONTROL_DTR_OFF})), "FF FA 2C 05 09 FF F0"},
        {"modem state mask", Cmd(TEL_CPO_SET_MODEMSTATE_MASK, B({0xFF})), "FF FA 2C 0B FF FF FF F0"},
        {"purge both", Cmd(TEL_CPO_PURGE_DATA, B({TEL_PURGE_BOTH})), "FF FA 2C 0C 03 FF F0"},
        {"no value", Cmd(TEL_CPO_NOTIFY_MODEMSTATE, B({})), "FF FA 2C 07 FF F0"},
    };
    for (const CommandCase& c : cases) {
        EXPECT_EQ(c.expected, Hex(c.wire)) << c.name;
    }
}

TEST(TelComPort, WritesNothingWhenTheCommandDoesNotFit)
{
    uint8_t buf[16];
    // 0xFF is chosen because it takes two bytes on the wire. A size check that forgot the doubling
    // would accept the 7-byte buffer.
    const uint8_t v = 0xFF;
    // IAC SB 44 0B FF FF IAC SE: 8 bytes.
    EXPECT_EQ(0u, TelComPort(TEL_CPO_SET_MODEMSTATE_MASK, &v, 1, buf, 7));
    EXPECT_EQ(8u, TelComPort(TEL_CPO_SET_MODEMSTATE_MASK, &v, 1, buf, 8));
    // A speed without 0xFF bytes needs 4 bytes of head, 4 of value and 2 of end, so 10 fit and 9
    // do not.
    EXPECT_EQ(0u, TelSetBaudRate(9600, buf, 9));
    EXPECT_EQ(10u, TelSetBaudRate(9600, buf, 10));
    EXPECT_EQ(0u, TelCommand(TEL_DO, TEL_OPT_BINARY, buf, 2));
    EXPECT_EQ(3u, TelCommand(TEL_DO, TEL_OPT_BINARY, buf, 3));
}

TEST(TelComPort, LineSettingsMapFromTheirWin32Values)
{
    // The numbers differ between the two sides: even parity is 2 in Win32 and 3 on the wire. The
    // last row of each table is a value outside the known ones, which gives 0.
    const uint8_t parity[][2] = {{0, TEL_PARITY_NONE}, {1, TEL_PARITY_ODD}, {2, TEL_PARITY_EVEN},
                                 {3, TEL_PARITY_MARK}, {4, TEL_PARITY_SPACE}, {5, 0}};
    for (const auto& p : parity) {
        EXPECT_EQ(p[1], TelParityOf(p[0])) << int(p[0]);
    }
    const uint8_t stop[][2] = {{0, TEL_STOPSIZE_1}, {1, TEL_STOPSIZE_15}, {2, TEL_STOPSIZE_2}, {3, 0}};
    for (const auto& s : stop) {
        EXPECT_EQ(s[1], TelStopSizeOf(s[0])) << int(s[0]);
    }
}

TEST(TelNegotiation, StartAsksForTheOptionsOfAComPortClient)
{
    TelOptions o = {};
    uint8_t buf[15];
    // Five commands of three bytes need 15. The short call must leave the options so that the next
    // call with the same o still writes the full set.
    EXPECT_EQ(0u, TelStartNegotiation(&o, buf, 14));
    ASSERT_EQ(15u, TelStartNegotiation(&o, buf, sizeof buf));
    // In order: WILL 44, WILL 0, DO 0, WILL 3, DO 3. There is no DO 44, so a server's own WILL 44
    // is a new request and gets a reply, unlike its WILL 0.
    EXPECT_EQ("FF FB 2C FF FB 00 FF FD 00 FF FB 03 FF FD 03", Hex(Bytes(buf, buf + 15)));
}

// An event from the server with the reply and the option masks expected after it. DO and DONT
// concern the local side, WILL and WONT the remote side.
struct AnswerCase {
    const char* name;
    TelEventKind kind;
    uint8_t option;
    const char* reply; // hex, "" for none
    uint8_t localOn, remoteOn, localRefused;
};

TEST(TelNegotiation, AnswersFollowTheRulesOfTheProtocol)
{
    // The masks are compared whole, so a bit set for some other option fails the case too.
    const uint8_t bin = TelOptionBit(TEL_OPT_BINARY);
    const uint8_t cpo = TelOptionBit(TEL_OPT_COMPORT);
    // Each case starts after TelStartNegotiation (all asked, nothing on).
    const AnswerCase cases[] = {
        {"DO an asked option is its answer", TEL_EV_DO, TEL_OPT_COMPORT, "", cpo, 0, 0},
        {"DONT an asked option is a refusal", TEL_EV_DONT, TEL_OPT_COMPORT, "", 0, 0, cpo},
        {"WILL an asked option is its answer", TEL_EV_WILL, TEL_OPT_BINARY, "", 0, bin, 0},
        {"WONT an asked option is a refusal", TEL_EV_WONT, TEL_OPT_SGA, "", 0, 0, 0},
        {"DO an unknown option is refused", TEL_EV_DO, 24, "FF FC 18", 0, 0, 0},
        {"WILL an unknown option is refused", TEL_EV_WILL, 1, "FF FE 01", 0, 0, 0},
        {"DONT an unknown option needs nothing", TEL_EV_DONT, 24, "", 0, 0, 0},
        {"WONT an unknown option needs nothing", TEL_EV_WONT, 1, "", 0, 0, 0},
        {"WILL COM-PORT of the server is taken", TEL_EV_WILL, TEL_OPT_COMPORT, "FF FD 2C", 0, cpo, 0},
    };
    for (const AnswerCase& c : cases) {
        // Fresh options for each case, so an answer recorded in one cannot change the reply in the
        // next.
        TelOptions o = {};
        uint8_t buf[16];
        TelStartNegotiation(&o, buf, sizeof buf);
        const size_t n = TelAnswer(&o, c.kind, c.option, buf, sizeof buf);
        EXPECT_EQ(c.reply, Hex(Bytes(buf, buf + n))) << c.name;
        EXPECT_EQ(c.localOn, o.localOn) << c.name;
        EXPECT_EQ(c.remoteOn, o.remoteOn) << c.name;
        EXPECT_EQ(c.localRefused, o.localRefused) << c.name;
    }
}

TEST(TelNegotiation, ARepeatedRequestIsNotAnsweredAgainSoNoLoopStarts)
{
    // No request is pending here, so a DO counts as the server's own wish and gets a WILL. After
    // TelStartNegotiation the same DO would be an answer and get no reply.
    TelOptions o = {};
    uint8_t buf[16];
    // Nothing asked: the server's DO is answered once, its repeat not at all.
    EXPECT_EQ("FF FB 00", Hex(Bytes(buf, buf + TelAnswer(&o, TEL_EV_DO, TEL_OPT_BINARY, buf, sizeof buf))));
    EXPECT_EQ(0u, TelAnswer(&o, TEL_EV_DO, TEL_OPT_BINARY, buf, sizeof buf));
    EXPECT_EQ("FF FD 03", Hex(Bytes(buf, buf + TelAnswer(&o, TEL_EV_WILL, TEL_OPT_SGA, buf, sizeof buf))));
    EXPECT_EQ(0u, TelAnswer(&o, TEL_EV_WILL, TEL_OPT_SGA, buf, sizeof buf));
    // Turning an option off is answered once, then it is off.
    EXPECT_EQ("FF FC 00", Hex(Bytes(buf, buf + TelAnswer(&o, TEL_EV_DONT, TEL_OPT_BINARY, buf, sizeof buf))));
    EXPECT_EQ(0u, TelAnswer(&o, TEL_EV_DONT, TEL_OPT_BINARY, buf, sizeof buf));
    EXPECT_EQ("FF FE 03", Hex(Bytes(buf, buf + TelAnswer(&o, TEL_EV_WONT, TEL_OPT_SGA, buf, sizeof buf))));
    EXPECT_EQ(0u, TelAnswer(&o, TEL_EV_WONT, TEL_OPT_SGA, buf, sizeof buf));
    // Both options were switched on and off again, so no bit may remain on either side.
    EXPECT_EQ(0, o.localOn);
    EXPECT_EQ(0, o.remoteOn);
    // A refused option taken later, on the server's own DO, is no longer refused.
    TelOptions r = {};
    TelStartNegotiation(&r, buf, sizeof buf);
    TelAnswer(&r, TEL_EV_DONT, TEL_OPT_COMPORT, buf, sizeof buf);
    EXPECT_EQ(TelOptionBit(TEL_OPT_COMPORT), r.localRefused);
    // The DONT closed the pending request, so this DO is a new one and needs a WILL in reply.
    EXPECT_EQ("FF FB 2C", Hex(Bytes(buf, buf + TelAnswer(&r, TEL_EV_DO, TEL_OPT_COMPORT, buf, sizeof buf))));
    EXPECT_EQ(0, r.localRefused);
    // Too little room: no answer and no change.
    TelOptions s = {};
    EXPECT_EQ(0u, TelAnswer(&s, TEL_EV_DO, TEL_OPT_BINARY, buf, 2));
    // The reply takes 3 bytes. If the option were marked on without it being sent, a repeated DO
    // would get no answer and the server would never hear the agreement.
    EXPECT_EQ(0, s.localOn);
}

} // namespace
