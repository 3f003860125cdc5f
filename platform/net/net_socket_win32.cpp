// The network port's sockets over Winsock (ws2_32.dll). Its error codes are
// Win32 codes already.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/net/net_socket.h"

namespace {

SOCKET S(NetSocket s)
{
    return static_cast<SOCKET>(s);
}

uint32_t LastCode()
{
    const int code = WSAGetLastError();
    return code != 0 ? static_cast<uint32_t>(code) : 31u; // ERROR_GEN_FAILURE
}

// select() on one socket for at most ms; 1 ready (or failed: in the
// exception set), 0 time-out, -1 error.
int SelectOne(SOCKET s, int forWrite, DWORD ms, int* failed)
{
    // Winsock trims both sets to the sockets that qualify, so they are built afresh for each call.
    fd_set ready;
    fd_set broken;
    FD_ZERO(&ready);
    FD_ZERO(&broken);
    FD_SET(s, &ready);
    FD_SET(s, &broken);
    struct timeval tv;
    // select() takes seconds and microseconds: 2500 ms becomes tv_sec 2 and tv_usec 500000. Zero
    // ms polls without waiting.
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    // Winsock ignores the first argument. It reports a failed non-blocking connect in the
    // exception set, not the write set, so that set is watched in either direction.
    const int r = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &broken, &tv);
    if (r == SOCKET_ERROR) {
        return -1;
    }
    *failed = FD_ISSET(s, &broken) ? 1 : 0;
    return r > 0 ? 1 : 0;
}

// Tries one address until deadline, a GetTickCount value. On 1 the caller owns the non-blocking
// socket in *out; on 0 the socket is already closed and *error holds the reason.
int ConnectOne(const struct addrinfo* ai, DWORD deadline, SOCKET* out, uint32_t* error)
{
    const SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *error = LastCode();
        return 0;
    }
    // Child processes must not inherit the socket: a copy in a child would keep the connection
    // open after this side closes it.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        *error = LastCode();
        // Closed only after the error code is read, since closesocket may set a code of its own.
        closesocket(s);
        return 0;
    }
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
        // WSAEWOULDBLOCK means that the connect is under way; its outcome is waited for below.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            *error = LastCode();
            closesocket(s);
            return 0;
        }
        const DWORD now = GetTickCount();
        // The signed difference survives the tick count's wrap: deadline 0x10 and now 0xFFFFFFF0
        // give 32 ms left. A deadline already past gives a negative value, and the wait becomes a
        // poll.
        const LONG left = static_cast<LONG>(deadline - now);
        int failed = 0;
        const int r = SelectOne(s, 1, left > 0 ? static_cast<DWORD>(left) : 0, &failed);
        int soError = 0;
        int len = sizeof soError;
        // Being writable is not yet success: SO_ERROR holds the connect's own result. After a
        // time-out or a failure the || stops early, so soError is still 0 in the block.
        if (r <= 0 || failed ||
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) == SOCKET_ERROR ||
            soError != 0) {
            *error = r == 0 ? NET_WSAETIMEDOUT : (soError != 0 ? static_cast<uint32_t>(soError) : LastCode());
            // The exception set was hit, so the condition above never read SO_ERROR; it is read
            // here for the real cause.
            if (r > 0 && failed && soError == 0) {
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
                *error = soError != 0 ? static_cast<uint32_t>(soError) : NET_WSAECONNREFUSED;
            }
            closesocket(s);
            return 0;
        }
    }
    BOOL one = TRUE;
    // Small writes leave at once instead of being gathered by the Nagle algorithm. The result is
    // ignored, as the connection works without it.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    *out = s;
    return 1;
}

} // namespace

int NetSocketStartup(uint32_t* error)
{
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before Winsock
    // has started.
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        *error = static_cast<uint32_t>(rc);
        return 0;
    }
    return 1;
}

// Winsock counts its users: call this once for each NetSocketStartup that returned 1.
void NetSocketCleanup(void)
{
    WSACleanup();
}

NetSocket NetSocketConnect(const char* host, const char* port, uint32_t timeoutMs, uint32_t* error)
{
    // One deadline covers the lookup and all the addresses: of 5000 ms, a lookup of 1200 leaves
    // 3800 for the connects together.
    const DWORD deadline = GetTickCount() + timeoutMs;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port must be a number in text; a service name such as "http" fails the lookup.
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &list);
    if (rc != 0 || list == nullptr) {
        *error = rc != 0 ? static_cast<uint32_t>(rc) : NET_WSAHOST_NOT_FOUND;
        return NET_NO_SOCKET;
    }
    *error = NET_WSAHOST_NOT_FOUND;
    SOCKET s = INVALID_SOCKET;
    int tried = 0;
    // At most 16 addresses are tried in the resolver's order, and *error keeps the code of the
    // last one that failed.
    for (const struct addrinfo* ai = list; ai != nullptr && tried < 16; ai = ai->ai_next, ++tried) {
        if (ConnectOne(ai, deadline, &s, error)) {
            break;
        }
        if (static_cast<LONG>(deadline - GetTickCount()) <= 0) {
            break;
        }
    }
    freeaddrinfo(list);
    return s != INVALID_SOCKET ? static_cast<NetSocket>(s) : NET_NO_SOCKET;
}

int NetSocketSend(NetSocket s, const uint8_t* data, size_t length, size_t* sent, uint32_t* error)
{
    *sent = 0;
    // send() takes an int, so one call offers at most 64 KB: of 100000 bytes, 65536 go in and the
    // caller continues from *sent.
    const int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
    const int n = send(S(s), reinterpret_cast<const char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) {
        *sent = static_cast<size_t>(n);
        return 1;
    }
    // A full send buffer is no failure: the result is 1 with *sent 0, and the caller can wait with
    // NetSocketWait.
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return 1;
    }
    *error = LastCode();
    return 0;
}

int NetSocketRecv(NetSocket s, uint8_t* data, size_t length, size_t* got, uint32_t* error)
{
    *got = 0;
    const int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
    const int n = recv(S(s), reinterpret_cast<char*>(data), chunk, 0);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return 1;
    }
    // The peer closed in an orderly way. It is reported as a reset, so that the end of the stream
    // differs from "nothing yet", which returns 1 with *got 0.
    if (n == 0) {
        *error = NET_WSAECONNRESET;
        return 0;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return 1;
    }
    *error = LastCode();
    return 0;
}

int NetSocketWait(NetSocket s, int forWrite, uint32_t ms, uint32_t* error)
{
    int failed = 0;
    // A socket in the exception set counts as ready too; failed is not passed on.
    const int r = SelectOne(S(s), forWrite, ms, &failed);
    if (r < 0) {
        *error = LastCode();
    }
    return r;
}

// Waits for incoming data or for another handle: 2 the other, 1 the socket, 0 time-out, -1 error.
int NetSocketWaitOr(NetSocket s, intptr_t other, uint32_t ms, uint32_t* error)
{
    // The socket's readiness as an event for the wait, for this wait only.
    WSAEVENT ready = WSACreateEvent();
    if (ready == WSA_INVALID_EVENT) {
        *error = LastCode();
        return -1;
    }
    // FD_CLOSE lets a peer's close end the wait as well. Data already queued sets the event at
    // once, so bytes that came earlier are not missed.
    if (WSAEventSelect(S(s), ready, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
        *error = LastCode();
        WSACloseEvent(ready);
        return -1;
    }
    // The other first: when both are ready, the wait names (and takes) it.
    HANDLE objects[2] = {reinterpret_cast<HANDLE>(other), ready};
    const DWORD woke = WaitForMultipleObjects(2, objects, FALSE, ms);
    // The socket is detached before the event is closed, so that it never refers to a dead handle.
    WSAEventSelect(S(s), nullptr, 0); // the socket stays non-blocking
    WSACloseEvent(ready);
    if (woke == WAIT_OBJECT_0) {
        return 2;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
        return 1;
    }
    if (woke == WAIT_TIMEOUT) {
        return 0;
    }
    *error = GetLastError();
    return -1;
}

void NetSocketClose(NetSocket s)
{
    if (s != NET_NO_SOCKET) {
        closesocket(S(s));
    }
}
