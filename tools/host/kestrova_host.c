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
 * Verbs:
 *   open SETTINGS    IniComm(SETTINGS)
 *   open2 SETTINGS   IniComm2(SETTINGS)
 *   close            EndComm()
 *   busy SECONDS     SerialBusy(SECONDS)
 *   send TEXT        EnvComm(TEXT)
 *   sendx TEXT       EnvComm(TEXT) with \xNN and \\ in TEXT decoded first
 *   recv SECONDS     RecComm(SECONDS, out)
 *   sleep MS         Sleep(MS), no call into the DLL
 *
 * Exit status: 0 when every call was made (whatever the calls returned),
 * 2 on a usage error, 3 when the DLL or an export is missing or a call left
 * the stack unbalanced.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "call_check.h"

#define EXIT_USAGE 2
#define EXIT_BROKEN 3

/* Room for the reply of RecComm: the library stores at most 13997 text bytes
 * and the terminator; the host gives more, so that a zero always follows. */
#define REPLY_ROOM 65536

enum ExportId { EX_SERIALBUSY, EX_INICOMM, EX_INICOMM2, EX_ENDCOMM, EX_RECCOMM, EX_ENVCOMM, EX_COUNT };

static const struct {
    const char* name;
    WORD ordinal;
} kExports[EX_COUNT] = {
    {"SerialBusy", 1}, {"IniComm", 2}, {"IniComm2", 3}, {"EndComm", 4}, {"RecComm", 5}, {"EnvComm", 6},
};

static FARPROC gFn[EX_COUNT];

enum Verb { V_OPEN, V_OPEN2, V_CLOSE, V_BUSY, V_SEND, V_SENDX, V_RECV, V_SLEEP };

static const struct {
    const char* word;
    enum Verb verb;
    int takesArg;
} kVerbs[] = {
    {"open", V_OPEN, 1}, {"open2", V_OPEN2, 1}, {"close", V_CLOSE, 0}, {"busy", V_BUSY, 1},
    {"send", V_SEND, 1}, {"sendx", V_SENDX, 1}, {"recv", V_RECV, 1},   {"sleep", V_SLEEP, 1},
};

struct Step {
    enum Verb verb;
    const char* arg;
    char* text;  /* decoded text of sendx */
    long number; /* busy, recv, sleep */
};

static void Usage(FILE* to)
{
    fputs("usage: kestrova-host VERB [ARG] [VERB [ARG] ...]\n"
          "       kestrova-host --help\n"
          "Loads KestrovaSer.dll (beside this program or in the current directory) and\n"
          "makes the calls named, in order, one output line per call:\n"
          "  open SETTINGS    IniComm(SETTINGS), e.g. open COM1:9600,N,8,1\n"
          "  open2 SETTINGS   IniComm2(SETTINGS)\n"
          "  close            EndComm()\n"
          "  busy SECONDS     SerialBusy(SECONDS)\n"
          "  send TEXT        EnvComm(TEXT)\n"
          "  sendx TEXT       EnvComm(TEXT) with \\xNN and \\\\ in TEXT decoded first\n"
          "  recv SECONDS     RecComm(SECONDS, out)\n"
          "  sleep MS         Sleep(MS), no call into the DLL\n"
          "Exit status: 0 when every call was made (whatever the calls returned),\n"
          "2 on a usage error, 3 when the DLL or an export is missing or a call left\n"
          "the stack unbalanced.\n",
          to);
}

static int ParseNumber(const char* s, long* out)
{
    char* end = NULL;
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return 0;
    }
    *out = v;
    return 1;
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes \xNN (two hex digits) and \\; any other backslash is an error. */
static char* DecodeEscapes(const char* s)
{
    char* out = (char*)malloc(strlen(s) + 1);
    if (out == NULL) {
        return NULL;
    }
    size_t n = 0;
    while (*s != '\0') {
        if (*s != '\\') {
            out[n++] = *s++;
            continue;
        }
        if (s[1] == '\\') {
            out[n++] = '\\';
            s += 2;
        } else if (s[1] == 'x' && HexDigit(s[2]) >= 0 && HexDigit(s[3]) >= 0) {
            out[n++] = (char)(HexDigit(s[2]) * 16 + HexDigit(s[3]));
            s += 4;
        } else {
            free(out);
            return NULL;
        }
    }
    out[n] = '\0';
    return out;
}

/* Prints text in double quotes: printable ASCII as it is, backslash and quote
 * escaped, every other byte as \xNN. */
static void PrintQuoted(const char* text)
{
    putchar('"');
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '"') {
            printf("\\%c", *p);
        } else if (*p >= 0x20 && *p < 0x7F) {
            putchar(*p);
        } else {
            printf("\\x%02X", *p);
        }
    }
    putchar('"');
}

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

static int RunStep(const struct Step* step, char* reply)
{
    uintptr_t args[2];
    uint32_t r = 0;
    switch (step->verb) {
    case V_OPEN:
    case V_OPEN2: {
        const enum ExportId id = step->verb == V_OPEN ? EX_INICOMM : EX_INICOMM2;
        args[0] = (uintptr_t)step->arg;
        if (!Call(id, args, 1, &r)) return 0;
        printf("%s(", kExports[id].name);
        PrintQuoted(step->arg);
        printf(") = %ld\n", (long)(int32_t)r);
        break;
    }
    case V_CLOSE:
        if (!Call(EX_ENDCOMM, args, 0, &r)) return 0;
        printf("EndComm() = %ld\n", (long)(int32_t)r);
        break;
    case V_BUSY:
        args[0] = (uintptr_t)(intptr_t)(int32_t)step->number;
        if (!Call(EX_SERIALBUSY, args, 1, &r)) return 0;
        printf("SerialBusy(%ld) = %ld\n", step->number, (long)(int32_t)r);
        break;
    case V_SEND:
    case V_SENDX: {
        const char* text = step->verb == V_SEND ? step->arg : step->text;
        args[0] = (uintptr_t)text;
        if (!Call(EX_ENVCOMM, args, 1, &r)) return 0;
        printf("EnvComm(");
        PrintQuoted(text);
        printf(") = %ld\n", (long)(int32_t)r);
        break;
    }
    case V_RECV:
        memset(reply, 0, REPLY_ROOM + 1);
        args[0] = (uintptr_t)(intptr_t)(int32_t)step->number;
        args[1] = (uintptr_t)reply;
        if (!Call(EX_RECCOMM, args, 2, &r)) return 0;
        /* The reply is terminated by the library only on success; the cleared
         * buffer ends whatever it stored otherwise. */
        reply[REPLY_ROOM] = '\0';
        printf("RecComm(%ld) = %ld out=", step->number, (long)(int32_t)r);
        PrintQuoted(reply);
        putchar('\n');
        break;
    case V_SLEEP:
        Sleep((DWORD)step->number);
        printf("sleep(%ld)\n", step->number);
        break;
    }
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    if (argc < 2) {
        Usage(stderr);
        return EXIT_USAGE;
    }
    struct Step* steps = (struct Step*)calloc((size_t)argc, sizeof *steps);
    char* reply = (char*)malloc(REPLY_ROOM + 1);
    if (steps == NULL || reply == NULL) {
        fputs("out of memory\n", stderr);
        return EXIT_BROKEN;
    }

    /* The whole command line is checked before the DLL is loaded. */
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        size_t v = 0;
        while (v < sizeof kVerbs / sizeof kVerbs[0] && strcmp(argv[i], kVerbs[v].word) != 0) {
            ++v;
        }
        if (v == sizeof kVerbs / sizeof kVerbs[0]) {
            fprintf(stderr, "kestrova-host: unknown verb: %s\n", argv[i]);
            Usage(stderr);
            return EXIT_USAGE;
        }
        struct Step* step = &steps[count++];
        step->verb = kVerbs[v].verb;
        if (!kVerbs[v].takesArg) {
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "kestrova-host: %s: argument missing\n", argv[i]);
            Usage(stderr);
            return EXIT_USAGE;
        }
        step->arg = argv[++i];
        if (step->verb == V_BUSY || step->verb == V_RECV || step->verb == V_SLEEP) {
            if (!ParseNumber(step->arg, &step->number) || (step->verb == V_SLEEP && step->number < 0)) {
                fprintf(stderr, "kestrova-host: %s: not a number: %s\n", argv[i - 1], step->arg);
                return EXIT_USAGE;
            }
        } else if (step->verb == V_SENDX) {
            step->text = DecodeEscapes(step->arg);
            if (step->text == NULL) {
                fprintf(stderr, "kestrova-host: sendx: bad escape in %s\n", step->arg);
                return EXIT_USAGE;
            }
        }
    }

    if (!CallCheckWorks()) {
        fputs("stack check does not work in this build\n", stderr);
        return EXIT_BROKEN;
    }

    HMODULE dll = LoadLibraryA("KestrovaSer.dll");
    if (dll == NULL) {
        const DWORD code = GetLastError();
        fprintf(stderr, "kestrova-host: cannot load KestrovaSer.dll: LoadLibraryA failed with error %lu%s\n",
                (unsigned long)code,
                code == ERROR_MOD_NOT_FOUND ? " (not found: put KestrovaSer.dll beside kestrova-host.exe"
                                              " or in the current directory)" : "");
        return EXIT_BROKEN;
    }
    if (!LoadExports(dll)) {
        return EXIT_BROKEN;
    }

    for (int i = 0; i < count; ++i) {
        if (!RunStep(&steps[i], reply)) {
            return EXIT_BROKEN;
        }
    }
    puts("stack ok");
    fflush(stdout);
    FreeLibrary(dll);
    for (int i = 0; i < count; ++i) {
        free(steps[i].text);
    }
    free(steps);
    free(reply);
    return 0;
}
