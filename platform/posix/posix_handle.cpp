// Handles of every kind, and the thread's last error in Win32 codes.
#include "platform/posix/posix_handle.h"

#include <cerrno>

namespace {

thread_local uint32_t tLastError = 0;

// A handle as given, or null when it cannot be one.
PosixHandle* AnyHandle(PlatHandle handle)
{
    PosixHandle* h = static_cast<PosixHandle*>(handle);
    if (h == nullptr || handle == PLAT_INVALID_HANDLE || h->kind == nullptr) {
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

} // namespace

void PosixSetError(uint32_t code)
{
    tLastError = code;
}

uint32_t PlatGetLastError(void)
{
    return tLastError;
}

uint32_t PosixWin32Code(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT: return PLAT_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return POSIX_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return POSIX_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EBUSY: // a tty held exclusively by another program, as a port in use
    case EISDIR:
    case EWOULDBLOCK: return PLAT_ERROR_ACCESS_DENIED;
    case EBADF: return POSIX_ERROR_INVALID_HANDLE;
    case ENOMEM: return POSIX_ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return POSIX_ERROR_NOT_SAME_DEVICE;
    case EROFS: return POSIX_ERROR_WRITE_PROTECT;
    case ETXTBSY: return POSIX_ERROR_SHARING_VIOLATION;
    case ENOTTY:
    case ENOSYS:
    case EOPNOTSUPP: return POSIX_ERROR_NOT_SUPPORTED;
    case EINVAL: return POSIX_ERROR_INVALID_PARAMETER;
    case EPIPE: return POSIX_ERROR_BROKEN_PIPE;
    case ENOSPC: return POSIX_ERROR_DISK_FULL;
    case EEXIST: return PLAT_ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return POSIX_ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return POSIX_ERROR_FILENAME_TOO_LONG;
    case EFBIG: return POSIX_ERROR_FILE_TOO_LARGE;
    case EINTR: return POSIX_ERROR_OPERATION_ABORTED;
    case EIO: return POSIX_ERROR_IO_DEVICE;
    case ENXIO: // an adapter unplugged under an open port
    case ENODEV: return POSIX_ERROR_DEVICE_NOT_CONNECTED;
    case EDQUOT: return POSIX_ERROR_DISK_QUOTA_EXCEEDED;
    case ELOOP: return POSIX_ERROR_CANT_RESOLVE_FILENAME;
    case ETIMEDOUT: return POSIX_ERROR_TIMEOUT;
    default: return POSIX_ERROR_GEN_FAILURE;
    }
}

void PosixSetErrno(int err)
{
    PosixSetError(PosixWin32Code(err));
}

PosixHandle* PosixHandleOf(PlatHandle handle, const PosixHandleKind* kind)
{
    PosixHandle* h = AnyHandle(handle);
    if (h == nullptr || h->kind != kind) {
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

uint32_t PlatWaitForSingleObject(PlatHandle object, uint32_t milliseconds)
{
    PosixHandle* h = AnyHandle(object);
    if (h == nullptr || h->kind->wait == nullptr) {
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return POSIX_WAIT_FAILED;
    }
    return h->kind->wait(h, milliseconds);
}

int PlatCloseHandle(PlatHandle object)
{
    PosixHandle* h = AnyHandle(object);
    if (h == nullptr) {
        return 0;
    }
    // The kind is cleared before the record goes, so that a stale copy of the
    // handle is refused while the memory is still unreused.
    const PosixHandleKind* kind = h->kind;
    h->kind = nullptr;
    kind->close(h);
    return 1;
}
