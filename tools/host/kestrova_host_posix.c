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
 * Exit status: 0 when every call was made and returned 1, 1 when one returned
 * 0 (its lines of the day's log on standard error), 2 on a usage error, 3 when
 * the library or a call is missing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pwd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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

/* <drive C>/Kestrova/Serial/YYYYMMDD.log, by the local date, with drive C
 * found as the library finds it: KESTROVA_DRIVE_C, else
 * $XDG_STATE_HOME/kestrova/drive_c, else ~/.local/state/kestrova/drive_c
 * (the home from the password database when HOME is not set). */
static int DayLog(char* out, size_t size)
{
    const char* drive = getenv("KESTROVA_DRIVE_C");
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    if (home == NULL || home[0] == '\0') {
        const struct passwd* user = getpwuid(getuid());
        home = user != NULL ? user->pw_dir : NULL;
    }
    const time_t now = time(NULL);
    struct tm day;
    if (localtime_r(&now, &day) == NULL) {
        return 0;
    }
    char date[40];
    snprintf(date, sizeof date, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    int n;
    if (drive != NULL && drive[0] != '\0') {
        n = snprintf(out, size, "%s/Kestrova/Serial/%s.log", drive, date);
    } else if (state != NULL && state[0] == '/') {
        n = snprintf(out, size, "%s/kestrova/drive_c/Kestrova/Serial/%s.log", state, date);
    } else if (home != NULL && home[0] != '\0') {
        n = snprintf(out, size, "%s/.local/state/kestrova/drive_c/Kestrova/Serial/%s.log", home, date);
    } else {
        return 0;
    }
    return n > 0 && (size_t)n < size;
}

/* A send's text from the terminal's encoding (the locale's LC_CTYPE) into
 * Latin-1. The C locale names no encoding for bytes past ASCII, so they go as
 * they are, as they do from a Latin-1 terminal. */
static char* Latin1(const char* text, char* why, size_t size)
{
    setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    const size_t length = strlen(text);
    char* out = (char*)malloc(length + 1);
    if (out == NULL) {
        snprintf(why, size, "out of memory");
        return NULL;
    }
    if (strcmp(codeset, "ANSI_X3.4-1968") == 0 || strcmp(codeset, "ISO-8859-1") == 0) {
        memcpy(out, text, length + 1);
        return out;
    }
    iconv_t cd = iconv_open("ISO-8859-1", codeset);
    if (cd == (iconv_t)-1) {
        snprintf(why, size, "the terminal's encoding %s has no conversion to Latin-1", codeset);
        free(out);
        return NULL;
    }
    char* in = (char*)text;
    size_t inLeft = length, outLeft = length;
    char* next = out;
    const size_t r = iconv(cd, &in, &inLeft, &next, &outLeft);
    const int error = errno;
    iconv_close(cd);
    if (r != 0) {
        snprintf(why, size, "%s byte %u of \"%s\": %s", codeset, (unsigned)(in - text) + 1, text,
                 r == (size_t)-1 && error == EINVAL ? "an incomplete character"
                 : r == (size_t)-1 && error == E2BIG ? "too long"
                                                       : "a character Latin-1 cannot hold, or not a character");
        free(out);
        return NULL;
    }
    *next = '\0';
    return out;
}

static const struct HostCalls kCalls = {CallOpen, CallOpen2, CallClose, CallBusy, CallSend,
                                        CallRecv, Pause,     Clock,     Load,      Unload, DayLog, Latin1};

int main(int argc, char** argv)
{
    return HostMain(argc, argv, &kCalls);
}
