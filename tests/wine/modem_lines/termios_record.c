/* Part of the LD_PRELOAD interposer: records what a program asks of
 * tcsetattr on a tty.
 *
 * With KESTROVA_TERMIOS_LOG naming a file, each tcsetattr on a terminal
 * appends one line to it: the line as the last tcgetattr on that descriptor
 * read it, then the line asked, each as the kernel takes it from the flags:
 *   "OUT IN BITS PARITY STOP > OUT IN BITS PARITY STOP\n"
 * speeds in bits per second (0 for one outside the table), PARITY N, O, E, M
 * or S (the read side is all 0 and '-' when no tcgetattr came first). A
 * pseudo-terminal forces 8 data bits without parity whatever is asked, and a
 * program that sets a line in steps reads it back before each: the fields a
 * step changes are those that differ between its two halves. Without the
 * variable nothing is recorded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int (*tcsetattr_fn)(int, int, const struct termios*);
typedef int (*tcgetattr_fn)(int, struct termios*);

/* The flags the last tcgetattr read on each descriptor (below 1024). */
static tcflag_t g_read[1024];
static char g_have_read[1024];

static unsigned baud_of(speed_t code)
{
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B110, 110},     {B300, 300},     {B600, 600},       {B1200, 1200},     {B2400, 2400},
                 {B4800, 4800},   {B9600, 9600},   {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (table[i].code == code) return table[i].baud;
    }
    return 0;
}

static int describe(char* out, size_t size, tcflag_t cflag)
{
    const speed_t o = cflag & CBAUD;
    const speed_t i = (cflag & CIBAUD) >> 16; /* the kernel's IBSHIFT */
    unsigned bits = 8;
    switch (cflag & CSIZE) {
    case CS5: bits = 5; break;
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    default: break;
    }
    char parity = 'N';
    if (cflag & PARENB) {
        if (cflag & CMSPAR) parity = (cflag & PARODD) ? 'M' : 'S';
        else parity = (cflag & PARODD) ? 'O' : 'E';
    }
    return snprintf(out, size, "%u %u %u %c %u", baud_of(o), baud_of(i ? i : o), bits, parity,
                    (cflag & CSTOPB) ? 2u : 1u);
}

static void record(int fd, const struct termios* t)
{
    const char* path = getenv("KESTROVA_TERMIOS_LOG");
    if (!path || !*path) return;
    char before[48] = "0 0 0 - 0";
    char asked[48];
    if (fd >= 0 && fd < 1024 && g_have_read[fd]) describe(before, sizeof before, g_read[fd]);
    describe(asked, sizeof asked, t->c_cflag);
    char line[112];
    const int n = snprintf(line, sizeof line, "%s > %s\n", before, asked);
    const int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    if (n > 0) {
        ssize_t ignored = write(out, line, (size_t)n);
        (void)ignored;
    }
    close(out);
}

EXPORT int tcgetattr(int fd, struct termios* t)
{
    static tcgetattr_fn real;
    tcgetattr_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!f) {
        void* sym = dlsym(RTLD_NEXT, "tcgetattr");
        if (sym) memcpy(&f, &sym, sizeof f);
        __atomic_store_n(&real, f, __ATOMIC_RELEASE);
    }
    if (!f) return -1;
    const int r = f(fd, t);
    if (r == 0 && fd >= 0 && fd < 1024) {
        g_read[fd] = t->c_cflag;
        g_have_read[fd] = 1;
    }
    return r;
}

EXPORT int tcsetattr(int fd, int when, const struct termios* t)
{
    static tcsetattr_fn real;
    tcsetattr_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!f) {
        void* sym = dlsym(RTLD_NEXT, "tcsetattr");
        if (sym) memcpy(&f, &sym, sizeof f);
        __atomic_store_n(&real, f, __ATOMIC_RELEASE);
    }
    if (!f) return -1;
    const int r = f(fd, when, t);
    if (r == 0 && isatty(fd)) record(fd, t);
    return r;
}
