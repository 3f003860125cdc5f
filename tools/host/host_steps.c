/* The command line and the output lines of kestrova-host (host_steps.h). */
#include "host_steps.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Both directions go through this table: HostParseSteps finds a row by its word, VerbWord finds
   one by its enum value for the bench line. takesArg decides whether the parser consumes the next
   word of the command line. A new verb needs a row here, its value in HostVerb and a case in the
   switches of CallName and HostRunStep. */
static const struct {
    const char* word;
    enum HostVerb verb;
    int takesArg;
} kVerbs[] = {
    {"open", V_OPEN, 1}, {"open2", V_OPEN2, 1}, {"close", V_CLOSE, 0}, {"busy", V_BUSY, 1},
    {"send", V_SEND, 1}, {"sendx", V_SENDX, 1}, {"recv", V_RECV, 1},   {"sleep", V_SLEEP, 1},
};

void HostUsage(FILE* to)
{
    fputs("usage: kestrova-host VERB [ARG] [VERB [ARG] ...]\n"
          "       kestrova-host --bench VERB [ARG] ...\n"
          "       kestrova-host --help | --version\n"
          "Loads the KestrovaSer library (KestrovaSer.dll beside this program or in the\n"
          "current directory; libKestrovaSer.so on Linux) and makes the calls named, in\n"
          "order, one output line per call:\n"
          "  open SETTINGS    IniComm(SETTINGS), e.g. open COM1:9600,N,8,1\n"
          "  open2 SETTINGS   IniComm2(SETTINGS)\n"
          "  close            EndComm()\n"
          "  busy SECONDS     SerialBusy(SECONDS)\n"
          "  send TEXT        EnvComm(TEXT), TEXT turned from the terminal's encoding\n"
          "                   into Latin-1 (a character Latin-1 lacks is refused)\n"
          "  sendx TEXT       EnvComm(TEXT) with \\xNN and \\\\ in TEXT decoded first\n"
          "  recv SECONDS     RecComm(SECONDS, out)\n"
          "  sleep MS         a pause of MS milliseconds, no call into the library\n"
          "With --bench, after each step a line \"bench VERB WALL_MS CPU_MS\" on standard\n"
          "error (the step's time and the process's CPU time while it ran), and a\n"
          "reply printed as its length, len=N.\n"
          "A call that returns 0 is followed on standard error by the lines it wrote\n"
          "to the day's log, the reason the library gave.\n"
          "Exit status: 0 when every call was made and returned 1, 1 when every call\n"
          "was made and one returned 0, 2 on a usage error, 3 when the library or a\n"
          "call is missing or a call went wrong.\n",
          to);
}

/* Both options count only as the sole word. With anything after them they fall through to -1, and
   HostParseSteps then refuses them as an unknown verb. Results of 0 or more are exit statuses, so
   -1 can stand for "go on". */
int HostHelp(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        HostUsage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kestrova-host %s\n", KESTROVA_VERSION);
        return 0;
    }
    if (argc < 2) {
        fputs("kestrova-host: no calls named (see --help)\n", stderr);
        return HOST_EXIT_USAGE;
    }
    return -1;
}

/* Accepts a decimal number that fills the whole string: "12" gives 12, while "12x" stops with end
   at the x and gives 0, as does an empty string, where end stays at s. *out is written only on
   success. */
static int ParseNumber(const char* s, long* out)
{
    char* end = NULL;
    /* strtol sets errno on overflow but does not clear it on success, so an old value would make a
       good number look bad. */
    errno = 0;
    const long v = strtol(s, &end, 10);
    /* The int limits give the same accepted range whether long has 32 or 64 bits on the platform. */
    if (errno != 0 || end == s || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return 0;
    }
    *out = v;
    return 1;
}

/* Gives the value 0 to 15, or -1 for any other character. The terminating zero is among those,
   which lets DecodeEscapes test digits near the end of a string. */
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
    /* Decoding never lengthens the text (two or four characters become one), so the input's length
       plus the terminator is enough. */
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
            /* The && chain stops at the first character that does not fit, so an escape cut short,
               such as \x4 at the end of the text, is refused without reading past the terminator.
               For \x41 the byte is 4 * 16 + 1 = 65, the letter A. */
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
    /* Reading the bytes as unsigned keeps those from 0x80 up positive: 0xE9 is printed as \xE9,
       where a negative char would be widened to a longer hex number. */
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

/* Walks the words once, each verb taking its argument with it, so a word after "send" is text even
   if it spells a verb: "send close" is one step. Each step uses at least one word after argv[0],
   which is why room for argc entries suffices. On -1 the steps already filled may own text, and
   the caller still has to free them. */
int HostParseSteps(int argc, char** argv, struct HostStep* steps, const struct HostCalls* calls)
{
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        size_t v = 0;
        while (v < sizeof kVerbs / sizeof kVerbs[0] && strcmp(argv[i], kVerbs[v].word) != 0) {
            ++v;
        }
        if (v == sizeof kVerbs / sizeof kVerbs[0]) {
            fprintf(stderr, "kestrova-host: unknown verb: %s (see --help)\n", argv[i]);
            return -1;
        }
        struct HostStep* step = &steps[count++];
        /* Leaves text NULL for verbs that allocate none, so that HostFreeSteps can pass every step
           to free. */
        memset(step, 0, sizeof *step);
        step->verb = kVerbs[v].verb;
        if (!kVerbs[v].takesArg) {
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "kestrova-host: %s: argument missing (see --help)\n", argv[i]);
            return -1;
        }
        /* arg points into argv and is not owned by the step; only text is allocated. From here on
           the verb's own word is argv[i - 1], as the message below uses it. */
        step->arg = argv[++i];
        /* busy and recv accept a negative number and hand it on to the library; only sleep refuses
           one. */
        if (step->verb == V_BUSY || step->verb == V_RECV || step->verb == V_SLEEP) {
            if (!ParseNumber(step->arg, &step->number) || (step->verb == V_SLEEP && step->number < 0)) {
                fprintf(stderr, "kestrova-host: %s: not a number: %s (see --help)\n", argv[i - 1], step->arg);
                return -1;
            }
        } else if (step->verb == V_SEND) {
            char why[160];
            step->text = calls->latin1(step->arg, why, sizeof why);
            if (step->text == NULL) {
                fprintf(stderr, "kestrova-host: send: %s (see --help)\n", why);
                return -1;
            }
        } else if (step->verb == V_SENDX) {
            step->text = DecodeEscapes(step->arg);
            if (step->text == NULL) {
                fprintf(stderr, "kestrova-host: sendx: bad escape in %s (see --help)\n", step->arg);
                return -1;
            }
        }
    }
    return count;
}

static const char* VerbWord(enum HostVerb verb)
{
    for (size_t v = 0; v < sizeof kVerbs / sizeof kVerbs[0]; ++v) {
        if (kVerbs[v].verb == verb) {
            return kVerbs[v].word;
        }
    }
    return "?";
}

/* The size of the day's log, where the next call's lines will start (0 when
 * there is no log yet). */
static long LogEnd(const char* path)
{
    /* Binary mode makes the size a plain byte offset, which ShowLogSince can seek to in the same
       file opened the same way. */
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return 0;
    }
    long end = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : 0;
    fclose(f);
    return end < 0 ? 0 : end;
}

/* The lines a call that returned 0 wrote to the day's log, on standard error
 * (without their CR), after a line that names the call and the log. */
static void ShowLogSince(const char* call, const char* path, long from)
{
    FILE* f = fopen(path, "rb");
    int shown = 0;
    if (f != NULL && fseek(f, from, SEEK_SET) == 0) {
        char line[4096];
        while (fgets(line, sizeof line, f) != NULL) {
            /* The log is read in binary, so a line may end in CR LF; the length stops before
               either of them. */
            size_t n = strcspn(line, "\r\n");
            if (!shown) {
                fprintf(stderr, "kestrova-host: %s returned 0; the day's log (%s) says:\n", call, path);
                shown = 1;
            }
            fprintf(stderr, "kestrova-host:   %.*s\n", (int)n, line);
            if (line[strlen(line) - 1] != '\n') {
                int c; /* the rest of a line longer than the buffer */
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            }
        }
    }
    if (f != NULL) {
        fclose(f);
    }
    if (!shown) {
        fprintf(stderr, "kestrova-host: %s returned 0; the day's log (%s) has no line of it\n", call, path);
    }
    fflush(stderr);
}

/* NULL marks a step that makes no call into the library. HostRunStep relies on this to look up no
   log for a sleep and not to count its result of 0 as a failure. */
static const char* CallName(enum HostVerb verb)
{
    switch (verb) {
    case V_OPEN: return "IniComm";
    case V_OPEN2: return "IniComm2";
    case V_CLOSE: return "EndComm";
    case V_BUSY: return "SerialBusy";
    case V_SEND:
    case V_SENDX: return "EnvComm";
    case V_RECV: return "RecComm";
    case V_SLEEP: break;
    }
    return NULL;
}

/* Takes the log's end before the call, makes the call, prints its line, then reports a result of 0
   with whatever the log gained since. A call that sets broken returns 0 at once, with no output
   line and no bench line. *failed is only ever set here, so one result of 0 is remembered across
   the later steps; the caller clears it before the first. */
int HostRunStep(const struct HostStep* step, const struct HostCalls* calls, char* reply, int bench, int* failed)
{
    int broken = 0;
    long r = 0;
    char log[1024];
    /* --bench reads no log around the calls: that would add to the time
     * between two exchanges what a host does not spend. */
    const int haveLog = !bench && CallName(step->verb) != NULL && calls->day_log(log, sizeof log);
    /* log holds a path only when day_log returned 1, so it is not read otherwise. If the log does
       not exist yet the offset is 0, and a log created by the call is shown from its start. */
    const long logFrom = haveLog ? LogEnd(log) : 0;
    double wall0 = 0, cpu0 = 0, wall1 = 0, cpu1 = 0;
    if (bench) {
        calls->clock(&wall0, &cpu0);
    }
    switch (step->verb) {
    case V_OPEN:
    case V_OPEN2:
        r = step->verb == V_OPEN ? calls->open(step->arg, &broken) : calls->open2(step->arg, &broken);
        /* In every case the second clock reading comes straight after the call, before the
           printing, so the time of the output is not counted in the step. */
        if (bench) calls->clock(&wall1, &cpu1);
        if (broken) return 0;
        printf("%s(", step->verb == V_OPEN ? "IniComm" : "IniComm2");
        PrintQuoted(step->arg);
        printf(") = %ld\n", r);
        break;
    case V_CLOSE:
        r = calls->close(&broken);
        if (bench) calls->clock(&wall1, &cpu1);
        if (broken) return 0;
        printf("EndComm() = %ld\n", r);
        break;
    case V_BUSY:
        r = calls->busy(step->number, &broken);
        if (bench) calls->clock(&wall1, &cpu1);
        if (broken) return 0;
        printf("SerialBusy(%ld) = %ld\n", step->number, r);
        break;
    case V_SEND:
    case V_SENDX: {
        const char* text = step->text;
        r = calls->send(text, &broken);
        if (bench) calls->clock(&wall1, &cpu1);
        if (broken) return 0;
        printf("EnvComm(");
        PrintQuoted(text);
        printf(") = %ld\n", r);
        break;
    }
    case V_RECV:
        memset(reply, 0, HOST_REPLY_ROOM + 1);
        r = calls->recv(step->number, reply, &broken);
        if (bench) calls->clock(&wall1, &cpu1);
        if (broken) return 0;
        /* The reply is terminated by the library only on success; the cleared
         * buffer ends whatever it stored otherwise. */
        reply[HOST_REPLY_ROOM] = '\0';
        printf("RecComm(%ld) = %ld ", step->number, r);
        if (bench) {
            printf("len=%lu", (unsigned long)strlen(reply));
        } else {
            fputs("out=", stdout);
            PrintQuoted(reply);
        }
        putchar('\n');
        break;
    case V_SLEEP:
        calls->sleep(step->number);
        if (bench) calls->clock(&wall1, &cpu1);
        printf("sleep(%ld)\n", step->number);
        break;
    }
    /* Puts the call's line out before anything goes to standard error, so the two streams keep
       their order when they share a terminal or a file. */
    fflush(stdout);
    if (bench) {
        fprintf(stderr, "bench %s %.3f %.3f\n", VerbWord(step->verb), wall1 - wall0, cpu1 - cpu0);
    }
    /* r is still 0 after a sleep, hence the test of CallName first. With --bench a result of 0
       still sets *failed, and so the exit status, but no reason is printed. */
    if (CallName(step->verb) != NULL && r == 0) {
        *failed = 1;
        if (haveLog) {
            ShowLogSince(CallName(step->verb), log, logFrom);
        } else if (!bench) {
            fprintf(stderr, "kestrova-host: %s returned 0; the day's log cannot be named here\n", CallName(step->verb));
        }
    }
    return 1;
}

void HostFreeSteps(struct HostStep* steps, int count)
{
    for (int i = 0; i < count; ++i) {
        free(steps[i].text);
    }
}

int HostMain(int argc, char** argv, const struct HostCalls* calls)
{
    int bench = 0;
    if (argc >= 2 && strcmp(argv[1], "--bench") == 0) {
        bench = 1;
        /* Drops one word so that the rest of the run finds the first verb at argv[1], as it does
           without --bench. For "--bench close" argc goes from 3 to 2. */
        --argc;
        ++argv;
        if (argc < 2) {
            HostUsage(stderr);
            return HOST_EXIT_USAGE;
        }
    }
    const int help = HostHelp(argc, argv);
    if (help >= 0) {
        return help;
    }
    /* The zeroed memory matters for the release at the end: entries the parser never reached have
       text NULL. */
    struct HostStep* steps = (struct HostStep*)calloc((size_t)argc, sizeof *steps);
    char* reply = (char*)malloc(HOST_REPLY_ROOM + 1);
    int status = 0;
    int count = 0;
    if (steps == NULL || reply == NULL) {
        fputs("out of memory\n", stderr);
        status = HOST_EXIT_BROKEN;
    } else if ((count = HostParseSteps(argc, argv, steps, calls)) < 0) {
        /* The whole command line is checked before the library is loaded. */
        status = HOST_EXIT_USAGE;
    } else if (!calls->load()) {
        status = HOST_EXIT_BROKEN;
    } else {
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            /* A call that returns 0 does not stop the run, it only sets failed; a call that went
               wrong ends it, and the remaining steps are not made. */
            if (!HostRunStep(&steps[i], calls, reply, bench, &failed)) {
                status = HOST_EXIT_BROKEN;
                break;
            }
        }
        /* Reached with 0 only when no call went wrong, so "stack ok" is printed even if some calls
           returned 0. With "open" returning 0 and "close" returning 1, the line appears and the
           status is HOST_EXIT_FAILED. */
        if (status == 0) {
            puts("stack ok");
            fflush(stdout);
            calls->unload();
            status = failed ? HOST_EXIT_FAILED : 0;
        }
    }
    /* Every exit releases what was taken, so a leak checker finds nothing. */
    if (steps != NULL) {
        /* Goes over all argc entries instead of count, because count is -1 after a parse error
           although earlier steps may already own text. */
        HostFreeSteps(steps, argc);
    }
    free(steps);
    free(reply);
    return status;
}
