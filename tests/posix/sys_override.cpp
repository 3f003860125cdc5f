/*
 * Puts counting wrappers in front of the system calls that the platform makes through gPosixSys.
 * Every wrapper asks Hit first, which counts the call and may make it fail with the armed errno;
 * otherwise the wrapper answers from the shared State or passes the call on to kPosixDefaultSys.
 * Tests steer and read that State through the functions at the end, under one lock. Install clears
 * it, so faults and the device path are set after Install, and the path before the port is opened.
 */
#include "sys_override.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/posix/posix_syscalls.h"

namespace sys_override {
namespace {

struct State {
    std::mutex lock;
    int calls[CallCount] = {};
    // -1 means nothing is armed; 0 would be Open.
    int armedCall = -1; // CallCount: any
    int armedAt = 0;    // calls of the armed entry (or of all) at which it fails
    int anyCalls = 0;
    int armedErr = 0;
    Call fired = CallCount;
    bool firedOnPort = false;
    // Atomic, like hold, because OvWrite reads it without the lock.
    std::atomic<bool> shortWrites{false};
    std::string modemPath;
    int modemFd = -1;
    int modemBits = TIOCM_DSR | TIOCM_CTS;
    std::string dtrMoves;
    // One digit per answer, so a count lies between 0 and 9.
    std::string outq;
    size_t outqAt = 0;
    std::atomic<bool> hold{false};
    // -2 marks "none yet", because -1 is a valid poll time-out (wait without end).
    int firstPoll = -2;
    bool haveSettings = false;
    struct termios settings = {};
};

State& St()
{
    static State s;
    return s;
}

bool IsPort(int fd);
bool IsPortPath(const char* path);

// Counts the call; true (errno set) when the armed fault hits it. onPort:
// the call is on the port's descriptor or device.
bool Hit(Call call, bool onPort = false)
{
    State& s = St();
    std::lock_guard<std::mutex> g(s.lock);
    // Counted before the armed check, so Calls also reports calls made while no fault is armed.
    ++s.calls[call];
    ++s.anyCalls;
    // A fault fires once: after a hit nothing fails until FailNth or FailNthAny clears fired.
    if (s.armedCall < 0 || s.fired != CallCount) {
        return false;
    }
    // With 4 reads made, FailNth(Read, 2, err) sets armedAt to 6: the fifth read passes and the
    // sixth fails. Calls of other entries yield -1 and so do not match.
    const int count = s.armedCall == CallCount ? s.anyCalls : (s.armedCall == call ? s.calls[call] : -1);
    if (count != s.armedAt) {
        return false;
    }
    s.fired = call;
    s.firedOnPort = onPort;
    errno = s.armedErr;
    return true;
}

// Takes the lock itself, and std::mutex is not recursive, so it must not be called with the lock
// held. As an argument of Hit it has finished before Hit locks.
bool IsPort(int fd)
{
    State& s = St();
    std::lock_guard<std::mutex> g(s.lock);
    // Without the range check, descriptor -1 would match modemFd while no port is open.
    return fd >= 0 && fd == s.modemFd;
}

bool IsPortPath(const char* path)
{
    State& s = St();
    std::lock_guard<std::mutex> g(s.lock);
    return !s.modemPath.empty() && s.modemPath == path;
}

int OvOpen(const char* path, int flags, mode_t mode)
{
    if (Hit(Open, IsPortPath(path))) {
        return -1;
    }
    const int fd = kPosixDefaultSys.open(path, flags, mode);
    State& s = St();
    std::lock_guard<std::mutex> g(s.lock);
    // Only a successful open makes the descriptor the port's; a later open of the same path
    // replaces it.
    if (fd >= 0 && !s.modemPath.empty() && s.modemPath == path) {
        s.modemFd = fd;
    }
    return fd;
}

int OvClose(int fd)
{
    if (Hit(Close, IsPort(fd))) {
        // A failing close still releases the descriptor on Linux.
        const int err = errno;
        kPosixDefaultSys.close(fd);
        // The real close may change errno, so the injected code is put back.
        errno = err;
        return -1;
    }
    {
        State& s = St();
        std::lock_guard<std::mutex> g(s.lock);
        // Forgotten before the real close, since the system may hand the same number to another
        // open as soon as it is released.
        if (fd == s.modemFd) {
            s.modemFd = -1;
        }
    }
    return kPosixDefaultSys.close(fd);
}

ssize_t OvRead(int fd, void* buffer, size_t length)
{
    return Hit(Read, IsPort(fd)) ? -1 : kPosixDefaultSys.read(fd, buffer, length);
}

ssize_t OvWrite(int fd, const void* data, size_t length)
{
    if (Hit(Write, IsPort(fd))) {
        return -1;
    }
    // Checked after Hit, so held writes still count and an armed fault wins over EAGAIN.
    if (IsPort(fd) && St().hold) {
        errno = EAGAIN;
        return -1;
    }
    // A short write: one byte of the block.
    return kPosixDefaultSys.write(fd, data, St().shortWrites && length > 1 ? 1 : length);
}

// The caller holds the lock. Only a change of level is recorded: raising DTR twice adds one 'H'.
void MoveDtr(State& s, bool up)
{
    const bool was = (s.modemBits & TIOCM_DTR) != 0;
    if (was != up) {
        s.dtrMoves.push_back(up ? 'H' : 'L');
    }
    s.modemBits = up ? (s.modemBits | TIOCM_DTR) : (s.modemBits & ~TIOCM_DTR);
}

int OvIoctl(int fd, unsigned long request, void* argument)
{
    if (Hit(Ioctl, IsPort(fd))) {
        return -1;
    }
    if (IsPort(fd)) {
        State& s = St();
        std::lock_guard<std::mutex> g(s.lock);
        int* bits = static_cast<int*>(argument);
        switch (request) {
        case TIOCMGET:
            *bits = s.modemBits;
            return 0;
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCMSET: {
            const int want = request == TIOCMSET ? *bits
                             : request == TIOCMBIS ? (s.modemBits | *bits)
                                                   : (s.modemBits & ~*bits);
            MoveDtr(s, (want & TIOCM_DTR) != 0);
            // MoveDtr has already settled the DTR bit, so it is kept and the other bits come from
            // want.
            s.modemBits = (want & ~TIOCM_DTR) | (s.modemBits & TIOCM_DTR);
            return 0;
        }
        case TIOCOUTQ:
            // With "20" the answers are 2, 0, 0 and so on. An empty list falls through to the real
            // ioctl.
            if (!s.outq.empty()) {
                *bits = s.outq[s.outqAt < s.outq.size() ? s.outqAt : s.outq.size() - 1] - '0';
                // Grows past the end of the list too, so OutputQueueAnswers includes the repeats.
                ++s.outqAt;
                return 0;
            }
            break;
        default:
            break;
        }
    }
    return kPosixDefaultSys.ioctl(fd, request, argument);
}

int OvPoll(struct pollfd* fds, nfds_t count, int milliseconds)
{
    // The count is tested first, so fds[0] is read only when there is exactly one entry.
    if (Hit(Poll, count == 1 && IsPort(fds[0].fd))) {
        return -1;
    }
    State& s = St();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Any descriptor's poll counts here, but one failed by Hit has returned already and leaves
        // no time-out.
        if (s.firstPoll == -2) {
            s.firstPoll = milliseconds;
        }
        // Compares with modemFd directly because IsPort would lock a second time. Returning 0
        // looks like an expired time-out, without the wait.
        if (s.hold && count == 1 && fds[0].fd == s.modemFd && (fds[0].events & POLLOUT) != 0) {
            fds[0].revents = 0;
            return 0;
        }
    }
    return kPosixDefaultSys.poll(fds, count, milliseconds);
}

int OvTcgetattr(int fd, struct termios* t)
{
    // Both termios calls count as on the port, whatever the descriptor.
    return Hit(Tcgetattr, true) ? -1 : kPosixDefaultSys.tcgetattr(fd, t);
}

int OvTcsetattr(int fd, int when, const struct termios* t)
{
    if (Hit(Tcsetattr, true)) {
        return -1;
    }
    {
        State& s = St();
        std::lock_guard<std::mutex> g(s.lock);
        // Recorded before the real call, so the request is kept even if that call fails; an
        // injected failure records nothing.
        s.haveSettings = true;
        s.settings = *t;
    }
    return kPosixDefaultSys.tcsetattr(fd, when, t);
}

int OvFlock(int fd, int operation)
{
    return Hit(Flock, IsPort(fd)) ? -1 : kPosixDefaultSys.flock(fd, operation);
}

int OvMkdir(const char* path, mode_t mode)
{
    return Hit(Mkdir) ? -1 : kPosixDefaultSys.mkdir(path, mode);
}

int OvUnlink(const char* path)
{
    return Hit(Unlink) ? -1 : kPosixDefaultSys.unlink(path);
}

int OvStat(const char* path, struct stat* st)
{
    return Hit(Stat) ? -1 : kPosixDefaultSys.statPath(path, st);
}

DIR* OvOpendir(const char* path)
{
    return Hit(Opendir) ? nullptr : kPosixDefaultSys.opendir(path);
}

} // namespace

const char* CallName(Call call)
{
    // Must stay in the order of enum Call, which indexes it.
    static const char* const names[] = {"open",      "close",     "read",  "write", "ioctl",  "poll",
                                        "tcgetattr", "tcsetattr", "flock", "mkdir", "unlink", "stat", "opendir"};
    return call < CallCount ? names[call] : "none";
}

void Install()
{
    State& s = St();
    {
        std::lock_guard<std::mutex> g(s.lock);
        for (int& c : s.calls) {
            c = 0;
        }
        s.armedCall = -1;
        s.anyCalls = 0;
        s.fired = CallCount;
        s.firedOnPort = false;
        s.shortWrites = false;
        s.modemPath.clear();
        s.modemFd = -1;
        s.modemBits = TIOCM_DSR | TIOCM_CTS;
        s.dtrMoves.clear();
        s.outq.clear();
        s.outqAt = 0;
        s.hold = false;
        s.firstPoll = -2;
        s.haveSettings = false;
    }
    // Filled by position, so the order must match the table's members.
    gPosixSys = {OvOpen,  OvClose, OvRead,  OvWrite, OvIoctl,  OvPoll,
                 OvTcgetattr, OvTcsetattr, OvFlock, OvMkdir, OvUnlink, OvStat, OvOpendir};
}

void Remove()
{
    // The state stays, so counts and records can still be read afterwards.
    gPosixSys = kPosixDefaultSys;
}

void FailNth(Call call, int n, int err)
{
    State& s = St();
    std::lock_guard<std::mutex> g(s.lock);
    s.armedCall = call;
    // Relative to the calls already made, so n counts from the moment of arming.
    s.armedAt = s.calls[call] + n;
    s.armedErr = err;
    s.fired = CallCount;
}

void FailNthAny(int n, int err)
{
    State& s = St();
    std::lock_guard<std::mutex> g(s.lock);
    s.armedCall = CallCount;
    s.armedAt = s.anyCalls + n;
    s.armedErr = err;
    s.fired = CallCount;
}

bool FiredOnPort()
{
    std::lock_guard<std::mutex> g(St().lock);
    return St().firedOnPort;
}

void ShortWrites(bool on)
{
    std::lock_guard<std::mutex> g(St().lock);
    St().shortWrites = on;
}

void Disarm()
{
    std::lock_guard<std::mutex> g(St().lock);
    // Leaves fired alone, so Fired still tells what was hit.
    St().armedCall = -1;
}

Call Fired()
{
    std::lock_guard<std::mutex> g(St().lock);
    return St().fired;
}

int Calls(Call call)
{
    std::lock_guard<std::mutex> g(St().lock);
    return St().calls[call];
}

void ServeModemLines(const std::string& devicePath)
{
    std::lock_guard<std::mutex> g(St().lock);
    // Compared as exact text when a path is opened; a descriptor opened earlier is not picked up.
    St().modemPath = devicePath;
}

std::string TakeDtrMoves()
{
    std::lock_guard<std::mutex> g(St().lock);
    std::string moves;
    moves.swap(St().dtrMoves);
    return moves;
}

void SetOutputQueue(const std::string& counts)
{
    std::lock_guard<std::mutex> g(St().lock);
    St().outq = counts;
    St().outqAt = 0;
}

int OutputQueueAnswers()
{
    std::lock_guard<std::mutex> g(St().lock);
    return static_cast<int>(St().outqAt);
}

void HoldWrites(bool hold)
{
    std::lock_guard<std::mutex> g(St().lock);
    St().hold = hold;
}

int TakeFirstPollTimeout()
{
    std::lock_guard<std::mutex> g(St().lock);
    const int t = St().firstPoll;
    // Lets the next poll be recorded again.
    St().firstPoll = -2;
    return t;
}

// Writes to out even when it returns false, so out must be valid and its content counts only on
// true.
bool LastSettings(struct termios* out)
{
    std::lock_guard<std::mutex> g(St().lock);
    *out = St().settings;
    return St().haveSettings;
}

} // namespace sys_override
