// The network port through the POSIX seam, against scripted servers on the
// loopback addresses: the address forms, the open's failures and their codes
// (nothing left open), the exact bytes the port puts on the network for the
// line settings, DTR and the serial bytes, what it makes of the server's
// bytes (unescaped serial bytes, the modem lines), the write time-out, and the
// connection's loss.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "platform/net/net_port.h"
#include "posix_test_util.h"
#include "tests/net/net_test_util.h"

namespace {

using net_test::B;
using net_test::Bytes;
using net_test::Hex;
using posix_test::OpenDescriptors;

// What the client sends to start, and what a server answers to agree.
const Bytes kClientStart = B({0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03});
// Answers kClientStart request by request in the same order: each 0xFB comes back as 0xFD and each
// 0xFD as 0xFB, with the option byte unchanged.
const Bytes kServerAgrees = B({0xFF, 0xFD, 0x2C, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03});
// The mask of every modem line and the purge of both queues that follow.
const Bytes kClientMaskPurge = B({0xFF, 0xFA, 0x2C, 0x0B, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0});

// The tests pass 0x30 for DSR and CTS on, and 0x20 for DSR alone. The value goes in as it is, so
// it must not be 0xFF, which would have to be doubled inside the message.
Bytes ModemState(int value)
{
    return B({0xFF, 0xFA, 0x2C, 0x6B, value, 0xFF, 0xF0});
}

// A server on a loopback address that runs one script per connection in a
// thread of its own. The script gets the connection; the server ends when the
// script returns, or when the test ends (the connection is shut then).
class Server {
public:
    // The descriptor stays the server's. A script ends a connection with shutdown and must not
    // close it, because the server closes the same number later, when it may already belong to
    // something else.
    typedef std::function<void(Server&, int)> Script;

    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once even if the thread has not reached its accept yet.
    explicit Server(Script script, const char* host = "127.0.0.1", int connections = 1)
        : script_(std::move(script)), connections_(connections)
    {
        const bool v6 = std::strchr(host, ':') != nullptr;
        listener_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one; getsockname
        // reads it back below. Tests therefore need no fixed port number.
        sockaddr_storage ss = {};
        socklen_t len;
        if (v6) {
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, host, &a->sin6_addr);
            len = sizeof *a;
        } else {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, host, &a->sin_addr);
            len = sizeof *a;
        }
        // The ASSERT macros return from the function and cannot be used in a constructor, hence
        // EXPECT here.
        EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&ss), len));
        EXPECT_EQ(0, listen(listener_, 4));
        getsockname(listener_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The thread is stopped and joined before the descriptors are closed, so it cannot poll or
    // accept on a closed one. Finish may have joined it already, which is why joinable is asked.
    ~Server()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (conn_ >= 0) {
            close(conn_);
        }
        close(listener_);
    }
    // Waits until the script has ended (the client closed, at most 10 s),
    // then gives what it recorded.
    std::string Finish()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Ends a script that is still running after the 10 s, because the loops in Read,
        // UntilClosed and Run look at stop_ about every 50 ms. Without it the join could hang.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        // got_ is a plain string that the thread writes; the join above puts those writes before
        // this read.
        return got_;
    }
    int Port() const { return port_; }

    // Reads exactly n bytes within 5 s (fewer when the client closes).
    Bytes Read(int fd, size_t n)
    {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < n && !stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            uint8_t buf[4096];
            // Asks for no more than the bytes still missing, so what follows stays in the socket
            // for the next Read. Agree depends on this to record its two parts separately.
            const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // MSG_NOSIGNAL matters when the client has already gone: without it the send could raise
    // SIGPIPE and end the whole test program.
    void Send(int fd, const Bytes& b) { send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    // The open's exchange of a server that agrees: modem is its first state.
    void Agree(int fd, int modem)
    {
        // The client's start is read before the answer goes out, and the mask and purge after it.
        // got_ then shows the two parts split by " | ", in the order in which they came.
        got_ += Hex(Read(fd, kClientStart.size()));
        Send(fd, kServerAgrees);
        got_ += " | " + Hex(Read(fd, kClientMaskPurge.size()));
        Send(fd, ModemState(modem));
    }
    // Waits until the client closes (or the test ends).
    void UntilClosed(int fd)
    {
        // Bytes that still arrive are read and dropped without being recorded, so a test sees in
        // got_ only what its script read on purpose.
        while (!stop_) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                uint8_t buf[256];
                if (recv(fd, buf, sizeof buf, 0) <= 0) {
                    return;
                }
            }
        }
    }
    std::string got_; // what the script recorded, for the test to compare
    // Public, because scripts with loops of their own watch it and a test may set it to end such a
    // script.
    std::atomic<bool> stop_{false};
    int accepted_ = 0; // connections taken so far, the script's own included
    // Set once the script has returned for the last connection, or when an accept fails. It stays
    // false if the server is stopped before anybody connects, and Finish does not need it then.
    std::atomic<bool> done_{false};

private:
    // Polls in steps of 50 ms instead of blocking in accept, so that stop_ also ends a server to
    // which nobody connects.
    void Run()
    {
        pollfd p = {listener_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_) {
            return;
        }
        for (int k = 0; k < connections_ && !stop_; ++k) {
            pollfd q = {listener_, POLLIN, 0};
            while (!stop_ && poll(&q, 1, 50) == 0) {
            }
            if (stop_) {
                break;
            }
            if (conn_ >= 0) {
                // A connection is closed when the next one has arrived, or else in the destructor,
                // and not when its script returns. A script that wants the client to see the end
                // at once has to shut it down.
                close(conn_);
            }
            conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn_ < 0) {
                break;
            }
            // Set before the script runs, so a script can tell the connections apart: the first
            // one sees 1.
            accepted_ = k + 1;
            script_(*this, conn_);
        }
        done_ = true;
    }
    Script script_;
    int connections_;
    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string Url(const char* scheme, int port, const char* host = "127.0.0.1", const char* tail = "")
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + tail;
}

// Opens COM1 with KESTROVA_COM1 set to url.
PlatHandle OpenAt(const std::string& url)
{
    // The guard covers only this call, so the address has to be read while PlatOpenPort runs; the
    // port keeps working after the function has returned.
    posix_test::EnvGuard env;
    env.Set("KESTROVA_COM1", url.c_str());
    return PlatOpenPort("COM1");
}

// host, port and timeout are compared only when ok is 1; refused rows fill them with blanks.
struct UrlCase {
    const char* text;
    int ok;
    const char* host;
    const char* port;
    uint32_t timeout;
};

// The rows sit on both sides of each limit: a host of 255 characters passes and 256 fail, ports
// run from 1 to 65535, and the connect time-out from 1 to 600000 ms, with 3000 when none is given.
// Leading zeros are dropped, so port "007" reads as "7".
TEST(NetUrl, AddressesAreReadOrRefusedWhole)
{
    const std::string longHost(255, 'h');
    const std::string tooLong(256, 'h');
    // The table holds only pointers into these strings, so they need names that outlive the loop.
    const std::string withLong = "tcp://" + longHost + ":1";
    const std::string withTooLong = "tcp://" + tooLong + ":1";
    const UrlCase cases[] = {
        {"rfc2217://127.0.0.1:7000", 1, "127.0.0.1", "7000", 3000},
        {"tcp://[::1]:7001", 1, "::1", "7001", 3000},
        {"RFC2217://device-server.local:1", 1, "device-server.local", "1", 3000},
        {"tcp://h:65535", 1, "h", "65535", 3000},
        {"tcp://h:65536", 0, "", "", 0},
        {"tcp://h:0", 0, "", "", 0},
        {"tcp://h:007", 1, "h", "7", 3000},
        {"tcp://h", 0, "", "", 0},
        {"tcp://h:", 0, "", "", 0},
        {"tcp://:7000", 0, "", "", 0},
        {"tcp://[]:7000", 0, "", "", 0},
        {"tcp://[::1:7000", 0, "", "", 0},
        {"tcp://::1:7000", 0, "", "", 0},
        {"tcp://h/x:7000", 0, "", "", 0},
        {"tcp://h:7000/", 0, "", "", 0},
        {"tcp://h:7000?connect-timeout=1", 1, "h", "7000", 1},
        {"tcp://h:7000?connect-timeout=600000", 1, "h", "7000", 600000},
        {"tcp://h:7000?connect-timeout=600001", 0, "", "", 0},
        {"tcp://h:7000?connect-timeout=0", 0, "", "", 0},
        {"tcp://h:7000?connect-timeout=", 0, "", "", 0},
        {"tcp://h:7000?connect-timeout=5x", 0, "", "", 0},
        {"tcp://h:7000?timeout=5", 0, "", "", 0},
        {"telnet://h:7000", 0, "", "", 0},
        {"/dev/ttyUSB0", 0, "", "", 0},
        {withLong.c_str(), 1, longHost.c_str(), "1", 3000},
        {withTooLong.c_str(), 0, "", "", 0},
    };
    for (const UrlCase& c : cases) {
        NetUrl url;
        ASSERT_EQ(c.ok, NetParseUrl(c.text, &url)) << c.text;
        if (c.ok) {
            EXPECT_STREQ(c.host, url.host) << c.text;
            EXPECT_STREQ(c.port, url.port) << c.text;
            EXPECT_EQ(c.timeout, url.connectTimeoutMs) << c.text;
        }
    }
    EXPECT_EQ(1, NetIsUrl("rfc2217://x"));
    EXPECT_EQ(1, NetIsUrl("TCP://x"));
    EXPECT_EQ(0, NetIsUrl("/dev/ttyS0"));
    EXPECT_EQ(0, NetIsUrl("tcp:/x"));
}

TEST(NetUrl, TheDeviceTextNamesTheAddressAndForRawTcpTheAlwaysOnDsr)
{
    char out[128];
    ASSERT_EQ(1, NetDescribe("rfc2217://127.0.0.1:7000", out, sizeof out));
    EXPECT_STREQ("rfc2217://127.0.0.1:7000", out);
    ASSERT_EQ(1, NetDescribe("tcp://127.0.0.1:7001", out, sizeof out));
    EXPECT_STREQ("tcp://127.0.0.1:7001 (DSR sempre ligado)", out);
    // The bare address is 20 characters long and needs 21 bytes with its terminator, even without
    // the DSR note. A buffer that is too small gives 0, not a shortened text.
    EXPECT_EQ(0, NetDescribe("tcp://127.0.0.1:7001", out, 20));
}

struct OpenFailure {
    const char* name;
    Server::Script script; // null: nobody listens
    const char* tail;
    uint32_t error;
};

TEST(NetOpen, FailuresGiveTheirCodeAndLeaveNothingOpen)
{
    const OpenFailure cases[] = {
        {"nobody listens", nullptr, "", 10061u},
        {"the server declines COM-PORT-OPTION",
         [](Server& s, int fd) {
             s.Read(fd, kClientStart.size());
             s.Send(fd, B({0xFF, 0xFE, 0x2C, 0xFF, 0xFC, 0x00, 0xFF, 0xFE, 0x00}));
             s.UntilClosed(fd);
         },
         "", 50u},
        {"the server never answers", [](Server& s, int fd) { s.UntilClosed(fd); }, "?connect-timeout=200", 10060u},
        {"the server closes every connection at once (here: the one it takes)",
         [](Server&, int fd) { shutdown(fd, SHUT_RDWR); }, "?connect-timeout=300", 10060u},
        {"the server agrees but never tells the modem lines",
         [](Server& s, int fd) {
             s.Read(fd, kClientStart.size());
             // Agreeing is not enough for the open to succeed: it also waits for the first state
             // of the modem lines, because a status read right after it must have an answer.
             s.Send(fd, kServerAgrees);
             s.UntilClosed(fd);
         },
         "?connect-timeout=300", 10060u},
    };
    for (const OpenFailure& c : cases) {
        // Counted before the server exists and compared after its scope has ended, so the server's
        // own descriptors cancel out and any difference belongs to the failed open.
        const int before = OpenDescriptors();
        int port;
        PlatHandle h;
        if (c.script) {
            Server server(c.script);
            port = server.Port();
            h = OpenAt(Url("rfc2217", port, "127.0.0.1", c.tail));
            EXPECT_EQ(PLAT_INVALID_HANDLE, h) << c.name;
            EXPECT_EQ(c.error, PlatGetLastError()) << c.name;
        } else {
            {
                // Starting a server and destroying it at once yields a port number on which nobody
                // listens any more, so the connect is refused.
                Server gone([](Server&, int) {});
                port = gone.Port();
            }
            h = OpenAt(Url("rfc2217", port));
            EXPECT_EQ(PLAT_INVALID_HANDLE, h) << c.name;
            EXPECT_EQ(c.error, PlatGetLastError()) << c.name;
        }
        EXPECT_EQ(before, OpenDescriptors()) << c.name << ": a descriptor left open";
    }
    // A malformed address fails before any connection.
    EXPECT_EQ(PLAT_INVALID_HANDLE, OpenAt("rfc2217://127.0.0.1:0"));
    // Port 0 is refused when the address is parsed, so the code is that of a bad parameter and not
    // of a failed connect.
    EXPECT_EQ(87u, PlatGetLastError());
}

TEST(NetOpen, AServerStillClosingItsLastClientIsAskedAgainWithinTheConnectTimeOut)
{
    // The first two connections are closed at once (a server letting go of
    // its last client); the third is served.
    const int before = OpenDescriptors();
    {
        Server server(
            [](Server& s, int fd) {
                // accepted_ already counts the current connection: numbers 1 and 2 are shut at
                // once and number 3 is served. The client makes all three tries inside one
                // PlatOpenPort call, within the default 3000 ms.
                if (s.accepted_ < 3) {
                    shutdown(fd, SHUT_RDWR);
                    return;
                }
                s.Agree(fd, 0x20);
                s.UntilClosed(fd);
            },
            "127.0.0.1", 3);
        PlatHandle h = OpenAt(Url("rfc2217", server.Port()));
        ASSERT_NE(PLAT_INVALID_HANDLE, h) << "error " << PlatGetLastError();
        EXPECT_EQ(3, server.accepted_);
        EXPECT_EQ(1, PlatCloseHandle(h));
    }
    EXPECT_EQ(before, OpenDescriptors());
}

TEST(NetOpen, ARawTcpServerThatEndsTheConnectionAtOnceIsAskedAgainAndItsWordsAreNotSerialBytes)
{
    Server server(
        [](Server& s, int fd) {
            if (s.accepted_ == 1) {
                // These words belong to the connection that is given up. The read below must
                // return 0x06 alone, so nothing of them may reach the port's queue.
                s.Send(fd, B({'P', 'o', 'r', 't', ' ', 'b', 'u', 's', 'y', '\r', '\n'}));
                shutdown(fd, SHUT_RDWR);
                return;
            }
            s.Send(fd, B({0x06}));
            s.UntilClosed(fd);
        },
        "127.0.0.1", 2);
    PlatHandle h = OpenAt(Url("tcp", server.Port()));
    ASSERT_NE(PLAT_INVALID_HANDLE, h) << "error " << PlatGetLastError();
    EXPECT_EQ(2, server.accepted_);
    // The third value lets a read wait up to 300 ms, which leaves the second connection time to
    // deliver its byte.
    PlatCommTimeouts t = {0xFFFFFFFFu, 0, 300, 0, 0};
    PlatSetCommTimeouts(h, &t);
    uint8_t buf[32];
    uint32_t done = 0;
    PlatOverlapped ov = {};
    ASSERT_EQ(1, PlatReadFile(h, buf, sizeof buf, &done, &ov));
    EXPECT_EQ(B({0x06}), Bytes(buf, buf + done));
    EXPECT_EQ(1, PlatCloseHandle(h));
}

TEST(NetOpen, TheConnectTimeOutHoldsOnEachSideOfTheServersAnswer)
{
    // The server answers the negotiation 400 ms late: 100 ms are too few,
    // 4000 ms enough.
    auto late = [](Server& s, int fd) {
        // With the 100 ms limit the client is gone before the answer is sent. The script still
        // runs to its end, since Read returns short on a closed connection and Send tolerates one.
        s.Read(fd, kClientStart.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        s.Send(fd, kServerAgrees);
        s.Read(fd, kClientMaskPurge.size());
        s.Send(fd, ModemState(0x30));
        s.UntilClosed(fd);
    };
    {
        Server server(late);
        EXPECT_EQ(PLAT_INVALID_HANDLE, OpenAt(Url("rfc2217", server.Port(), "127.0.0.1", "?connect-timeout=100")));
        EXPECT_EQ(10060u, PlatGetLastError());
    }
    {
        Server server(late);
        PlatHandle h = OpenAt(Url("rfc2217", server.Port(), "127.0.0.1", "?connect-timeout=4000"));
        ASSERT_NE(PLAT_INVALID_HANDLE, h);
        EXPECT_EQ(1, PlatCloseHandle(h));
    }
}

// An open port against a server that agreed; the test then drives both ends.
class NetPortTest : public ::testing::Test {
protected:
    void OpenWith(const char* scheme, Server::Script script, const char* host = "127.0.0.1")
    {
        // Taken before the server starts, so the comparison in TearDown covers the server and the
        // port together.
        descriptors_ = OpenDescriptors();
        server_.reset(new Server(std::move(script), host));
        // The address text needs the brackets around an IPv6 host, while the server takes the bare
        // form, which is what inet_pton reads.
        const std::string h = std::strchr(host, ':') ? std::string("[") + host + "]" : std::string(host);
        port_ = OpenAt(Url(scheme, server_->Port(), h.c_str()));
        ASSERT_NE(PLAT_INVALID_HANDLE, port_) << "error " << PlatGetLastError();
        // Reads wait up to 300 ms. Writes get 2 ms a byte and no constant part, so a write of 3
        // bytes has 6 ms.
        PlatCommTimeouts t = {0xFFFFFFFFu, 0, 300, 2, 0};
        EXPECT_EQ(1, PlatSetCommTimeouts(port_, &t));
    }
    void TearDown() override
    {
        // CloseAndFinish sets port_ to null, so a port that a test has closed itself is not closed
        // twice.
        if (port_ != nullptr && port_ != PLAT_INVALID_HANDLE) {
            EXPECT_EQ(1, PlatCloseHandle(port_));
        }
        // The port is closed first, so a script waiting in UntilClosed ends by itself; the count
        // follows once both ends are gone.
        server_.reset();
        EXPECT_EQ(descriptors_, OpenDescriptors()) << "a descriptor left open";
    }
    // Reads until n serial bytes came or the reads stop giving any.
    Bytes ReadSerial(size_t n)
    {
        Bytes got;
        // A read that succeeds with no bytes does not end the loop, it only uses up a round. With
        // the 300 ms time-out from OpenWith, 20 empty rounds take about 6 s.
        for (int i = 0; i < 20 && got.size() < n; ++i) {
            uint8_t buf[64];
            uint32_t done = 0;
            PlatOverlapped ov = {};
            if (!PlatReadFile(port_, buf, sizeof buf, &done, &ov)) {
                break;
            }
            got.insert(got.end(), buf, buf + done);
        }
        return got;
    }
    // Closes the port, then gives what the server's script recorded.
    std::string CloseAndFinish()
    {
        // The close has to come first: UntilClosed returns when the client has gone, and Finish
        // would otherwise wait out its 10 s.
        EXPECT_EQ(1, PlatCloseHandle(port_));
        port_ = nullptr;
        return server_->Finish();
    }
    std::unique_ptr<Server> server_;
    PlatHandle port_ = nullptr;
    int descriptors_ = 0;
};

TEST_F(NetPortTest, LineSettingsAndDtrGoOutAsComPortCommands)
{
    OpenWith("rfc2217", [](Server& s, int fd) {
        s.Agree(fd, 0x30);
        // SET-BAUDRATE 4800, DATASIZE 7, PARITY EVEN, STOPSIZE 2, CONTROL DTR OFF.
        s.got_ += " | " + Hex(s.Read(fd, 10 + 4 * 7));
        // SETDTR, answered as a server does.
        s.got_ += " | " + Hex(s.Read(fd, 7));
        // The answer carries the client's command number plus 100: 0x05 becomes 0x69. The four
        // settings and DTR off got no answer, so PlatSetCommState must return without waiting for
        // one.
        s.Send(fd, B({0xFF, 0xFA, 0x2C, 0x69, 0x08, 0xFF, 0xF0}));
        s.UntilClosed(fd);
    });
    PlatDcb dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_EQ(1, PlatGetCommState(port_, &dcb));
    EXPECT_EQ(9600u, dcb.BaudRate);
    dcb.BaudRate = 4800;
    dcb.ByteSize = 7;
    dcb.Parity = PLAT_EVENPARITY;
    dcb.StopBits = PLAT_TWOSTOPBITS;
    // Turning DTR control off is sent as a command of its own, the one ending in 05 09 in the
    // record below, after the stop bits. PLAT_SETDTR later sends 05 08.
    dcb.fDtrControl = PLAT_DTR_CONTROL_DISABLE;
    ASSERT_EQ(1, PlatSetCommState(port_, &dcb));
    ASSERT_EQ(1, PlatEscapeCommFunction(port_, PLAT_SETDTR));
    PlatDcb back = {};
    back.DCBlength = sizeof back;
    ASSERT_EQ(1, PlatGetCommState(port_, &back));
    EXPECT_EQ(4800u, back.BaudRate);
    EXPECT_EQ(7, back.ByteSize);
    // What the server read, in order: the open, the settings, DTR on.
    EXPECT_EQ(Hex(kClientStart) + " | " + Hex(kClientMaskPurge) +
                  " | FF FA 2C 01 00 00 12 C0 FF F0 FF FA 2C 02 07 FF F0 FF FA 2C 03 03 FF F0 FF FA 2C 04 02 FF F0"
                  " FF FA 2C 05 09 FF F0 | FF FA 2C 05 08 FF F0",
              CloseAndFinish());
}

TEST_F(NetPortTest, SerialBytesTravelEscapedAndComeBackUnescapedBesideTheModemLines)
{
    OpenWith("rfc2217", [](Server& s, int fd) {
        s.Agree(fd, 0x30); // DSR and CTS on
        // Assigned and not appended, so the record of the open drops out. The frame has six bytes,
        // and its two 0xFF are doubled, which makes eight.
        s.got_ = Hex(s.Read(fd, 8));
        // A reply holding 0xFF, with DSR going off between its bytes.
        s.Send(fd, B({0x02, 0xFF, 0xFF, 0x41}));
        s.Send(fd, ModemState(0x12)); // CTS on, DSR changed (now off)
        // The final 0xFF is followed by 0xF1 and not by a second 0xFF, so the pair is a command
        // and no serial byte. The port must drop it, and the queue count of 0 below shows that it
        // did.
        s.Send(fd, B({0x03, 0xBD, 0xFF, 0xF1}));
        s.UntilClosed(fd);
    });
    uint32_t status = 0;
    ASSERT_EQ(1, PlatGetCommModemStatus(port_, &status));
    EXPECT_EQ(PLAT_MS_DSR_ON | PLAT_MS_CTS_ON, status);
    const Bytes frame = B({0x02, 0xFF, 0x41, 0x03, 0xBD, 0xFF});
    uint32_t done = 0;
    PlatOverlapped ov = {};
    ASSERT_EQ(1, PlatWriteFile(port_, frame.data(), static_cast<uint32_t>(frame.size()), &done, &ov));
    EXPECT_EQ(frame.size(), done);
    EXPECT_EQ(B({0x02, 0xFF, 0x41, 0x03, 0xBD}), ReadSerial(5));
    // The queue counts serial bytes only; the lines follow the notification.
    PlatComStat stat = {99, 99};
    // The starting values of 99 show that the zeros checked below were written by the call.
    uint32_t errors = 99;
    ASSERT_EQ(1, PlatClearCommError(port_, &errors, &stat));
    EXPECT_EQ(0u, stat.cbInQue);
    EXPECT_EQ(0u, errors);
    ASSERT_EQ(1, PlatGetCommModemStatus(port_, &status));
    EXPECT_EQ(PLAT_MS_CTS_ON, status);
    EXPECT_EQ("02 FF FF 41 03 BD FF FF", CloseAndFinish());
}

TEST_F(NetPortTest, TheQueueCountTellsWhatWaitsAndAReadTakesOnlyThat)
{
    OpenWith("rfc2217", [](Server& s, int fd) {
        s.Agree(fd, 0x20);
        // Five bytes on the network but four serial ones, since the doubled 0xFF counts once; the
        // test waits for a count of 4.
        s.Send(fd, B({0x41, 0x42, 0xFF, 0xFF, 0x43}));
        s.UntilClosed(fd);
    });
    PlatComStat stat = {};
    // The bytes arrive at their own pace, so the count is polled for about 1 s at most. A null
    // errors pointer is accepted.
    for (int i = 0; i < 200 && stat.cbInQue < 4; ++i) {
        ASSERT_EQ(1, PlatClearCommError(port_, nullptr, &stat));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(4u, stat.cbInQue);
    uint8_t buf[8] = {};
    uint32_t done = 0;
    PlatOverlapped ov = {};
    ASSERT_EQ(1, PlatReadFile(port_, buf, 3, &done, &ov));
    EXPECT_EQ(3u, done);
    EXPECT_EQ(3u, static_cast<uint32_t>(ov.InternalHigh));
    ASSERT_EQ(1, PlatClearCommError(port_, nullptr, &stat));
    EXPECT_EQ(1u, stat.cbInQue);
    // Eight bytes are asked for and one is waiting: the read returns that one and does not wait
    // for the buffer to fill.
    ASSERT_EQ(1, PlatReadFile(port_, buf + 3, 8, &done, &ov));
    EXPECT_EQ(1u, done);
    EXPECT_EQ(B({0x41, 0x42, 0xFF, 0x43}), Bytes(buf, buf + 4));
    // Nothing waiting: the read ends empty after its time-out.
    ASSERT_EQ(1, PlatReadFile(port_, buf, 8, &done, &ov));
    // A time-out with nothing received is a success with a count of 0, which keeps it apart from a
    // lost connection, where the read returns 0.
    EXPECT_EQ(0u, done);
}

TEST_F(NetPortTest, ALostConnectionFailsEveryCallWithItsCodeAfterWhatCameBefore)
{
    OpenWith("rfc2217", [](Server& s, int fd) {
        s.Agree(fd, 0x20);
        // Once the port is open (the test's byte says so): one byte, then the end.
        s.Read(fd, 1);
        s.Send(fd, B({0x06}));
        shutdown(fd, SHUT_RDWR);
    });
    uint32_t sent = 0;
    PlatOverlapped wov = {};
    ASSERT_EQ(1, PlatWriteFile(port_, "Z", 1, &sent, &wov));
    // Returns after the script has shut the connection, so the byte and the end have both been
    // sent before the reads start.
    server_->Finish();
    // What came before the loss is still read.
    EXPECT_EQ(B({0x06}), ReadSerial(1));
    uint8_t buf[4];
    // The value 7 shows that a failed read sets the count to 0. The 0x5A further down shows the
    // opposite for the modem status, which a failed call leaves as it was.
    uint32_t done = 7;
    PlatOverlapped ov = {};
    EXPECT_EQ(0, PlatReadFile(port_, buf, sizeof buf, &done, &ov));
    EXPECT_EQ(10054u, PlatGetLastError());
    EXPECT_EQ(0u, done);
    uint32_t status = 0x5A;
    EXPECT_EQ(0, PlatGetCommModemStatus(port_, &status));
    EXPECT_EQ(10054u, PlatGetLastError());
    EXPECT_EQ(0x5Au, status);
    PlatComStat stat = {};
    EXPECT_EQ(0, PlatClearCommError(port_, nullptr, &stat));
    EXPECT_EQ(0, PlatWriteFile(port_, "A", 1, &done, &ov));
    EXPECT_EQ(10054u, PlatGetLastError());
    EXPECT_EQ(0, PlatEscapeCommFunction(port_, PLAT_CLRDTR));
}

TEST_F(NetPortTest, AWriteStopsAtItsTimeOutWithTheCountThatWentAndAShortOneGoesWhole)
{
    OpenWith("rfc2217", [](Server& s, int fd) {
        s.Agree(fd, 0x20);
        s.got_ = Hex(s.Read(fd, 3));
        // Then reads nothing more: the network fills up.
        while (!s.stop_) {
            // The script looks only at stop_ and not at the client, so closing the port would not
            // end it. The test has to set stop_ itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    uint32_t done = 0;
    PlatOverlapped ov = {};
    ASSERT_EQ(1, PlatWriteFile(port_, "ABC", 3, &done, &ov));
    EXPECT_EQ(3u, done);
    // 64 MB at 2 ms a byte would take days; the constant part bounds it here.
    PlatCommTimeouts t = {0xFFFFFFFFu, 0, 300, 0, 200};
    ASSERT_EQ(1, PlatSetCommTimeouts(port_, &t));
    // 64 MB is far more than the socket buffers take when nobody reads, so the write is bound to
    // stall partway.
    std::vector<uint8_t> big(64u << 20, 0x55);
    // The time-out shows as in an overlapped Win32 write: the call returns 0 with "pending", and
    // PlatGetOverlappedResult then succeeds with the part that went out, more than none and less
    // than the whole.
    EXPECT_EQ(0, PlatWriteFile(port_, big.data(), static_cast<uint32_t>(big.size()), &done, &ov));
    EXPECT_EQ(PLAT_ERROR_IO_PENDING, PlatGetLastError());
    uint32_t count = 0;
    EXPECT_EQ(1, PlatGetOverlappedResult(port_, &ov, &count, 1));
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, big.size());
    server_->stop_ = true;
    EXPECT_EQ("41 42 43", server_->Finish());
}

TEST_F(NetPortTest, RawTcpCarriesTheBytesAsTheyAreAndReadsDsrOn)
{
    OpenWith("tcp", [](Server& s, int fd) {
        s.got_ = Hex(s.Read(fd, 3));
        // These are the bytes of a modem state message with all lines off. Over raw TCP they must
        // come out as seven serial bytes and leave DSR reading on.
        s.Send(fd, B({0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0}));
        s.UntilClosed(fd);
    });
    PlatDcb dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_EQ(1, PlatGetCommState(port_, &dcb));
    dcb.fDtrControl = PLAT_DTR_CONTROL_DISABLE;
    ASSERT_EQ(1, PlatSetCommState(port_, &dcb));
    // The settings and DTR calls still return 1, so a caller need not know that the port is raw
    // TCP, although neither puts a byte on the network.
    ASSERT_EQ(1, PlatEscapeCommFunction(port_, PLAT_SETDTR));
    uint32_t done = 0;
    PlatOverlapped ov = {};
    ASSERT_EQ(1, PlatWriteFile(port_, "\xFF\x01\xFF", 3, &done, &ov));
    EXPECT_EQ(B({0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0}), ReadSerial(7));
    uint32_t status = 0;
    ASSERT_EQ(1, PlatGetCommModemStatus(port_, &status));
    EXPECT_EQ(PLAT_MS_DSR_ON, status);
    // Nothing but the serial bytes went: no negotiation, settings or DTR.
    EXPECT_EQ("FF 01 FF", CloseAndFinish());
}

TEST_F(NetPortTest, AnIpv6AddressInBracketsConnects)
{
    OpenWith("rfc2217", [](Server& s, int fd) {
        s.Agree(fd, 0x20);
        s.UntilClosed(fd);
    }, "::1");
    uint32_t status = 0;
    ASSERT_EQ(1, PlatGetCommModemStatus(port_, &status));
    // The state 0x20 from the script reads as DSR alone, which shows that the whole exchange ran
    // over IPv6 and not just the connect.
    EXPECT_EQ(PLAT_MS_DSR_ON, status);
}

} // namespace
