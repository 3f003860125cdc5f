/* kestrova-host: the native host program for libKestrovaSer.so.
 *
 * Loads the library by name with dlopen, as a host application does (the
 * dynamic loader searches LD_LIBRARY_PATH and the system's folders), checks
 * that each of the six calls is found in that library, then runs the calls
 * named on its command line in order, one output line per call, with the
 * verbs and lines of the Windows host (host_steps.h):
 *
 *   kestrova-host open COM1:9600,N,8,1 send ABC recv 5 busy 1 close
 *
 * The last line, "stack ok", says that every call returned to the host, as
 * the Windows host says it once its stack checks have passed.
 *
 * Exit status: 0 when every call was made (whatever the calls returned),
 * 2 on a usage error, 3 when the library or a call is missing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "host_steps.h"

#define LIBRARY_NAME "libKestrovaSer.so"

typedef int (*IntFn)(int);
typedef int (*TextFn)(const char*);
typedef int (*VoidFn)(void);
typedef int (*RecvFn)(int, char*);

enum { EX_SERIALBUSY, EX_INICOMM, EX_INICOMM2, EX_ENDCOMM, EX_RECCOMM, EX_ENVCOMM, EX_COUNT };

static const char* const kExports[EX_COUNT] = {"SerialBusy", "IniComm", "IniComm2",
                                               "EndComm",    "RecComm", "EnvComm"};

static void* gFn[EX_COUNT];

/* A function pointer from dlsym's object pointer, the way POSIX allows. */
#define AS(type, p) (*(type*)(void*)&(p))

static long CallOpen(const char* settings, int* broken)
{
    (void)broken;
    return AS(TextFn, gFn[EX_INICOMM])(settings);
}

static long CallOpen2(const char* settings, int* broken)
{
    (void)broken;
    return AS(TextFn, gFn[EX_INICOMM2])(settings);
}

static long CallClose(int* broken)
{
    (void)broken;
    return AS(VoidFn, gFn[EX_ENDCOMM])();
}

static long CallBusy(long seconds, int* broken)
{
    (void)broken;
    return AS(IntFn, gFn[EX_SERIALBUSY])((int)seconds);
}

static long CallSend(const char* text, int* broken)
{
    (void)broken;
    return AS(TextFn, gFn[EX_ENVCOMM])(text);
}

static long CallRecv(long seconds, char* out, int* broken)
{
    (void)broken;
    return AS(RecvFn, gFn[EX_RECCOMM])((int)seconds, out);
}

static void Pause(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

static void Clock(double* wallMs, double* cpuMs)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    *wallMs = (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    *cpuMs = (double)(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
             (double)(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

/* Finds every call, each in the loaded library itself (not in the host or
 * another library that happens to define the name). */
static int LoadExports(void* lib)
{
    struct link_map* map = NULL;
    if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || map == NULL) {
        fprintf(stderr, "dlinfo(%s) failed: %s\n", LIBRARY_NAME, dlerror());
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < EX_COUNT; ++i) {
        gFn[i] = dlsym(lib, kExports[i]);
        Dl_info info;
        if (gFn[i] == NULL) {
            fprintf(stderr, "export missing: %s\n", kExports[i]);
            ok = 0;
        } else if (dladdr(gFn[i], &info) == 0 || info.dli_fbase != (void*)map->l_addr) {
            fprintf(stderr, "export %s is not in %s\n", kExports[i], map->l_name);
            ok = 0;
        }
    }
    return ok;
}

static void* gLib;

static int Load(void)
{
    gLib = dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (gLib == NULL) {
        fprintf(stderr, "dlopen(%s) failed: %s\n", LIBRARY_NAME, dlerror());
        return 0;
    }
    return LoadExports(gLib);
}

static void Unload(void)
{
    dlclose(gLib);
}

static const struct HostCalls kCalls = {CallOpen, CallOpen2, CallClose, CallBusy, CallSend,
                                        CallRecv, Pause,     Clock,     Load,      Unload};

int main(int argc, char** argv)
{
    return HostMain(argc, argv, &kCalls);
}
