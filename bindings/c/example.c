/* A whole exchange from C: open, busy check, send, receive, close.
 *
 *   example SETTINGS TEXT     e.g. example COM1:9600,N,8,1 PING
 *
 * Build it against an installed KestrovaSer with pkg-config:
 *   cc example.c $(pkg-config --cflags --libs kestrovaser) -o example
 * or with CMake:
 *   find_package(KestrovaSer 4 REQUIRED)
 *   target_link_libraries(example PRIVATE KestrovaSer::KestrovaSer)
 * One line per call; exit status 0 when every call succeeded, 1 when one
 * failed (the day's log says why), 2 on a usage error. */
#include <stdio.h>

#include <KestrovaSer.h>

int main(int argc, char** argv)
{
    static char reply[13998]; /* RecComm stores at most 13997 bytes and a NUL */
    if (argc != 3) {
        fputs("usage: example SETTINGS TEXT\n", stderr);
        return 2;
    }
    const int opened = IniComm(argv[1]);
    printf("IniComm = %d\n", opened);
    if (!opened) {
        return 1;
    }
    int ok = SerialBusy(1);
    printf("SerialBusy = %d\n", ok);
    if (ok) {
        ok = EnvComm(argv[2]);
        printf("EnvComm = %d\n", ok);
    }
    if (ok) {
        ok = RecComm(5, reply);
        printf("RecComm = %d reply \"%s\"\n", ok, ok ? reply : "");
    }
    printf("EndComm = %d\n", EndComm());
    return ok ? 0 : 1;
}
