// The network port: a serial line on a device server, reached over TCP, as
// rfc2217://HOST:PORT (telnet with COM-PORT-OPTION: line settings, DTR and the
// modem lines travel with the bytes) or tcp://HOST:PORT (the bytes only; DSR
// reads as on). Either may end in ?connect-timeout=MS (default 3000).
//
// Shared by both platforms: each platform's port operations hand a network
// port's handle to these functions and turn their results into its own (last
// error, overlapped record). Each behaves as the Win32 serial operation it
// stands for, and every wait is bounded by the port's time-outs or the
// connect time-out. Failures come back as Win32 codes in *error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"

#define NET_SCHEME_TCP 1
#define NET_SCHEME_RFC2217 2
#define NET_HOST_MAX 256
#define NET_DEFAULT_CONNECT_MS 3000u
#define NET_CONNECT_MS_MAX 600000u
// Serial bytes the port holds between the socket and its reader (the input
// queue the open asks of a local port).
#define NET_QUEUE_SIZE 4096u

struct NetUrl {
    int scheme;               // NET_SCHEME_TCP or NET_SCHEME_RFC2217
    char host[NET_HOST_MAX];  // without the brackets of an IPv6 address
    char port[6];             // decimal, 1 to 65535
    uint32_t connectTimeoutMs;
};

// 1 when the text starts with a network port's scheme (rfc2217:// or tcp://,
// in any case), whether or not the rest is well formed.
int NetIsUrl(const char* text);

// Reads a network port's address: 1 with *url filled, 0 when it is not well
// formed (no host, a port outside 1-65535, a time-out outside 1-600000 ms,
// anything else after the port).
int NetParseUrl(const char* text, NetUrl* url);

struct NetPort;

// Connects and, for rfc2217, negotiates COM-PORT-OPTION, asks for the modem
// lines and waits for their first state, all within the connect time-out.
// Null with *error: ERROR_INVALID_PARAMETER for a malformed address,
// ERROR_ACCESS_DENIED when this process holds the address open already, the
// socket's code when the connect fails, WSAETIMEDOUT when the server does not
// answer in time, ERROR_NOT_SUPPORTED when it refuses COM-PORT-OPTION.
NetPort* NetOpen(const char* text, uint32_t* error);
// Closes the connection and releases the port.
void NetClose(NetPort* port);
// The port of a handle the platform gave out, or null when it is none.
NetPort* NetPortOf(const void* handle);

// The port operations, as their Win32 namesakes.
int NetSetTimeouts(NetPort* port, const PlatCommTimeouts* timeouts);
int NetGetState(NetPort* port, PlatDcb* dcb);
int NetSetState(NetPort* port, const PlatDcb* dcb, uint32_t* error);
int NetEscape(NetPort* port, uint32_t function, uint32_t* error);
int NetModemStatus(NetPort* port, uint32_t* status, uint32_t* error);
int NetClearError(NetPort* port, uint32_t* errors, PlatComStat* stat, uint32_t* error);
// Takes what is waiting, at most length bytes; with nothing waiting waits for a
// first byte up to the read time-out, then gives 0 bytes. 1 with *done, or 0
// with *error once the connection is lost and nothing is left.
int NetRead(NetPort* port, void* buffer, uint32_t length, uint32_t* done, uint32_t* error);
// Writes the block within the write time-out: 1 when all went; 0 with *error
// PLAT_ERROR_IO_PENDING when the time-out cut it short (*done bytes went), or
// with another code when the connection is lost.
int NetWrite(NetPort* port, const void* data, uint32_t length, uint32_t* done, uint32_t* error);

// The reader's quiet wait: 1 when input may wait (serial bytes are queued, or
// the socket became readable, or ms passed), 2 when `wake` is ready first
// (POSIX: a readable descriptor; Windows: a signalled event; not consumed),
// 0 with *error once the connection is lost or the wait fails.
int NetWaitInput(NetPort* port, intptr_t wake, uint32_t ms, uint32_t* error);

// The text the open logs for the device a port name maps to: the address as
// given, and for raw TCP " (DSR sempre ligado)" after it. 0 when it does not fit.
int NetDescribe(const char* text, char* out, size_t size);
