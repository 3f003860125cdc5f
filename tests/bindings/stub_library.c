/* A stand-in for libKestrovaSer.so that records each call the Python
 * binding makes and answers with results the test sets, so the binding's own
 * rules (texts, results, closing) are checked without a port or a device.
 *
 *   StubReset()                  forget the calls; every result 1, reply "OK"
 *   StubSetResult(name, value)   what the export called name returns
 *   StubSetReply(bytes, length)  what RecComm writes into out (then a zero byte)
 *   StubCalls()                  the calls so far, one a line, texts in hex:
 *                                "IniComm 43 4F ...", "SerialBusy 1", "EndComm"
 */
#include <stdio.h>
#include <string.h>

#include "KestrovaSer.h"

#define EXPORT __attribute__((visibility("default")))
#define CALLS_SIZE 8192
#define REPLY_ROOM 13998

static char gCalls[CALLS_SIZE];
static size_t gCallsUsed;
static char gReply[REPLY_ROOM];
static size_t gReplyLength;
static const char* const kNames[] = {"SerialBusy", "IniComm", "IniComm2", "EndComm", "RecComm", "EnvComm"};
static int gResults[6];

static int Result(const char* name)
{
    for (size_t i = 0; i < 6; ++i) {
        if (strcmp(kNames[i], name) == 0) {
            return gResults[i];
        }
    }
    return -1;
}

static void Record(const char* name, const char* text, int number, int hasNumber)
{
    char line[512];
    int used = snprintf(line, sizeof line, "%s", name);
    if (hasNumber) {
        used += snprintf(line + used, sizeof line - (size_t)used, " %d", number);
    }
    for (const char* p = text; p != NULL && *p != '\0' && used < (int)sizeof line - 4; ++p) {
        used += snprintf(line + used, sizeof line - (size_t)used, " %02X", (unsigned char)*p);
    }
    if (gCallsUsed + (size_t)used + 2 < CALLS_SIZE) {
        memcpy(gCalls + gCallsUsed, line, (size_t)used);
        gCallsUsed += (size_t)used;
        gCalls[gCallsUsed++] = '\n';
        gCalls[gCallsUsed] = '\0';
    }
}

EXPORT void StubReset(void)
{
    gCallsUsed = 0;
    gCalls[0] = '\0';
    for (size_t i = 0; i < 6; ++i) {
        gResults[i] = 1;
    }
    memcpy(gReply, "OK", 2);
    gReplyLength = 2;
}

EXPORT void StubSetResult(const char* name, int value)
{
    for (size_t i = 0; i < 6; ++i) {
        if (strcmp(kNames[i], name) == 0) {
            gResults[i] = value;
        }
    }
}

EXPORT void StubSetReply(const char* bytes, size_t length)
{
    gReplyLength = length < REPLY_ROOM - 1 ? length : REPLY_ROOM - 1;
    memcpy(gReply, bytes, gReplyLength);
}

EXPORT const char* StubCalls(void)
{
    return gCalls;
}

EXPORT int SerialBusy(int timeoutSeconds)
{
    Record("SerialBusy", NULL, timeoutSeconds, 1);
    return Result("SerialBusy");
}

EXPORT int IniComm(const char* settings)
{
    Record("IniComm", settings, 0, 0);
    return Result("IniComm");
}

EXPORT int IniComm2(const char* settings)
{
    Record("IniComm2", settings, 0, 0);
    return Result("IniComm2");
}

EXPORT int EndComm(void)
{
    Record("EndComm", NULL, 0, 0);
    return Result("EndComm");
}

/* Writes the reply and its zero byte on success, as the library does; on
 * failure the bytes with no terminator, as a time-out leaves them. */
EXPORT int RecComm(int timeoutSeconds, char* out)
{
    Record("RecComm", NULL, timeoutSeconds, 1);
    memcpy(out, gReply, gReplyLength);
    const int result = Result("RecComm");
    if (result == 1) {
        out[gReplyLength] = '\0';
    }
    return result;
}

EXPORT int EnvComm(const char* text)
{
    Record("EnvComm", text, 0, 0);
    return Result("EnvComm");
}
