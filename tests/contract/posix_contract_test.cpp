// The seam contract on the POSIX platform: the port on a pseudo-terminal
// (modem lines and held writes served by the system-call table, what is asked
// of tcsetattr recorded there), drive C in a scratch folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/posix_internal.h"
#include "posix/posix_test_util.h"
#include "posix/sys_override.h"
#include "seam_contract.h"

namespace {

posix_test::Pty* gPty = nullptr;

int PeerSendsAck(PlatHandle)
{
    const unsigned char ack = 0x06;
    return write(gPty->master(), &ack, 1) == 1 ? 1 : 0;
}

int OpenDescriptors()
{
    return posix_test::CountEntries("/proc/self/fd");
}

// Root opens a tty whatever TIOCEXCL says, so the flag is read back.
int PortExclusive(PlatHandle)
{
    const int fd = open(gPty->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno == EBUSY ? 1 : -1;
    }
    int exclusive = 0;
    const int r = ioctl(fd, TIOCGEXCL, &exclusive);
    close(fd);
    return r == 0 ? (exclusive != 0 ? 1 : 0) : -1;
}

uint32_t Baud(speed_t code)
{
    const struct {
        speed_t code;
        uint32_t baud;
    } table[] = {{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}};
    for (const auto& e : table) {
        if (e.code == code) {
            return e.baud;
        }
    }
    return 0;
}

int AppliedLine(SeamLine* line)
{
    struct termios t;
    if (!sys_override::LastSettings(&t)) {
        return 0;
    }
    // The speeds as the kernel takes them from the flags: the output speed in
    // CBAUD, the input speed in CIBAUD (none there: the output speed).
    const speed_t out = t.c_cflag & CBAUD;
    const speed_t in = (t.c_cflag & CIBAUD) >> 16; // IBSHIFT of the kernel's termbits
    line->outSpeed = Baud(out);
    line->inSpeed = Baud(in != 0 ? in : out);
    switch (t.c_cflag & CSIZE) {
    case CS5: line->dataBits = 5; break;
    case CS6: line->dataBits = 6; break;
    case CS7: line->dataBits = 7; break;
    default: line->dataBits = 8; break;
    }
    line->parity = (t.c_cflag & PARENB) == 0 ? PLAT_NOPARITY
                   : (t.c_cflag & PARODD) != 0 ? PLAT_ODDPARITY
                                               : PLAT_EVENPARITY;
    line->stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return 1;
}

// A write that cannot go out shows its bound in the time-out of its first poll.
int WriteLimit(PlatHandle port, uint32_t length, int64_t* ms)
{
    static unsigned char block[4096];
    if (length > sizeof block) {
        return -1;
    }
    sys_override::HoldWrites(true);
    sys_override::TakeFirstPollTimeout();
    PlatOverlapped ov = {};
    uint32_t done = 0;
    PlatWriteFile(port, block, length, &done, &ov);
    sys_override::HoldWrites(false);
    *ms = sys_override::TakeFirstPollTimeout();
    return 1;
}

int DtrMoves(char* moves, size_t size)
{
    std::snprintf(moves, size, "%s", sys_override::TakeDtrMoves().c_str());
    return 1;
}

int MakeReadOnly(const char* path)
{
    char host[4096];
    return PosixMapPath(path, host, sizeof host) && chmod(host, 0444) == 0 ? 1 : 0;
}

long ReadFile(const char* path, char* out, size_t size)
{
    char host[4096];
    if (!PosixMapPath(path, host, sizeof host)) {
        return -1;
    }
    const int fd = open(host, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = read(fd, out, size);
    close(fd);
    return static_cast<long>(n);
}

std::string gOutput;

void Print(const char* line)
{
    gOutput += line;
    gOutput += '\n';
}

TEST(SeamContract, Posix)
{
    posix_test::TempDir drive;
    posix_test::Pty pty;
    ASSERT_FALSE(pty.slavePath().empty());
    gPty = &pty;
    posix_test::EnvGuard env;
    env.Set("KESTROVA_DRIVE_C", drive.Path().c_str());
    env.Set("KESTROVA_COM1", pty.slavePath().c_str());
    env.Set("KESTROVA_COM3", "/dev/kestrova-absent");
    sys_override::Install();
    sys_override::ServeModemLines(pty.slavePath());
    ASSERT_EQ(PlatCreateDirectory("c:\\contract"), 1);
    const SeamWorld world = {"posix", "COM1", "COM3", pty.slavePath().c_str(), "c:\\contract", PeerSendsAck, OpenDescriptors,
                             PortExclusive, AppliedLine, WriteLimit, DtrMoves, MakeReadOnly, ReadFile, 0};
    gOutput.clear();
    const int failures = RunSeamContract(world, Print);
    sys_override::Remove();
    gPty = nullptr;
    EXPECT_EQ(failures, 0) << gOutput;
    std::fputs(gOutput.c_str(), stdout);
}

} // namespace
