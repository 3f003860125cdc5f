/* LD_PRELOAD interposer that gives one pseudo-terminal pair modem lines.
 *
 * It serves TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET and TIOCMIWAIT for the two
 * ends of the pair named in the modem-line file (see modem_file.h) that the
 * environment variable KESTROVA_MODEM_FILE names; every other request, and
 * every request on any other descriptor, goes to the C library unchanged.
 *
 * Which end a descriptor is comes from the device it is open on, not from its
 * number or path: the slave tty (the host side, which Wine opens as COMn) by
 * its st_rdev and st_dev, a pty master (the device side) by the ptmx device
 * number and its TIOCGPTN index. Descriptors passed between processes, dup()ed
 * or reopened through a symbolic link are recognised alike.
 *
 * The file is mapped at the first modem request that finds it complete and
 * stays mapped for the life of the process; until then requests go to the C
 * library (and fail with ENOTTY on a pty). A device program that recreates the
 * file is not followed: start the device first, then the host.
 *
 * 32-bit programs built with 64-bit time (Debian's 32-bit Wine among them)
 * call __ioctl_time64 instead of ioctl, so both names are interposed there.
 *
 * With KESTROVA_MODEM_TRACE=1 in the environment, each served request is
 * written to standard error. */
#define _GNU_SOURCE
#include "modem_file.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*ioctl_fn)(int, unsigned long, ...);

/* Lets a test tell that the interposer is loaded in a process. */
EXPORT const int kestrova_modem_interposer = KMODEM_VERSION;

static struct kmodem_shared* g_shm;
static int g_trace = -1;

/* dlsym gives an object pointer; copying it is the conversion ISO C allows. */
static ioctl_fn lookup(const char* name)
{
    void* sym = dlsym(RTLD_NEXT, name);
    ioctl_fn f = 0;
    if (sym) memcpy(&f, &sym, sizeof f);
    return f;
}

static ioctl_fn real_fn(const char* name, ioctl_fn* cache)
{
    ioctl_fn f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!f) {
        f = lookup(name);
        if (!f) f = lookup("ioctl");
        __atomic_store_n(cache, f, __ATOMIC_RELEASE);
    }
    return f;
}

static ioctl_fn g_real_ioctl;
static ioctl_fn real_ioctl(void) { return real_fn("ioctl", &g_real_ioctl); }

static struct kmodem_shared* shared_file(void)
{
    struct kmodem_shared* s = __atomic_load_n(&g_shm, __ATOMIC_ACQUIRE);
    if (s) return s;
    const char* path = getenv(KMODEM_ENV);
    if (!path || !*path) return 0;
    s = kmodem_open(path);
    if (!s) return 0;
    struct kmodem_shared* expected = 0;
    if (!__atomic_compare_exchange_n(&g_shm, &expected, s, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        kmodem_close(s); /* another thread mapped it first */
        s = expected;
    }
    return s;
}

/* KMODEM_HOST, KMODEM_DEVICE, or -1 for a descriptor that is neither end. */
static int side_of_fd(const struct kmodem_shared* s, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    unsigned rmaj = major(st.st_rdev), rmin = minor(st.st_rdev);
    if (rmaj == s->slave_rdev_major && rmin == s->slave_rdev_minor &&
        major(st.st_dev) == s->slave_dev_major && minor(st.st_dev) == s->slave_dev_minor)
        return KMODEM_HOST;
    if (rmaj == 5 && rmin == 2) { /* ptmx: a master; which pair is its index */
        unsigned int index = 0;
        if (real_ioctl()(fd, TIOCGPTN, &index) == 0 && index == s->pty_index)
            return KMODEM_DEVICE;
    }
    return -1;
}

static int tracing(void)
{
    int t = __atomic_load_n(&g_trace, __ATOMIC_RELAXED);
    if (t < 0) {
        const char* v = getenv("KESTROVA_MODEM_TRACE");
        t = v && *v && *v != '0';
        __atomic_store_n(&g_trace, t, __ATOMIC_RELAXED);
    }
    return t;
}

static void trace(const char* what, int fd, int side, int value)
{
    if (!tracing()) return;
    char line[128];
    int n = snprintf(line, sizeof line, "kestrova_modem[%ld]: fd %d %s %s 0x%03x\n",
                     (long)getpid(), fd, side == KMODEM_HOST ? "host" : "device", what,
                     (unsigned)value);
    if (n > 0) {
        ssize_t ignored = write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)ignored;
    }
}

/* Waits until one of the input lines in mask changes, as TIOCMIWAIT does. */
static int wait_lines(const struct kmodem_shared* s, int side, unsigned long mask)
{
    const int inputs = TIOCM_RNG | TIOCM_DSR | TIOCM_CAR | TIOCM_CTS;
    int watch = (int)mask & inputs;
    int before = kmodem_tiocm(s, (enum kmodem_side)side) & watch;
    const struct timespec tick = {0, 1000000}; /* 1 ms */
    for (;;) {
        if (nanosleep(&tick, 0) != 0 && errno == EINTR) return -1; /* errno is EINTR */
        int now = kmodem_tiocm(s, (enum kmodem_side)side) & watch;
        if (now != before) {
            trace("TIOCMIWAIT", -1, side, now);
            return 0;
        }
    }
}

/* Serves a modem request on one end of the pair; *handled = 0 when fd is not
 * one of the pair's ends and the request must go to the C library. */
static int serve(int fd, unsigned long request, void* arg, int* handled)
{
    *handled = 0;
    if (request != TIOCMGET && request != TIOCMBIS && request != TIOCMBIC &&
        request != TIOCMSET && request != TIOCMIWAIT)
        return 0;
    int saved = errno;
    struct kmodem_shared* s = shared_file();
    int side = s ? side_of_fd(s, fd) : -1;
    errno = saved;
    if (side < 0) return 0;
    *handled = 1;

    if (request == TIOCMIWAIT) return wait_lines(s, side, (unsigned long)arg);
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    int* bits = (int*)arg;
    enum kmodem_side sd = (enum kmodem_side)side;
    switch (request) {
    case TIOCMGET:
        *bits = kmodem_tiocm(s, sd);
        trace("TIOCMGET", fd, side, *bits);
        break;
    case TIOCMBIS:
        kmodem_change(s, sd, kmodem_out_from_tiocm(*bits), 0);
        trace("TIOCMBIS", fd, side, *bits);
        break;
    case TIOCMBIC:
        kmodem_change(s, sd, 0, kmodem_out_from_tiocm(*bits));
        trace("TIOCMBIC", fd, side, *bits);
        break;
    default: /* TIOCMSET */
        kmodem_change(s, sd, kmodem_out_from_tiocm(*bits),
                      (KMODEM_DTR | KMODEM_RTS) & ~kmodem_out_from_tiocm(*bits));
        trace("TIOCMSET", fd, side, *bits);
        break;
    }
    return 0;
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int handled;
    int r = serve(fd, request, arg, &handled);
    return handled ? r : real_ioctl()(fd, request, arg);
}

#if !defined(__LP64__)
static ioctl_fn g_real_ioctl_time64;

EXPORT int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int handled;
    int r = serve(fd, request, arg, &handled);
    return handled ? r : real_fn("__ioctl_time64", &g_real_ioctl_time64)(fd, request, arg);
}
#endif
