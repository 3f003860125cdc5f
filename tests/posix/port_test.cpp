// The serial port over a tty, on a pseudo-terminal: the port names, the
// exclusive open, line settings, queue counts and the transfers as the
// library's reader and writer use them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"
#include "posix_test_util.h"

using posix_test::EnvGuard;
using posix_test::Pty;

namespace {

class PortOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty_.slavePath().empty());
        env_.Set("KESTROVA_COM2", pty_.slavePath().c_str());
        port_ = PlatOpenPort("COM2");
        ASSERT_NE(port_, PLAT_INVALID_HANDLE);
        ov_.hEvent = PlatCreateEvent(1, 0);
    }
    void TearDown() override
    {
        if (port_ != PLAT_INVALID_HANDLE) {
            PlatCloseHandle(port_);
        }
        PlatCloseHandle(ov_.hEvent);
    }
    void Timeouts(uint32_t readConstant, uint32_t writeMultiplier, uint32_t writeConstant)
    {
        const PlatCommTimeouts t = {0xFFFFFFFFu, 0, readConstant, writeMultiplier, writeConstant};
        ASSERT_EQ(PlatSetCommTimeouts(port_, &t), 1);
    }
    // The port's settings as the open makes them: what the port reports,
    // with the speed and 8N1 applied; left in *dcb.
    void Line(uint32_t baud, PlatDcb* dcb)
    {
        *dcb = PlatDcb{};
        dcb->DCBlength = sizeof *dcb;
        ASSERT_EQ(PlatGetCommState(port_, dcb), 1);
        dcb->BaudRate = baud;
        dcb->ByteSize = 8;
        dcb->Parity = PLAT_NOPARITY;
        dcb->StopBits = PLAT_ONESTOPBIT;
        dcb->fDtrControl = PLAT_DTR_CONTROL_DISABLE;
        ASSERT_EQ(PlatSetCommState(port_, dcb), 1);
    }
    void Raw()
    {
        PlatDcb dcb;
        Line(9600, &dcb);
    }
    uint32_t Queued()
    {
        uint32_t errors = 1;
        PlatComStat stat = {};
        EXPECT_EQ(PlatClearCommError(port_, &errors, &stat), 1);
        EXPECT_EQ(errors, 0u);
        return stat.cbInQue;
    }
    // Waits until the slave's input queue holds n bytes (the pty moves them in the background).
    void WaitQueued(uint32_t n)
    {
        for (int i = 0; i < 1000 && Queued() < n; ++i) {
            usleep(1000);
        }
        ASSERT_EQ(Queued(), n);
    }
    Pty pty_;
    EnvGuard env_;
    PlatHandle port_ = PLAT_INVALID_HANDLE;
    PlatOverlapped ov_ = {};
};

} // namespace

TEST(PortNames, MapToTheirVariablesOrTheFirstFourTtys)
{
    EnvGuard env;
    char out[256];
    env.Set("KESTROVA_COM1", nullptr);
    env.Set("KESTROVA_COM3", "/dev/ttyUSB0");
    env.Set("KESTROVA_COM4", "");
    EXPECT_STREQ(PosixPortDevice("COM1", out, sizeof out), "/dev/ttyS0");
    EXPECT_STREQ(PosixPortDevice("COM3", out, sizeof out), "/dev/ttyUSB0");
    EXPECT_STREQ(PosixPortDevice("COM4", out, sizeof out), "/dev/ttyS3");
    for (const char* bad : {"COM0", "COM5", "com1", "COM", "COM11", ""}) {
        EXPECT_EQ(PosixPortDevice(bad, out, sizeof out), nullptr) << bad;
        EXPECT_EQ(PlatPortDevice(bad, out, sizeof out), 0) << bad;
    }
    // The seam names the same devices for the open's log line, cut to the room given.
    EXPECT_EQ(PlatPortDevice("COM1", out, sizeof out), 1);
    EXPECT_STREQ(out, "/dev/ttyS0");
    EXPECT_EQ(PlatPortDevice("COM3", out, sizeof out), 1);
    EXPECT_STREQ(out, "/dev/ttyUSB0");
    EXPECT_EQ(PlatPortDevice("COM3", out, 6), 1);
    EXPECT_STREQ(out, "/dev/");
    // A network port is named as given, raw TCP with its DSR that is always on.
    env.Set("KESTROVA_COM3", "rfc2217://127.0.0.1:7000");
    env.Set("KESTROVA_COM4", "tcp://127.0.0.1:7001?connect-timeout=500");
    EXPECT_EQ(PlatPortDevice("COM3", out, sizeof out), 1);
    EXPECT_STREQ(out, "rfc2217://127.0.0.1:7000");
    EXPECT_EQ(PlatPortDevice("COM4", out, sizeof out), 1);
    EXPECT_STREQ(out, "tcp://127.0.0.1:7001?connect-timeout=500 (DSR sempre ligado)");
}

TEST(PortOpen, AMissingDeviceIsFileNotFound)
{
    EnvGuard env;
    env.Set("KESTROVA_COM3", "/dev/kestrova-no-such-tty");
    EXPECT_EQ(PlatOpenPort("COM3"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PlatOpenPort("COM5"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_FILE_NOT_FOUND);
}

TEST_F(PortOnPty, ASecondOpenerIsRefusedUntilTheFirstCloses)
{
    EXPECT_EQ(PlatOpenPort("COM2"), PLAT_INVALID_HANDLE);
    EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_ACCESS_DENIED);
    // Another program's opener that asks for the lock is refused as well.
    const int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    ASSERT_EQ(PlatCloseHandle(port_), 1);
    port_ = PlatOpenPort("COM2");
    EXPECT_NE(port_, PLAT_INVALID_HANDLE);
}

TEST_F(PortOnPty, LineSettingsAreRawAtTheSpeedGiven)
{
    PlatDcb dcb;
    Line(2400, &dcb);
    struct termios t;
    const int fd = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    PlatDcb back = {};
    ASSERT_EQ(PlatGetCommState(port_, &back), 1);
    EXPECT_EQ(back.BaudRate, 2400u);

    dcb.BaudRate = 9601; // no such speed
    EXPECT_EQ(PlatSetCommState(port_, &dcb), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_INVALID_PARAMETER);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 9;
    EXPECT_EQ(PlatSetCommState(port_, &dcb), 0);
}

TEST_F(PortOnPty, AReadTakesWhatIsQueuedAtOnceAndSignalsItsEvent)
{
    Raw();
    Timeouts(1000, 2, 0);
    // XON and XOFF are data like any other byte on a raw line.
    EXPECT_EQ(write(pty_.master(), "\x06\x02\x11\x13\x03\x05", 6), 6);
    WaitQueued(6);
    uint8_t buf[16] = {};
    uint32_t got = 99;
    // Asks for more than is there, as the reader never does, and still comes back at once.
    ASSERT_EQ(PlatReadFile(port_, buf, sizeof buf, &got, &ov_), 1);
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), std::string("\x06\x02\x11\x13\x03\x05"));
    EXPECT_EQ(PlatWaitForSingleObject(ov_.hEvent, 0), PLAT_WAIT_OBJECT_0);
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(PortOnPty, AReadWithNothingQueuedEndsEmptyAfterTheReadTimeOut)
{
    Raw();
    Timeouts(0, 0, 0);
    uint8_t buf[4];
    uint32_t got = 99;
    ASSERT_EQ(PlatReadFile(port_, buf, sizeof buf, &got, &ov_), 1);
    EXPECT_EQ(got, 0u);
    Timeouts(30, 0, 0);
    const uint32_t before = PlatGetTickCount();
    ASSERT_EQ(PlatReadFile(port_, buf, sizeof buf, &got, &ov_), 1);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(PlatGetTickCount() - before, 29u);
}

// The quiet reader's wait: input wakes it and stays queued for its read; a
// hung-up line (the device's side gone) fails the wait at once, so that the
// reader tries again a tick later instead of sleeping on a dead port.
TEST_F(PortOnPty, AWaitForInputEndsWithInputAndFailsOnAHungUpLine)
{
    Raw();
    Timeouts(1000, 2, 0);
    const PlatHandle wake = PlatCreateEvent(0, 0);
    ASSERT_NE(wake, nullptr);
    uint8_t first = 0;
    uint32_t got = 9;
    EXPECT_EQ(write(pty_.master(), "\x06", 1), 1);
    EXPECT_EQ(PlatWaitPortInput(port_, &ov_, &first, &got, wake, 5000), 1);
    EXPECT_EQ(got, 0u);
    WaitQueued(1);
    pty_.closeMaster();
    uint8_t buf[4];
    ASSERT_EQ(PlatReadFile(port_, buf, sizeof buf, &got, &ov_), 1);
    EXPECT_EQ(PlatWaitPortInput(port_, &ov_, &first, &got, wake, 5000), 0);
    EXPECT_EQ(PlatCloseHandle(wake), 1);
}

TEST_F(PortOnPty, AWriteThatFitsGoesOutWhole)
{
    Raw();
    Timeouts(1000, 2, 0);
    const uint8_t frame[] = {0x02, 'A', 'B', 'C', 0x03, 0x41};
    uint32_t sent = 0;
    ASSERT_EQ(PlatWriteFile(port_, frame, sizeof frame, &sent, &ov_), 1);
    EXPECT_EQ(sent, sizeof frame);
    uint8_t back[16];
    EXPECT_EQ(read(pty_.master(), back, sizeof back), static_cast<ssize_t>(sizeof frame));
    EXPECT_EQ(std::memcmp(back, frame, sizeof frame), 0);
}

// Nobody reads the other end, so the tty's queue fills: the write stops at its
// time-out and reports the bytes that went out through its completion.
TEST_F(PortOnPty, AWriteCutShortByItsTimeOutCompletesWithTheCountSent)
{
    Raw();
    Timeouts(1000, 0, 40);
    std::vector<uint8_t> block(1 << 20, 0x55);
    uint32_t sent = 0;
    const uint32_t before = PlatGetTickCount();
    ASSERT_EQ(PlatWriteFile(port_, block.data(), static_cast<uint32_t>(block.size()), &sent, &ov_), 0);
    const uint32_t took = PlatGetTickCount() - before;
    ASSERT_EQ(PlatGetLastError(), PLAT_ERROR_IO_PENDING);
    EXPECT_GE(took, 39u);
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(PlatWaitForSingleObject(ov_.hEvent, 0), PLAT_WAIT_OBJECT_0);
    ASSERT_EQ(PlatGetOverlappedResult(port_, &ov_, &sent, 1), 1);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, block.size());
}

TEST(PortHandle, CallsOnNoPortFailWithInvalidHandle)
{
    uint32_t status = 77;
    EXPECT_EQ(PlatGetCommModemStatus(nullptr, &status), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_INVALID_HANDLE);
    EXPECT_EQ(status, 77u);
    PlatHandle event = PlatCreateEvent(1, 0);
    EXPECT_EQ(PlatEscapeCommFunction(event, PLAT_SETDTR), 0); // not a port
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_INVALID_HANDLE);
    EXPECT_EQ(PlatClearCommError(PLAT_INVALID_HANDLE, nullptr, nullptr), 0);
    EXPECT_EQ(PlatGetLastError(), POSIX_ERROR_INVALID_HANDLE);
    PlatCloseHandle(event);
}
