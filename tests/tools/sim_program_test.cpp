// The kestrova-sim program on a real pseudo-terminal: the bytes it answers
// with, the log it writes and the modem lines it keeps.
#include "frame_receiver.h"
#include "modem_file.h"
#include "process_helpers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

namespace {

using namespace test_helpers;
using kestrova_sim::Bytes;
using kestrova_sim::HexBytes;

// Runs the simulator as a child process and checks it from outside: bytes through its tty, modem
// lines through the shared file, and the log it leaves in a scratch directory. A fixture test
// calls Start first, trades bytes with Send and Receive, uses LogHas to wait until the child has
// caught up, and compares the whole Log once the child has ended. The tests without the fixture
// start the program themselves, for usage errors, for running a host program and for the ready
// message.
class SimProgram : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{KESTROVA_SIM_EXE, "--link", dir_ / "tty", "--modem-file",
                                      dir_ / "modem", "--log", dir_ / "log"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = Spawn(args, {}, open("/dev/null", O_WRONLY));
        ASSERT_GT(pid_, 0);
        struct stat st;
        // Spawn returns before the child has set anything up, so the link is the sign that the tty
        // can be opened. lstat looks at the link itself, not at its target.
        ASSERT_TRUE(WaitFor([&] { return lstat((dir_ / "tty").c_str(), &st) == 0; }))
            << "the simulator made no link";
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        fd_ = open((dir_ / "tty").c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
        modem_ = kmodem_open((dir_ / "modem").c_str());
        ASSERT_NE(modem_, nullptr);
    }

    // Ends the simulator with SIGTERM; gives its exit status.
    int Stop()
    {
        // This is the raw wait status: 0 means a normal exit with code 0, and death by a signal
        // gives another value. It stays -1 when there is no child to end.
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            // Forgotten once reaped, so the Stop in TearDown cannot signal a process id that the
            // system has given to another process.
            pid_ = -1;
        }
        return status;
    }

    // Runs after a failed assertion too, so the child is ended before the fixture's destruction
    // removes the directory it writes to.
    void TearDown() override
    {
        Stop();
        kmodem_close(modem_);
        if (fd_ >= 0) close(fd_);
    }

    void Send(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    // Reads count bytes, or what came before a generous limit.
    std::string Receive(std::size_t count)
    {
        Bytes got;
        // Bytes may come in pieces, so they are gathered over several polls. Each poll returns at
        // once; WaitFor does the sleeping. On a timeout the shorter text makes the caller's
        // comparison fail and shows what did come.
        WaitFor([&] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                std::uint8_t buf[64];
                // Never asks for more than is still missing, so later bytes stay queued for the
                // next Receive.
                ssize_t n = read(fd_, buf, std::min(sizeof buf, count - got.size()));
                if (n > 0) got.insert(got.end(), buf, buf + n);
            }
            return got.size() >= count;
        });
        return HexBytes(got);
    }

    // The text may span several lines, and only its end is tied to a line end. Waiting here
    // between sends also keeps the next bytes from being logged together with the previous ones.
    bool LogHas(const std::string& line)
    {
        return WaitFor([&] { return ReadFile(dir_ / "log").find(line + "\n") != std::string::npos; });
    }

    std::string Log() const
    {
        // With no newline in the log, npos + 1 wraps to 0 and the whole text is kept.
        std::string log = ReadFile(dir_ / "log");
        return log.substr(log.find('\n') + 1);  // drop "TTY /dev/pts/N"
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
    kmodem_shared* modem_ = nullptr;
};

TEST_F(SimProgram, AnswersFramesByTheScriptAndLogsTheExchange)
{
    Start({"--answer", "ack+reply:X", "--answer", "nak"});
    Send({0x02, 0x41, 0x42, 0x43, 0x03, 0x41});
    // The ACK, then the reply as a frame with its BCC: 02^58^03 = 59.
    EXPECT_EQ(Receive(5), "06 02 58 03 59");
    Send({0x06});
    // The host's ACK gets no answer on the line, so the log is the only sign that it was taken in.
    ASSERT_TRUE(LogHas("HOST ACK"));
    // A damaged frame is refused and uses no step; the last step then repeats.
    Send({0x02, 0x41, 0x03, 0x41});
    // The right BCC is 02^41^03 = 40, so this NAK comes from the failed check and not from the
    // script.
    EXPECT_EQ(Receive(1), "15");
    Send({0x02, 0x41, 0x03, 0x40});
    EXPECT_EQ(Receive(1), "15");
    Send({0x02, 0x03, 0x01});
    EXPECT_EQ(Receive(1), "15");
    Send({0x02, 0x41});
    ASSERT_TRUE(LogHas("TX 15\nRX 02 41 03 40\nFRAME \"A\" bcc ok\nSTEP 2 nak\nTX 15\nRX 02 03 01\nFRAME \"\" bcc ok\nSTEP 3 nak\nTX 15"));
    EXPECT_EQ(Stop(), 0);
    // The summary's 4 frames include the damaged one, but not the unfinished one.
    EXPECT_EQ(Log(),
              "LINK " + dir_ / "tty" + "\n"
              "MODEM " + dir_ / "modem" + " dsr on cts on\n"
              "RX 02 41 42 43 03 41\n"
              "FRAME \"ABC\" bcc ok\n"
              "STEP 1 ack+reply:X\n"
              "TX 06\n"
              "TX 02 58 03 59\n"
              "RX 06\n"
              "HOST ACK\n"
              "RX 02 41 03 41\n"
              "FRAME \"A\" bcc bad 41 want 40\n"
              "STEP nak (bad bcc)\n"
              "TX 15\n"
              "RX 02 41 03 40\n"
              "FRAME \"A\" bcc ok\n"
              "STEP 2 nak\n"
              "TX 15\n"
              "RX 02 03 01\n"
              "FRAME \"\" bcc ok\n"
              "STEP 3 nak\n"
              "TX 15\n"
              "RX 02 41\n"
              "INCOMPLETE frame of 2 bytes\n"
              "SUMMARY frames 4 bad-bcc 1 host-ack 1 host-nak 0 stray 0\n"
              "EXIT signal\n");
    struct stat st;
    // lstat would still find a dangling link, so its failure shows that the link itself is gone.
    EXPECT_NE(lstat((dir_ / "tty").c_str(), &st), 0) << "the link outlived the simulator";
}

TEST_F(SimProgram, KeepsItsLinesInTheModemFileAndLogsTheHostsDtr)
{
    Start({"--dsr", "off", "--answer", "silence"});
    // Carrier detect follows DSR, so with DSR off the host sees CTS alone.
    EXPECT_EQ(kmodem_tiocm(modem_, KMODEM_HOST), TIOCM_CTS);
    // The test plays the host by changing its lines in the shared file, and waits for each change
    // to be logged before making the next.
    kmodem_change(modem_, KMODEM_HOST, KMODEM_DTR, 0);
    ASSERT_TRUE(LogHas("DTR high"));
    kmodem_change(modem_, KMODEM_HOST, 0, KMODEM_DTR);
    ASSERT_TRUE(LogHas("DTR low"));
    EXPECT_EQ(Stop(), 0);
    // The test's own mapping outlives the child, so the final state of the lines can still be
    // read.
    EXPECT_EQ(kmodem_out(modem_, KMODEM_DEVICE), 0u) << "lines left up after the device went away";
    EXPECT_EQ(Log(),
              "LINK " + dir_ / "tty" + "\n"
              "MODEM " + dir_ / "modem" + " dsr off cts on\n"
              "DTR high\n"
              "DTR low\n"
              "SUMMARY frames 0 bad-bcc 0 host-ack 0 host-nak 0 stray 0\n"
              "EXIT signal\n");
}

TEST_F(SimProgram, ExitsAfterTheHostAnsweredTheLastReply)
{
    Start({"--exit-after", "1", "--answer", "ack+reply-delay:20:OK"});
    EXPECT_EQ(kmodem_tiocm(modem_, KMODEM_HOST), TIOCM_DSR | TIOCM_CAR | TIOCM_CTS);
    Send({0x02, 0x03, 0x01});
    EXPECT_EQ(Receive(6), "06 02 4F 4B 03 05");
    // The host's answer is logged before the exit, and a NAK will do as well as an ACK.
    Send({0x15});
    int status = -1;
    // The child ends by itself here; Stop would send a signal, and the log is to end with "EXIT
    // frames".
    waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Log(),
              "LINK " + dir_ / "tty" + "\n"
              "MODEM " + dir_ / "modem" + " dsr on cts on\n"
              "RX 02 03 01\n"
              "FRAME \"\" bcc ok\n"
              "STEP 1 ack+reply-delay:20:OK\n"
              "TX 06\n"
              "TX 02 4F 4B 03 05\n"
              "RX 15\n"
              "HOST NAK\n"
              "SUMMARY frames 1 bad-bcc 0 host-ack 0 host-nak 1 stray 0\n"
              "EXIT frames\n");
}

// Every bad command line is a usage error, status 2, refused before anything
// is opened; --help is not an error.
TEST(SimProgramUsage, BadCommandLinesExitWithTheUsageStatus)
{
    const std::vector<std::vector<std::string>> bad = {
        {"--answer", "ack+reply-delay:x:Y"},  // a step that does not parse
        {"--bogus"},                          // an unknown option
        {"--dsr", "maybe"},                   // a value outside its set
        {"--exit-after", "0"},                // a number outside its range
        {"--timeout"},                        // a value missing
        {"--script", "/nonexistent/steps"},   // a script that does not exist
        {"extra"},                            // a word that is no option
        {"--"},                               // no host program after --
    };
    for (const auto& extra : bad) {
        // A fresh directory for each case, so a link left by one cannot be blamed on the next.
        TempDir dir;
        std::vector<std::string> args{KESTROVA_SIM_EXE, "--link", dir / "tty"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(ExitStatus(args), 2) << extra[0];
        struct stat st;
        // The link option is valid and comes first, so a program that acted on options while still
        // reading them would leave a link here.
        EXPECT_NE(lstat((dir / "tty").c_str(), &st), 0) << extra[0];
    }
    EXPECT_EQ(ExitStatus({KESTROVA_SIM_EXE, "--help"}), 0);
}

// Given a host after --, the device starts it with the port on its tty, the
// modem-line file and the interposer preloaded, and ends with the host's status.
TEST(SimProgramHost, StartsTheHostOnItsPortAndEndsWithIt)
{
    for (const char* status : {"0", "3"}) {
        TempDir dir;
        const std::string out = dir / "host.out";
        // The host is a shell script that writes the three variables it was given, one a line,
        // adds "modem-file" if that file exists while it runs, and exits with the status under
        // test.
        const std::string script =
            "printf '%s\\n' \"$KESTROVA_COM2\" \"$KESTROVA_MODEM_FILE\" \"$LD_PRELOAD\" >'" + out +
            "'; [ -f \"$KESTROVA_MODEM_FILE\" ] && echo modem-file >>'" + out + "'; exit " + status;
        EXPECT_EQ(ExitStatus({KESTROVA_SIM_EXE, "--port", "COM2", "--", "/bin/sh", "-c", script}), std::stoi(status));
        std::istringstream lines(ReadFile(out));
        std::string tty, modem, preload, seen;
        std::getline(lines, tty);
        std::getline(lines, modem);
        std::getline(lines, preload);
        std::getline(lines, seen);
        EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
        EXPECT_EQ(seen, "modem-file");
        EXPECT_NE(preload.find("libkestrova_modem.so"), std::string::npos) << preload;
        struct stat st;
        // The script saw this file during the run, so its absence now means that it was removed.
        EXPECT_NE(stat(modem.c_str(), &st), 0) << "the temporary modem-line file outlives the run: " << modem;
    }
    TempDir dir;
    // 127 is also what shells return for a command that is not found.
    EXPECT_EQ(ExitStatus({KESTROVA_SIM_EXE, "--interposer", dir / "none.so", "--", "/nonexistent/host"}), 127);
}

// Once ready, the device says on stderr where it is, what it does and how it ends.
TEST(SimProgramUsage, SaysWhereItWaitsAndHowToStopIt)
{
    TempDir dir;
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const int null = open("/dev/null", O_WRONLY);
    pid_t pid = Spawn({KESTROVA_SIM_EXE, "--link", dir / "tty", "--timeout", "30"}, {}, null, -1, err[1]);
    close(null);
    // With the test's copy of the write end closed, a child that dies without a word gives end of
    // file instead of a read that blocks for good.
    close(err[1]);
    ASSERT_GT(pid, 0);
    std::string text;
    // Read byte by byte to stop at the newline, as the child keeps running and the pipe stays
    // open.
    char c;
    while (read(err[0], &c, 1) == 1 && c != '\n') text += c;
    close(err[0]);
    char target[256] = {};
    // The link has to be read before the SIGTERM, since the simulator removes it on exit. readlink
    // adds no terminator; the zeroed last byte serves as one.
    ssize_t n = readlink((dir / "tty").c_str(), target, sizeof target - 1);
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    // Checked only after the child has been reaped, so a failure leaves no process behind.
    ASSERT_GT(n, 0);
    EXPECT_EQ(text, "kestrova-sim: device ready on " + std::string(target) + " (link " + dir / "tty" +
                        "); waiting for frames from the host, logging to stdout; it ends after 30 s, or "
                        "stop it with Ctrl-C or SIGTERM");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
