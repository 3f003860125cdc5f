/*
 * Splits a telnet stream into serial bytes and events, and builds the bytes that a client sends.
 * TelParse is a state machine whose whole memory is TelParser, so a command cut between two reads
 * goes on in the next call; it returns at each event, and the caller resumes at *consumed. Option
 * events go to TelAnswer, which shares TelOptions with TelStartNegotiation and so can tell a reply
 * from a new request. Outgoing serial bytes pass through TelEscape, which TelComPort also uses.
 * The command builders write a whole command or nothing.
 */
#include "platform/net/telnet.h"

namespace {

enum ParserState : uint8_t {
    // Must stay 0, because a zeroed TelParser is the start of a stream.
    ST_DATA = 0, // serial bytes
    ST_IAC,      // IAC seen
    ST_VERB,     // IAC WILL/WONT/DO/DONT seen, the option next
    ST_SB_OPT,   // IAC SB seen, the option next
    ST_SB,       // inside a subnegotiation's value
    ST_SB_IAC,   // IAC seen inside a subnegotiation
};

TelEventKind VerbEvent(uint8_t verb)
{
    switch (verb) {
    case TEL_WILL: return TEL_EV_WILL;
    case TEL_WONT: return TEL_EV_WONT;
    case TEL_DO: return TEL_EV_DO;
    // Only TEL_DONT gets here: each verb stored in the parser has passed IsVerb.
    default: return TEL_EV_DONT;
    }
}

int IsVerb(uint8_t b)
{
    return b == TEL_WILL || b == TEL_WONT || b == TEL_DO || b == TEL_DONT;
}

// From the 17th byte on, the value is dropped and marked cut, but parsing goes on to the end of
// the subnegotiation.
void KeepSbByte(TelParser* p, uint8_t b)
{
    if (p->sbLength < TEL_SB_MAX) {
        p->sbValue[p->sbLength++] = b;
    } else {
        p->sbCut = 1;
    }
}

void EndSb(TelParser* p, TelEvent* ev, uint8_t cut)
{
    ev->kind = TEL_EV_SB;
    ev->option = p->sbOption;
    // Cut for either reason: the value overflowed the store, or the subnegotiation ended without
    // IAC SE.
    ev->cut = static_cast<uint8_t>(p->sbCut | cut);
    ev->length = p->sbLength;
    for (uint8_t i = 0; i < p->sbLength; ++i) {
        ev->value[i] = p->sbValue[i];
    }
    // Emptied here because a new SB that interrupts this one goes to ST_SB_OPT without a reset of
    // its own.
    p->sbLength = 0;
    p->sbCut = 0;
}

// After IAC, a byte that starts a command: WILL..DONT wait for their option,
// SB for its option; any other command ends at once as TEL_EV_OTHER.
// Returns 1 when an event is complete.
int StartCommand(TelParser* p, uint8_t b, TelEvent* ev)
{
    if (IsVerb(b)) {
        p->verb = b;
        p->state = ST_VERB;
        return 0;
    }
    if (b == TEL_SB) {
        p->state = ST_SB_OPT;
        p->sbLength = 0;
        p->sbCut = 0;
        return 0;
    }
    p->state = ST_DATA;
    ev->kind = TEL_EV_OTHER;
    ev->command = b;
    return 1;
}

void Put3(uint8_t* out, uint8_t a, uint8_t b, uint8_t c)
{
    out[0] = a;
    out[1] = b;
    out[2] = c;
}

} // namespace

size_t TelParse(TelParser* p, const uint8_t* in, size_t inLength, uint8_t* data, size_t dataRoom,
                size_t* consumed, TelEvent* ev)
{
    // The event is cleared on each call except for value, whose old bytes mean nothing while
    // length is 0.
    ev->kind = TEL_EV_NONE;
    ev->option = 0;
    ev->command = 0;
    ev->cut = 0;
    ev->length = 0;
    size_t i = 0;
    size_t n = 0;
    while (i < inLength) {
        const uint8_t b = in[i];
        switch (p->state) {
        case ST_DATA:
            if (b == TEL_IAC) {
                p->state = ST_IAC;
                ++i;
                break;
            }
            // Checked before the byte is used: it stays in the input, and the next call meets it
            // in the same state.
            if (n == dataRoom) {
                *consumed = i;
                return n;
            }
            data[n++] = b;
            ++i;
            break;
        case ST_IAC:
            if (b == TEL_IAC) {
                // A doubled 0xFF is one serial byte.
                if (n == dataRoom) {
                    *consumed = i;
                    return n;
                }
                data[n++] = b;
                p->state = ST_DATA;
                ++i;
                break;
            }
            ++i;
            // A verb or SB returns 0 and the loop reads on for the option; other commands are
            // complete here.
            if (StartCommand(p, b, ev)) {
                *consumed = i;
                return n;
            }
            break;
        case ST_VERB:
            ++i;
            p->state = ST_DATA;
            ev->kind = VerbEvent(p->verb);
            ev->option = b;
            *consumed = i;
            return n;
        case ST_SB_OPT:
            ++i;
            p->sbOption = b;
            // FF FA FF F0 goes from here to ST_SB_IAC and ends as an event with option 0, length 0
            // and cut 1. Option 0 is also BINARY, so only cut tells the two apart.
            p->state = b == TEL_IAC ? ST_SB_IAC : ST_SB;
            if (b == TEL_IAC) {
                // IAC where the option belongs: no option; what follows decides.
                p->sbOption = 0;
                p->sbCut = 1;
            }
            break;
        case ST_SB:
            ++i;
            if (b == TEL_IAC) {
                p->state = ST_SB_IAC;
            } else {
                KeepSbByte(p, b);
            }
            break;
        case ST_SB_IAC:
            ++i;
            // A doubled 0xFF is one byte of the value, and the subnegotiation goes on.
            if (b == TEL_IAC) {
                KeepSbByte(p, b);
                p->state = ST_SB;
                break;
            }
            if (b == TEL_SE) {
                p->state = ST_DATA;
                EndSb(p, ev, 0);
                *consumed = i;
                return n;
            }
            // A command inside a subnegotiation ends it, cut; the command
            // itself starts (a verb or a new SB) or is dropped.
            EndSb(p, ev, 1);
            // The event already carries the cut subnegotiation, so the verb is only remembered;
            // its own event comes when the next call reads the option.
            if (IsVerb(b)) {
                p->verb = b;
                p->state = ST_VERB;
            } else if (b == TEL_SB) {
                p->state = ST_SB_OPT;
            } else {
                p->state = ST_DATA;
            }
            *consumed = i;
            return n;
        default:
            // A state no path sets: start again from serial bytes.
            p->state = ST_DATA;
            // The byte is not consumed: the next round reads it again as ST_DATA.
            break;
        }
    }
    *consumed = i;
    // The input ran out, perhaps within a command: the event is TEL_EV_NONE and the parser keeps
    // the unfinished part.
    return n;
}

size_t TelEscape(const uint8_t* in, size_t inLength, uint8_t* out, size_t outRoom, size_t* consumed)
{
    size_t i = 0;
    size_t n = 0;
    while (i < inLength) {
        const size_t need = in[i] == TEL_IAC ? 2 : 1;
        // n never exceeds outRoom, so the subtraction cannot wrap. With 41 FF 42 and room for 2,
        // only 41 is written and *consumed is 1.
        if (outRoom - n < need) {
            break;
        }
        out[n++] = in[i];
        if (need == 2) {
            out[n++] = TEL_IAC;
        }
        ++i;
    }
    *consumed = i;
    return n;
}

size_t TelCommand(uint8_t verb, uint8_t option, uint8_t* out, size_t outRoom)
{
    if (outRoom < 3) {
        return 0;
    }
    Put3(out, TEL_IAC, verb, option);
    return 3;
}

size_t TelComPort(uint8_t command, const uint8_t* value, size_t valueLength, uint8_t* out, size_t outRoom)
{
    // IAC SB option, then the command, the value and IAC SE. Each 0xFF in the command or value
    // adds one, so the size is exact before anything is written: 4 plain value bytes need 10, and
    // a value of 00 00 00 FF needs 11.
    size_t need = 3 + 1 + valueLength + 2;
    if (command == TEL_IAC) {
        ++need;
    }
    for (size_t i = 0; i < valueLength; ++i) {
        if (value[i] == TEL_IAC) {
            ++need;
        }
    }
    if (outRoom < need) {
        return 0;
    }
    Put3(out, TEL_IAC, TEL_SB, TEL_OPT_COMPORT);
    size_t n = 3;
    size_t used;
    // The room was checked above, so TelEscape takes all its input and used can be ignored.
    n += TelEscape(&command, 1, out + n, outRoom - n, &used);
    n += TelEscape(value, valueLength, out + n, outRoom - n, &used);
    // The closing IAC SE is written directly: escaping would double the IAC and turn it into data.
    out[n++] = TEL_IAC;
    out[n++] = TEL_SE;
    return n;
}

size_t TelSetBaudRate(uint32_t baud, uint8_t* out, size_t outRoom)
{
    // Shifts give network order whatever the host's own: 115200 is 0x0001C200 and goes out as 00
    // 01 C2 00.
    const uint8_t value[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    return TelComPort(TEL_CPO_SET_BAUDRATE, value, sizeof value, out, outRoom);
}

uint8_t TelParityOf(uint8_t win32Parity)
{
    switch (win32Parity) {
    case 0: return TEL_PARITY_NONE;
    case 1: return TEL_PARITY_ODD;
    case 2: return TEL_PARITY_EVEN;
    case 3: return TEL_PARITY_MARK;
    case 4: return TEL_PARITY_SPACE;
    default: return 0;
    }
}

// Not a plain shift by one: Win32 has one and a half before two, while the telnet values have it
// after, so 1 becomes 3 and 2 stays 2.
uint8_t TelStopSizeOf(uint8_t win32StopBits)
{
    switch (win32StopBits) {
    case 0: return TEL_STOPSIZE_1;
    case 1: return TEL_STOPSIZE_15;
    case 2: return TEL_STOPSIZE_2;
    default: return 0;
    }
}

// BINARY is option number 0, so the numbers cannot serve as bits themselves. A result of 0 marks
// an option to refuse.
uint8_t TelOptionBit(uint8_t option)
{
    switch (option) {
    case TEL_OPT_BINARY: return 1u;
    case TEL_OPT_SGA: return 2u;
    case TEL_OPT_COMPORT: return 4u;
    default: return 0;
    }
}

size_t TelStartNegotiation(TelOptions* o, uint8_t* out, size_t outRoom)
{
    if (outRoom < 15) {
        return 0;
    }
    Put3(out, TEL_IAC, TEL_WILL, TEL_OPT_COMPORT);
    Put3(out + 3, TEL_IAC, TEL_WILL, TEL_OPT_BINARY);
    Put3(out + 6, TEL_IAC, TEL_DO, TEL_OPT_BINARY);
    Put3(out + 9, TEL_IAC, TEL_WILL, TEL_OPT_SGA);
    Put3(out + 12, TEL_IAC, TEL_DO, TEL_OPT_SGA);
    const uint8_t bin = TelOptionBit(TEL_OPT_BINARY);
    const uint8_t sga = TelOptionBit(TEL_OPT_SGA);
    // COM-PORT-OPTION is asked for this side only, so its bit is missing from remoteAsked. From a
    // zeroed TelOptions, localAsked becomes 7 and remoteAsked 3.
    o->localAsked = static_cast<uint8_t>(o->localAsked | bin | sga | TelOptionBit(TEL_OPT_COMPORT));
    o->remoteAsked = static_cast<uint8_t>(o->remoteAsked | bin | sga);
    return 15;
}

size_t TelAnswer(TelOptions* o, TelEventKind kind, uint8_t option, uint8_t* out, size_t outRoom)
{
    // Checked before any bit changes, so the state never records an answer that did not fit. As 0
    // also means that no answer is due, callers should give at least 3 bytes.
    if (outRoom < 3) {
        return 0;
    }
    const uint8_t bit = TelOptionBit(option);
    const uint8_t clear = static_cast<uint8_t>(~bit);
    switch (kind) {
    case TEL_EV_DO:
        if (bit == 0) {
            return TelCommand(TEL_WONT, option, out, outRoom);
        }
        // The server now wants the option, so an earlier refusal no longer holds.
        o->localRefused = static_cast<uint8_t>(o->localRefused & clear);
        // Silence about a mode already on keeps the two sides from answering each other without
        // end.
        if ((o->localOn & bit) != 0) {
            return 0;
        }
        o->localOn = static_cast<uint8_t>(o->localOn | bit);
        // This DO answers the WILL sent earlier. After TelStartNegotiation, DO COM-PORT-OPTION
        // takes localAsked from 7 to 3, sets localOn to 4 and sends nothing.
        if ((o->localAsked & bit) != 0) {
            o->localAsked = static_cast<uint8_t>(o->localAsked & clear);
            return 0;
        }
        return TelCommand(TEL_WILL, option, out, outRoom);
    case TEL_EV_DONT:
        // An option not spoken here was never on, so there is nothing to end or confirm.
        if (bit == 0) {
            return 0;
        }
        // The server turned down this side's WILL: that is kept in localRefused and not answered.
        if ((o->localAsked & bit) != 0) {
            o->localAsked = static_cast<uint8_t>(o->localAsked & clear);
            o->localRefused = static_cast<uint8_t>(o->localRefused | bit);
            o->localOn = static_cast<uint8_t>(o->localOn & clear);
            return 0;
        }
        // An option in use is ended by the server: it goes off and WONT confirms it.
        if ((o->localOn & bit) != 0) {
            o->localOn = static_cast<uint8_t>(o->localOn & clear);
            return TelCommand(TEL_WONT, option, out, outRoom);
        }
        return 0;
    case TEL_EV_WILL:
        if (bit == 0) {
            return TelCommand(TEL_DONT, option, out, outRoom);
        }
        if ((o->remoteOn & bit) != 0) {
            return 0;
        }
        o->remoteOn = static_cast<uint8_t>(o->remoteOn | bit);
        // An offer not asked for gets a DO, COM-PORT-OPTION included, as its bit is not set in
        // remoteAsked by the opening requests.
        if ((o->remoteAsked & bit) != 0) {
            o->remoteAsked = static_cast<uint8_t>(o->remoteAsked & clear);
            return 0;
        }
        return TelCommand(TEL_DO, option, out, outRoom);
    case TEL_EV_WONT:
        if (bit == 0) {
            return 0;
        }
        // A refused DO only clears the bits; unlike a refusal of this side's options, it is not
        // recorded.
        if ((o->remoteAsked & bit) != 0) {
            o->remoteAsked = static_cast<uint8_t>(o->remoteAsked & clear);
            o->remoteOn = static_cast<uint8_t>(o->remoteOn & clear);
            return 0;
        }
        if ((o->remoteOn & bit) != 0) {
            o->remoteOn = static_cast<uint8_t>(o->remoteOn & clear);
            return TelCommand(TEL_DONT, option, out, outRoom);
        }
        return 0;
    default:
        return 0;
    }
}
