// The record behind every PlatHandle of the POSIX platform, and the thread's
// last error in Win32 codes.
//
// Each kind of handle (port, event, mutex, thread) is a record that begins
// with a PosixHandle and points at its kind: the kind says how a handle of it
// is closed and how a wait on it runs, so PlatCloseHandle and
// PlatWaitForSingleObject need not know the kinds, and a new kind lives in its
// own file without touching the others.
#pragma once

#include <cstdint>

#include "core/platform.h"

// Win32 codes the platform reports besides those the library tells apart.
#define POSIX_ERROR_PATH_NOT_FOUND 3u
#define POSIX_ERROR_TOO_MANY_OPEN_FILES 4u
#define POSIX_ERROR_INVALID_HANDLE 6u
#define POSIX_ERROR_NOT_ENOUGH_MEMORY 8u
#define POSIX_ERROR_NOT_SAME_DEVICE 17u
#define POSIX_ERROR_WRITE_PROTECT 19u
#define POSIX_ERROR_GEN_FAILURE 31u
#define POSIX_ERROR_SHARING_VIOLATION 32u
#define POSIX_ERROR_NOT_SUPPORTED 50u
#define POSIX_ERROR_INVALID_PARAMETER 87u
#define POSIX_ERROR_BROKEN_PIPE 109u
#define POSIX_ERROR_DISK_FULL 112u
#define POSIX_ERROR_DIR_NOT_EMPTY 145u
#define POSIX_ERROR_FILENAME_TOO_LONG 206u
#define POSIX_ERROR_FILE_TOO_LARGE 223u
#define POSIX_ERROR_NOT_OWNER 288u
#define POSIX_ERROR_OPERATION_ABORTED 995u
#define POSIX_ERROR_IO_DEVICE 1117u
#define POSIX_ERROR_DEVICE_NOT_CONNECTED 1167u
#define POSIX_ERROR_DISK_QUOTA_EXCEEDED 1295u
#define POSIX_ERROR_TIMEOUT 1460u
#define POSIX_ERROR_CANT_RESOLVE_FILENAME 1921u
#define POSIX_WAIT_TIMEOUT 258u
#define POSIX_WAIT_FAILED 0xFFFFFFFFu

struct PosixHandle;

struct PosixHandleKind {
    const char* name;
    // Releases what the handle holds and frees its record.
    void (*close)(PosixHandle* handle);
    // PlatWaitForSingleObject on a handle of this kind; null when the kind
    // cannot be waited on (the wait fails with ERROR_INVALID_HANDLE).
    uint32_t (*wait)(PosixHandle* handle, uint32_t milliseconds);
};

struct PosixHandle {
    const PosixHandleKind* kind;
};

// The handle record of the given kind, or null (last error ERROR_INVALID_HANDLE).
PosixHandle* PosixHandleOf(PlatHandle handle, const PosixHandleKind* kind);

// Sets the calling thread's last error.
void PosixSetError(uint32_t code);
// Sets it from an errno value, translated to the Win32 code for the same cause.
void PosixSetErrno(int err);
// The Win32 code for an errno value.
uint32_t PosixWin32Code(int err);

// A descriptor that is readable while the event is signalled (made on first
// use, kept until the event is closed); -1 on failure.
int PosixEventWakeFd(PlatHandle event);
// 1 when the event was signalled, which an auto-reset event then no longer is.
int PosixEventTake(PlatHandle event);
