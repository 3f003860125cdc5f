// The system calls the POSIX platform makes, each through one entry of a
// table, so that a test can put its own function in an entry (fail the Nth
// call with a chosen errno, record what was asked) and put the default back.
// The platform's code calls these entries and never the C library's own.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

struct PosixSyscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t length);
    ssize_t (*write)(int fd, const void* data, size_t length);
    // The third argument of every request the platform makes is a pointer (or unused).
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*poll)(struct pollfd* fds, nfds_t count, int milliseconds);
    int (*tcgetattr)(int fd, struct termios* settings);
    int (*tcsetattr)(int fd, int when, const struct termios* settings);
    int (*flock)(int fd, int operation);
    int (*mkdir)(const char* path, mode_t mode);
    int (*unlink)(const char* path);
    int (*statPath)(const char* path, struct stat* st);
    DIR* (*opendir)(const char* path);
};

// The table in use; starts as the C library's calls.
extern PosixSyscalls gPosixSys;
// The C library's calls, to put back or to call on from an override.
extern const PosixSyscalls kPosixDefaultSys;

// The calls that a signal may interrupt (EINTR), made again until they are
// not. close is never made again (Linux has released the descriptor
// whatever it answers); write and poll are carried on by their callers.
inline int PosixOpen(const char* path, int flags, mode_t mode)
{
    int r;
    do {
        r = gPosixSys.open(path, flags, mode);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline ssize_t PosixRead(int fd, void* buffer, size_t length)
{
    ssize_t r;
    do {
        r = gPosixSys.read(fd, buffer, length);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixIoctl(int fd, unsigned long request, void* argument)
{
    int r;
    do {
        r = gPosixSys.ioctl(fd, request, argument);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixTcgetattr(int fd, struct termios* settings)
{
    int r;
    do {
        r = gPosixSys.tcgetattr(fd, settings);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixTcsetattr(int fd, int when, const struct termios* settings)
{
    int r;
    do {
        r = gPosixSys.tcsetattr(fd, when, settings);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixFlock(int fd, int operation)
{
    int r;
    do {
        r = gPosixSys.flock(fd, operation);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixMkdir(const char* path, mode_t mode)
{
    int r;
    do {
        r = gPosixSys.mkdir(path, mode);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixUnlink(const char* path)
{
    int r;
    do {
        r = gPosixSys.unlink(path);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline int PosixStat(const char* path, struct stat* st)
{
    int r;
    do {
        r = gPosixSys.statPath(path, st);
    } while (r < 0 && errno == EINTR);
    return r;
}

inline DIR* PosixOpendir(const char* path)
{
    DIR* r;
    do {
        r = gPosixSys.opendir(path);
    } while (r == nullptr && errno == EINTR);
    return r;
}
