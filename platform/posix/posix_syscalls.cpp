// The default entries of the system-call table: the C library's calls.
#include "platform/posix/posix_syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Open and ioctl are variadic in C, so fixed-parameter wrappers give them the table's pointer
// types; the defaults then seed the writable table in use.
int SysOpen(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int SysIoctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

int SysStat(const char* path, struct stat* st)
{
    return ::stat(path, st);
}

} // namespace

// Filled by position, so the order must follow the fields of PosixSyscalls.
const PosixSyscalls kPosixDefaultSys = {
    SysOpen, ::close, ::read, ::write, SysIoctl, ::poll, ::tcgetattr, ::tcsetattr, ::flock, ::mkdir, ::unlink, SysStat, ::opendir,
};

// A copy, so overriding an entry leaves the defaults intact.
PosixSyscalls gPosixSys = kPosixDefaultSys;
