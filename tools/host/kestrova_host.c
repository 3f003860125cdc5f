/* kestrova-host: a host program for KestrovaSer.dll, built 32-bit beside the
 * 32-bit DLL and 64-bit beside the 64-bit one.
 *
 * Loads the DLL by name as a host application does, checks that each of the
 * six exports is found by its name and by its ordinal at the same address,
 * then runs the calls named on its command line in order, one output line per
 * call. Every call goes through a small assembly thunk (call_check.c) that
 * checks the callee kept the calling convention: the stack pointer where it
 * must be after the return (32-bit: the stdcall callee removes its own
 * arguments) and every register the callee must preserve unchanged.
 *
 *   kestrova-host open COM1:9600,N,8,1 send ABC recv 5 busy 1 close
 *   kestrova-host --help         the usage, on stdout
 *
 * The verbs and the output lines are those of every kestrova-host (host_steps.h).
 *
 * Exit status: 0 when every call was made and returned 1, 1 when one returned
 * 0 (its lines of the day's log on standard error), 2 on a usage error, 3 when
 * the DLL or an export is missing or a call left the stack unbalanced.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "call_check.h"
#include "host_steps.h"

enum ExportId { EX_SERIALBUSY, EX_INICOMM, EX_INICOMM2, EX_ENDCOMM, EX_RECCOMM, EX_ENVCOMM, EX_COUNT };

static const struct {
    const char* name;
    WORD ordinal;
} kExports[EX_COUNT] = {
    {"SerialBusy", 1}, {"IniComm", 2}, {"IniComm2", 3}, {"EndComm", 4}, {"RecComm", 5}, {"EnvComm", 6},
};

static FARPROC gFn[EX_COUNT];

static int LoadExports(HMODULE dll)
{
    int ok = 1;
    for (int i = 0; i < EX_COUNT; ++i) {
        FARPROC byName = GetProcAddress(dll, kExports[i].name);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
        if (byName == NULL) {
            fprintf(stderr, "export missing: %s\n", kExports[i].name);
            ok = 0;
        } else if (byOrdinal == NULL) {
            fprintf(stderr, "export missing: ordinal %u (%s)\n", kExports[i].ordinal, kExports[i].name);
            ok = 0;
        } else if (byName != byOrdinal) {
            fprintf(stderr, "export %s: by name 0x%llX, by ordinal %u 0x%llX\n", kExports[i].name,
                    (unsigned long long)(uintptr_t)byName, kExports[i].ordinal,
                    (unsigned long long)(uintptr_t)byOrdinal);
            ok = 0;
        }
        gFn[i] = byName;
    }
    return ok;
}

/* Makes one call through the thunk; 0 when the callee broke the calling
 * convention. */
static int Call(enum ExportId id, const uintptr_t* args, uint32_t count, uint32_t* result)
{
    struct CallVerdict verdict;
    *result = CheckedCall(gFn[id], args, count, &verdict);
    if (verdict.stackDelta != 0) {
        fflush(stdout);
        fprintf(stderr, "stack unbalanced after %s: %ld bytes left on the stack\n", kExports[id].name,
                -verdict.stackDelta);
        return 0;
    }
    if (verdict.notPreserved != NULL) {
        fflush(stdout);
        fprintf(stderr, "%s did not preserve %s\n", kExports[id].name, verdict.notPreserved);
        return 0;
    }
    return 1;
}

/* The six calls through the thunk, as host_steps.c makes them. */
static long CallWith(enum ExportId id, const uintptr_t* args, uint32_t count, int* broken)
{
    uint32_t r = 0;
    if (!Call(id, args, count, &r)) {
        *broken = 1;
    }
    return (long)(int32_t)r;
}

static long CallOpen(const char* settings, int* broken)
{
    const uintptr_t args[1] = {(uintptr_t)settings};
    return CallWith(EX_INICOMM, args, 1, broken);
}

static long CallOpen2(const char* settings, int* broken)
{
    const uintptr_t args[1] = {(uintptr_t)settings};
    return CallWith(EX_INICOMM2, args, 1, broken);
}

static long CallClose(int* broken)
{
    const uintptr_t none[1] = {0};
    return CallWith(EX_ENDCOMM, none, 0, broken);
}

static long CallBusy(long seconds, int* broken)
{
    const uintptr_t args[1] = {(uintptr_t)(intptr_t)(int32_t)seconds};
    return CallWith(EX_SERIALBUSY, args, 1, broken);
}

static long CallSend(const char* text, int* broken)
{
    const uintptr_t args[1] = {(uintptr_t)text};
    return CallWith(EX_ENVCOMM, args, 1, broken);
}

static long CallRecv(long seconds, char* out, int* broken)
{
    const uintptr_t args[2] = {(uintptr_t)(intptr_t)(int32_t)seconds, (uintptr_t)out};
    return CallWith(EX_RECCOMM, args, 2, broken);
}

static void Pause(long milliseconds)
{
    Sleep((DWORD)milliseconds);
}

static void Clock(double* wallMs, double* cpuMs)
{
    LARGE_INTEGER count, rate;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&rate);
    *wallMs = (double)count.QuadPart * 1e3 / (double)rate.QuadPart;
    FILETIME created, ended, kernel, user;
    *cpuMs = 0;
    if (GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) {
        /* 100 ns units */
        const ULONGLONG k = ((ULONGLONG)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime;
        const ULONGLONG u = ((ULONGLONG)user.dwHighDateTime << 32) | user.dwLowDateTime;
        *cpuMs = (double)(k + u) / 1e4;
    }
}

static HMODULE gDll;

static int Load(void)
{
    if (!CallCheckWorks()) {
        fputs("stack check does not work in this build\n", stderr);
        return 0;
    }
    gDll = LoadLibraryA("KestrovaSer.dll");
    if (gDll == NULL) {
        const DWORD code = GetLastError();
        fprintf(stderr, "kestrova-host: cannot load KestrovaSer.dll: LoadLibraryA failed with error %lu%s\n",
                (unsigned long)code,
                code == ERROR_MOD_NOT_FOUND ? " (not found: put KestrovaSer.dll beside kestrova-host.exe"
                                              " or in the current directory)" : "");
        return 0;
    }
    return LoadExports(gDll);
}

static void Unload(void)
{
    FreeLibrary(gDll);
}

/* c:\Kestrova\Serial\YYYYMMDD.log, by the local date, as the DLL names it. */
static int DayLog(char* out, size_t size)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    const int n = snprintf(out, size, "c:\\Kestrova\\Serial\\%04u%02u%02u.log", (unsigned)now.wYear,
                           (unsigned)now.wMonth, (unsigned)now.wDay);
    return n > 0 && (size_t)n < size;
}

/* A send's text from the command line's code page (the ANSI code page) into
 * Latin-1 (code page 28591), refusing a character Latin-1 lacks rather than
 * sending a stand-in for it. */
static char* Latin1(const char* text, char* why, size_t size)
{
    const int wide = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    WCHAR* w = wide > 0 ? (WCHAR*)malloc((size_t)wide * sizeof *w) : NULL;
    if (w == NULL || MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, w, wide) != wide) {
        snprintf(why, size, "\"%s\" is not text of code page %u", text, GetACP());
        free(w);
        return NULL;
    }
    BOOL lost = FALSE;
    const int n = WideCharToMultiByte(28591, WC_NO_BEST_FIT_CHARS, w, -1, NULL, 0, NULL, &lost);
    char* out = n > 0 ? (char*)malloc((size_t)n) : NULL;
    if (out == NULL || WideCharToMultiByte(28591, WC_NO_BEST_FIT_CHARS, w, -1, out, n, NULL, &lost) != n || lost) {
        snprintf(why, size, "\"%s\" has a character Latin-1 cannot hold", text);
        free(w);
        free(out);
        return NULL;
    }
    free(w);
    return out;
}

static const struct HostCalls kCalls = {CallOpen, CallOpen2, CallClose, CallBusy, CallSend,
                                        CallRecv, Pause,     Clock,     Load,      Unload, DayLog, Latin1};

int main(int argc, char** argv)
{
    return HostMain(argc, argv, &kCalls);
}
