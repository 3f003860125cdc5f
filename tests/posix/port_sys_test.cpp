// The serial port through the system-call table: what the port asks of the
// tty (settings, output queue) where a pseudo-terminal cannot show it.
#include <gtest/gtest.h>

#include <termios.h>

#include <string>

#include "platform/posix/posix_internal.h"
#include "posix_test_util.h"
#include "sys_override.h"

using posix_test::EnvGuard;
using posix_test::Pty;

namespace {

class PortThroughTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty_.slavePath().empty());
        env_.Set("KESTROVA_COM2", pty_.slavePath().c_str());
        sys_override::Install();
        sys_override::ServeModemLines(pty_.slavePath());
        port_ = PlatOpenPort("COM2");
        ASSERT_NE(port_, PLAT_INVALID_HANDLE);
    }
    void TearDown() override
    {
        if (port_ != PLAT_INVALID_HANDLE) {
            PlatCloseHandle(port_);
        }
        sys_override::Remove();
    }
    Pty pty_;
    EnvGuard env_;
    PlatHandle port_ = PLAT_INVALID_HANDLE;
};

// A write ends when its bytes have left the output queue, within its time-out:
// a queue that empties in time gives the whole count; one that does not, the
// bytes that left, as a write cut short by the time-out.
TEST_F(PortThroughTable, WriteEndsWhenTheBytesHaveLeftWithinItsTimeOut)
{
    const struct {
        const char* queue; // TIOCOUTQ answers in turn, the last repeating
        int whole;
        uint32_t count;
    } cases[] = {
        {"3210", 1, 4},
        {"0", 1, 4},
        {"2", 0, 2},  // never empties: 2 of the 4 bytes still queued at the time-out
        {"4", 0, 0},
    };
    const PlatCommTimeouts t = {0xFFFFFFFFu, 0, 1000, 0, 30};
    ASSERT_EQ(PlatSetCommTimeouts(port_, &t), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        sys_override::SetOutputQueue(c.queue);
        PlatOverlapped ov = {};
        uint32_t done = 99;
        const int ok = PlatWriteFile(port_, "ABCD", 4, &done, &ov);
        if (c.whole) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(done, 4u);
            // The queue was watched until it said empty, and no longer.
            EXPECT_EQ(sys_override::OutputQueueAnswers(), static_cast<int>(std::string(c.queue).size()));
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(PlatGetLastError(), PLAT_ERROR_IO_PENDING);
            EXPECT_EQ(PlatGetOverlappedResult(port_, &ov, &done, 1), 1);
            EXPECT_EQ(done, c.count);
        }
        tcflush(pty_.master(), TCIFLUSH);
    }
}

// Windows hands a byte with a parity error over as received: the tty is not
// asked to check parity (INPCK would turn such a byte into 0x00).
TEST_F(PortThroughTable, ParityErrorsReachTheReaderAsReceived)
{
    PlatDcb dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_EQ(PlatGetCommState(port_, &dcb), 1);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 7;
    dcb.Parity = PLAT_EVENPARITY;
    dcb.StopBits = PLAT_ONESTOPBIT;
    dcb.fParity = 1;
    ASSERT_EQ(PlatSetCommState(port_, &dcb), 1);
    struct termios asked;
    ASSERT_TRUE(sys_override::LastSettings(&asked));
    EXPECT_NE(asked.c_cflag & PARENB, 0u);
    EXPECT_EQ(asked.c_iflag & (INPCK | PARMRK | IGNPAR), 0u);
    // The record's parity checking reads back as the caller set it.
    PlatDcb back = dcb;
    ASSERT_EQ(PlatGetCommState(port_, &back), 1);
    EXPECT_EQ(back.fParity, 1u);
}

} // namespace
