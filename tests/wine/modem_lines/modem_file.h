/* The modem lines of one pseudo-terminal pair, kept in a small shared file.
 *
 * Linux pseudo-terminals have no modem lines: TIOCMGET, TIOCMBIS, TIOCMBIC and
 * TIOCMSET answer ENOTTY. This file stands in for the cable between the two
 * ends of one pair, wired as a null-modem cable:
 *
 *   device side (the pty master)        host side (the slave tty)
 *     DTR out  ------------------------>  DSR in and DCD in
 *     RTS out  ------------------------>  CTS in
 *     DSR in, DCD in  <----------------   DTR out
 *     CTS in   <------------------------  RTS out
 *
 * Each side writes only its own output word; what a side sees (its TIOCM_*
 * word) is its own DTR and RTS plus the other side's outputs on its inputs.
 * RI is never on.
 *
 * The file also names the pair it belongs to, so that an ioctl interposer can
 * tell which of a process's file descriptors are the pair's ends:
 *   - the host side is any descriptor whose fstat() gives the slave's device
 *     number (st_rdev) on the slave's devpts instance (st_dev);
 *   - the device side is a pty master (a descriptor of the ptmx device) whose
 *     TIOCGPTN number is the pair's index.
 *
 * The layout is the same for 32-bit and 64-bit processes: fixed-width fields
 * only, no pointers. The output words change only through atomic operations,
 * so processes of both word sizes may share the mapping.
 *
 * The file is created complete under a temporary name and renamed into place,
 * so a reader never sees a half-written header. */
#ifndef KESTROVA_MODEM_FILE_H
#define KESTROVA_MODEM_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KMODEM_MAGIC 0x4D444D4Bu /* "KMDM" in little-endian byte order */
#define KMODEM_VERSION 1u

/* Environment variable that names the file for the interposer. */
#define KMODEM_ENV "KESTROVA_MODEM_FILE"

/* The two ends of the pair; each indexes its own output word. */
enum kmodem_side { KMODEM_DEVICE = 0, KMODEM_HOST = 1 };

/* Bits of an output word. */
#define KMODEM_DTR 1u
#define KMODEM_RTS 2u

struct kmodem_shared {
    uint32_t magic;
    uint32_t version;
    uint32_t slave_dev_major; /* devpts instance holding the slave (st_dev) */
    uint32_t slave_dev_minor;
    uint32_t slave_rdev_major; /* the slave tty itself (st_rdev) */
    uint32_t slave_rdev_minor;
    uint32_t pty_index; /* N of /dev/pts/N, as TIOCGPTN reports it */
    uint32_t reserved;
    uint32_t out[2]; /* output lines, indexed by enum kmodem_side */
    uint32_t changes; /* counts every change of an output word */
};

/* Creates (or replaces) the file at path for the pair whose slave is open on
 * slave_fd and whose index is pty_index, with both sides' outputs given, and
 * maps it. Returns the mapping, or 0 with errno set. */
struct kmodem_shared* kmodem_create(const char* path, int slave_fd, uint32_t pty_index,
                                    uint32_t device_out, uint32_t host_out);

/* Maps an existing file. Returns 0 (errno set; EINVAL for a file that is not a
 * modem-line file of this version) on failure. */
struct kmodem_shared* kmodem_open(const char* path);

void kmodem_close(struct kmodem_shared* shm);

/* Reads one side's output word. */
uint32_t kmodem_out(const struct kmodem_shared* shm, enum kmodem_side side);

/* Sets and clears bits of one side's output word, in one atomic step. */
void kmodem_change(struct kmodem_shared* shm, enum kmodem_side side, uint32_t set_bits,
                   uint32_t clear_bits);

/* The TIOCM_* word that side sees. */
int kmodem_tiocm(const struct kmodem_shared* shm, enum kmodem_side side);

/* The output word that a TIOCM_* word asks for (DTR and RTS; other bits are
 * inputs or unsupported and are ignored). */
uint32_t kmodem_out_from_tiocm(int tiocm);

#ifdef __cplusplus
}
#endif

#endif
