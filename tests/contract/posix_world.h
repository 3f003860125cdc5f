// The views of the POSIX seam that its contract runners share: the files of
// drive C as the system holds them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "platform/posix/posix_internal.h"

namespace posix_world {

// Makes a file read-only by its mode; 1 when done.
inline int MakeReadOnly(const char* path)
{
    char host[4096];
    return PosixMapPath(path, host, sizeof host) && chmod(host, 0444) == 0 ? 1 : 0;
}

// Reads a whole file by library path; its length, or -1 when absent.
inline long ReadFile(const char* path, char* out, size_t size)
{
    char host[4096];
    if (!PosixMapPath(path, host, sizeof host)) {
        return -1;
    }
    const int fd = open(host, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = read(fd, out, size);
    close(fd);
    return static_cast<long>(n);
}

} // namespace posix_world
