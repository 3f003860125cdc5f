/* The command line of a kestrova-host program and the lines it prints: the
 * verbs, their arguments and one output line per call, the same for every
 * build of the host, so that a test expects the same lines of each.
 *
 * Verbs:
 *   open SETTINGS    IniComm(SETTINGS)
 *   open2 SETTINGS   IniComm2(SETTINGS)
 *   close            EndComm()
 *   busy SECONDS     SerialBusy(SECONDS)
 *   send TEXT        EnvComm(TEXT), TEXT from the terminal's encoding in Latin-1
 *   sendx TEXT       EnvComm(TEXT) with \xNN and \\ in TEXT decoded first
 *   recv SECONDS     RecComm(SECONDS, out)
 *   sleep MS         a pause of MS milliseconds, no call into the library
 *
 * With --bench ahead of the verbs, the host also prints on standard error,
 * after each step, "bench VERB WALL_MS CPU_MS": the step's wall-clock time
 * and the CPU time of the whole process (every thread) while it ran, in
 * milliseconds; a reply is then printed as its length ("len=N"), so that
 * printing it costs nothing between two exchanges.
 *
 * A call that returns 0 is followed, on standard error, by the lines it wrote
 * to the day's log (the reason the library gave), so that the output says why;
 * not with --bench, which reads no log around the calls.
 *
 * Exit status of a host: 0 when every call was made and returned 1,
 * HOST_EXIT_FAILED when every call was made and one returned 0,
 * HOST_EXIT_USAGE on a usage error, HOST_EXIT_BROKEN when the library or a
 * call is missing or a call went wrong.
 */
#ifndef KESTROVA_HOST_STEPS_H
#define KESTROVA_HOST_STEPS_H

#include <stdio.h>

#define HOST_EXIT_FAILED 1
#define HOST_EXIT_USAGE 2
#define HOST_EXIT_BROKEN 3

/* Room for the reply of RecComm: the library stores at most 13997 text bytes
 * and the terminator; the host gives more, so that a zero always follows. */
#define HOST_REPLY_ROOM 65536

enum HostVerb { V_OPEN, V_OPEN2, V_CLOSE, V_BUSY, V_SEND, V_SENDX, V_RECV, V_SLEEP };

struct HostStep {
    enum HostVerb verb;
    const char* arg;
    char* text;  /* the text EnvComm gets (decoded for sendx) */
    long number; /* busy, recv, sleep */
};

/* The six calls as the host makes them; each returns the call's result, or
 * sets *broken (with a message on standard error) when the call went wrong. */
struct HostCalls {
    long (*open)(const char* settings, int* broken);
    long (*open2)(const char* settings, int* broken);
    long (*close)(int* broken);
    long (*busy)(long seconds, int* broken);
    long (*send)(const char* text, int* broken);
    long (*recv)(long seconds, char* out, int* broken);
    void (*sleep)(long milliseconds);
    /* The monotonic clock and the CPU time the process has used (all its
     * threads, user and system), both in milliseconds. */
    void (*clock)(double* wallMs, double* cpuMs);
    /* Loads the library and finds its calls: 1, or 0 after a message on
     * standard error. */
    int (*load)(void);
    void (*unload)(void);
    /* The path of today's log as the library names it on this platform: 1,
     * or 0 when it cannot be named. */
    int (*day_log)(char* out, size_t size);
    /* The text of a send, as the terminal gave it, in Latin-1 (allocated), or
     * NULL with why set when a character has no Latin-1 byte. */
    char* (*latin1)(const char* text, char* why, size_t size);
};

/* The whole run of a host: --help, checks the command line, loads the
 * library, makes the calls in order with one line each, then "stack ok" once
 * every call has come back as it should. Returns the exit status. */
int HostMain(int argc, char** argv, const struct HostCalls* calls);

/* Reads the verbs of argv[1..argc-1] into steps (room for argc entries).
 * Returns the count, or -1 after a usage message on standard error. */
int HostParseSteps(int argc, char** argv, struct HostStep* steps, const struct HostCalls* calls);

/* Prints the usage text on `to`. */
void HostUsage(FILE* to);

/* The command line before any step: --help prints the usage on standard
 * output (result 0), no verb at all is a usage error (the usage on standard
 * error, HOST_EXIT_USAGE); -1 when the host goes on with the steps. */
int HostHelp(int argc, char** argv);

/* Makes one step's call and prints its line, and sets *failed when the call
 * returned 0 (after its log lines on standard error); 0 when the call went
 * wrong.
 * reply has HOST_REPLY_ROOM + 1 bytes. bench: the --bench form (the step's
 * times on standard error, a reply's length instead of its text). */
int HostRunStep(const struct HostStep* step, const struct HostCalls* calls, char* reply, int bench, int* failed);

/* Releases what HostParseSteps allocated. */
void HostFreeSteps(struct HostStep* steps, int count);

#endif
