/* Runs modem requests on one descriptor and prints their results, so that a
 * test can check the interposer from a process it is preloaded into (a 32-bit
 * build of this program calls __ioctl_time64, as Debian's 32-bit Wine does).
 *
 *   modem_probe TARGET OP...
 *   TARGET  a descriptor number inherited from the caller, or a path to open
 *   OP      loaded      prints "loaded 1" when the interposer is in the process
 *           get         prints "get 0xNNN" (TIOCMGET) or "get errno N"
 *           bis:HEX, bic:HEX, set:HEX   TIOCMBIS/TIOCMBIC/TIOCMSET with the
 *                       TIOCM_* word HEX; prints "bis ok" or "bis errno N"
 *           wait:HEX    TIOCMIWAIT for the input lines in HEX; "wait ok" or "wait errno N"
 * Exits 0 when every operation could be run, 2 on bad usage. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s FD|PATH OP...\n", argv[0]);
        return 2;
    }
    char* end = 0;
    long n = strtol(argv[1], &end, 10);
    int fd = (*argv[1] && !*end) ? (int)n : open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const char* op = argv[i];
        if (strcmp(op, "loaded") == 0) {
            printf("loaded %d\n", dlsym(RTLD_DEFAULT, "kestrova_modem_interposer") != 0);
            continue;
        }
        if (strcmp(op, "get") == 0) {
            int bits = 0;
            if (ioctl(fd, TIOCMGET, &bits) == 0)
                printf("get 0x%03x\n", (unsigned)bits);
            else
                printf("get errno %d\n", errno);
            continue;
        }
        if (strncmp(op, "wait:", 5) == 0) {
            unsigned long mask = strtoul(op + 5, 0, 16);
            if (ioctl(fd, TIOCMIWAIT, mask) == 0)
                printf("wait ok\n");
            else
                printf("wait errno %d\n", errno);
            continue;
        }
        unsigned long request;
        if (strncmp(op, "bis:", 4) == 0)
            request = TIOCMBIS;
        else if (strncmp(op, "bic:", 4) == 0)
            request = TIOCMBIC;
        else if (strncmp(op, "set:", 4) == 0)
            request = TIOCMSET;
        else {
            fprintf(stderr, "unknown operation %s\n", op);
            return 2;
        }
        int bits = (int)strtol(op + 4, 0, 16);
        if (ioctl(fd, request, &bits) == 0)
            printf("%.3s ok\n", op);
        else
            printf("%.3s errno %d\n", op, errno);
    }
    return 0;
}
