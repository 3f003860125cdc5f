// The modem-line interposer, preloaded into a 64-bit and a 32-bit probe: the
// null-modem wiring seen from both ends of the pair, and nothing served for
// any other descriptor.
#include "modem_file.h"
#include "process_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace test_helpers;

// One pty pair with its modem-line file, as the device simulator makes it.
struct Pair {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    kmodem_shared* shm = nullptr;

    bool Open(const std::string& modemFile)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        slavePath = ptsname(master);
        slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        unsigned int index = 0;
        if (slave < 0 || ioctl(master, TIOCGPTN, &index) != 0) return false;
        if (modemFile.empty()) return true;
        shm = kmodem_create(modemFile.c_str(), slave, index, 0, 0);
        return shm != nullptr;
    }
    ~Pair()
    {
        kmodem_close(shm);
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

struct Probe {
    const char* name;
    std::string path;
};

void PrintTo(const Probe& p, std::ostream* os) { *os << p.name; }

class ModemLines : public ::testing::TestWithParam<Probe> {
protected:
    void SetUp() override
    {
        if (GetParam().path.empty()) GTEST_SKIP() << "no 32-bit build (gcc -m32)";
        ASSERT_TRUE(pair_.Open(dir_ / "modem"));
    }
    std::vector<std::string> Env() const
    {
        return {std::string("LD_PRELOAD=") + KESTROVA_MODEM_DIR + "/$LIB/libkestrova_modem.so",
                std::string(KMODEM_ENV) + "=" + dir_ / "modem"};
    }
    // Runs the probe on the host end (the slave tty, opened by path).
    std::string Host(const std::vector<std::string>& ops) const
    {
        std::vector<std::string> args{GetParam().path, pair_.slavePath};
        args.insert(args.end(), ops.begin(), ops.end());
        return RunProgram(args, Env());
    }
    // Runs the probe on the device end (the master, inherited as fd 3).
    std::string Device(const std::vector<std::string>& ops) const
    {
        std::vector<std::string> args{GetParam().path, "3"};
        args.insert(args.end(), ops.begin(), ops.end());
        return RunProgram(args, Env(), pair_.master);
    }

    TempDir dir_;
    Pair pair_;
};

// TIOCM_DTR 0x002, TIOCM_RTS 0x004, TIOCM_CTS 0x020, TIOCM_CAR 0x040, TIOCM_DSR 0x100.

TEST_P(ModemLines, HostSeesTheDevicesDtrAsDsrAndDcdAndItsRtsAsCts)
{
    EXPECT_EQ(Host({"loaded", "get"}), "loaded 1\nget 0x000\n");
    kmodem_change(pair_.shm, KMODEM_DEVICE, KMODEM_DTR, 0);
    EXPECT_EQ(Host({"get"}), "get 0x140\n");
    kmodem_change(pair_.shm, KMODEM_DEVICE, KMODEM_RTS, 0);
    EXPECT_EQ(Host({"get"}), "get 0x160\n");
    kmodem_change(pair_.shm, KMODEM_DEVICE, 0, KMODEM_DTR);
    EXPECT_EQ(Host({"get"}), "get 0x020\n");
}

TEST_P(ModemLines, HostSetsItsOwnLinesOnly)
{
    EXPECT_EQ(Host({"bis:002", "get"}), "bis ok\nget 0x002\n");
    EXPECT_EQ(kmodem_out(pair_.shm, KMODEM_HOST), KMODEM_DTR);
    EXPECT_EQ(kmodem_out(pair_.shm, KMODEM_DEVICE), 0u);
    // TIOCMSET takes DTR and RTS from the word and ignores the input bits.
    EXPECT_EQ(Host({"set:164", "get"}), "set ok\nget 0x004\n");
    EXPECT_EQ(kmodem_out(pair_.shm, KMODEM_HOST), KMODEM_RTS);
    EXPECT_EQ(Host({"bis:006", "bic:004", "get"}), "bis ok\nbic ok\nget 0x002\n");
    EXPECT_EQ(kmodem_out(pair_.shm, KMODEM_HOST), KMODEM_DTR);
}

TEST_P(ModemLines, DeviceEndIsTheMasterAndSeesTheHostsLines)
{
    kmodem_change(pair_.shm, KMODEM_HOST, KMODEM_DTR | KMODEM_RTS, 0);
    EXPECT_EQ(Device({"get"}), "get 0x160\n");
    EXPECT_EQ(Device({"bis:002", "get"}), "bis ok\nget 0x162\n");
    EXPECT_EQ(kmodem_out(pair_.shm, KMODEM_DEVICE), KMODEM_DTR);
    EXPECT_EQ(Host({"get"}), "get 0x146\n");
}

TEST_P(ModemLines, WaitEndsWhenAWatchedInputChanges)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Waits for a change of DSR (the device's DTR).
    pid_t pid = Spawn({GetParam().path, pair_.slavePath, "wait:100"}, Env(), out[1]);
    close(out[1]);
    ASSERT_GT(pid, 0);
    // The probe takes its snapshot at some moment after it starts, so the
    // line is toggled until the wait ends.
    int status = -1;
    bool ended = WaitFor([&] {
        if (kmodem_out(pair_.shm, KMODEM_DEVICE) & KMODEM_DTR)
            kmodem_change(pair_.shm, KMODEM_DEVICE, 0, KMODEM_DTR);
        else
            kmodem_change(pair_.shm, KMODEM_DEVICE, KMODEM_DTR, 0);
        return waitpid(pid, &status, WNOHANG) == pid;
    });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char buf[64] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    ASSERT_TRUE(ended) << "TIOCMIWAIT never returned";
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "wait ok\n");
}

TEST_P(ModemLines, OtherDescriptorsGoToTheCLibrary)
{
    Pair other;
    ASSERT_TRUE(other.Open(""));
    kmodem_change(pair_.shm, KMODEM_DEVICE, KMODEM_DTR, 0);
    const std::string enotty = "get errno " + std::to_string(ENOTTY) + "\n";
    std::vector<std::string> args{GetParam().path, other.slavePath, "get", "bis:002"};
    EXPECT_EQ(RunProgram(args, Env()), enotty + "bis errno " + std::to_string(ENOTTY) + "\n");
    EXPECT_EQ(RunProgram({GetParam().path, "3", "get"}, Env(), other.master), enotty);
    EXPECT_EQ(RunProgram({GetParam().path, "/dev/null", "get"}, Env()), enotty);
    EXPECT_EQ(kmodem_out(pair_.shm, KMODEM_HOST), 0u);
}

TEST_P(ModemLines, WithoutTheFileNothingIsServed)
{
    const std::string enotty = "get errno " + std::to_string(ENOTTY) + "\n";
    std::vector<std::string> env{std::string("LD_PRELOAD=") + KESTROVA_MODEM_DIR +
                                     "/$LIB/libkestrova_modem.so",
                                 std::string(KMODEM_ENV) + "=" + dir_ / "absent"};
    EXPECT_EQ(RunProgram({GetParam().path, pair_.slavePath, "loaded", "get"}, env), "loaded 1\n" + enotty);
}

INSTANTIATE_TEST_SUITE_P(WordSizes, ModemLines,
                         ::testing::Values(Probe{"bits64", KESTROVA_MODEM_PROBE64},
                                           Probe{"bits32", KESTROVA_MODEM_PROBE32}),
                         [](const ::testing::TestParamInfo<Probe>& p) { return p.param.name; });

}  // namespace
