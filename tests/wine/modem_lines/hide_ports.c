/* Part of the interposer (libkestrova_modem.so): hides the machine's own
 * serial devices from Wine's port detection.
 *
 * Wine gives every /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* that access()
 * finds the first COM number its registry leaves free, so a test prefix that
 * maps only COM1 would still have a COM2 (often /dev/ttyS0). With
 * KESTROVA_HIDE_PORTS=1 in the environment, access() answers ENOENT for those
 * paths, so that every port the test did not map is missing, as an unmapped
 * COM3 is. Every other path, and every path without the variable, goes to the
 * C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*access_fn)(const char*, int);

static int hidden_port(const char* path)
{
    static const char* const prefixes[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"};
    const char* v = getenv("KESTROVA_HIDE_PORTS");
    if (!path || !v || strcmp(v, "1") != 0) return 0;
    for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
        size_t n = strlen(prefixes[i]);
        if (strncmp(path, prefixes[i], n) == 0 && path[n] >= '0' && path[n] <= '9') return 1;
    }
    return 0;
}

EXPORT int access(const char* path, int mode)
{
    if (hidden_port(path)) {
        errno = ENOENT;
        return -1;
    }
    static access_fn real;
    access_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!f) {
        void* sym = dlsym(RTLD_NEXT, "access");
        memcpy(&f, &sym, sizeof f);
        __atomic_store_n(&real, f, __ATOMIC_RELEASE);
    }
    if (!f) {
        errno = ENOSYS;
        return -1;
    }
    return f(path, mode);
}
