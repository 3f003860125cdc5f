// The platform seam over Win32: each operation is the Win32 call it is named
// after, with the seam's plain types converted to and from the Win32 records.
// The same file serves the 32-bit and the 64-bit DLL: the seam's records are
// laid out with pointer-sized fields where Win32 has them, and the checks
// below hold for both word sizes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/platform.h"
#include "platform/net/net_port.h"

// --- layouts shared with Win32 -----------------------------------------------
// PlatOverlapped is handed to the system as an OVERLAPPED, so the two must agree
// byte for byte.
static_assert(sizeof(PlatOverlapped) == sizeof(OVERLAPPED), "PlatOverlapped size");
static_assert(offsetof(PlatOverlapped, Internal) == offsetof(OVERLAPPED, Internal), "Internal");
static_assert(offsetof(PlatOverlapped, InternalHigh) == offsetof(OVERLAPPED, InternalHigh), "InternalHigh");
static_assert(offsetof(PlatOverlapped, Offset) == offsetof(OVERLAPPED, Offset), "Offset");
static_assert(offsetof(PlatOverlapped, OffsetHigh) == offsetof(OVERLAPPED, OffsetHigh), "OffsetHigh");
static_assert(offsetof(PlatOverlapped, hEvent) == offsetof(OVERLAPPED, hEvent), "hEvent");

// The DCB is converted field by field; its size must match so that DCBlength
// means the same on both sides.
static_assert(sizeof(PlatDcb) == sizeof(DCB), "PlatDcb size");
static_assert(sizeof(PlatCommTimeouts) == sizeof(COMMTIMEOUTS), "PlatCommTimeouts size");

// PLAT_INVALID_HANDLE is (void*)-1, the value of INVALID_HANDLE_VALUE; CreateFileA's
// result is passed on unchanged.
static_assert(sizeof(PlatHandle) == sizeof(HANDLE), "PlatHandle size");
static_assert(PLAT_INFINITE == INFINITE, "INFINITE");
static_assert(PLAT_WAIT_OBJECT_0 == WAIT_OBJECT_0, "WAIT_OBJECT_0");
static_assert(PLAT_ERROR_FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND");
static_assert(PLAT_ERROR_ACCESS_DENIED == ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED");
static_assert(PLAT_ERROR_ALREADY_EXISTS == ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS");
static_assert(PLAT_ERROR_IO_INCOMPLETE == ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE");
static_assert(PLAT_ERROR_IO_PENDING == ERROR_IO_PENDING, "ERROR_IO_PENDING");
static_assert(PLAT_MS_CTS_ON == MS_CTS_ON, "MS_CTS_ON");
static_assert(PLAT_MS_DSR_ON == MS_DSR_ON, "MS_DSR_ON");
static_assert(PLAT_SETDTR == SETDTR, "SETDTR");
static_assert(PLAT_CLRDTR == CLRDTR, "CLRDTR");
static_assert(PLAT_NOPARITY == NOPARITY, "NOPARITY");
static_assert(PLAT_ODDPARITY == ODDPARITY, "ODDPARITY");
static_assert(PLAT_EVENPARITY == EVENPARITY, "EVENPARITY");
static_assert(PLAT_ONESTOPBIT == ONESTOPBIT, "ONESTOPBIT");
static_assert(PLAT_TWOSTOPBITS == TWOSTOPBITS, "TWOSTOPBITS");
static_assert(PLAT_DTR_CONTROL_DISABLE == DTR_CONTROL_DISABLE, "DTR_CONTROL_DISABLE");

static HANDLE H(PlatHandle handle)
{
    return static_cast<HANDLE>(handle);
}

static OVERLAPPED* Ov(PlatOverlapped* ov)
{
    return reinterpret_cast<OVERLAPPED*>(ov);
}

// PlatDcb and DCB name their fields alike, so one copy serves both directions.
template <typename From, typename To>
static void CopyDcb(const From& from, To* to)
{
    to->DCBlength = from.DCBlength;
    to->BaudRate = from.BaudRate;
    to->fBinary = from.fBinary;
    to->fParity = from.fParity;
    to->fOutxCtsFlow = from.fOutxCtsFlow;
    to->fOutxDsrFlow = from.fOutxDsrFlow;
    to->fDtrControl = from.fDtrControl;
    to->fDsrSensitivity = from.fDsrSensitivity;
    to->fTXContinueOnXoff = from.fTXContinueOnXoff;
    to->fOutX = from.fOutX;
    to->fInX = from.fInX;
    to->fErrorChar = from.fErrorChar;
    to->fNull = from.fNull;
    to->fRtsControl = from.fRtsControl;
    to->fAbortOnError = from.fAbortOnError;
    to->fDummy2 = from.fDummy2;
    to->wReserved = from.wReserved;
    to->XonLim = from.XonLim;
    to->XoffLim = from.XoffLim;
    to->ByteSize = from.ByteSize;
    to->Parity = from.Parity;
    to->StopBits = from.StopBits;
    to->XonChar = from.XonChar;
    to->XoffChar = from.XoffChar;
    to->ErrorChar = from.ErrorChar;
    to->EofChar = from.EofChar;
    to->EvtChar = from.EvtChar;
    to->wReserved1 = from.wReserved1;
}

// --- serial port ---------------------------------------------------------------

// --- network ports -------------------------------------------------------------
// A port whose KESTROVA_COMn names rfc2217:// or tcp:// is a network port
// (platform/net): its handle is the port's own record, which NetPortOf tells
// from every system handle. Its transfers end before their call returns, so
// the overlapped record carries their result as for a transfer that ended at
// once, and its event is signalled.

static NetPort* Net(PlatHandle handle)
{
    return NetPortOf(handle);
}

// The error is read once the operation has run (hence the pointer: an
// argument by value may be read before the other argument's call).
static int NetResult(int ok, const uint32_t* error)
{
    if (!ok) {
        SetLastError(*error);
    }
    return ok;
}

static void NetComplete(PlatOverlapped* ov, uint32_t code, uint32_t count)
{
    if (ov == nullptr) {
        return;
    }
    ov->Internal = code;
    ov->InternalHigh = count;
    if (ov->hEvent != nullptr) {
        SetEvent(H(ov->hEvent));
    }
}

// 1 with the network address in url when the port is COM1..COM4 and its
// KESTROVA_COMn names one; the variable is read at each call.
static int NetUrlOfPort(const char* name, char* url, DWORD size)
{
    if (name == nullptr || std::strncmp(name, "COM", 3) != 0 || name[3] < '1' || name[3] > '4' ||
        name[4] != '\0') {
        return 0;
    }
    char variable[] = "KESTROVA_COM0";
    variable[12] = name[3];
    const DWORD n = GetEnvironmentVariableA(variable, url, size);
    return n > 0 && n < size && NetIsUrl(url) ? 1 : 0;
}

PlatHandle PlatOpenPort(const char* name)
{
    char url[512];
    if (NetUrlOfPort(name, url, sizeof url)) {
        uint32_t error = 0;
        NetPort* port = NetOpen(url, &error);
        if (port == nullptr) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        return port;
    }
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

int PlatPortDevice(const char* name, char* out, size_t size)
{
    if (size == 0) {
        return 0;
    }
    out[0] = '\0';
    // A plain COMn is the device itself: there is nothing to name. A network
    // port is named as PlatOpenPort takes it.
    char url[512];
    if (!NetUrlOfPort(name, url, sizeof url)) {
        return 0;
    }
    if (!NetDescribe(url, out, size)) {
        std::snprintf(out, size, "%s", url);
    }
    return 1;
}

int PlatSetupComm(PlatHandle port, uint32_t inQueue, uint32_t outQueue)
{
    if (Net(port) != nullptr) {
        return 1; // the network port's queue has its own size
    }
    return SetupComm(H(port), inQueue, outQueue) ? 1 : 0;
}

int PlatSetCommTimeouts(PlatHandle port, const PlatCommTimeouts* timeouts)
{
    if (NetPort* net = Net(port)) {
        return NetSetTimeouts(net, timeouts);
    }
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = timeouts->ReadIntervalTimeout;
    t.ReadTotalTimeoutMultiplier = timeouts->ReadTotalTimeoutMultiplier;
    t.ReadTotalTimeoutConstant = timeouts->ReadTotalTimeoutConstant;
    t.WriteTotalTimeoutMultiplier = timeouts->WriteTotalTimeoutMultiplier;
    t.WriteTotalTimeoutConstant = timeouts->WriteTotalTimeoutConstant;
    return SetCommTimeouts(H(port), &t) ? 1 : 0;
}

int PlatGetCommState(PlatHandle port, PlatDcb* dcb)
{
    if (NetPort* net = Net(port)) {
        return NetGetState(net, dcb);
    }
    // Starts from the caller's record, so that fields the system leaves alone on
    // failure keep what the caller put there.
    DCB d;
    CopyDcb(*dcb, &d);
    d.DCBlength = sizeof d;
    if (!GetCommState(H(port), &d)) {
        return 0;
    }
    CopyDcb(d, dcb);
    return 1;
}

int PlatSetCommState(PlatHandle port, const PlatDcb* dcb)
{
    if (NetPort* net = Net(port)) {
        uint32_t error = 0;
        return NetResult(NetSetState(net, dcb, &error), &error);
    }
    DCB d;
    CopyDcb(*dcb, &d);
    d.DCBlength = sizeof d;
    return SetCommState(H(port), &d) ? 1 : 0;
}

int PlatEscapeCommFunction(PlatHandle port, uint32_t function)
{
    if (NetPort* net = Net(port)) {
        uint32_t error = 0;
        return NetResult(NetEscape(net, function, &error), &error);
    }
    return EscapeCommFunction(H(port), function) ? 1 : 0;
}

int PlatGetCommModemStatus(PlatHandle port, uint32_t* status)
{
    if (NetPort* net = Net(port)) {
        uint32_t error = 0;
        return NetResult(NetModemStatus(net, status, &error), &error);
    }
    DWORD word = 0;
    if (!GetCommModemStatus(H(port), &word)) {
        return 0;
    }
    *status = word;
    return 1;
}

int PlatClearCommError(PlatHandle port, uint32_t* errors, PlatComStat* stat)
{
    if (NetPort* net = Net(port)) {
        uint32_t error = 0;
        return NetResult(NetClearError(net, errors, stat, &error), &error);
    }
    DWORD e = 0;
    COMSTAT cs = {};
    if (!ClearCommError(H(port), &e, stat != nullptr ? &cs : nullptr)) {
        return 0;
    }
    if (errors != nullptr) {
        *errors = e;
    }
    if (stat != nullptr) {
        stat->cbInQue = cs.cbInQue;
        stat->cbOutQue = cs.cbOutQue;
    }
    return 1;
}

int PlatReadFile(PlatHandle port, void* buffer, uint32_t length, uint32_t* done, PlatOverlapped* ov)
{
    if (NetPort* net = Net(port)) {
        uint32_t error = 0;
        const int ok = NetRead(net, buffer, length, done, &error);
        NetComplete(ov, ok ? 0 : error, *done);
        return NetResult(ok, &error);
    }
    DWORD n = 0;
    const BOOL ok = ReadFile(H(port), buffer, length, &n, Ov(ov));
    *done = ok ? n : 0;
    return ok ? 1 : 0;
}

int PlatWriteFile(PlatHandle port, const void* data, uint32_t length, uint32_t* done, PlatOverlapped* ov)
{
    if (NetPort* net = Net(port)) {
        uint32_t error = 0;
        uint32_t sent = 0;
        const int ok = NetWrite(net, data, length, &sent, &error);
        // Cut short by the time-out: pending, its completion gives the count.
        NetComplete(ov, ok || error == PLAT_ERROR_IO_PENDING ? 0 : error, sent);
        *done = ok ? sent : 0;
        return NetResult(ok, &error);
    }
    DWORD n = 0;
    const BOOL ok = WriteFile(H(port), data, length, &n, Ov(ov));
    *done = ok ? n : 0;
    return ok ? 1 : 0;
}

int PlatGetOverlappedResult(PlatHandle port, PlatOverlapped* ov, uint32_t* done, int wait)
{
    if (Net(port) != nullptr) {
        *done = static_cast<uint32_t>(ov->InternalHigh);
        if (ov->Internal != 0) {
            SetLastError(static_cast<DWORD>(ov->Internal));
            return 0;
        }
        return 1;
    }
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(H(port), Ov(ov), &n, wait ? TRUE : FALSE);
    *done = ok ? n : 0;
    return ok ? 1 : 0;
}

uint32_t PlatGetLastError(void)
{
    return GetLastError();
}

// --- events, threads, locks ------------------------------------------------------

PlatHandle PlatCreateEvent(int manualReset, int initialState)
{
    return CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
}

int PlatSetEvent(PlatHandle event)
{
    return SetEvent(H(event)) ? 1 : 0;
}

int PlatResetEvent(PlatHandle event)
{
    return ResetEvent(H(event)) ? 1 : 0;
}

namespace {

struct ThreadStart {
    PlatThreadProc proc;
    void* arg;
};

// The system starts threads with the standard calling convention; the seam's
// procedure has the default one, so a small start routine sits between them.
// 32-bit: the stack is realigned here because the system gives new threads
// only the four-byte alignment of the platform (x64 guarantees 16 bytes).
#if defined(__i386__)
#define KESTROVA_THREAD_START __attribute__((force_align_arg_pointer))
#else
#define KESTROVA_THREAD_START
#endif
KESTROVA_THREAD_START DWORD WINAPI ThreadTrampoline(LPVOID param)
{
    ThreadStart* start = static_cast<ThreadStart*>(param);
    const PlatThreadProc proc = start->proc;
    void* const arg = start->arg;
    std::free(start);
    return proc(arg);
}

} // namespace

PlatHandle PlatCreateThread(PlatThreadProc proc, void* arg, uint32_t* id)
{
    ThreadStart* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    start->proc = proc;
    start->arg = arg;
    // Created suspended, so that the id is stored before the thread's first
    // instruction runs.
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, ThreadTrampoline, start, CREATE_SUSPENDED, &tid);
    if (thread == nullptr) {
        const DWORD code = GetLastError();
        std::free(start);
        SetLastError(code);
        return nullptr;
    }
    if (id != nullptr) {
        *id = tid;
    }
    if (ResumeThread(thread) == static_cast<DWORD>(-1)) {
        // A thread that cannot be started is ended before it ran; the start
        // record is then still ours to free.
        const DWORD code = GetLastError();
        TerminateThread(thread, 0);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        std::free(start);
        if (id != nullptr) {
            *id = 0;
        }
        SetLastError(code);
        return nullptr;
    }
    return thread;
}

PlatHandle PlatCreateMutex(void)
{
    return CreateMutexA(nullptr, FALSE, nullptr);
}

uint32_t PlatWaitForSingleObject(PlatHandle object, uint32_t milliseconds)
{
    return WaitForSingleObject(H(object), milliseconds);
}

int PlatReleaseMutex(PlatHandle mutex)
{
    return ReleaseMutex(H(mutex)) ? 1 : 0;
}

uint32_t PlatGetEnvironmentVariable(const char* name, char* buffer, uint32_t size)
{
    return GetEnvironmentVariableA(name, buffer, size);
}

int PlatQuietWaitsByDefault(void)
{
    // Windows hosts keep the documented polling unless they ask for quiet waits.
    return 0;
}

int PlatWaitPortInput(PlatHandle port, PlatOverlapped* ov, uint8_t* first, uint32_t* got, PlatHandle wake,
                      uint32_t milliseconds)
{
    // A pending read of one byte on the reader's own event, with the port's
    // time-outs, waited on together with the wake event. WaitCommEvent is not
    // used: under Wine it completes again and again while a byte waits.
    *got = 0;
    if (NetPort* net = Net(port)) {
        // A network port: its socket's readiness (WSAEventSelect) and the wake
        // event, which the wait consumes as an auto-reset event; no byte is taken.
        if (WaitForSingleObject(H(wake), 0) == WAIT_OBJECT_0) {
            return 2; // woken already: taken, as the wait below would take it
        }
        uint32_t error = 0;
        const int r = NetWaitInput(net, reinterpret_cast<intptr_t>(wake), milliseconds, &error);
        if (r == 0) {
            SetLastError(error);
        }
        return r;
    }
    OVERLAPPED* o = reinterpret_cast<OVERLAPPED*>(ov);
    ResetEvent(o->hEvent);
    DWORD n = 0;
    if (ReadFile(static_cast<HANDLE>(port), first, 1, &n, o)) {
        *got = n;
        return 1;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    HANDLE objects[2] = {o->hEvent, static_cast<HANDLE>(wake)};
    const DWORD woke = WaitForMultipleObjects(2, objects, FALSE, milliseconds);
    if (woke != WAIT_OBJECT_0) {
        CancelIo(static_cast<HANDLE>(port));
    }
    // After a cancel the read ends at once, with its byte if one had come.
    if (GetOverlappedResult(static_cast<HANDLE>(port), o, &n, TRUE)) {
        *got = n;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
        return 2;
    }
    return woke == WAIT_FAILED ? 0 : 1;
}

int PlatCloseHandle(PlatHandle object)
{
    if (NetPort* net = Net(object)) {
        NetClose(net);
        return 1;
    }
    return CloseHandle(H(object)) ? 1 : 0;
}

// --- clock -------------------------------------------------------------------------

uint32_t PlatGetTickCount(void)
{
    return GetTickCount();
}

void PlatSleep(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

// The C library's time_t is 32 bits wide in the 32-bit build; the 64-bit
// variants keep the clock right past 2038 in both builds.
int64_t PlatTimeNow(void)
{
    return static_cast<int64_t>(_time64(nullptr));
}

int PlatToLocalTime(int64_t seconds, PlatLocalTime* out)
{
    const __time64_t t = static_cast<__time64_t>(seconds);
    struct tm tm = {};
    if (_localtime64_s(&tm, &t) != 0) {
        return 0;
    }
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return 1;
}

// --- files and process ---------------------------------------------------------------

int PlatPathExists(const char* path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int PlatCreateDirectory(const char* path)
{
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;
    return CreateDirectoryA(path, &sa) ? 1 : 0;
}

int PlatDeleteFile(const char* path)
{
    return DeleteFileA(path) ? 1 : 0;
}

PlatHandle PlatAppendOpen(const char* path)
{
    // FILE_APPEND_DATA alone: every write goes to the end of the file as it is
    // then, also while another process appends to it.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

int PlatAppendWrite(PlatHandle file, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(H(file), p, chunk, &written, nullptr) || written == 0) {
            return 0;
        }
        p += written;
        length -= written;
    }
    return 1;
}

void PlatAppendClose(PlatHandle file)
{
    CloseHandle(H(file));
}
