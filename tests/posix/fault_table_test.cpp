// The library over the real POSIX seam with faults put into its system calls:
// for N = 1, 2, ... the Nth call of the scenario (open, one exchange, close)
// fails with an errno, and only the documented outcomes are accepted: the
// calls succeed, or the call that met the fault returns 0 having logged a
// line; every descriptor and thread is released. EINTR and short writes are
// never failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "KestrovaSer.h"
#include "posix_test_util.h"
#include "sys_override.h"

using posix_test::EnvGuard;
using posix_test::Pty;

namespace {

using posix_test::CountEntries;

// The threads of the process once a joined thread has left the list: the
// kernel lists a thread for a moment after its join has returned.
int ThreadsSettled(int expected)
{
    int n = CountEntries("/proc/self/task");
    for (int i = 0; i < 2000 && n != expected; ++i) {
        usleep(1000);
        n = CountEntries("/proc/self/task");
    }
    return n;
}

// The device: ACKs every frame it receives (STX ... ETX BCC).
class AckingDevice {
public:
    explicit AckingDevice(int master) : master_(master), thread_([this] { Run(); }) {}
    ~AckingDevice()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void Run()
    {
        int state = 0; // 0 outside a frame, 1 inside, 2 BCC next
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) {
                continue;
            }
            unsigned char buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned char b = buffer[i];
                if (state == 2) {
                    const unsigned char ack = 0x06;
                    (void)!write(master_, &ack, 1);
                    state = 0;
                } else if (b == 0x02) {
                    state = 1;
                } else if (b == 0x03 && state == 1) {
                    state = 2;
                }
            }
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    int open = 0;
    int send = 0;
    int close = 0;
};

class FaultTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty_.slavePath().empty());
        env_.Set("KESTROVA_DRIVE_C", drive_.Path().c_str());
        env_.Set("KESTROVA_COM1", pty_.slavePath().c_str());
        // errodir.log, which a failed log folder leaves, lands in the current folder.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(drive_.Path().c_str()), 0);
        sys_override::Install();
        sys_override::ServeModemLines(pty_.slavePath());
    }
    void TearDown() override
    {
        sys_override::Remove();
        EXPECT_EQ(chdir(cwd_), 0);
    }

    // The whole log so far (every day's file).
    std::string Log()
    {
        const std::string folder = drive_.Path() + "/Kestrova/Serial";
        std::string all;
        DIR* d = opendir(folder.c_str());
        if (d == nullptr) {
            return all;
        }
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                all += text.str();
            }
        }
        closedir(d);
        return all;
    }

    Outcome Scenario()
    {
        Outcome o;
        o.open = IniComm("COM1:9600,N,8,1");
        if (o.open) {
            o.send = EnvComm("A");
            o.close = EndComm();
        }
        return o;
    }

    posix_test::TempDir drive_;
    char cwd_[4096] = {};
    Pty pty_;
    EnvGuard env_;
};

TEST_F(FaultTable, EachFailingCallEndsInSuccessOrALoggedFailureAndReleasesEverything)
{
    AckingDevice device(pty_.master());
    // A clean run first: it makes the log folders, and shows the scenario works.
    const Outcome clean = Scenario();
    ASSERT_EQ(clean.open, 1);
    ASSERT_EQ(clean.send, 1);
    ASSERT_EQ(clean.close, 1);
    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    const int errs[] = {EIO, ENOENT, EAGAIN, EINTR, ENOSPC};
    int injected = 0;
    for (int err : errs) {
        for (int n = 1;; ++n) {
            const std::string before = Log();
            sys_override::FailNthAny(n, err);
            const Outcome o = Scenario();
            const sys_override::Call fired = sys_override::Fired();
            const bool onPort = sys_override::FiredOnPort();
            sys_override::Disarm();
            if (fired == sys_override::CallCount) {
                break; // the scenario made fewer than n calls
            }
            ++injected;
            SCOPED_TRACE(std::string(std::strerror(err)) + " on call " + std::to_string(n) + " (" +
                         sys_override::CallName(fired) + (onPort ? ", port)" : ")"));
            if (o.open && o.send == 0) {
                // The exchange failed: the connection is still closed cleanly.
                EXPECT_EQ(o.close, 1);
            }
            if (err == EINTR) {
                // An interrupted call is made again.
                EXPECT_EQ(o.open, 1);
                EXPECT_EQ(o.send, 1);
                EXPECT_EQ(o.close, 1);
            } else if (onPort && (!o.open || !o.send)) {
                // A failure on the port is the caller's 0 with an error line saying why.
                const std::string added = Log().substr(before.size());
                EXPECT_TRUE(added.find("Erro") != std::string::npos || added.find("ERRO") != std::string::npos)
                    << added;
            }
            if (o.open && !o.close) {
                EndComm();
            }
            EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
            EXPECT_EQ(ThreadsSettled(threads), threads);
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
    std::printf("%d faults injected\n", injected);
    EXPECT_GT(injected, 50);
}

// Every write that takes only part of its block is carried on: the exchange
// goes through and the log holds every line whole.
TEST_F(FaultTable, ShortWritesAreCarriedOn)
{
    AckingDevice device(pty_.master());
    sys_override::ShortWrites(true);
    const Outcome o = Scenario();
    sys_override::ShortWrites(false);
    EXPECT_EQ(o.open, 1);
    EXPECT_EQ(o.send, 1);
    EXPECT_EQ(o.close, 1);
    const std::string log = Log();
    EXPECT_NE(log.find("IniComm OK\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("EndComm"), std::string::npos) << log;
}

} // namespace
