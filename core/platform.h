// The one seam between the library and the operating system.
//
// Every serial, thread, clock and file service the library uses goes
// through these functions, and nothing outside platform/ (or the tests'
// simulated platform) calls the operating system. One implementation is linked
// into each build: platform/win32 for the DLL, tests/sim for the test suite.
//
// The names and results follow the Win32 calls they stand for, so that the
// Win32 implementation is a thin pass-through: 1 (non-zero) is success, 0 is
// failure, and PlatGetLastError() gives the code of the last failure on the
// calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* PlatHandle;

#define PLAT_INVALID_HANDLE ((PlatHandle)(intptr_t)-1)
#define PLAT_INFINITE 0xFFFFFFFFu
#define PLAT_WAIT_OBJECT_0 0u

// Error codes the library tells apart.
#define PLAT_ERROR_FILE_NOT_FOUND 2u
#define PLAT_ERROR_ACCESS_DENIED 5u
#define PLAT_ERROR_ALREADY_EXISTS 183u
#define PLAT_ERROR_IO_INCOMPLETE 996u
#define PLAT_ERROR_IO_PENDING 997u

// ClearCommError error bits of lost input: the driver's input queue overran,
// or a byte came before the previous one was taken from the UART.
#define PLAT_CE_RXOVER 0x0001u
#define PLAT_CE_OVERRUN 0x0002u

// Modem status bits and DTR functions.
#define PLAT_MS_CTS_ON 0x10u
#define PLAT_MS_DSR_ON 0x20u
#define PLAT_SETDTR 5u
#define PLAT_CLRDTR 6u

// Line settings, field for field the Win32 DCB.
#define PLAT_NOPARITY 0
#define PLAT_ODDPARITY 1
#define PLAT_EVENPARITY 2
#define PLAT_ONESTOPBIT 0
#define PLAT_TWOSTOPBITS 2
#define PLAT_DTR_CONTROL_DISABLE 0u
#define PLAT_RTS_CONTROL_ENABLE 1u

struct PlatDcb {
    uint32_t DCBlength;
    uint32_t BaudRate;
    uint32_t fBinary : 1;
    uint32_t fParity : 1;
    uint32_t fOutxCtsFlow : 1;
    uint32_t fOutxDsrFlow : 1;
    uint32_t fDtrControl : 2;
    uint32_t fDsrSensitivity : 1;
    uint32_t fTXContinueOnXoff : 1;
    uint32_t fOutX : 1;
    uint32_t fInX : 1;
    uint32_t fErrorChar : 1;
    uint32_t fNull : 1;
    uint32_t fRtsControl : 2;
    uint32_t fAbortOnError : 1;
    uint32_t fDummy2 : 17;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
};

struct PlatCommTimeouts {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};

// Only the queue counts of COMSTAT are used; the Win32 side fills these from it.
struct PlatComStat {
    uint32_t cbInQue;
    uint32_t cbOutQue;
};

// Laid out as the Win32 OVERLAPPED, so the Win32 side hands it on unchanged.
// It must stay at one address while a transfer on it is pending.
struct PlatOverlapped {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    uint32_t Offset;
    uint32_t OffsetHigh;
    PlatHandle hEvent;
};

// Broken-down local time, as the C library's struct tm but with a real year and month.
struct PlatLocalTime {
    int year;   // four digits
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute; // 0 to 59
    int second; // 0 to 60
};

typedef uint32_t (*PlatThreadProc)(void* arg);

// --- serial port -----------------------------------------------------------
// Exclusive overlapped read/write handle to "COM1".."COM4", or PLAT_INVALID_HANDLE.
PlatHandle PlatOpenPort(const char* name);
// 1 with the device PlatOpenPort opens for the name in out (size bytes, cut to fit) where the platform maps names; 0 where the name is the device.
int PlatPortDevice(const char* name, char* out, size_t size);
// Sets the driver's input and output queue sizes; result not examined by the library.
int PlatSetupComm(PlatHandle port, uint32_t inQueue, uint32_t outQueue);
// Applies read/write time-outs; result not examined by the library.
int PlatSetCommTimeouts(PlatHandle port, const PlatCommTimeouts* timeouts);
// Fills *dcb with the port's current line settings (DCBlength set by the caller).
int PlatGetCommState(PlatHandle port, PlatDcb* dcb);
// Applies line settings; its result decides whether an open succeeds.
int PlatSetCommState(PlatHandle port, const PlatDcb* dcb);
// PLAT_SETDTR raises DTR, PLAT_CLRDTR lowers it.
int PlatEscapeCommFunction(PlatHandle port, uint32_t function);
// Non-zero on success with *status filled; on failure *status is left as it was.
int PlatGetCommModemStatus(PlatHandle port, uint32_t* status);
// Clears the port's error state; fills *errors and, when stat is given, the queue counts.
int PlatClearCommError(PlatHandle port, uint32_t* errors, PlatComStat* stat);
// Overlapped read of at most `length` bytes: 1 done with *done set; 0 with
// PLAT_ERROR_IO_PENDING when it goes on in the background, or another code.
int PlatReadFile(PlatHandle port, void* buffer, uint32_t length, uint32_t* done, PlatOverlapped* ov);
// Overlapped write of the block: as PlatReadFile.
int PlatWriteFile(PlatHandle port, const void* data, uint32_t length, uint32_t* done, PlatOverlapped* ov);
// Result of a pending transfer; with wait non-zero returns when it has ended.
// 0 with PLAT_ERROR_IO_INCOMPLETE means "not yet, ask again".
int PlatGetOverlappedResult(PlatHandle port, PlatOverlapped* ov, uint32_t* done, int wait);
// The code of the last failed call on this thread.
uint32_t PlatGetLastError(void);
// Sleeps until input, `wake` (auto-reset, taken) or the time-out: 1 (*got bytes taken into *first), 2 woken, 0 failed.
int PlatWaitPortInput(PlatHandle port, PlatOverlapped* ov, uint8_t* first, uint32_t* got, PlatHandle wake,
                      uint32_t milliseconds);

// --- events, threads, locks ------------------------------------------------
// Unnamed event with no security attributes; null on failure.
PlatHandle PlatCreateEvent(int manualReset, int initialState);
// Signals an event.
int PlatSetEvent(PlatHandle event);
// Returns an event to non-signalled.
int PlatResetEvent(PlatHandle event);
// Starts `proc(arg)` on a new thread; handle and *id set before it first runs; null on failure.
PlatHandle PlatCreateThread(PlatThreadProc proc, void* arg, uint32_t* id);
// Unowned unnamed mutex; null on failure.
PlatHandle PlatCreateMutex(void);
// Waits for an event, a mutex (returns owning it) or a thread (returns once it has ended).
uint32_t PlatWaitForSingleObject(PlatHandle object, uint32_t milliseconds);
// Releases a mutex that the calling thread owns; one release per wait.
int PlatReleaseMutex(PlatHandle mutex);
// Releases an event, a mutex, a thread handle or the port.
int PlatCloseHandle(PlatHandle object);
// GetEnvironmentVariableA: the value's length when copied, the size needed when too small, 0 when unset.
uint32_t PlatGetEnvironmentVariable(const char* name, char* buffer, uint32_t size);
// 1 where waits sleep on events by default (KESTROVA_WAITS unset), 0 where they poll.
int PlatQuietWaitsByDefault(void);

// --- clock -----------------------------------------------------------------
// Milliseconds since start, modulo 2^32.
uint32_t PlatGetTickCount(void);
// Pauses the calling thread.
void PlatSleep(uint32_t milliseconds);
// The current time in seconds since 1970.
int64_t PlatTimeNow(void);
// Local calendar date and time of an instant in seconds since 1970; 0 if it cannot be converted.
int PlatToLocalTime(int64_t seconds, PlatLocalTime* out);

// --- files ---------------------------------------------------------------
// 1 when the path names an existing file or directory.
int PlatPathExists(const char* path);
// CreateDirectoryA with an inheritable security record of no descriptor.
int PlatCreateDirectory(const char* path);
// Deletes a file.
int PlatDeleteFile(const char* path);
// Opens a file for appending, creating it when absent, shared for reading and
// writing with other processes; null on failure.
PlatHandle PlatAppendOpen(const char* path);
// Appends bytes at the file's current end; the library does not examine the result.
int PlatAppendWrite(PlatHandle file, const void* data, size_t length);
// Closes a file opened by PlatAppendOpen.
void PlatAppendClose(PlatHandle file);
