// The serial port over a POSIX tty: termios for the line settings, ioctl for
// the modem lines and the queue counts, poll for the write time-out.
//
// Transfers complete before the call returns, so the overlapped record only
// carries a result: a read takes what the driver holds (waiting for a first
// byte no longer than the read time-out), a write puts the whole block out and
// waits for it to leave the output queue, or stops at its time-out. A write cut short by the time-out is reported as a
// transfer that was pending, so that its completion gives the count sent, as
// the Win32 driver reports it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/net/net_port.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_syscalls.h"

namespace {

struct PosixPort {
    PosixHandle base;
    int fd;
    PlatCommTimeouts timeouts;
};

void ClosePort(PosixHandle* handle)
{
    PosixPort* h = reinterpret_cast<PosixPort*>(handle);
    PosixIoctl(h->fd, TIOCNXCL, nullptr);
    gPosixSys.close(h->fd);
    std::free(h);
}

// A port cannot be waited on.
const PosixHandleKind kPortKind = {"port", ClosePort, nullptr};

PosixPort* PortOf(PlatHandle port)
{
    return reinterpret_cast<PosixPort*>(PosixHandleOf(port, &kPortKind));
}

struct SpeedEntry {
    uint32_t baud;
    speed_t code;
};

const SpeedEntry kSpeeds[] = {
    {110, B110},     {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
};

int SpeedCode(uint32_t baud, speed_t* code)
{
    for (const SpeedEntry& e : kSpeeds) {
        if (e.baud == baud) {
            *code = e.code;
            return 1;
        }
    }
    return 0;
}

uint32_t SpeedBaud(speed_t code)
{
    for (const SpeedEntry& e : kSpeeds) {
        if (e.code == code) {
            return e.baud;
        }
    }
    return 0;
}

// The network port's result: its failure code becomes the last error.
thread_local uint32_t gNetError;
int NetResult(int ok)
{
    if (!ok) {
        PosixSetError(gNetError);
    }
    return ok;
}

int PortFd(PlatHandle port)
{
    PosixPort* h = PortOf(port);
    return h != nullptr ? h->fd : -1;
}

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to timeoutMs (negative: no limit) for the events on fd; 1 when they
// came, 0 on the time-out, -1 on an error (errno set).
int PollFor(int fd, short events, int64_t timeoutMs)
{
    const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int wait = -1;
        if (timeoutMs >= 0) {
            const int64_t left = deadline - NowMs();
            wait = left <= 0 ? 0 : (left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left));
        }
        const int r = gPosixSys.poll(&p, 1, wait);
        if (r > 0) {
            if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
                errno = EIO;
                return -1;
            }
            return 1;
        }
        if (r == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// The record of a transfer that has ended: Internal holds its Win32 result
// code, InternalHigh its count; its event, when it has one, is signalled.
void Complete(PlatOverlapped* ov, uint32_t code, uint32_t count)
{
    if (ov == nullptr) {
        return;
    }
    ov->Internal = code;
    ov->InternalHigh = count;
    if (ov->hEvent != nullptr) {
        PlatSetEvent(ov->hEvent);
    }
}

void Begin(PlatOverlapped* ov)
{
    if (ov != nullptr && ov->hEvent != nullptr) {
        PlatResetEvent(ov->hEvent);
    }
}

int ModemIoctl(int fd, unsigned long request, int bits)
{
    if (PosixIoctl(fd, request, &bits) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    return 1;
}

// Waits until the tty's output queue is empty or the deadline (a NowMs
// reading; negative: none) has passed; returns how many of the `sent` bytes
// had not left by then (they are dropped from the queue). A tty that cannot
// tell its queue count is taken as empty.
uint32_t Drain(int fd, int64_t deadline, uint32_t sent)
{
    for (;;) {
        int queued = 0;
        if (PosixIoctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
            return 0;
        }
        if (deadline >= 0 && NowMs() >= deadline) {
            PosixIoctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCOFLUSH)));
            return static_cast<uint32_t>(queued) < sent ? static_cast<uint32_t>(queued) : sent;
        }
        struct timespec pause = {0, 1000000L};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

const char* PosixPortDevice(const char* name, char* out, size_t size)
{
    if (name == nullptr || std::strncmp(name, "COM", 3) != 0 || name[3] < '1' || name[3] > '4' ||
        name[4] != '\0') {
        return nullptr;
    }
    char var[16];
    std::snprintf(var, sizeof var, "KESTROVA_COM%c", name[3]);
    const char* value = std::getenv(var);
    int n;
    if (value != nullptr && value[0] != '\0') {
        n = std::snprintf(out, size, "%s", value);
    } else {
        n = std::snprintf(out, size, "/dev/ttyS%c", static_cast<char>(name[3] - 1));
    }
    return n >= 0 && static_cast<size_t>(n) < size ? out : nullptr;
}

int PlatPortDevice(const char* name, char* out, size_t size)
{
    char device[4096];
    if (size == 0 || PosixPortDevice(name, device, sizeof device) == nullptr) {
        return 0;
    }
    // A network port is named as the open takes it, with what sets it apart.
    if (!NetIsUrl(device) || !NetDescribe(device, out, size)) {
        std::snprintf(out, size, "%s", device);
    }
    return 1;
}

PlatHandle PlatOpenPort(const char* name)
{
    char device[4096];
    if (PosixPortDevice(name, device, sizeof device) == nullptr) {
        PosixSetError(PLAT_ERROR_FILE_NOT_FOUND);
        return PLAT_INVALID_HANDLE;
    }
    if (NetIsUrl(device)) {
        return PosixOpenNetPort(device);
    }
    // Non-blocking, so that the open does not wait for carrier and every
    // transfer can be bounded with poll.
    const int fd = PosixOpen(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        // A device node with no device behind it is a port the system lacks,
        // as Windows reports a COMn that is not there.
        const int err = errno;
        PosixSetError(err == ENOENT || err == ENXIO || err == ENODEV ? PLAT_ERROR_FILE_NOT_FOUND : PosixWin32Code(err));
        return PLAT_INVALID_HANDLE;
    }
    // Held by another program: refused as Windows refuses a second opener.
    // The lock guards against every opener that asks for it (root included);
    // TIOCEXCL makes the kernel refuse other unprivileged openers of the tty.
    if (PosixFlock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        gPosixSys.close(fd);
        PosixSetError(err == EWOULDBLOCK ? PLAT_ERROR_ACCESS_DENIED : PosixWin32Code(err));
        return PLAT_INVALID_HANDLE;
    }
    PosixIoctl(fd, TIOCEXCL, nullptr);
    PosixPort* h = static_cast<PosixPort*>(std::calloc(1, sizeof(PosixPort)));
    if (h == nullptr) {
        gPosixSys.close(fd);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return PLAT_INVALID_HANDLE;
    }
    h->base.kind = &kPortKind;
    h->fd = fd;
    return &h->base;
}

int PlatSetupComm(PlatHandle port, uint32_t inQueue, uint32_t outQueue)
{
    // The tty's queues have the kernel's fixed sizes, a network port's its own.
    (void)inQueue;
    (void)outQueue;
    if (PosixNetPortOf(port) != nullptr) {
        return 1;
    }
    return PortFd(port) >= 0 ? 1 : 0;
}

int PlatSetCommTimeouts(PlatHandle port, const PlatCommTimeouts* timeouts)
{
    if (NetPort* net = PosixNetPortOf(port)) {
        return NetSetTimeouts(net, timeouts);
    }
    PosixPort* h = PortOf(port);
    if (h == nullptr) {
        return 0;
    }
    h->timeouts = *timeouts;
    return 1;
}

int PlatGetCommState(PlatHandle port, PlatDcb* dcb)
{
    if (NetPort* net = PosixNetPortOf(port)) {
        return NetGetState(net, dcb);
    }
    const int fd = PortFd(port);
    if (fd < 0) {
        return 0;
    }
    struct termios t;
    if (PosixTcgetattr(fd, &t) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    // Fields a tty has no notion of keep what the caller put there.
    dcb->BaudRate = SpeedBaud(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        dcb->Parity = PLAT_NOPARITY;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        dcb->Parity = (t.c_cflag & PARODD) != 0 ? 3 : 4; // MARKPARITY, SPACEPARITY
    } else {
        dcb->Parity = (t.c_cflag & PARODD) != 0 ? PLAT_ODDPARITY : PLAT_EVENPARITY;
    }
    dcb->StopBits = (t.c_cflag & CSTOPB) != 0 ? PLAT_TWOSTOPBITS : PLAT_ONESTOPBIT;
    dcb->fBinary = 1;
    dcb->fOutxCtsFlow = (t.c_cflag & CRTSCTS) != 0 ? 1 : 0;
    // A tty starts with the terminal's XON/XOFF on; that is line discipline,
    // not a setting of the serial line, and on a line of binary frames it
    // would swallow every 0x11 and 0x13 byte. The port reports it off, as a
    // serial port's driver does.
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return 1;
}

int PlatSetCommState(PlatHandle port, const PlatDcb* dcb)
{
    if (NetPort* net = PosixNetPortOf(port)) {
        return NetResult(NetSetState(net, dcb, &gNetError));
    }
    const int fd = PortFd(port);
    if (fd < 0) {
        return 0;
    }
    speed_t speed;
    tcflag_t size;
    switch (dcb->ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: size = 0; break;
    }
    if (!SpeedCode(dcb->BaudRate, &speed) || size == 0 || dcb->Parity > 4 || dcb->StopBits > 2 ||
        dcb->fDtrControl > 1) {
        PosixSetError(POSIX_ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct termios t;
    if (PosixTcgetattr(fd, &t) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    // Raw bytes both ways: no line editing, echo, signals or translation.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size | CREAD | CLOCAL;
    if (dcb->Parity != PLAT_NOPARITY) {
        t.c_cflag |= PARENB;
        if (dcb->Parity == PLAT_ODDPARITY || dcb->Parity == 3) {
            t.c_cflag |= PARODD;
        }
        if (dcb->Parity >= 3) {
            t.c_cflag |= CMSPAR;
        }
        // Parity checking (fParity) stays off in the tty: with INPCK and
        // neither IGNPAR nor PARMRK a byte with a parity error would reach the
        // reader as 0x00, where Windows hands it over as received.
    }
    if (dcb->StopBits != PLAT_ONESTOPBIT) {
        t.c_cflag |= CSTOPB;
    }
    if (dcb->fOutxCtsFlow) {
        t.c_cflag |= CRTSCTS;
    }
    if (dcb->fOutX) {
        t.c_iflag |= IXON;
    }
    if (dcb->fInX) {
        t.c_iflag |= IXOFF;
    }
    if (dcb->XonChar != 0 && dcb->XoffChar != 0 && dcb->XonChar != dcb->XoffChar) {
        t.c_cc[VSTART] = static_cast<cc_t>(dcb->XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(dcb->XoffChar);
    }
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (PosixTcsetattr(fd, TCSANOW, &t) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    // DTR as the record says: DTR_CONTROL_DISABLE holds it low until it is
    // raised explicitly, DTR_CONTROL_ENABLE raises it. A tty without modem
    // lines takes the settings all the same.
    int dtr = TIOCM_DTR;
    PosixIoctl(fd, dcb->fDtrControl == PLAT_DTR_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &dtr);
    return 1;
}

int PlatEscapeCommFunction(PlatHandle port, uint32_t function)
{
    if (NetPort* net = PosixNetPortOf(port)) {
        return NetResult(NetEscape(net, function, &gNetError));
    }
    const int fd = PortFd(port);
    if (fd < 0) {
        return 0;
    }
    switch (function) {
    case PLAT_SETDTR: return ModemIoctl(fd, TIOCMBIS, TIOCM_DTR);
    case PLAT_CLRDTR: return ModemIoctl(fd, TIOCMBIC, TIOCM_DTR);
    case 3: return ModemIoctl(fd, TIOCMBIS, TIOCM_RTS); // SETRTS
    case 4: return ModemIoctl(fd, TIOCMBIC, TIOCM_RTS); // CLRRTS
    case 8:                                              // SETBREAK
    case 9:                                              // CLRBREAK
        if (PosixIoctl(fd, function == 8 ? TIOCSBRK : TIOCCBRK, nullptr) != 0) {
            PosixSetErrno(errno);
            return 0;
        }
        return 1;
    default:
        PosixSetError(POSIX_ERROR_INVALID_PARAMETER);
        return 0;
    }
}

int PlatGetCommModemStatus(PlatHandle port, uint32_t* status)
{
    if (NetPort* net = PosixNetPortOf(port)) {
        return NetResult(NetModemStatus(net, status, &gNetError));
    }
    const int fd = PortFd(port);
    if (fd < 0) {
        return 0;
    }
    int bits = 0;
    if (PosixIoctl(fd, TIOCMGET, &bits) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    uint32_t word = 0;
    if ((bits & TIOCM_CTS) != 0) word |= PLAT_MS_CTS_ON;
    if ((bits & TIOCM_DSR) != 0) word |= PLAT_MS_DSR_ON;
    if ((bits & TIOCM_RI) != 0) word |= 0x40u;   // MS_RING_ON
    if ((bits & TIOCM_CD) != 0) word |= 0x80u;   // MS_RLSD_ON
    *status = word;
    return 1;
}

int PlatClearCommError(PlatHandle port, uint32_t* errors, PlatComStat* stat)
{
    if (NetPort* net = PosixNetPortOf(port)) {
        return NetResult(NetClearError(net, errors, stat, &gNetError));
    }
    const int fd = PortFd(port);
    if (fd < 0) {
        return 0;
    }
    int in = 0;
    if (PosixIoctl(fd, FIONREAD, &in) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    // The tty keeps no error state to clear: bytes with framing or parity
    // errors are handed over as received.
    if (errors != nullptr) {
        *errors = 0;
    }
    if (stat != nullptr) {
        int out = 0;
        if (PosixIoctl(fd, TIOCOUTQ, &out) != 0) {
            out = 0;
        }
        stat->cbInQue = in > 0 ? static_cast<uint32_t>(in) : 0;
        stat->cbOutQue = out > 0 ? static_cast<uint32_t>(out) : 0;
    }
    return 1;
}

int PlatReadFile(PlatHandle port, void* buffer, uint32_t length, uint32_t* done, PlatOverlapped* ov)
{
    *done = 0;
    if (NetPort* net = PosixNetPortOf(port)) {
        Begin(ov);
        uint32_t error = 0;
        if (!NetRead(net, buffer, length, done, &error)) {
            Complete(ov, error, 0);
            PosixSetError(error);
            return 0;
        }
        Complete(ov, 0, *done);
        return 1;
    }
    PosixPort* h = PortOf(port);
    if (h == nullptr) {
        return 0;
    }
    Begin(ov);
    if (length == 0) {
        Complete(ov, 0, 0);
        return 1;
    }
    // What is queued comes at once; with nothing queued the read waits for a
    // first byte no longer than the read time-out, and then ends with none.
    // A raw tty with no minimum count answers "nothing" with 0 or EAGAIN.
    ssize_t n = PosixRead(h->fd, buffer, length);
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        const int ready = PollFor(h->fd, POLLIN, h->timeouts.ReadTotalTimeoutConstant);
        if (ready == 0) {
            n = 0;
        } else if (ready > 0) {
            n = PosixRead(h->fd, buffer, length);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                n = 0;
            }
        }
    }
    if (n < 0) {
        const int err = errno;
        Complete(ov, PosixWin32Code(err), 0);
        PosixSetErrno(err);
        return 0;
    }
    *done = static_cast<uint32_t>(n);
    Complete(ov, 0, *done);
    return 1;
}

int PlatWaitPortInput(PlatHandle port, PlatOverlapped* ov, uint8_t* first, uint32_t* got, PlatHandle wake,
                      uint32_t milliseconds)
{
    // poll on the port and on the wake event's descriptor; no byte is taken
    // from a local port.
    (void)ov;
    *got = 0;
    if (NetPort* net = PosixNetPortOf(port)) {
        // A network port waits for a first byte up to its read time-out, which
        // bounds how long a pause or a stop waits.
        uint32_t error = 0;
        if (!NetRead(net, first, 1, got, &error)) {
            PosixSetError(error);
            return 0;
        }
        return 1;
    }
    PosixPort* h = PortOf(port);
    if (h == nullptr) {
        return 0;
    }
    const int wakeFd = PosixEventWakeFd(wake);
    if (wakeFd < 0) {
        return 0;
    }
    if (PosixEventTake(wake)) {
        return 2;
    }
    struct pollfd fds[2] = {{h->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int wait = milliseconds == PLAT_INFINITE ? -1 : (milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : (int)milliseconds);
    const int r = gPosixSys.poll(fds, 2, wait);
    if (r < 0) {
        if (errno == EINTR) {
            return 1;
        }
        PosixSetErrno(errno);
        return 0;
    }
    if ((fds[1].revents & POLLIN) != 0 && PosixEventTake(wake)) {
        return 2;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // The device is gone (an adapter unplugged): the caller retries once a tick.
        PosixSetErrno(EIO);
        return 0;
    }
    return 1;
}

int PlatWriteFile(PlatHandle port, const void* data, uint32_t length, uint32_t* done, PlatOverlapped* ov)
{
    *done = 0;
    if (NetPort* net = PosixNetPortOf(port)) {
        Begin(ov);
        uint32_t error = 0;
        uint32_t sent = 0;
        if (NetWrite(net, data, length, &sent, &error)) {
            Complete(ov, 0, sent);
            *done = sent;
            return 1;
        }
        // Cut short by the time-out: pending, its completion gives the count.
        Complete(ov, error == PLAT_ERROR_IO_PENDING ? 0 : error, sent);
        PosixSetError(error);
        return 0;
    }
    PosixPort* h = PortOf(port);
    if (h == nullptr) {
        return 0;
    }
    Begin(ov);
    // The total write time-out, as the Win32 driver computes it; none when both parts are 0.
    const PlatCommTimeouts& t = h->timeouts;
    int64_t limit = static_cast<int64_t>(t.WriteTotalTimeoutMultiplier) * length + t.WriteTotalTimeoutConstant;
    if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) {
        limit = -1;
    }
    const int64_t deadline = NowMs() + (limit > 0 ? limit : 0);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    while (sent < length) {
        const ssize_t n = gPosixSys.write(h->fd, p + sent, length - sent);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int err = errno;
            if (sent == 0) {
                Complete(ov, PosixWin32Code(err), 0);
                PosixSetErrno(err);
                return 0;
            }
            break; // the bytes already out are reported as a short write
        }
        int64_t left = -1;
        if (limit >= 0) {
            left = deadline - NowMs();
            if (left <= 0) {
                break;
            }
        }
        const int ready = PollFor(h->fd, POLLOUT, left);
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            break;
        }
    }
    // As WriteFile, the write ends when its bytes have left, within the same
    // time-out: the output queue is watched until it is empty (tcdrain has no
    // time-out). At the time-out the bytes still queued are dropped, so that
    // the count reported is what went out, as the Win32 driver reports it.
    sent -= Drain(h->fd, limit >= 0 ? deadline : -1, sent);
    Complete(ov, 0, sent);
    if (sent == length) {
        *done = sent;
        return 1;
    }
    // Cut short: the caller learns the count from the completion, as from a
    // Win32 write that ended at its time-out.
    PosixSetError(PLAT_ERROR_IO_PENDING);
    return 0;
}

int PlatGetOverlappedResult(PlatHandle port, PlatOverlapped* ov, uint32_t* done, int wait)
{
    (void)wait; // every transfer has ended by the time its call returns
    *done = 0;
    if (PosixNetPortOf(port) == nullptr && PortOf(port) == nullptr) {
        return 0;
    }
    *done = static_cast<uint32_t>(ov->InternalHigh);
    if (ov->Internal != 0) {
        PosixSetError(static_cast<uint32_t>(ov->Internal));
        return 0;
    }
    return 1;
}
