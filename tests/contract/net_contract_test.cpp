// The seam contract on the POSIX platform's network port: COM1 is
// rfc2217://127.0.0.1:PORT (or tcp://), served by a small device server in a
// child process (so that the process's descriptors are the library's only).
// The server takes one connection at a time, agrees to COM-PORT-OPTION, tells
// DSR on, answers each SET-CONTROL, and records the line settings and every
// DTR move it was asked for; the test asks it over a control socket to send
// an ACK and to report what it recorded. Over raw TCP the line settings and
// DTR do not travel, and those views are not shown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "posix/posix_test_util.h"
#include "posix_world.h"
#include "seam_contract.h"

namespace {

// --- the device server (child process) -------------------------------------

struct Recorded {
    uint32_t baud, dataBits, parity, stopBits;
    char moves[64];
};

void SendAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// One connection's telnet state, as far as this server needs it.
struct Conn {
    int fd = -1;
    int state = 0; // 0 data, 1 IAC, 2 verb, 3 SB, 4 SB IAC
    uint8_t verb = 0;
    uint8_t sb[32];
    size_t sbLength = 0;
    int dtr = 0;
};

void OnSubnegotiation(Conn& c, Recorded& r, int rfc2217)
{
    if (!rfc2217 || c.sbLength < 2 || c.sb[0] != 44) {
        return;
    }
    const uint8_t cmd = c.sb[1];
    const uint8_t* v = c.sb + 2;
    const size_t n = c.sbLength - 2;
    if (cmd == 1 && n == 4) {
        r.baud = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3];
    } else if (cmd == 2 && n == 1) {
        r.dataBits = v[0];
    } else if (cmd == 3 && n == 1) {
        r.parity = v[0] == 2 ? PLAT_ODDPARITY : v[0] == 3 ? PLAT_EVENPARITY : v[0] == 1 ? PLAT_NOPARITY : 9;
    } else if (cmd == 4 && n == 1) {
        r.stopBits = v[0];
    } else if (cmd == 5 && n == 1 && (v[0] == 8 || v[0] == 9)) {
        const int level = v[0] == 8;
        const size_t at = std::strlen(r.moves);
        if (level != c.dtr && at + 1 < sizeof r.moves) {
            r.moves[at] = level ? 'H' : 'L';
            r.moves[at + 1] = '\0';
        }
        c.dtr = level;
        const uint8_t answer[] = {255, 250, 44, 105, v[0], 255, 240};
        SendAll(c.fd, answer, sizeof answer);
    } else if (cmd == 11) {
        const uint8_t dsrOn[] = {255, 250, 44, 107, 0x30, 255, 240};
        SendAll(c.fd, dsrOn, sizeof dsrOn);
    }
}

void OnBytes(Conn& c, Recorded& r, const uint8_t* data, size_t n, int rfc2217)
{
    for (size_t i = 0; i < n && rfc2217; ++i) {
        const uint8_t b = data[i];
        switch (c.state) {
        case 0: c.state = b == 255 ? 1 : 0; break;
        case 1:
            if (b >= 251 && b <= 254) {
                c.verb = b;
                c.state = 2;
            } else if (b == 250) {
                c.sbLength = 0;
                c.state = 3;
            } else {
                c.state = 0;
            }
            break;
        case 2: {
            // Agree to what the client asks for.
            const uint8_t answer[] = {255, static_cast<uint8_t>(c.verb == 251 ? 253 : c.verb == 253 ? 251 : c.verb == 252 ? 254 : 252), b};
            SendAll(c.fd, answer, sizeof answer);
            c.state = 0;
            break;
        }
        case 3:
            if (b == 255) {
                c.state = 4;
            } else if (c.sbLength < sizeof c.sb) {
                c.sb[c.sbLength++] = b;
            }
            break;
        default:
            if (b == 240) {
                OnSubnegotiation(c, r, rfc2217);
                c.state = 0;
            } else {
                if (c.sbLength < sizeof c.sb) {
                    c.sb[c.sbLength++] = b;
                }
                c.state = 3;
            }
            break;
        }
    }
}

// Takes every connection waiting to be accepted; the newest is the current one.
void AcceptAll(int listener, Conn& c)
{
    for (int i = 0; i < 64; ++i) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        if (c.fd >= 0) {
            close(c.fd);
        }
        c = Conn();
        c.fd = fd;
    }
}

// Reads what the current connection holds; 0 once it has closed.
int Drain(Conn& c, Recorded& r, int rfc2217)
{
    for (int i = 0; i < 64 && c.fd >= 0; ++i) {
        uint8_t buf[4096];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(c.fd);
            c.fd = -1;
            return 0;
        }
        if (n < 0) {
            return 1;
        }
        OnBytes(c, r, buf, static_cast<size_t>(n), rfc2217);
    }
    return 1;
}

[[noreturn]] void Serve(int listener, int control, int rfc2217)
{
    Recorded r = {};
    Conn c;
    for (int turn = 0; turn < 2000000; ++turn) {
        pollfd p[3] = {{listener, POLLIN, 0}, {control, POLLIN, 0}, {c.fd, POLLIN, 0}};
        if (poll(p, c.fd >= 0 ? 3 : 2, 1000) < 0) {
            break;
        }
        if (p[0].revents & POLLIN) {
            AcceptAll(listener, c);
        }
        if (c.fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            Drain(c, r, rfc2217);
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char cmd = 0;
            if (read(control, &cmd, 1) != 1 || cmd == 'Q') {
                break;
            }
            // What the client sent before it asked is taken first.
            AcceptAll(listener, c);
            Drain(c, r, rfc2217);
            if (cmd == 'A' && c.fd >= 0) {
                const uint8_t ack = 0x06;
                SendAll(c.fd, &ack, 1);
                SendAll(control, "k", 1);
            } else if (cmd == 'A') {
                SendAll(control, "n", 1);
            } else if (cmd == 'R') {
                SendAll(control, &r, sizeof r);
                r.moves[0] = '\0';
            }
        }
    }
    _exit(0);
}

// --- the test's side --------------------------------------------------------

int gControl = -1;
int gRfc2217 = 1;
std::string gComPort;

int PeerSendsAck(PlatHandle)
{
    char reply = 0;
    return write(gControl, "A", 1) == 1 && read(gControl, &reply, 1) == 1 && reply == 'k' ? 1 : 0;
}

int Ask(Recorded* r)
{
    return write(gControl, "R", 1) == 1 && read(gControl, r, sizeof *r) == static_cast<ssize_t>(sizeof *r) ? 1 : 0;
}

// The line is one: a second opener of the address is refused while it is held.
int PortExclusive(PlatHandle)
{
    const PlatHandle second = PlatOpenPort(gComPort.c_str());
    if (second != PLAT_INVALID_HANDLE) {
        PlatCloseHandle(second);
        return 0;
    }
    return PlatGetLastError() == 5u ? 1 : 0;
}

int AppliedLine(SeamLine* line)
{
    Recorded r;
    if (!gRfc2217 || !Ask(&r)) {
        return -1;
    }
    line->inSpeed = line->outSpeed = r.baud;
    line->dataBits = r.dataBits;
    line->parity = r.parity;
    line->stopBits = r.stopBits;
    return 1;
}

int WriteLimit(PlatHandle, uint32_t, int64_t*)
{
    return -1;
}

int DtrMoves(char* moves, size_t size)
{
    Recorded r;
    if (!gRfc2217 || !Ask(&r)) {
        return -1;
    }
    std::snprintf(moves, size, "%s", r.moves);
    return 1;
}

std::string gOutput;

void Print(const char* line)
{
    gOutput += line;
    gOutput += '\n';
}

void RunFor(const char* scheme)
{
    gRfc2217 = std::strcmp(scheme, "rfc2217") == 0;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), len));
    ASSERT_EQ(0, listen(listener, 4));
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pair[0]);
        Serve(listener, pair[1], gRfc2217);
    }
    close(listener);
    close(pair[1]);
    gControl = pair[0];

    posix_test::TempDir drive;
    posix_test::EnvGuard env;
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    env.Set("KESTROVA_DRIVE_C", drive.Path().c_str());
    env.Set("KESTROVA_COM2", url.c_str());
    env.Set("KESTROVA_COM3", "/dev/kestrova-absent");
    env.Set(SEAM_CONTRACT_VARIABLE, "abc");
    env.Set("KESTROVA_CONTRACT_UNSET", nullptr);
    gComPort = "COM2";
    ASSERT_EQ(PlatCreateDirectory("c:\\contract"), 1);
    const std::string device = gRfc2217 ? url : url + " (DSR sempre ligado)";
    const SeamWorld world = {scheme, "COM2", "COM3", device.c_str(), "c:\\contract", PeerSendsAck,
                             posix_test::OpenDescriptors, PortExclusive, AppliedLine, WriteLimit, DtrMoves,
                             posix_world::MakeReadOnly, posix_world::ReadFile, 0};
    gOutput.clear();
    const int failures = RunSeamContract(world, Print);
    (void)!write(gControl, "Q", 1);
    close(gControl);
    gControl = -1;
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(failures, 0) << gOutput;
    std::fputs(gOutput.c_str(), stdout);
}

TEST(SeamContract, NetworkPortRfc2217)
{
    RunFor("rfc2217");
}

TEST(SeamContract, NetworkPortRawTcp)
{
    RunFor("tcp");
}

} // namespace
