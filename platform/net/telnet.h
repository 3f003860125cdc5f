// The telnet protocol and its COM-PORT-OPTION (RFC 854, 855, 2217) as pure
// functions over buffers: escaping of the serial bytes both ways, the parser of
// what a server sends, the answers to its option negotiation, and the
// COM-PORT-OPTION commands a client sends.
//
// Nothing here calls the operating system or allocates: the network port of
// both platforms (net_port.cpp) drives these over its socket, and the tests and
// the fuzz target drive them over plain buffers. What a server sends is outside
// input: every length is bounded by the caller's buffers and by the fixed
// subnegotiation store below.
#pragma once

#include <cstddef>
#include <cstdint>

// Telnet command bytes.
#define TEL_IAC 255u
#define TEL_DONT 254u
#define TEL_DO 253u
#define TEL_WONT 252u
#define TEL_WILL 251u
#define TEL_SB 250u
#define TEL_SE 240u

// The options this client speaks.
#define TEL_OPT_BINARY 0u
#define TEL_OPT_SGA 3u
#define TEL_OPT_COMPORT 44u

// COM-PORT-OPTION commands, client to server; a server answers with the
// command plus TEL_CPO_SERVER.
#define TEL_CPO_SET_BAUDRATE 1u
#define TEL_CPO_SET_DATASIZE 2u
#define TEL_CPO_SET_PARITY 3u
#define TEL_CPO_SET_STOPSIZE 4u
#define TEL_CPO_SET_CONTROL 5u
#define TEL_CPO_NOTIFY_LINESTATE 6u
#define TEL_CPO_NOTIFY_MODEMSTATE 7u
#define TEL_CPO_FLOWCONTROL_SUSPEND 8u
#define TEL_CPO_FLOWCONTROL_RESUME 9u
#define TEL_CPO_SET_LINESTATE_MASK 10u
#define TEL_CPO_SET_MODEMSTATE_MASK 11u
#define TEL_CPO_PURGE_DATA 12u
#define TEL_CPO_SERVER 100u

// Values of SET-PARITY, SET-STOPSIZE, SET-CONTROL and PURGE-DATA.
#define TEL_PARITY_NONE 1u
#define TEL_PARITY_ODD 2u
#define TEL_PARITY_EVEN 3u
#define TEL_PARITY_MARK 4u
#define TEL_PARITY_SPACE 5u
#define TEL_STOPSIZE_1 1u
#define TEL_STOPSIZE_2 2u
#define TEL_STOPSIZE_15 3u
#define TEL_CONTROL_DTR_ON 8u
#define TEL_CONTROL_DTR_OFF 9u
#define TEL_PURGE_RX 1u
#define TEL_PURGE_TX 2u
#define TEL_PURGE_BOTH 3u

// Bits of a NOTIFY-MODEMSTATE value. The four line bits sit where the Win32
// modem status word has MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON.
#define TEL_MODEM_CTS 0x10u
#define TEL_MODEM_DSR 0x20u
#define TEL_MODEM_RI 0x40u
#define TEL_MODEM_CD 0x80u
#define TEL_MODEM_LINES 0xF0u

// The longest subnegotiation value kept (a baud rate takes 4 bytes); the rest
// of a longer one is dropped and the subnegotiation marked cut.
#define TEL_SB_MAX 16u

// What the parser stopped for, besides running out of input or data room.
enum TelEventKind : uint8_t {
    TEL_EV_NONE = 0,
    TEL_EV_WILL,   // the server offers (or agrees to) an option of its side
    TEL_EV_WONT,   // the server refuses or ends an option of its side
    TEL_EV_DO,     // the server asks (or agrees) that this side uses an option
    TEL_EV_DONT,   // the server refuses or ends an option of this side
    TEL_EV_SB,     // a whole subnegotiation: option, value (cut when too long)
    TEL_EV_OTHER,  // another telnet command (NOP, AYT, GA...): nothing to do
};

struct TelEvent {
    TelEventKind kind;
    uint8_t option;            // TEL_EV_WILL..TEL_EV_DONT and TEL_EV_SB
    uint8_t command;           // TEL_EV_OTHER: the command byte
    uint8_t cut;               // TEL_EV_SB: the value was longer than TEL_SB_MAX
    uint8_t length;            // TEL_EV_SB: bytes in value (0..TEL_SB_MAX)
    uint8_t value[TEL_SB_MAX]; // TEL_EV_SB: the bytes after the option, unescaped
};

// The parser's state between calls: all zero is the start of a stream.
struct TelParser {
    uint8_t state;
    uint8_t verb;
    uint8_t sbOption;
    uint8_t sbCut;
    uint8_t sbLength;
    uint8_t sbValue[TEL_SB_MAX];
};

// Parses in[0..inLength) from where the parser stands. Serial bytes go to
// data (at most dataRoom of them); it stops after a whole telnet command or
// subnegotiation (*event then says which), when data is full, or at the end of
// the input. Returns the serial bytes written; *consumed is the input used.
// Each call consumes at least one byte while input remains and data has room
// (or the next input byte is not a serial one), so a loop over it ends.
size_t TelParse(TelParser* parser, const uint8_t* in, size_t inLength, uint8_t* data, size_t dataRoom,
                size_t* consumed, TelEvent* event);

// Writes in[0..inLength) with every 0xFF doubled, as much as fits out: returns
// the bytes written, *consumed the input bytes they carry (a 0xFF is never cut
// in half).
size_t TelEscape(const uint8_t* in, size_t inLength, uint8_t* out, size_t outRoom, size_t* consumed);

// IAC verb option: 3 bytes, or 0 when out has less room.
size_t TelCommand(uint8_t verb, uint8_t option, uint8_t* out, size_t outRoom);

// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped; 0 when it
// does not fit out.
size_t TelComPort(uint8_t command, const uint8_t* value, size_t valueLength, uint8_t* out, size_t outRoom);

// SET-BAUDRATE with the speed as four bytes in network order; 0 when no room.
size_t TelSetBaudRate(uint32_t baud, uint8_t* out, size_t outRoom);

// The RFC 2217 values of a Win32 parity (0 none, 1 odd, 2 even, 3 mark, 4
// space) and stop setting (0 one, 1 one and a half, 2 two); 0 for any other.
uint8_t TelParityOf(uint8_t win32Parity);
uint8_t TelStopSizeOf(uint8_t win32StopBits);

// The options' state of one connection, for the answers to a server's
// negotiation: which options each side has on and which this side asked for.
// All zero is a connection on which nothing was negotiated yet.
struct TelOptions {
    uint8_t localOn;       // bits: options this side uses (TelOptionBit)
    uint8_t localAsked;    // bits: WILL sent, no answer yet
    uint8_t remoteOn;      // bits: options the server uses
    uint8_t remoteAsked;   // bits: DO sent, no answer yet
    uint8_t localRefused;  // bits: options the server refused this side
};

// The bit of an option this client speaks, 0 for any other.
uint8_t TelOptionBit(uint8_t option);

// Asks for the options a COM-PORT-OPTION client wants: WILL COM-PORT-OPTION,
// WILL and DO BINARY, WILL and DO SGA. Returns the bytes to send (15), or 0
// when out has less room; marks them asked.
size_t TelStartNegotiation(TelOptions* options, uint8_t* out, size_t outRoom);

// The answer to a server's WILL, WONT, DO or DONT, after RFC 854's rules: a
// request for a mode already on, or the answer to this side's own request, is
// not answered; an option this client does not speak is refused. Returns the
// bytes to send (0 or 3; 0 also when out has less than 3 bytes of room).
size_t TelAnswer(TelOptions* options, TelEventKind kind, uint8_t option, uint8_t* out, size_t outRoom);
