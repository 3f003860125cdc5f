// Files, paths and the process over POSIX. The library names its files as on
// Windows ("c:\Kestrova\Serial\20261223.log", "errodir.log"); drive C is a
// folder of the user's state directory (or the one KESTROVA_DRIVE_C names),
// made on first use, and each backslash is a path separator.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_syscalls.h"

namespace {

// Drive C already made, so that the per-byte trace opens cost no directory
// walk: the folder last made, under its lock (the reader and the host's thread
// both open files).
pthread_mutex_t gDriveLock = PTHREAD_MUTEX_INITIALIZER;
char gDriveMade[4096];

// mkdir -p: every missing folder of path, in order. 0 with errno set on failure.
int MakeFolders(char* path)
{
    const size_t length = std::strlen(path);
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] != '/' && path[i] != '\0') {
            continue;
        }
        const char saved = path[i];
        path[i] = '\0';
        struct stat st;
        if (gPosixSys.statPath(path, &st) != 0) {
            if (gPosixSys.mkdir(path, 0777) != 0 && errno != EEXIST) {
                path[i] = saved;
                return 0;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            path[i] = saved;
            errno = ENOTDIR;
            return 0;
        }
        path[i] = saved;
    }
    return 1;
}

// Makes drive C when it is not there yet; 0 with the last error set on failure.
int EnsureDriveC(const char* root)
{
    pthread_mutex_lock(&gDriveLock);
    int ok = 1;
    if (std::strcmp(gDriveMade, root) != 0) {
        char path[sizeof gDriveMade];
        std::snprintf(path, sizeof path, "%s", root);
        if (MakeFolders(path)) {
            std::snprintf(gDriveMade, sizeof gDriveMade, "%s", root);
        } else {
            PosixSetErrno(errno);
            ok = 0;
        }
    }
    pthread_mutex_unlock(&gDriveLock);
    return ok;
}

} // namespace

int PosixDriveC(char* out, size_t size)
{
    const char* drive = std::getenv("KESTROVA_DRIVE_C");
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A service may run with no HOME: the user's home from the password
    // database then.
    struct passwd entry;
    struct passwd* found = nullptr;
    char record[1024];
    if ((home == nullptr || home[0] == '\0') &&
        getpwuid_r(getuid(), &entry, record, sizeof record, &found) == 0 && found != nullptr) {
        home = found->pw_dir;
    }
    int n;
    if (drive != nullptr && drive[0] != '\0') {
        n = std::snprintf(out, size, "%s", drive);
    } else if (state != nullptr && state[0] == '/') {
        // A relative XDG_STATE_HOME is invalid and is ignored, as the base
        // directory rules say.
        n = std::snprintf(out, size, "%s/kestrova/drive_c", state);
    } else if (home != nullptr && home[0] != '\0') {
        n = std::snprintf(out, size, "%s/.local/state/kestrova/drive_c", home);
    } else {
        return 0;
    }
    return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

int PosixMapPath(const char* path, char* out, size_t size)
{
    size_t used = 0;
    const char* rest = path;
    const int drive = (path[0] == 'c' || path[0] == 'C') && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    // A path from the root of the current drive is on drive C too.
    if (drive || path[0] == '\\') {
        if (!PosixDriveC(out, size)) {
            PosixSetError(POSIX_ERROR_PATH_NOT_FOUND);
            return 0;
        }
        if (!EnsureDriveC(out)) {
            return 0;
        }
        used = std::strlen(out);
        rest = drive ? path + 2 : path; // keeps the separator after the drive
    }
    for (; *rest != '\0'; ++rest) {
        if (used + 1 >= size) {
            PosixSetError(POSIX_ERROR_FILENAME_TOO_LONG);
            return 0;
        }
        out[used++] = *rest == '\\' ? '/' : *rest;
    }
    out[used] = '\0';
    return 1;
}

int PlatPathExists(const char* path)
{
    char mapped[4096];
    if (!PosixMapPath(path, mapped, sizeof mapped)) {
        return 0;
    }
    struct stat st;
    return gPosixSys.statPath(mapped, &st) == 0 ? 1 : 0;
}

int PlatCreateDirectory(const char* path)
{
    char mapped[4096];
    if (!PosixMapPath(path, mapped, sizeof mapped)) {
        return 0;
    }
    if (gPosixSys.mkdir(mapped, 0777) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    return 1;
}

int PlatDeleteFile(const char* path)
{
    char mapped[4096];
    if (!PosixMapPath(path, mapped, sizeof mapped)) {
        return 0;
    }
    if (gPosixSys.unlink(mapped) != 0) {
        PosixSetErrno(errno);
        return 0;
    }
    return 1;
}

// A file handle is its descriptor plus one, so that it is never null.
PlatHandle PlatAppendOpen(const char* path)
{
    char mapped[4096];
    if (!PosixMapPath(path, mapped, sizeof mapped)) {
        return nullptr;
    }
    // O_APPEND: every write lands at the end of the file as it is then, also
    // while other processes write to it.
    const int fd = gPosixSys.open(mapped, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        PosixSetErrno(errno);
        return nullptr;
    }
    return reinterpret_cast<PlatHandle>(static_cast<intptr_t>(fd) + 1);
}

int PlatAppendWrite(PlatHandle file, const void* data, size_t length)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(file) - 1);
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = gPosixSys.write(fd, p, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            PosixSetErrno(n < 0 ? errno : EIO);
            return 0;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 1;
}

void PlatAppendClose(PlatHandle file)
{
    gPosixSys.close(static_cast<int>(reinterpret_cast<intptr_t>(file) - 1));
}
