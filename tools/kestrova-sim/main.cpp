// kestrova-sim: a simulated device at the far end of a serial line.
//
// It opens a pseudo-terminal, answers every link frame the host sends on it by
// a script, and logs every byte in both directions. A host program (under Wine,
// the port COMn mapped to the pty's slave) talks to it as to the real device.
// Its DTR, which the host sees as DSR, and the host's DTR travel through the
// modem-line file that the ioctl interposer serves (tests/wine/modem_lines).
// Given a host program after "--", it starts that program itself with the
// port, the modem-line file and the interposer set, and ends with it.
#include "device_script.h"
#include "frame_receiver.h"
#include "modem_file.h"
#include "tool_cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace kestrova_sim;
using Clock = std::chrono::steady_clock;

// How long the device waits, after its last reply frame, for the host's ACK or
// NAK before --exit-after ends the run.
constexpr auto kHostAnswerGrace = std::chrono::milliseconds(1000);
// How often the host's modem lines are read from the modem-line file.
constexpr auto kModemPoll = std::chrono::milliseconds(2);

// The handlers do nothing but store into these flags, since little else may be done in a signal
// handler. Run tests them once per pass of its loop and does the real work there: gSignal ends the
// run, gChild makes it look whether the host has ended. Which signal came is not used, just that
// the value is non-zero.
volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gChild = 0;
void OnSignal(int sig) { gSignal = sig; }
void OnChild(int) { gChild = 1; }

// The command line after parsing. Device keeps a reference to it and not a copy, so it must
// outlive the device. An exitAfter or timeout of 0 means no such limit; the options themselves
// accept no 0, so it can stand for "not given".
struct Options {
    std::string link;
    std::string modemFile;
    std::string dsr = "on";
    std::string cts = "on";
    std::vector<std::string> answers;
    std::string script;
    std::string afterScript = "repeat";
    std::string log;
    bool timestamps = false;
    unsigned exitAfter = 0;
    double timeout = 0;
    std::string port = "COM1";         // the host's port, with a host program
    std::string interposer;            // the modem-line interposer to preload into it
    std::vector<std::string> host;     // the host program and its arguments (after --)
};

// The modem-line interposer of an installed kestrova-sim
// (PREFIX/lib/kestrovaser beside PREFIX/bin), else the build tree's.
std::string FindInterposer()
{
    // readlink adds no terminating zero, so the length it returns bounds the string. Cutting at
    // the last slash leaves the program's folder: /usr/local/bin/kestrova-sim gives
    // /usr/local/bin, and the file looked for is
    // /usr/local/bin/../lib/kestrovaser/libkestrova_modem.so.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.erase(dir.find_last_of('/'));
        const std::string installed = dir + "/../lib/kestrovaser/libkestrova_modem.so";
        if (access(installed.c_str(), R_OK) == 0) return installed;
    }
#ifdef KESTROVA_SIM_BUILD_INTERPOSER
    const std::string built = KESTROVA_SIM_BUILD_INTERPOSER;
    if (access(built.c_str(), R_OK) == 0) return built;
#endif
    // An empty result means that no readable interposer was found; main then refuses to start a
    // host program.
    return std::string();
}

// Writes the event log, one flushed line per event, to a file or to stdout. Open must succeed
// before the first Line, and no Line may follow Close, which leaves f_ null. The device logs
// through a reference, so main closes the log after the device is gone.
class Log {
public:
    bool Open(const std::string& path, bool timestamps)
    {
        // The time base is taken here, so the seconds of --timestamps count from the opening of
        // the log and not from the first frame.
        timestamps_ = timestamps;
        start_ = Clock::now();
        if (path.empty()) {
            f_ = stdout;
            return true;
        }
        f_ = std::fopen(path.c_str(), "w");
        return f_ != nullptr;
    }
    bool ToStdout() const { return f_ == stdout; }
    void Line(const std::string& text)
    {
        if (timestamps_) {
            double s = std::chrono::duration<double>(Clock::now() - start_).count();
            std::fprintf(f_, "%.6f ", s);
        }
        std::fwrite(text.data(), 1, text.size(), f_);
        std::fputc('\n', f_);
        // Flushing each line lets a reader of a file or pipe see an event as it happens, and
        // leaves nothing in the buffer for a forked child to inherit.
        std::fflush(f_);
    }
    void Close()
    {
        // stdout is not the log's own stream, so it is left open for the rest of the program.
        if (f_ && f_ != stdout) std::fclose(f_);
        f_ = nullptr;
    }

private:
    FILE* f_ = nullptr;
    bool timestamps_ = false;
    Clock::time_point start_;
};

// Reads errno, so it has to be called before anything else that may change it, cleanup calls
// included.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Owns the pseudo-terminal, the link, the modem-line file and the host process for one run. Setup
// makes the first three, Run starts the host and then moves bytes until a reason to end comes, and
// the destructor takes everything down in either case. Received bytes go through rx_ to OnUnit,
// which puts the answering blocks in schedule_; StartDue moves the due ones to out_, and Flush
// writes them. One thread does all of it, so no state is locked.
class Device {
public:
    Device(const Options& o, std::vector<Step> steps, Log& log)
        : opt_(o), steps_(std::move(steps)), log_(log),
          after_(o.afterScript == "silence" ? AfterScript::Silence : AfterScript::Repeat)
    {
    }
    ~Device() { Shutdown(); }

    bool Setup(std::string& error);
    int Run();
    // With a host program: its exit status (128 + signal when a signal ended it).
    int HostStatus() const { return hostStatus_; }

private:
    // Also runs after a Setup that failed halfway: each resource has a value that means "not
    // there" (-1, false or null), and just what was made is undone.
    void Shutdown();
    void Announce() const;
    bool StartHost(const sigset_t& unblocked, std::string& error);
    bool HostEnded();
    void OnUnit(const RxUnit& unit, Clock::time_point now);
    void Schedule(const Step& step, Clock::time_point arrival);
    void StartDue(Clock::time_point now);
    bool Flush(std::string& error);
    void PollModem();
    bool Finished(Clock::time_point now) const;

    // One block of an answer and the earliest time it may leave.
    struct Pending {
        Clock::time_point due;
        Block block;
    };

    const Options& opt_;
    std::vector<Step> steps_;
    Log& log_;
    AfterScript after_;

    int master_ = -1;
    int slave_ = -1;  // held open so that the line stays up while the host reopens it
    std::string slavePath_;
    bool linked_ = false;
    kmodem_shared* modem_ = nullptr;
    // The host's lines as last seen, against which PollModem finds changes.
    std::uint32_t hostLines_ = 0;

    FrameReceiver rx_;
    // Ordered by due time, which Schedule keeps up, so looking at the front is enough to know what
    // comes next.
    std::deque<Pending> schedule_;
    // Bytes already logged as TX that the pseudo-terminal has not yet taken.
    Bytes out_;
    // Counts separately from frames_, which also takes in damaged frames and those ignored after
    // --exit-after. With a good, a bad and a good frame, frames_ is 3 and answered_ is 2, so the
    // damaged one costs the script no step.
    std::size_t answered_ = 0;  // frames with a good BCC answered by the script
    unsigned frames_ = 0, badBcc_ = 0, hostAck_ = 0, hostNak_ = 0, stray_ = 0;
    // Set when a reply block goes out and cleared by the host's ACK or NAK. Finished uses it with
    // lastReply_ to give the host time to answer the last reply.
    bool awaitingHost_ = false;
    Clock::time_point lastReply_{};
    // The host while it runs, else -1. It goes back to -1 as soon as the process is reaped,
    // because the system may then give the same number to another process, which Shutdown must not
    // signal.
    pid_t hostPid_ = -1;
    int hostStatus_ = 0;
};

bool Device::Setup(std::string& error)
{
    // O_NOCTTY keeps the pseudo-terminal from becoming the device's controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of the host program, which opens the slave by its path.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The comma operator sets error first and then returns false; the other failures here use the
    // same form.
    if (master_ < 0) return error = Errno("posix_openpt"), false;
    char name[256];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
        return error = Errno("preparing the pseudo-terminal"), false;
    slavePath_ = name;
    unsigned int index = 0;
    if (ioctl(master_, TIOCGPTN, &index) != 0) return error = Errno("TIOCGPTN"), false;

    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return error = Errno(std::string("opening ") + name), false;
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) return error = Errno("tcgetattr"), false;
    // Raw mode is needed for the bytes to pass unchanged. A tty in its usual mode would echo them
    // back, translate line ends, hold input until a line is complete and take 03, which is ETX
    // here, as the interrupt character.
    cfmakeraw(&tio);
    // CLOCAL makes the tty ignore carrier, and CREAD enables its receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) return error = Errno("tcsetattr"), false;
    // Non-blocking, so that a host that does not read cannot hold Flush in write while signals,
    // timeouts and incoming bytes wait.
    int fl = fcntl(master_, F_GETFL);
    if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0)
        return error = Errno("O_NONBLOCK"), false;

    if (!opt_.modemFile.empty()) {
        // The lines cross as in a null-modem cable: what the host sees as DSR is the device's DTR,
        // and what it sees as CTS is the device's RTS. With --dsr on and --cts off, lines is
        // KMODEM_DTR alone.
        std::uint32_t lines = (opt_.dsr == "on" ? KMODEM_DTR : 0u) | (opt_.cts == "on" ? KMODEM_RTS : 0u);
        modem_ = kmodem_create(opt_.modemFile.c_str(), slave_, index, lines, 0);
        if (!modem_) return error = Errno("creating the modem-line file " + opt_.modemFile), false;
        // The starting state is taken as the base, so a line the host already has high is not
        // logged as a change.
        hostLines_ = kmodem_out(modem_, KMODEM_HOST);
    }

    // The link comes last: once it exists, the device is ready for the host.
    if (!opt_.link.empty()) {
        struct stat st;
        // Anything other than a symbolic link at that path is left alone and ends the setup, so a
        // mistyped --link does not cost the user a file.
        if (lstat(opt_.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            return error = opt_.link + " exists and is not a symbolic link; not replacing it", false;
        // The link is made under a temporary name and renamed into place. rename replaces an older
        // link in one step, so a host that looks at the path finds the old link or the new one and
        // no gap between. The process id keeps two devices started at once from using the same
        // temporary name.
        const std::string tmp = opt_.link + "." + std::to_string(getpid()) + ".tmp";
        unlink(tmp.c_str());
        if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), opt_.link.c_str()) != 0) {
            // The message is made before unlink, which could overwrite errno.
            error = Errno("linking " + opt_.link);
            unlink(tmp.c_str());
            return false;
        }
        linked_ = true;
    }

    log_.Line("TTY " + slavePath_);
    // With the log in a file, whoever started the device can still read the tty's name from
    // stdout. With a host program stdout is shared with the host, so nothing is printed there.
    if (!log_.ToStdout() && opt_.host.empty()) {
        std::printf("TTY %s\n", slavePath_.c_str());
        std::fflush(stdout);
    }
    if (linked_) log_.Line("LINK " + opt_.link);
    if (modem_)
        log_.Line("MODEM " + opt_.modemFile + " dsr " + opt_.dsr + " cts " + opt_.cts);
    return true;
}

// Tells whoever started the device (on stderr, apart from the log) where the
// host can reach it, what it does meanwhile and how it ends.
void Device::Announce() const
{
    std::string where = slavePath_;
    if (linked_) where += " (link " + opt_.link + ")";
    // The sentence is built from its end, each limit put in front of what is there. With --timeout
    // 5 and --exit-after 3 it reads "it ends after 3 frame(s), or it ends after 5 s, or stop it
    // with Ctrl-C or SIGTERM".
    std::string ends = "stop it with Ctrl-C or SIGTERM";
    if (opt_.timeout > 0) {
        char t[64];
        std::snprintf(t, sizeof t, "it ends after %g s, or ", opt_.timeout);
        ends = t + ends;
    }
    if (opt_.exitAfter) ends = "it ends after " + std::to_string(opt_.exitAfter) + " frame(s), or " + ends;
    if (!opt_.host.empty()) ends = "starting " + opt_.host[0] + " with " + opt_.port + " on it; it ends with the host, or " + ends;
    std::fprintf(stderr,
                 "kestrova-sim: device ready on %s; waiting for frames from the host, logging to %s; %s\n",
                 where.c_str(), opt_.log.empty() ? "stdout" : opt_.log.c_str(), ends.c_str());
    std::fflush(stderr);
}

// Starts the host with its port on the pty (KESTROVA_COMn), the modem-line
// file (KESTROVA_MODEM_FILE) and the interposer ahead of anything the caller
// preloads; its standard streams are the device's own.
bool Device::StartHost(const sigset_t& unblocked, std::string& error)
{
    // execvp wants an array of char pointers closed by a null one. The pointers lead into
    // opt_.host, which stays unchanged until the exec. The array and the preload string are built
    // before the fork, so the child finds them ready.
    std::vector<char*> argv;
    for (const std::string& a : opt_.host) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string preload = opt_.interposer;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') preload += std::string(":") + old;
    // Text still in a stdio buffer at the fork would exist in both processes and could come out
    // twice.
    std::fflush(nullptr);
    hostPid_ = fork();
    if (hostPid_ < 0) return error = Errno("fork"), false;
    if (hostPid_ == 0) {
        // A blocked mask and an ignored SIGPIPE both survive an exec, so the child gets back the
        // mask from before Run and the default SIGPIPE. Otherwise the host would start with
        // SIGTERM blocked, and the SIGTERM that Shutdown sends would not end it.
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        signal(SIGPIPE, SIG_DFL);
        setenv(("KESTROVA_" + opt_.port).c_str(), slavePath_.c_str(), 1);
        setenv("KESTROVA_MODEM_FILE", opt_.modemFile.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // Returns just on failure. The child then leaves by _exit, which runs no destructors or
        // exit handlers, so the parent's link and modem file stay in place. The parent sees 127 as
        // the host's status, as from a shell.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "kestrova-sim: cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    return true;
}

// Whether the host has ended (its status kept).
bool Device::HostEnded()
{
    if (hostPid_ < 0) return false;
    int status = 0;
    // WNOHANG makes this a question and not a wait. SIGCHLD also comes when a child is stopped;
    // waitpid then returns 0 and the host counts as still running.
    if (waitpid(hostPid_, &status, WNOHANG) != hostPid_) return false;
    hostPid_ = -1;
    // A host that exits with 3 gives 3; one ended by SIGTERM, signal 15, gives 128 + 15 = 143, as
    // a shell reports it.
    hostStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void Device::Shutdown()
{
    // The host goes first, while its tty and modem lines still exist. The wait has no time limit,
    // so a host that ignores SIGTERM keeps the device here until it ends by itself.
    if (hostPid_ > 0) {
        kill(hostPid_, SIGTERM);
        int status = 0;
        waitpid(hostPid_, &status, 0);
        hostStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        hostPid_ = -1;
    }
    if (linked_) {
        char target[4096];
        ssize_t n = readlink(opt_.link.c_str(), target, sizeof target - 1);
        // The link is removed just when it still leads to this device's tty. Another device
        // started with the same --link may have replaced it since, and that link has to stay.
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == slavePath_)
            unlink(opt_.link.c_str());
        linked_ = false;
    }
    if (modem_) {
        // The lines drop before the file is closed, so a program that watches them sees DSR and
        // CTS go low, as when a real device is switched off.
        kmodem_change(modem_, KMODEM_DEVICE, 0, KMODEM_DTR | KMODEM_RTS);  // the device goes away
        kmodem_close(modem_);
        modem_ = nullptr;
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    slave_ = master_ = -1;
}

void Device::Schedule(const Step& step, Clock::time_point arrival)
{
    for (const Block& b : step.blocks) {
        // Each delay counts from the arrival of the frame and not from the block before. If a
        // frame at 0 ms asks for a reply at 500 ms and a second frame at 100 ms asks for an
        // immediate ACK, that ACK is moved from 100 to 500 ms and leaves behind the reply.
        Clock::time_point due = arrival + std::chrono::milliseconds(b.delayMs);
        // Blocks leave in the order they were asked for.
        if (!schedule_.empty() && due < schedule_.back().due) due = schedule_.back().due;
        schedule_.push_back(Pending{due, b});
    }
}

void Device::OnUnit(const RxUnit& unit, Clock::time_point now)
{
    if (unit.kind != RxUnit::Overlong) log_.Line("RX " + HexBytes(unit.raw));
    log_.Line(DescribeUnit(unit));
    switch (unit.kind) {
    case RxUnit::Overlong:
        return;
    case RxUnit::HostAck:
        ++hostAck_;
        // A NAK ends the waiting just as an ACK does; the device sends no reply again by itself.
        awaitingHost_ = false;
        return;
    case RxUnit::HostNak:
        ++hostNak_;
        awaitingHost_ = false;
        return;
    case RxUnit::Stray:
        ++stray_;
        return;
    case RxUnit::Frame:
        break;
    }
    ++frames_;
    // The count is raised first, so with --exit-after 2 the third frame has frames_ at 3 and is
    // ignored. It still shows in the summary but gets no answer, which keeps a busy host from
    // prolonging the run.
    if (opt_.exitAfter && frames_ > opt_.exitAfter) {
        log_.Line("IGNORED frame after --exit-after " + std::to_string(opt_.exitAfter));
        return;
    }
    if (!unit.BccOk()) {
        // A frame that arrived damaged is refused whatever the script says,
        // and uses no step.
        ++badBcc_;
        log_.Line("STEP nak (bad bcc)");
        Step nak;
        std::string ignored;
        // The refusal goes through the same parser and queue as a scripted nak, so it keeps its
        // place behind blocks that are still waiting.
        ParseStep("nak", nak, ignored);
        Schedule(nak, now);
        return;
    }
    // The script is asked with the number of good frames before this one, while the log counts
    // from 1: the first good frame asks with 0 and is logged as STEP 1. A null step means silence
    // and schedules nothing.
    const Step* step = StepForFrame(steps_, answered_, after_);
    ++answered_;
    log_.Line("STEP " + std::to_string(answered_) + " " + (step ? step->source : "silence"));
    if (step) Schedule(*step, now);
}

void Device::StartDue(Clock::time_point now)
{
    while (!schedule_.empty() && schedule_.front().due <= now) {
        // b refers into the queue's front element, so its bytes have to be copied to out_ before
        // pop_front destroys it.
        const Block& b = schedule_.front().block;
        // TX is logged when the block is handed to out_, which may be a little before the
        // pseudo-terminal takes all of it.
        log_.Line("TX " + HexBytes(b.bytes));
        out_.insert(out_.end(), b.bytes.begin(), b.bytes.end());
        if (b.isReply) {
            awaitingHost_ = true;
            lastReply_ = now;
        }
        schedule_.pop_front();
    }
}

bool Device::Flush(std::string& error)
{
    while (!out_.empty()) {
        ssize_t n = write(master_, out_.data(), out_.size());
        if (n > 0) {
            // write may take fewer bytes than offered. Of 10 bytes with 4 taken, the last 6 move
            // to the front and are tried again.
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        // A full pseudo-terminal or an interrupted call is no error. The rest stays in out_, and
        // Run asks ppoll to report when there is room.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        error = Errno("writing to the pseudo-terminal");
        return false;
    }
    return true;
}

void Device::PollModem()
{
    if (!modem_) return;
    std::uint32_t now = kmodem_out(modem_, KMODEM_HOST);
    // XOR leaves a bit set for each line that differs from the last look. A line that goes low and
    // high again between two looks shows no difference and is not logged.
    std::uint32_t changed = now ^ hostLines_;
    hostLines_ = now;
    if (changed & KMODEM_DTR) log_.Line(now & KMODEM_DTR ? "DTR high" : "DTR low");
    if (changed & KMODEM_RTS) log_.Line(now & KMODEM_RTS ? "RTS high" : "RTS low");
}

bool Device::Finished(Clock::time_point now) const
{
    // Frames with a bad BCC count towards --exit-after too. Reaching the number is not enough: the
    // answers must have left, and the host must have answered the last reply or let
    // kHostAnswerGrace pass.
    if (!opt_.exitAfter || frames_ < opt_.exitAfter) return false;
    if (!schedule_.empty() || !out_.empty()) return false;
    return !awaitingHost_ || now - lastReply_ >= kHostAnswerGrace;
}

int Device::Run()
{
    // The signals stay blocked except inside ppoll, which swaps in waitMask and puts the old mask
    // back in one step. One that arrives after the flags were tested therefore stays pending and
    // interrupts the next ppoll, instead of being lost until some other event ends the wait.
    sigset_t block, waitMask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGCHLD);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &block, &original);
    waitMask = original;
    // They are removed from waitMask even if the caller had them blocked; otherwise an inherited
    // mask could keep Ctrl-C from ending the run.
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);
    sigdelset(&waitMask, SIGCHLD);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = OnChild;
    sigaction(SIGCHLD, &sa, nullptr);
    // If the reader of the log's pipe goes away, writing fails with an error instead of killing
    // the process, so the link and the modem file are still removed.
    signal(SIGPIPE, SIG_IGN);
    // Only now that a signal ends the run cleanly is the device announced.
    Announce();
    std::string reason, error;
    if (!opt_.host.empty() && !StartHost(original, error)) {
        std::fprintf(stderr, "kestrova-sim: %s\n", error.c_str());
        return 1;
    }

    const Clock::time_point start = Clock::now();
    const bool hasDeadline = opt_.timeout > 0;
    // Without --timeout the deadline equals start and is not used, which is why hasDeadline is
    // asked first. The largest timeout allowed, 1e9 s, is 1e18 ns and still fits a 64-bit count.
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.timeout));

    for (;;) {
        Clock::time_point now = Clock::now();
        // Due blocks are moved and written before the reasons to end are looked at, so an answer
        // due by now gets its chance to leave first.
        StartDue(now);
        if (!Flush(error)) break;
        PollModem();
        // The host's end is tested before the signal, the frame count and the timeout, so when
        // several hold in one pass the log names the host and its status.
        if (gChild) {
            gChild = 0;
            if (HostEnded()) {
                reason = "host " + std::to_string(hostStatus_);
                break;
            }
        }
        if (gSignal) {
            reason = "signal";
            break;
        }
        if (Finished(now)) {
            reason = "frames";
            break;
        }
        if (hasDeadline && now >= deadline) {
            reason = "timeout";
            break;
        }

        // The wait is the shortest time until something can happen without a byte arriving: a due
        // block, the deadline, the next look at the modem lines or the end of the host's grace.
        // The hour is just a ceiling for when nothing is planned.
        Clock::duration wait = std::chrono::hours(1);
        if (!schedule_.empty()) wait = std::min(wait, schedule_.front().due - now);
        if (hasDeadline) wait = std::min(wait, deadline - now);
        // The pseudo-terminal's descriptor does not report a change in the modem-line file, so
        // with such a file the loop wakes at least every 2 ms to look.
        if (modem_) wait = std::min<Clock::duration>(wait, kModemPoll);
        if (opt_.exitAfter && frames_ >= opt_.exitAfter && awaitingHost_)
            wait = std::min(wait, lastReply_ + kHostAnswerGrace - now);
        // A time that has already passed gives a negative wait, which ppoll would reject.
        if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        // Split into whole seconds and the rest: 1.5 s is 1500000000 ns and gives 1 and 500000000.
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};

        // POLLOUT is asked for just while bytes are waiting. An idle pseudo-terminal is nearly
        // always writable, so asking without need would make ppoll return at once and the loop
        // spin.
        pollfd pfd{master_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        int r = ppoll(&pfd, 1, &ts, &waitMask);
        if (r < 0) {
            if (errno == EINTR) continue;
            error = Errno("ppoll");
            break;
        }
        // Lines the host changed before it sent its bytes are logged ahead of them.
        PollModem();
        // When there is just room to write, or the time has run out, the next pass does the work
        // through StartDue and Flush.
        if (r == 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR))) continue;

        std::uint8_t buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            // Cannot happen while the device holds the slave open itself.
            error = n == 0 ? std::string("the pseudo-terminal closed") : Errno("reading the pseudo-terminal");
            break;
        }
        // The clock is read again after the wait, since reply delays count from here. All units of
        // one read share this arrival time. A frame split over two reads is held in rx_ until its
        // BCC comes, and its delay counts from the second read.
        now = Clock::now();
        RxUnit unit;
        for (ssize_t i = 0; i < n; ++i)
            if (rx_.Feed(buf[i], unit)) OnUnit(unit, now);
    }

    // A frame cut off by the end of the run has not reached OnUnit, so its bytes are logged here
    // to keep the record complete.
    if (!rx_.Partial().empty()) {
        log_.Line("RX " + HexBytes(rx_.Partial()));
        log_.Line("INCOMPLETE frame of " + std::to_string(rx_.Partial().size()) + " bytes");
    }
    log_.Line("SUMMARY frames " + std::to_string(frames_) + " bad-bcc " + std::to_string(badBcc_) +
              " host-ack " + std::to_string(hostAck_) + " host-nak " + std::to_string(hostNak_) +
              " stray " + std::to_string(stray_));
    if (!error.empty()) {
        log_.Line("ERROR " + error);
        std::fprintf(stderr, "kestrova-sim: %s\n", error.c_str());
        return 1;
    }
    log_.Line("EXIT " + reason);
    return 0;
}

// Made for the option parser, which takes an empty string as "valid" and any other as the message
// to show. The parsed step is thrown away; main parses the text again.
std::string StepCheck(const std::string& text)
{
    Step step;
    std::string error;
    return ParseStep(text, step, error) ? std::string() : error;
}

const char* kFooter = R"(Steps (one per frame received with a correct BCC, in order):
  ack                           answer ACK
  nak                           answer NAK
  silence                       answer nothing
  noise:XX                      send the bytes XX (hex pairs, e.g. noise:41 or noise:FF00)
  ack+reply:TEXT                ACK, then the reply frame STX TEXT ETX BCC
  ack+reply-delay:MS:TEXT       ACK, then the reply frame MS milliseconds after the frame came
  ack+badbcc:TEXT               ACK, then the reply frame with a wrong BCC (the right one + 1)
  ack+truncated:TEXT            ACK, then STX TEXT only (no ETX, no BCC)
  ack+noise-then-reply:XX:TEXT  ACK, the bytes XX, then the reply frame
TEXT may be empty and may hold colons; \xHH stands for any byte and \\ for a backslash.
With no step given every frame is answered with ack. After the last step, that step
repeats (--after-script repeat) or the device stays silent (--after-script silence).
A frame whose BCC is wrong is answered with NAK and uses no step.
A script file holds one step per line; blank lines and lines starting with # are skipped.

Log lines (stdout, or --log FILE; one line per event, flushed at once):
  TTY /dev/pts/N                the slave tty the host opens (also on stdout with --log)
  RX 02 41 42 43 03 41          the bytes of one frame, or one byte outside a frame
  FRAME "ABC" bcc ok            a frame received (bcc bad XX want YY when wrong)
  STEP 1 ack+reply:XYZ          the step that answers it
  TX 06                         each block the device writes
  HOST ACK / HOST NAK / STRAY XX    a byte outside a frame
  OVERLONG frame dropped after N bytes   1 MiB of text without ETX (not logged as RX)
  DTR high / DTR low / RTS high / RTS low    the host's lines changed
  SUMMARY ..., EXIT signal|timeout|frames    at the end

Modem lines: with --modem-file the device creates that file and keeps its lines there;
programs on the slave tty see them through the ioctl interposer libkestrova_modem.so
(LD_PRELOAD, KESTROVA_MODEM_FILE=PATH). The device's DTR is the host's DSR and DCD,
its RTS the host's CTS; the host's DTR is logged. The link (--link) is made last:
once it exists the device is ready. SIGTERM, SIGINT or SIGHUP end the run cleanly;
at the end the device lowers its lines and removes its link.

Host program: kestrova-sim [options] -- HOST ARGS... starts HOST with its port
(--port, default COM1) on the device's tty (KESTROVA_COM1=/dev/pts/N), the
modem-line file (a temporary one unless --modem-file) and the interposer
preloaded, and ends when HOST ends, with HOST's exit status. Its log is
discarded unless --log FILE names one, so that HOST's output stays its own.

Exit status: 0 after a clean end (signal, --timeout, --exit-after), 1 when the
pseudo-terminal or a file cannot be set up, 2 for a bad command line; with a
host program, the host's exit status.
Once ready, the device says on stderr where it is and how to stop it.)";

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    CLI::App app{"kestrova-sim: a simulated serial device on a pseudo-terminal.\n"
                 "Answers each link frame (STX text ETX BCC) by a script and logs every byte."};
    app.footer(kFooter);
    app.add_option("--link", o.link, "Make PATH a symbolic link to the tty (replaced if it is a link)")
        ->type_name("PATH");
    app.add_option("--modem-file", o.modemFile, "Keep the modem lines in this shared file (created)")
        ->type_name("PATH");
    app.add_option("--dsr", o.dsr, "The device's DTR, seen by the host as DSR (default on)")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--cts", o.cts, "The device's RTS, seen by the host as CTS (default on)")
        ->check(CLI::IsMember({"on", "off"}));
    auto* answer = app.add_option("--answer", o.answers, "One step of the script (repeatable, in order)")
                       ->type_name("STEP")
                       ->check(CLI::Validator(StepCheck, "", "step"));
    app.add_option("--script", o.script, "Read the steps from FILE, one per line")
        ->check(CLI::ExistingFile)
        ->excludes(answer);
    app.add_option("--after-script", o.afterScript, "After the last step: repeat it (default) or stay silent")
        ->check(CLI::IsMember({"repeat", "silence"}));
    app.add_option("--log", o.log, "Write the log to FILE instead of stdout")->type_name("FILE");
    app.add_flag("--timestamps", o.timestamps, "Start each log line with the seconds since start");
    app.add_option("--exit-after", o.exitAfter,
                   "Exit once N frames are answered (and the host has answered the last reply)")
        ->type_name("N")
        ->check(CLI::Range(1u, 1000000000u));
    app.add_option("--timeout", o.timeout, "Exit after S seconds")
        ->type_name("S")
        ->check(CLI::Range(0.001, 1e9));
    app.add_option("--port", o.port, "With a host program: the port it opens on the device (default COM1)")
        ->check(CLI::IsMember({"COM1", "COM2", "COM3", "COM4"}));
    app.add_option("--interposer", o.interposer,
                   "With a host program: the modem-line interposer to preload (default: the installed one)")
        ->type_name("PATH");
    // A bad command line is a usage error (status 2), whatever CLI11's own
    // code for it; --help and --version print and end with 0.
    // Everything after the first "--" is the host program and its arguments.
    int own = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            own = i;
            o.host.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    if (own < argc && o.host.empty()) {
        std::fprintf(stderr, "kestrova-sim: no host program after -- (see --help)\n");
        return 2;
    }
    KESTROVA_TOOL_PARSE(app, own, argv);

    std::vector<Step> steps;
    std::string error;
    if (!o.script.empty()) {
        std::ifstream in(o.script, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // A file that could not be read leaves error empty, because ParseScript is not called
        // then; the message falls back to "cannot read".
        if (!in || !ParseScript(ss.str(), steps, error)) {
            std::fprintf(stderr, "kestrova-sim: %s: %s\n", o.script.c_str(),
                         error.empty() ? "cannot read" : error.c_str());
            return 2;
        }
    } else {
        for (const std::string& a : o.answers) {
            Step s;
            ParseStep(a, s, error);  // checked by the option's validator
            steps.push_back(s);
        }
    }
    // The default of ack applies when neither --answer nor --script was given. A script file that
    // yields no steps does not get it.
    if (steps.empty() && o.script.empty()) {
        Step s;
        ParseStep("ack", s, error);
        steps.push_back(s);
    }

    // With a host program the device keeps its log off the host's output, and
    // its modem lines in a file of its own unless one is named.
    std::string scratch;
    if (!o.host.empty()) {
        if (o.interposer.empty()) o.interposer = FindInterposer();
        if (o.interposer.empty()) {
            std::fprintf(stderr, "kestrova-sim: no modem-line interposer found (give --interposer)\n");
            return 1;
        }
        if (o.modemFile.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrova-sim.XXXXXX";
            // mkdtemp writes the folder's real name over the X's, so it needs a buffer of its own
            // that ends in a zero. The new folder is open to this user alone.
            std::vector<char> buf(dir.begin(), dir.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) == nullptr) {
                std::fprintf(stderr, "kestrova-sim: %s\n", Errno("a folder for the modem-line file").c_str());
                return 1;
            }
            scratch = buf.data();
            o.modemFile = scratch + "/modem";
        }
        if (o.log.empty()) o.log = "/dev/null";
    }

    Log log;
    if (!log.Open(o.log, o.timestamps)) {
        std::fprintf(stderr, "kestrova-sim: %s: %s\n", o.log.c_str(), std::strerror(errno));
        return 1;
    }
    int rc;
    {
        // The inner block ends the device before the log is closed and the temporary folder
        // removed: its destructor still stops the host and lowers the lines in the modem-line
        // file.
        Device device(o, std::move(steps), log);
        if (!device.Setup(error)) {
            std::fprintf(stderr, "kestrova-sim: %s\n", error.c_str());
            rc = 1;
        } else {
            rc = device.Run();
        }
        // The host's status replaces a 0 but not a 1 of the device itself. It is read before the
        // destructor stops a host that is still running.
        if (rc == 0 && !o.host.empty()) rc = device.HostStatus();
    }
    log.Close();
    if (!scratch.empty()) {
        // scratch is set just when the modem-line file is a temporary one, so a file named with
        // --modem-file stays. The file goes first because rmdir removes empty folders alone.
        unlink(o.modemFile.c_str());
        rmdir(scratch.c_str());
    }
    return rc;
}
