// Files, paths and the process over POSIX. The library names its files as on
// Windows ("c:\Kestrova\Serial\20261223.log", "errodir.log"); drive C is a
// folder of the user's state directory (or the one KESTROVA_DRIVE_C names),
// made on first use, and each backslash is a path separator.
#include <dirent.h>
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

// The user's home from the password database, looked up once: a service may
// run with no HOME, and the lookup is too slow for every traced byte.
pthread_once_t gHomeOnce = PTHREAD_ONCE_INIT;
char gPasswdHome[1024];

void LookUpHome()
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char record[1024];
    if (getpwuid_r(getuid(), &entry, record, sizeof record, &found) == 0 && found != nullptr) {
        std::snprintf(gPasswdHome, sizeof gPasswdHome, "%s", found->pw_dir);
    }
}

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
        if (PosixStat(path, &st) != 0) {
            if (PosixMkdir(path, 0777) != 0 && errno != EEXIST) {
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

// Makes drive C when it is not there, checked at every use: a drive C removed
// while a host runs is made again, as on the first run. 0 with the last error
// set on failure.
int EnsureDriveC(const char* root)
{
    struct stat st;
    if (PosixStat(root, &st) == 0 && S_ISDIR(st.st_mode)) {
        return 1;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s", root);
    if (!MakeFolders(path)) {
        PosixSetErrno(errno);
        return 0;
    }
    return 1;
}

int SameLetters(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        const unsigned char lx = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x + 32) : x;
        const unsigned char ly = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y + 32) : y;
        if (lx != ly) {
            return 0;
        }
    }
    return 1;
}

// Windows matches names without regard to case: each component of the path
// from `from` on that does not exist as written takes the spelling of an entry
// of its folder that differs only in the case of its letters (A to Z). The
// path keeps its length. Components left as written when none matches.
void MatchCase(char* path, size_t from)
{
    size_t start = from;
    while (path[start] == '/') {
        ++start;
    }
    while (path[start] != '\0') {
        size_t end = start;
        while (path[end] != '\0' && path[end] != '/') {
            ++end;
        }
        const char saved = path[end];
        path[end] = '\0';
        struct stat st;
        if (PosixStat(path, &st) != 0 && errno == ENOENT) {
            // The folder the component is in: "." for a first relative one.
            char folder[4096];
            if (start == 0) {
                std::snprintf(folder, sizeof folder, ".");
            } else {
                std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(start), path);
            }
            DIR* dir = PosixOpendir(folder);
            if (dir != nullptr) {
                const size_t length = end - start;
                while (struct dirent* entry = readdir(dir)) {
                    if (std::strlen(entry->d_name) == length && SameLetters(entry->d_name, path + start, length)) {
                        std::memcpy(path + start, entry->d_name, length);
                        break;
                    }
                }
                closedir(dir);
            }
        }
        path[end] = saved;
        if (saved == '\0') {
            break;
        }
        start = end + 1;
    }
}

// The Win32 code for a failed call on a path: a missing entry is
// ERROR_PATH_NOT_FOUND when its folder is missing too, as Windows tells them apart.
void SetPathErrno(int err, const char* path)
{
    if (err == ENOENT) {
        const char* slash = std::strrchr(path, '/');
        if (slash != nullptr && slash != path) {
            char folder[4096];
            std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
            struct stat st;
            if (PosixStat(folder, &st) != 0) {
                PosixSetError(POSIX_ERROR_PATH_NOT_FOUND);
                return;
            }
        }
    }
    PosixSetErrno(err);
}

} // namespace

int PosixDriveC(char* out, size_t size)
{
    const char* drive = std::getenv("KESTROVA_DRIVE_C");
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // A service may run with no HOME: the user's home from the password
    // database then.
    if (home == nullptr || home[0] == '\0') {
        pthread_once(&gHomeOnce, LookUpHome);
        home = gPasswdHome;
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
    const size_t from = used;
    for (; *rest != '\0'; ++rest) {
        if (used + 1 >= size) {
            PosixSetError(POSIX_ERROR_FILENAME_TOO_LONG);
            return 0;
        }
        out[used++] = *rest == '\\' ? '/' : *rest;
    }
    out[used] = '\0';
    MatchCase(out, from);
    return 1;
}

int PlatPathExists(const char* path)
{
    char mapped[4096];
    if (!PosixMapPath(path, mapped, sizeof mapped)) {
        return 0;
    }
    struct stat st;
    if (PosixStat(mapped, &st) != 0) {
        SetPathErrno(errno, mapped);
        return 0;
    }
    return 1;
}

int PlatCreateDirectory(const char* path)
{
    char mapped[4096];
    if (!PosixMapPath(path, mapped, sizeof mapped)) {
        return 0;
    }
    if (PosixMkdir(mapped, 0777) != 0) {
        SetPathErrno(errno, mapped);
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
    // A file whose mode has no write bit is read-only, as the attribute is on
    // Windows: its delete is refused, for root too.
    struct stat st;
    if (PosixStat(mapped, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        PosixSetError(PLAT_ERROR_ACCESS_DENIED);
        return 0;
    }
    if (PosixUnlink(mapped) != 0) {
        SetPathErrno(errno, mapped);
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
    const int fd = PosixOpen(mapped, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetPathErrno(errno, mapped);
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
