// The network port's sockets over BSD sockets (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/net_socket.h"

namespace {

// The Win32 (Winsock) code for an errno value of a socket call.
uint32_t SocketCode(int err)
{
    // Several errno values share one code: a reset, a broken pipe and an aborted connection all
    // come back as NET_WSAECONNRESET, so a caller tests one value for a lost connection.
    switch (err) {
    case ECONNREFUSED: return NET_WSAECONNREFUSED;
    case ETIMEDOUT: return NET_WSAETIMEDOUT;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED: return NET_WSAECONNRESET;
    case ENETUNREACH: return 10051u;  // WSAENETUNREACH
    case EHOSTUNREACH: return 10065u; // WSAEHOSTUNREACH
    case EADDRNOTAVAIL: return 10049u; // WSAEADDRNOTAVAIL
    case EAFNOSUPPORT: return 10047u;  // WSAEAFNOSUPPORT
    case ENETDOWN: return 10050u;      // WSAENETDOWN
    case EACCES:
    case EPERM: return 10013u;         // WSAEACCES
    case EMFILE:
    case ENFILE: return 10024u;        // WSAEMFILE
    case ENOBUFS:
    case ENOMEM: return 10055u;        // WSAENOBUFS
    default: return 31u;               // ERROR_GEN_FAILURE
    }
}

int64_t NowMs()
{
    struct timespec ts;
    // The monotonic clock keeps deadlines in place when the system's date is changed. 12 s and
    // 345678901 ns give 12345.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline; 1 ready, 0 time-out, -1 error.
int PollUntil(int fd, short events, int64_t deadline, short* revents)
{
    // The time left is worked out anew each turn, so signals can't stretch the wait. A deadline
    // already past still polls once with 0 ms, which finds a descriptor that is ready now. After
    // 1000 interruptions the wait ends as a time-out.
    for (int turn = 0; turn < 1000; ++turn) {
        const int64_t left = deadline - NowMs();
        struct pollfd p = {fd, events, 0};
        const int r = poll(&p, 1, left <= 0 ? 0 : (left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left)));
        if (r > 0) {
            *revents = p.revents;
            return 1;
        }
        if (r == 0) {
            return 0;
        }
        if (errno != EINTR) {
            // errno is still poll's here; callers turn it into a code before they make another
            // call.
            return -1;
        }
    }
    return 0;
}

// One address: a non-blocking connect finished within the deadline.
int ConnectOne(const struct addrinfo* ai, int64_t deadline, int* out, uint32_t* error)
{
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *error = SocketCode(errno);
        return 0;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // An interrupted connect carries on in the background, so EINTR is waited out just like
        // EINPROGRESS; calling connect again would not restart it.
        if (errno != EINPROGRESS && errno != EINTR) {
            *error = SocketCode(errno);
            close(fd);
            return 0;
        }
        short revents = 0;
        const int r = PollUntil(fd, POLLOUT, deadline, &revents);
        if (r <= 0) {
            *error = r == 0 ? NET_WSAETIMEDOUT : SocketCode(errno);
            close(fd);
            return 0;
        }
        // Writable only means that the attempt has ended, since poll reports a refused connection
        // as ready too. SO_ERROR holds the outcome, 0 for connected.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            *error = SocketCode(soError != 0 ? soError : errno);
            // The code is taken from errno before this close, which could overwrite it.
            close(fd);
            return 0;
        }
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *out = fd;
    return 1;
}

// A socket about to wait for the server acknowledges what came at once:
// delayed, the acknowledgement would hold the server's next small answer
// behind its Nagle wait (about 40 ms a time). The kernel turns it off again
// by itself, so it is asked before each wait.
void QuickAck(int fd)
{
#ifdef TCP_QUICKACK
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)fd;
#endif
}

} // namespace

int NetSocketStartup(uint32_t* error)
{
    (void)error;
    return 1;
}

void NetSocketCleanup(void) {}

NetSocket NetSocketConnect(const char* host, const char* port, uint32_t timeoutMs, uint32_t* error)
{
    // One deadline serves the whole address list: with 3000 ms, if the first address refuses after
    // 20 ms, the next has about 2980 left.
    const int64_t deadline = NowMs() + timeoutMs;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be digits; a service name fails here instead of being looked up.
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &list);
    // Only EAI_SYSTEM leaves its reason in errno; other resolver failures are reported as host not
    // found.
    if (rc != 0 || list == nullptr) {
        *error = rc == EAI_SYSTEM ? SocketCode(errno) : NET_WSAHOST_NOT_FOUND;
        return NET_NO_SOCKET;
    }
    *error = NET_WSAHOST_NOT_FOUND;
    int fd = -1;
    int tried = 0;
    // At most 16 addresses are tried. Each failure overwrites *error, so the caller sees that of
    // the last one tried.
    for (const struct addrinfo* ai = list; ai != nullptr && tried < 16; ai = ai->ai_next, ++tried) {
        if (ConnectOne(ai, deadline, &fd, error)) {
            break;
        }
        if (NowMs() >= deadline) {
            break;
        }
    }
    freeaddrinfo(list);
    // ConnectOne closes its own socket on failure and sets fd only on success, so nothing is left
    // open when fd is still -1.
    return fd >= 0 ? static_cast<NetSocket>(fd) : NET_NO_SOCKET;
}

int NetSocketSend(NetSocket s, const uint8_t* data, size_t length, size_t* sent, uint32_t* error)
{
    *sent = 0;
    for (int turn = 0; turn < 100; ++turn) {
        // Without MSG_NOSIGNAL, sending on a connection the server has closed would raise SIGPIPE,
        // which by default ends the process. The count may be less than length; the caller sends
        // the rest later.
        const ssize_t n = send(static_cast<int>(s), data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            *sent = static_cast<size_t>(n);
            return 1;
        }
        // A full send buffer is no failure: *sent stays 0 and the caller can wait with
        // NetSocketWait for writing.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 1;
        }
        if (errno != EINTR) {
            *error = SocketCode(errno);
            return 0;
        }
    }
    return 1;
}

int NetSocketRecv(NetSocket s, uint8_t* data, size_t length, size_t* got, uint32_t* error)
{
    *got = 0;
    for (int turn = 0; turn < 100; ++turn) {
        const ssize_t n = recv(static_cast<int>(s), data, length, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return 1;
        }
        // Zero means the server closed its side. length must therefore not be 0, as an empty
        // request would also give 0 and pass for a close.
        if (n == 0) {
            *error = NET_WSAECONNRESET;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 1;
        }
        if (errno != EINTR) {
            *error = SocketCode(errno);
            return 0;
        }
    }
    return 1;
}

int NetSocketWait(NetSocket s, int forWrite, uint32_t ms, uint32_t* error)
{
    short revents = 0;
    // Only a wait for reading expects an answer from the server, so a wait for writing skips this.
    if (!forWrite) {
        QuickAck(static_cast<int>(s));
    }
    const int r = PollUntil(static_cast<int>(s), forWrite ? POLLOUT : POLLIN, NowMs() + ms, &revents);
    if (r < 0) {
        *error = SocketCode(errno);
    }
    return r;
}

int NetSocketWaitOr(NetSocket s, intptr_t other, uint32_t ms, uint32_t* error)
{
    const int64_t deadline = NowMs() + ms;
    QuickAck(static_cast<int>(s));
    for (int turn = 0; turn < 1000; ++turn) {
        const int64_t left = deadline - NowMs();
        struct pollfd p[2] = {{static_cast<int>(s), POLLIN, 0}, {static_cast<int>(other), POLLIN, 0}};
        const int r = poll(p, 2, left <= 0 ? 0 : (left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left)));
        if (r > 0) {
            // When both are ready the answer is 2; the socket's bytes stay queued and a later call
            // finds them.
            return (p[1].revents & POLLIN) != 0 ? 2 : 1;
        }
        if (r == 0) {
            return 0;
        }
        if (errno != EINTR) {
            *error = SocketCode(errno);
            return -1;
        }
    }
    return 0;
}

void NetSocketClose(NetSocket s)
{
    // The result of a failed connect may be passed here and is ignored.
    if (s != NET_NO_SOCKET) {
        close(static_cast<int>(s));
    }
}
