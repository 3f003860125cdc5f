// What the POSIX platform's files share: the handle record behind a
// PlatHandle, the thread's last error in Win32 codes, and the pure steps
// (path mapping, tick arithmetic) that the platform's tests call directly.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/platform.h"

// Win32 codes the platform reports besides those the library tells apart.
#define POSIX_ERROR_PATH_NOT_FOUND 3u
#define POSIX_ERROR_NOT_ENOUGH_MEMORY 8u
#define POSIX_ERROR_INVALID_HANDLE 6u
#define POSIX_ERROR_WRITE_PROTECT 19u
#define POSIX_ERROR_GEN_FAILURE 31u
#define POSIX_ERROR_NOT_SUPPORTED 50u
#define POSIX_ERROR_INVALID_PARAMETER 87u
#define POSIX_ERROR_DISK_FULL 112u
#define POSIX_ERROR_DIR_NOT_EMPTY 145u
#define POSIX_ERROR_FILENAME_TOO_LONG 206u
#define POSIX_ERROR_NOT_OWNER 288u
#define POSIX_ERROR_TIMEOUT 1460u
#define POSIX_WAIT_TIMEOUT 258u
#define POSIX_WAIT_FAILED 0xFFFFFFFFu

enum PosixKind : uint32_t {
    POSIX_KIND_PORT = 0x504F5254u,   // "PORT"
    POSIX_KIND_EVENT = 0x45564E54u,  // "EVNT"
    POSIX_KIND_MUTEX = 0x4D555458u,  // "MUTX"
    POSIX_KIND_THREAD = 0x54485244u, // "THRD"
};

// A thread's end, shared by its handle and the thread itself: whichever lets
// go of it last frees it. A wait that sees the end joins the thread, so that
// none of the library's code runs on it any more once the wait has returned
// (the host may unload the library right after EndComm).
struct PosixThreadEnd {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int ended;
    std::atomic<int> refs;
    pthread_t thread;
    pthread_mutex_t joinLock;
    int joined; // under joinLock
};

struct PosixHandle {
    PosixKind kind;
    union {
        struct {
            int fd;
            PlatCommTimeouts timeouts;
        } port;
        struct {
            pthread_mutex_t lock;
            pthread_cond_t changed;
            int manualReset;
            int signalled;
        } event;
        struct {
            pthread_mutex_t lock;
            std::atomic<uintptr_t> owner; // the owning thread's mark, 0 when free
            uint32_t depth;               // waits not yet released, by the owner
        } mutex;
        PosixThreadEnd* thread;
    };
};

// The handle record of the given kind, or null (last error ERROR_INVALID_HANDLE).
PosixHandle* PosixHandleOf(PlatHandle handle, PosixKind kind);

// Sets the calling thread's last error.
void PosixSetError(uint32_t code);
// Sets it from an errno value, translated to the Win32 code for the same cause.
void PosixSetErrno(int err);
// The Win32 code for an errno value.
uint32_t PosixWin32Code(int err);

// Milliseconds of a monotonic reading, modulo 2^32, as GetTickCount counts them.
uint32_t PosixTickOf(int64_t seconds, long nanoseconds);

// The folder that stands for drive C: $KESTROVA_DRIVE_C, else
// $XDG_STATE_HOME/kestrova/drive_c, else ~/.local/state/kestrova/drive_c in
// $HOME or, with none, the user's home. 0 when none can be named or it does
// not fit.
int PosixDriveC(char* out, size_t size);

// The host path of a library path: "c:\" or "C:\" (or "c:/") at the start
// stands for drive C, created with its parents when absent; each backslash
// becomes a slash; any other path is relative to the current directory. 0 with
// the last error set when the path cannot be mapped (no drive C, too long).
int PosixMapPath(const char* path, char* out, size_t size);

// The device path for a port name "COM1".."COM4": $KESTROVA_COMn, else
// /dev/ttyS0../dev/ttyS3; null for any other name.
const char* PosixPortDevice(const char* name, char* out, size_t size);
