/* The shared modem-line file: creation, mapping and the null-modem wiring. */
#define _GNU_SOURCE
#include "modem_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* MAP_SHARED makes a store by one process visible to the others that map the file. Failure becomes
   a null pointer, with errno as mmap left it. */
static struct kmodem_shared* map_fd(int fd)
{
    void* p = mmap(0, sizeof(struct kmodem_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? 0 : (struct kmodem_shared*)p;
}

/* Returns a mapping that the caller ends with kmodem_close, or null with errno set. slave_fd is
   only examined and stays open. */
struct kmodem_shared* kmodem_create(const char* path, int slave_fd, uint32_t pty_index,
                                    uint32_t device_out, uint32_t host_out)
{
    struct stat st;
    if (fstat(slave_fd, &st) != 0) return 0;
    if (!S_ISCHR(st.st_mode)) {
        errno = ENOTTY;
        return 0;
    }

    struct kmodem_shared init;
    /* The struct goes to the file as raw bytes, so padding and the change counter must be zero
       too. */
    memset(&init, 0, sizeof init);
    init.magic = KMODEM_MAGIC;
    init.version = KMODEM_VERSION;
    init.slave_dev_major = major(st.st_dev);
    init.slave_dev_minor = minor(st.st_dev);
    init.slave_rdev_major = major(st.st_rdev);
    init.slave_rdev_minor = minor(st.st_rdev);
    init.pty_index = pty_index;
    init.out[KMODEM_DEVICE] = device_out & (KMODEM_DTR | KMODEM_RTS);
    init.out[KMODEM_HOST] = host_out & (KMODEM_DTR | KMODEM_RTS);

    /* Written whole under a temporary name, then renamed: a process that maps
     * the path sees either no file, the old one, or this one complete. */
    char tmp[4096];
    /* The process id keeps two creating processes off the same temporary file. The name stays in
       the target's directory because rename cannot cross file systems. */
    int n = snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, (long)getpid());
    if (n < 0 || (size_t)n >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int fd = open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    ssize_t w = write(fd, &init, sizeof init);
    /* The umask can narrow the mode given to open, so fchmod sets it again, before the rename
       makes the file visible. */
    if (w != (ssize_t)sizeof init || fchmod(fd, 0666) != 0 || rename(tmp, path) != 0) {
        /* A short write sets no errno, hence EIO. The value is saved because close and unlink may
           overwrite it. */
        int e = w != (ssize_t)sizeof init && w >= 0 ? EIO : errno;
        close(fd);
        unlink(tmp);
        errno = e;
        return 0;
    }
    /* The descriptor still refers to the renamed file, and the mapping outlasts its close. */
    struct kmodem_shared* shm = map_fd(fd);
    int e = errno;
    close(fd);
    errno = e;
    return shm;
}

struct kmodem_shared* kmodem_open(const char* path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    /* Checked before mapping, since touching a mapped page beyond the end of the file raises
       SIGBUS. */
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)sizeof(struct kmodem_shared)) {
        close(fd);
        errno = EINVAL;
        return 0;
    }
    struct kmodem_shared* shm = map_fd(fd);
    int e = errno;
    close(fd);
    if (!shm) {
        errno = e;
        return 0;
    }
    if (shm->magic != KMODEM_MAGIC || shm->version != KMODEM_VERSION) {
        kmodem_close(shm);
        errno = EINVAL;
        return 0;
    }
    return shm;
}

void kmodem_close(struct kmodem_shared* shm)
{
    if (shm) munmap(shm, sizeof *shm);
}

uint32_t kmodem_out(const struct kmodem_shared* shm, enum kmodem_side side)
{
    return __atomic_load_n(&shm->out[side], __ATOMIC_SEQ_CST);
}

/* Clearing comes before setting, so a bit in both masks ends up set. With DTR on, setting RTS and
   clearing DTR leaves RTS alone in a single step. */
void kmodem_change(struct kmodem_shared* shm, enum kmodem_side side, uint32_t set_bits,
                   uint32_t clear_bits)
{
    uint32_t old = __atomic_load_n(&shm->out[side], __ATOMIC_SEQ_CST);
    uint32_t want;
    do {
        want = ((old & ~clear_bits) | set_bits) & (KMODEM_DTR | KMODEM_RTS);
        /* A request that alters nothing leaves the counter alone. When another process gets in
           first, the failed exchange reloads old and want is worked out again. */
        if (want == old) return;
    } while (!__atomic_compare_exchange_n(&shm->out[side], &old, want, 0, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    /* Raised after the lines are stored, so a reader that sees the new count also sees the new
       lines. */
    __atomic_add_fetch(&shm->changes, 1u, __ATOMIC_SEQ_CST);
}

/* Own outputs read back as they are, and the peer's arrive crossed over. If the peer has only DTR
   on, this side sees DSR and carrier but no CTS. */
int kmodem_tiocm(const struct kmodem_shared* shm, enum kmodem_side side)
{
    uint32_t own = kmodem_out(shm, side);
    uint32_t peer = kmodem_out(shm, side == KMODEM_DEVICE ? KMODEM_HOST : KMODEM_DEVICE);
    int bits = 0;
    if (own & KMODEM_DTR) bits |= TIOCM_DTR;
    if (own & KMODEM_RTS) bits |= TIOCM_RTS;
    if (peer & KMODEM_DTR) bits |= TIOCM_DSR | TIOCM_CAR;
    if (peer & KMODEM_RTS) bits |= TIOCM_CTS;
    return bits;
}

/* Keeps only the two lines a side can drive; input bits such as CTS are dropped. */
uint32_t kmodem_out_from_tiocm(int tiocm)
{
    uint32_t out = 0;
    if (tiocm & TIOCM_DTR) out |= KMODEM_DTR;
    if (tiocm & TIOCM_RTS) out |= KMODEM_RTS;
    return out;
}
