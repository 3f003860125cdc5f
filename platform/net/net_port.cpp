#include "platform/net/net_port.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/net/net_socket.h"
#include "platform/net/telnet.h"

// The state of one connection. `rx` guards what comes from the server (the
// parser, the queue of serial bytes, the modem lines); `tx` guards the
// socket's sending side; whoever holds both took `rx` first. The loss is set
// once, by either side, without a lock.
struct NetPort {
    NetUrl url;
    NetSocket sock;
    int scheme;
    uint32_t connectTimeoutMs;
    std::mutex rx;
    std::mutex tx;
    TelParser parser;
    TelOptions options;
    uint8_t queue[NET_QUEUE_SIZE];
    size_t head;   // first byte waiting
    size_t count;  // bytes waiting
    uint32_t modem;    // the Win32 modem status word of the last notification
    int modemKnown;
    uint32_t controlAnswers;      // SET-CONTROL answers the server has sent (under rx)
    std::atomic<uint32_t> controlsSent; // SET-CONTROL commands sent
    std::atomic<uint32_t> lost; // Win32 code of the connection's loss, 0 while it lives
    PlatCommTimeouts timeouts;
    PlatDcb dcb;
};

namespace {

const size_t kChunk = 1024;      // bytes taken from the socket or escaped at a time
const uint32_t kAnswerMs = 1000; // how long a protocol answer may wait to go out
const uint32_t kNoTimeoutCapMs = 60000; // a write with no time-out still ends
const uint32_t kReconnectPauseMs = 20;  // between connections the server closed at once
const uint32_t kSettleMs = 50;          // how soon a raw TCP server's refusal comes

// The open ports: the handles given out, so that NetPortOf can tell them.
std::mutex gOpenLock;
NetPort* gOpen[8];

int StartsWith(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++prefix, ++text) {
        if (std::tolower(static_cast<unsigned char>(*text)) != *prefix) {
            return 0;
        }
    }
    return 1;
}

int SameAddress(const NetUrl& a, const NetUrl& b)
{
    if (a.scheme != b.scheme || std::strcmp(a.port, b.port) != 0) {
        return 0;
    }
    for (size_t i = 0; i < NET_HOST_MAX; ++i) {
        if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i]))) {
            return 0;
        }
        if (a.host[i] == '\0') {
            return 1;
        }
    }
    return 1;
}

// 1 when this process holds a port open at the address.
int Held(const NetUrl& url)
{
    std::lock_guard<std::mutex> g(gOpenLock);
    for (NetPort* slot : gOpen) {
        if (slot != nullptr && SameAddress(slot->url, url)) {
            return 1;
        }
    }
    return 0;
}

int Remember(NetPort* p)
{
    std::lock_guard<std::mutex> g(gOpenLock);
    for (NetPort*& slot : gOpen) {
        if (slot == nullptr) {
            slot = p;
            return 1;
        }
    }
    return 0;
}

void Forget(NetPort* p)
{
    std::lock_guard<std::mutex> g(gOpenLock);
    for (NetPort*& slot : gOpen) {
        if (slot == p) {
            slot = nullptr;
        }
    }
}

// The connection is lost with this code (the first loss counts).
void MarkLost(NetPort* p, uint32_t code)
{
    uint32_t none = 0;
    p->lost.compare_exchange_strong(none, code != 0 ? code : NET_WSAECONNRESET);
}

// Sends the whole block, waiting for room no longer than ms; the caller holds
// `tx`. 1 when all went; 0 with *sent and *error (PLAT_ERROR_IO_PENDING when
// the time ran out, the socket's code when the connection failed).
int SendBlock(NetPort* p, const uint8_t* data, size_t length, uint32_t ms, size_t* sent, uint32_t* error)
{
    *sent = 0;
    const uint32_t start = PlatGetTickCount();
    for (int turn = 0; turn < 100000 && *sent < length; ++turn) {
        size_t n = 0;
        if (!NetSocketSend(p->sock, data + *sent, length - *sent, &n, error)) {
            return 0;
        }
        *sent += n;
        if (*sent == length) {
            break;
        }
        const uint32_t spent = PlatGetTickCount() - start;
        if (spent >= ms) {
            *error = PLAT_ERROR_IO_PENDING;
            return 0;
        }
        if (NetSocketWait(p->sock, 1, ms - spent, error) < 0) {
            return 0;
        }
    }
    if (*sent < length) {
        *error = PLAT_ERROR_IO_PENDING;
        return 0;
    }
    return 1;
}

// Sends a protocol message (an answer, a command) as one piece. Takes `tx`.
// A message cut short leaves the telnet stream broken: the connection is
// then lost (WSAETIMEDOUT).
int SendProtocol(NetPort* p, const uint8_t* data, size_t length, uint32_t* error)
{
    std::lock_guard<std::mutex> g(p->tx);
    size_t sent = 0;
    if (SendBlock(p, data, length, kAnswerMs, &sent, error)) {
        return 1;
    }
    if (*error == PLAT_ERROR_IO_PENDING) {
        *error = NET_WSAETIMEDOUT;
        if (sent == 0) {
            return 0; // nothing went: the stream is whole
        }
    }
    MarkLost(p, *error);
    return 0;
}

int SendComPort(NetPort* p, uint8_t command, uint8_t value, uint32_t* error)
{
    uint8_t msg[16];
    const size_t n = TelComPort(command, &value, 1, msg, sizeof msg);
    return SendProtocol(p, msg, n, error);
}

// What the server said in a subnegotiation: the modem lines; the answers to
// this side's commands need nothing.
void TakeSubnegotiation(NetPort* p, const TelEvent& ev)
{
    if (ev.option != TEL_OPT_COMPORT || ev.cut || ev.length != 2) {
        return;
    }
    if (ev.value[0] == TEL_CPO_SERVER + TEL_CPO_NOTIFY_MODEMSTATE) {
        p->modem = ev.value[1] & TEL_MODEM_LINES;
        p->modemKnown = 1;
    } else if (ev.value[0] == TEL_CPO_SERVER + TEL_CPO_SET_CONTROL) {
        ++p->controlAnswers;
    }
}

// Puts bytes at the end of the queue; the caller made sure they fit.
void Enqueue(NetPort* p, const uint8_t* data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        p->queue[(p->head + p->count) % NET_QUEUE_SIZE] = data[i];
        ++p->count;
    }
}

// Takes what the socket holds, as far as the queue has room, into the queue
// (serial bytes) and the port's state (protocol). Holds `rx`. Never waits.
void Pump(NetPort* p)
{
    uint8_t raw[kChunk];
    uint8_t data[kChunk];
    for (int turn = 0; turn < 64 && p->lost == 0 && p->count < NET_QUEUE_SIZE; ++turn) {
        size_t room = NET_QUEUE_SIZE - p->count;
        if (room > kChunk) {
            room = kChunk;
        }
        size_t got = 0;
        uint32_t error = 0;
        if (!NetSocketRecv(p->sock, raw, room, &got, &error)) {
            MarkLost(p, error);
            return;
        }
        if (got == 0) {
            return;
        }
        if (p->scheme == NET_SCHEME_TCP) {
            Enqueue(p, raw, got);
            continue;
        }
        // The serial bytes of `got` input bytes are at most `got`: they fit.
        size_t pos = 0;
        for (size_t step = 0; step <= 2 * got && pos < got; ++step) {
            size_t used = 0;
            TelEvent ev;
            const size_t n = TelParse(&p->parser, raw + pos, got - pos, data, sizeof data, &used, &ev);
            Enqueue(p, data, n);
            pos += used;
            if (ev.kind == TEL_EV_SB) {
                TakeSubnegotiation(p, ev);
            } else if (ev.kind >= TEL_EV_WILL && ev.kind <= TEL_EV_DONT) {
                uint8_t answer[3];
                const size_t a = TelAnswer(&p->options, ev.kind, ev.option, answer, sizeof answer);
                uint32_t e = 0;
                if (a > 0) {
                    SendProtocol(p, answer, a, &e); // a failure that breaks the stream marks it lost
                }
            }
        }
    }
}

// Waits until the socket is readable or the deadline (a tick) has passed.
// Takes no lock. 1 ready, 0 the deadline passed.
int WaitReadable(NetPort* p, uint32_t deadline)
{
    const int32_t left = static_cast<int32_t>(deadline - PlatGetTickCount());
    if (left <= 0) {
        return 0;
    }
    uint32_t error = 0;
    return NetSocketWait(p->sock, 0, static_cast<uint32_t>(left), &error) != 0 ? 1 : 0;
}

// The open's wait for the server: until `done` holds for the port, the
// connection is lost, or the deadline passes. 1 when done.
template <typename Done>
int AwaitServer(NetPort* p, uint32_t deadline, Done done)
{
    for (int turn = 0; turn < 10000; ++turn) {
        {
            std::lock_guard<std::mutex> g(p->rx);
            Pump(p);
            if (done(p) || p->lost != 0) {
                return done(p) ? 1 : 0;
            }
        }
        if (!WaitReadable(p, deadline)) {
            std::lock_guard<std::mutex> g(p->rx);
            Pump(p);
            return done(p) ? 1 : 0;
        }
    }
    return 0;
}

// Raw TCP has nothing to agree on: a connection the server ends within its
// first moments is its refusal (ser2net's "Port already in use" while it lets
// go of its last client), whatever came before the end. 1 when it lives on.
int Settle(NetPort* p, uint32_t deadline, uint32_t* error)
{
    const uint32_t now = PlatGetTickCount();
    const int32_t left = static_cast<int32_t>(deadline - now);
    const uint32_t moment = left < static_cast<int32_t>(kSettleMs) ? (left > 0 ? static_cast<uint32_t>(left) : 0) : kSettleMs;
    AwaitServer(p, now + moment, [](NetPort* q) { return q->lost != 0; });
    if (p->lost != 0) {
        *error = p->lost;
        return 0;
    }
    return 1;
}

// The telnet side of the open: COM-PORT-OPTION agreed, the modem lines asked
// for and their first state known, the server's queues emptied.
int Negotiate(NetPort* p, uint32_t deadline, uint32_t* error)
{
    uint8_t msg[32];
    const size_t n = TelStartNegotiation(&p->options, msg, sizeof msg);
    if (!SendProtocol(p, msg, n, error)) {
        return 0;
    }
    const uint8_t comPort = TelOptionBit(TEL_OPT_COMPORT);
    const int agreed = AwaitServer(p, deadline, [comPort](NetPort* q) {
        return (q->options.localOn & comPort) != 0 || (q->options.localRefused & comPort) != 0;
    });
    if (p->lost != 0) {
        *error = p->lost;
        return 0;
    }
    if (!agreed) {
        *error = NET_WSAETIMEDOUT;
        return 0;
    }
    if ((p->options.localOn & comPort) == 0) {
        *error = NET_ERROR_NOT_SUPPORTED;
        return 0;
    }
    // Every modem line and its changes; a new port's queues start empty.
    if (!SendComPort(p, TEL_CPO_SET_MODEMSTATE_MASK, 0xFF, error) ||
        !SendComPort(p, TEL_CPO_PURGE_DATA, TEL_PURGE_BOTH, error)) {
        return 0;
    }
    // The lines' first state, so that the first status read tells DSR.
    const int known = AwaitServer(p, deadline, [](NetPort* q) { return q->modemKnown != 0; });
    if (p->lost != 0) {
        *error = p->lost;
        return 0;
    }
    if (!known) {
        *error = NET_WSAETIMEDOUT;
        return 0;
    }
    return 1;
}

int Lost(NetPort* p, uint32_t* error)
{
    if (p->lost != 0) {
        *error = p->lost;
        return 1;
    }
    return 0;
}

int ParseDecimal(const char* s, size_t len, uint32_t max, uint32_t* out)
{
    if (len == 0 || len > 6) {
        return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return 0;
        }
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    if (v == 0 || v > max) {
        return 0;
    }
    *out = v;
    return 1;
}

int HostChar(char c, int bracketed)
{
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-') {
        return 1;
    }
    return bracketed ? (c == ':' || c == '%') : c == '_';
}

// NetWrite's sending, under `tx` only (a loss is recorded by the caller,
// which then takes `rx` with `tx` released).
int WriteBlock(NetPort* p, const uint8_t* in, uint32_t length, uint32_t limit, uint32_t* done, int* cutInEscape,
               uint32_t* error)
{
    const uint32_t start = PlatGetTickCount();
    std::lock_guard<std::mutex> g(p->tx);
    uint8_t wire[2 * kChunk];
    uint32_t taken = 0;
    while (taken < length) {
        size_t used = 0;
        size_t n;
        if (p->scheme == NET_SCHEME_TCP) {
            used = length - taken < kChunk ? length - taken : kChunk;
            n = used;
            std::memcpy(wire, in + taken, n);
        } else {
            n = TelEscape(in + taken, length - taken, wire, sizeof wire, &used);
        }
        const uint32_t spent = PlatGetTickCount() - start;
        size_t sent = 0;
        if (spent >= limit || !SendBlock(p, wire, n, limit - spent, &sent, error)) {
            if (spent >= limit) {
                *error = PLAT_ERROR_IO_PENDING;
            }
            // The serial bytes of what went: an escaped 0xFF counts once
            // both of its bytes are out.
            uint32_t serial = 0;
            for (size_t i = 0, w = 0; w < sent && i < used; ++i) {
                const size_t width = in[taken + i] == TEL_IAC && p->scheme != NET_SCHEME_TCP ? 2 : 1;
                if (w + width > sent) {
                    *cutInEscape = 1;
                    break;
                }
                w += width;
                ++serial;
            }
            *done = taken + serial;
            return 0;
        }
        taken += static_cast<uint32_t>(used);
    }
    *done = length;
    return 1;
}

} // namespace

int NetIsUrl(const char* text)
{
    return text != nullptr && (StartsWith(text, "rfc2217://") || StartsWith(text, "tcp://")) ? 1 : 0;
}

int NetParseUrl(const char* text, NetUrl* url)
{
    if (!NetIsUrl(text)) {
        return 0;
    }
    std::memset(url, 0, sizeof *url);
    const char* s;
    if (StartsWith(text, "tcp://")) {
        url->scheme = NET_SCHEME_TCP;
        s = text + 6;
    } else {
        url->scheme = NET_SCHEME_RFC2217;
        s = text + 10;
    }
    const char* hostStart = s;
    const char* hostEnd;
    const int bracketed = *s == '[';
    if (bracketed) {
        hostStart = s + 1;
        hostEnd = std::strchr(hostStart, ']');
        if (hostEnd == nullptr) {
            return 0;
        }
        s = hostEnd + 1;
    } else {
        hostEnd = s;
        while (*hostEnd != '\0' && *hostEnd != ':') {
            ++hostEnd;
        }
        s = hostEnd;
    }
    const size_t hostLength = static_cast<size_t>(hostEnd - hostStart);
    if (hostLength == 0 || hostLength >= NET_HOST_MAX) {
        return 0;
    }
    for (const char* c = hostStart; c < hostEnd; ++c) {
        if (!HostChar(*c, bracketed)) {
            return 0;
        }
    }
    std::memcpy(url->host, hostStart, hostLength);
    if (*s != ':') {
        return 0;
    }
    ++s;
    const char* portEnd = s;
    while (*portEnd >= '0' && *portEnd <= '9') {
        ++portEnd;
    }
    uint32_t port = 0;
    if (!ParseDecimal(s, static_cast<size_t>(portEnd - s), 65535, &port)) {
        return 0;
    }
    std::snprintf(url->port, sizeof url->port, "%u", static_cast<unsigned>(port));
    url->connectTimeoutMs = NET_DEFAULT_CONNECT_MS;
    s = portEnd;
    if (*s == '\0') {
        return 1;
    }
    const char* key = "?connect-timeout=";
    if (std::strncmp(s, key, std::strlen(key)) != 0) {
        return 0;
    }
    s += std::strlen(key);
    return ParseDecimal(s, std::strlen(s), NET_CONNECT_MS_MAX, &url->connectTimeoutMs);
}

int NetDescribe(const char* text, char* out, size_t size)
{
    NetUrl url;
    const int tcp = NetParseUrl(text, &url) && url.scheme == NET_SCHEME_TCP;
    const int n = std::snprintf(out, size, "%s%s", text, tcp ? " (DSR sempre ligado)" : "");
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

NetPort* NetOpen(const char* text, uint32_t* error)
{
    NetUrl url;
    if (!NetParseUrl(text, &url)) {
        *error = NET_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Held already: refused as a second opener of a local port is (the
    // server may let a second client in, but the line is one).
    if (Held(url)) {
        *error = NET_ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (!NetSocketStartup(error)) {
        return nullptr;
    }
    NetPort* p = new (std::nothrow) NetPort();
    if (p == nullptr) {
        NetSocketCleanup();
        *error = NET_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    p->url = url;
    p->scheme = url.scheme;
    p->connectTimeoutMs = url.connectTimeoutMs;
    p->dcb.DCBlength = sizeof p->dcb;
    p->dcb.BaudRate = 9600;
    p->dcb.ByteSize = 8;
    p->dcb.fBinary = 1;
    // A device server that is still letting go of its last client (the
    // host's own EndComm a moment ago) closes a new connection at once, where
    // a local port opens again at once: such a connection is made again after
    // a pause, all within the connect time-out.
    const uint32_t start = PlatGetTickCount();
    int opened = 0;
    for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
        const uint32_t spent = PlatGetTickCount() - start;
        if (attempt > 0 && spent + kReconnectPauseMs >= url.connectTimeoutMs) {
            break;
        }
        if (attempt > 0) {
            PlatSleep(kReconnectPauseMs);
        }
        p->parser = TelParser();
        p->options = TelOptions();
        p->lost = 0;
        p->count = 0;
        p->head = 0;
        p->sock = NetSocketConnect(url.host, url.port, url.connectTimeoutMs - (PlatGetTickCount() - start), error);
        if (p->sock == NET_NO_SOCKET) {
            break;
        }
        const uint32_t deadline = start + url.connectTimeoutMs;
        if (p->scheme == NET_SCHEME_RFC2217 ? Negotiate(p, deadline, error) : Settle(p, deadline, error)) {
            opened = 1;
            break;
        }
        NetSocketClose(p->sock);
        p->sock = NET_NO_SOCKET;
        if (*error != NET_WSAECONNRESET) {
            break;
        }
    }
    if (!opened || !Remember(p)) {
        if (opened) {
            *error = NET_ERROR_NOT_ENOUGH_MEMORY; // no free slot among the open ports
        }
        NetSocketClose(p->sock);
        delete p;
        NetSocketCleanup();
        return nullptr;
    }
    return p;
}

void NetClose(NetPort* p)
{
    if (p == nullptr) {
        return;
    }
    Forget(p);
    // The lines move as the calls before the close asked (EndComm lowers DTR
    // right before it): a server that has not answered every SET-CONTROL yet
    // is given up to a second before the connection goes.
    if (p->scheme == NET_SCHEME_RFC2217 && p->lost == 0) {
        const uint32_t sent = p->controlsSent;
        const uint32_t wait = p->connectTimeoutMs < kAnswerMs ? p->connectTimeoutMs : kAnswerMs;
        AwaitServer(p, PlatGetTickCount() + wait, [sent](NetPort* q) { return q->controlAnswers >= sent; });
    }
    NetSocketClose(p->sock);
    delete p;
    NetSocketCleanup();
}

NetPort* NetPortOf(const void* handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(gOpenLock);
    for (NetPort* slot : gOpen) {
        if (slot != nullptr && slot == handle) {
            return slot;
        }
    }
    return nullptr;
}

int NetSetTimeouts(NetPort* p, const PlatCommTimeouts* timeouts)
{
    std::lock_guard<std::mutex> g(p->rx);
    p->timeouts = *timeouts;
    return 1;
}

int NetGetState(NetPort* p, PlatDcb* dcb)
{
    std::lock_guard<std::mutex> g(p->rx);
    const uint32_t length = dcb->DCBlength;
    *dcb = p->dcb;
    dcb->DCBlength = length;
    return 1;
}

int NetSetState(NetPort* p, const PlatDcb* dcb, uint32_t* error)
{
    const uint8_t parity = TelParityOf(dcb->Parity);
    const uint8_t stop = TelStopSizeOf(dcb->StopBits);
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || parity == 0 || stop == 0 ||
        dcb->fDtrControl > 1) {
        *error = NET_ERROR_INVALID_PARAMETER;
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(p->rx);
        if (Lost(p, error)) {
            return 0;
        }
        p->dcb = *dcb;
    }
    if (p->scheme == NET_SCHEME_TCP) {
        return 1; // raw bytes: the server's line keeps its own settings
    }
    uint8_t msg[64];
    size_t n = TelSetBaudRate(dcb->BaudRate, msg, sizeof msg);
    const uint8_t rest[][2] = {
        {TEL_CPO_SET_DATASIZE, dcb->ByteSize},
        {TEL_CPO_SET_PARITY, parity},
        {TEL_CPO_SET_STOPSIZE, stop},
        // DTR as the record says: disabled holds it low until it is raised.
        {TEL_CPO_SET_CONTROL, static_cast<uint8_t>(dcb->fDtrControl == PLAT_DTR_CONTROL_DISABLE ? TEL_CONTROL_DTR_OFF
                                                                                                  : TEL_CONTROL_DTR_ON)},
    };
    for (const auto& r : rest) {
        n += TelComPort(r[0], &r[1], 1, msg + n, sizeof msg - n);
    }
    if (!SendProtocol(p, msg, n, error)) {
        return 0;
    }
    ++p->controlsSent; // the DTR of the record
    return 1;
}

int NetEscape(NetPort* p, uint32_t function, uint32_t* error)
{
    uint8_t control;
    switch (function) {
    case PLAT_SETDTR: control = TEL_CONTROL_DTR_ON; break;
    case PLAT_CLRDTR: control = TEL_CONTROL_DTR_OFF; break;
    case 3: control = 11; break; // SETRTS: RTS on
    case 4: control = 12; break; // CLRRTS: RTS off
    case 8: control = 5; break;  // SETBREAK: break on
    case 9: control = 6; break;  // CLRBREAK: break off
    default:
        *error = NET_ERROR_INVALID_PARAMETER;
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(p->rx);
        if (Lost(p, error)) {
            return 0;
        }
    }
    if (p->scheme == NET_SCHEME_TCP) {
        return 1; // no lines to move
    }
    if (!SendComPort(p, TEL_CPO_SET_CONTROL, control, error)) {
        return 0;
    }
    // Not waited for here (a server's answer may sit behind its delayed
    // segments for tens of milliseconds); the close waits for every answer.
    ++p->controlsSent;
    return 1;
}

int NetModemStatus(NetPort* p, uint32_t* status, uint32_t* error)
{
    std::lock_guard<std::mutex> g(p->rx);
    Pump(p);
    if (Lost(p, error)) {
        return 0;
    }
    *status = p->scheme == NET_SCHEME_TCP ? PLAT_MS_DSR_ON : p->modem;
    return 1;
}

int NetClearError(NetPort* p, uint32_t* errors, PlatComStat* stat, uint32_t* error)
{
    std::lock_guard<std::mutex> g(p->rx);
    Pump(p);
    if (p->count == 0 && Lost(p, error)) {
        return 0;
    }
    if (errors != nullptr) {
        *errors = 0;
    }
    if (stat != nullptr) {
        stat->cbInQue = static_cast<uint32_t>(p->count);
        stat->cbOutQue = 0;
    }
    return 1;
}

int NetRead(NetPort* p, void* buffer, uint32_t length, uint32_t* done, uint32_t* error)
{
    *done = 0;
    uint32_t wait;
    {
        std::lock_guard<std::mutex> g(p->rx);
        wait = p->timeouts.ReadTotalTimeoutConstant + p->timeouts.ReadTotalTimeoutMultiplier * length;
    }
    const uint32_t deadline = PlatGetTickCount() + wait;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int turn = 0; turn < 10000; ++turn) {
        {
            std::lock_guard<std::mutex> g(p->rx);
            Pump(p);
            if (p->count > 0 || length == 0) {
                uint32_t n = 0;
                while (n < length && p->count > 0) {
                    out[n++] = p->queue[p->head];
                    p->head = (p->head + 1) % NET_QUEUE_SIZE;
                    --p->count;
                }
                *done = n;
                return 1;
            }
            if (Lost(p, error)) {
                return 0;
            }
        }
        if (!WaitReadable(p, deadline)) {
            break;
        }
    }
    return 1; // the read time-out: no byte came
}

int NetWaitInput(NetPort* p, intptr_t wake, uint32_t ms, uint32_t* error)
{
    {
        std::lock_guard<std::mutex> g(p->rx);
        Pump(p);
        if (p->count > 0) {
            return 1;
        }
        if (Lost(p, error)) {
            return 0;
        }
    }
    const int r = NetSocketWaitOr(p->sock, wake, ms, error);
    if (r < 0) {
        return 0;
    }
    return r == 2 ? 2 : 1;
}

int NetWrite(NetPort* p, const void* data, uint32_t length, uint32_t* done, uint32_t* error)
{
    *done = 0;
    uint32_t limit;
    {
        std::lock_guard<std::mutex> g(p->rx);
        if (Lost(p, error)) {
            return 0;
        }
        const PlatCommTimeouts& t = p->timeouts;
        limit = t.WriteTotalTimeoutMultiplier * length + t.WriteTotalTimeoutConstant;
        if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) {
            limit = kNoTimeoutCapMs;
        }
    }
    int cutInEscape = 0;
    const int ok = WriteBlock(p, static_cast<const uint8_t*>(data), length, limit, done, &cutInEscape, error);
    if (!ok && (*error != PLAT_ERROR_IO_PENDING || cutInEscape)) {
        // A failed connection, or a doubled 0xFF cut in half by the time-out
        // (the server would read the next byte as a command): lost.
        MarkLost(p, *error == PLAT_ERROR_IO_PENDING ? NET_WSAETIMEDOUT : *error);
    }
    return ok;
}
