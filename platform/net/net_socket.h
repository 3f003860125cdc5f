// The few socket services the network port needs, one implementation per
// platform (net_socket_posix.cpp over BSD sockets, net_socket_win32.cpp over
// Winsock). Every socket is non-blocking: no call waits longer than the time
// it is given. Failures come back as Win32 codes (Winsock's WSAE... numbers
// for the network's own errors), the same on both platforms.
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t NetSocket;
#define NET_NO_SOCKET ((NetSocket)-1)

// Win32 codes of the network errors the port reports itself.
#define NET_WSAECONNRESET 10054u
#define NET_WSAETIMEDOUT 10060u
#define NET_WSAECONNREFUSED 10061u
#define NET_WSAHOST_NOT_FOUND 11001u
#define NET_ERROR_ACCESS_DENIED 5u
#define NET_ERROR_NOT_SUPPORTED 50u
#define NET_ERROR_INVALID_PARAMETER 87u
#define NET_ERROR_NOT_ENOUGH_MEMORY 8u

// Makes the socket services ready (Winsock's start-up); one NetSocketCleanup
// per success.
int NetSocketStartup(uint32_t* error);
void NetSocketCleanup(void);

// A TCP connection to host:port (a name, an IPv4 or an IPv6 address), trying
// each address the name gives until one answers, all within timeoutMs; the
// socket is non-blocking, sends without delay (no Nagle) and is not inherited.
// NET_NO_SOCKET with *error on failure.
NetSocket NetSocketConnect(const char* host, const char* port, uint32_t timeoutMs, uint32_t* error);

// Sends what the socket takes now: 1 with *sent (0 when it takes nothing
// yet), 0 with *error when the connection has failed.
int NetSocketSend(NetSocket s, const uint8_t* data, size_t length, size_t* sent, uint32_t* error);

// Receives what is waiting: 1 with *got (0 when nothing is), 0 with *error
// when the connection has failed or the server has closed it
// (NET_WSAECONNRESET).
int NetSocketRecv(NetSocket s, uint8_t* data, size_t length, size_t* got, uint32_t* error);

// Waits up to ms for the socket to be readable (forWrite 0) or writable (1):
// 1 ready (a closed or failed connection counts as ready), 0 time-out, -1 error.
int NetSocketWait(NetSocket s, int forWrite, uint32_t ms, uint32_t* error);

// Waits up to ms for the socket to be readable or `other` to be ready (POSIX:
// a descriptor readable; Windows: an event signalled): 1 the socket, 2 the
// other, 0 time-out, -1 error. `other` is not consumed.
int NetSocketWaitOr(NetSocket s, intptr_t other, uint32_t ms, uint32_t* error);

// Closes the socket.
void NetSocketClose(NetSocket s);
