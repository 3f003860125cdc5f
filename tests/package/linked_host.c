/* A host linked to KestrovaSer.dll through an import library of a release
 * package, built by the package test with a Microsoft-style toolchain (clang
 * and lld-link, against KestrovaSer.lib) or with MinGW (against
 * libKestrovaSer.a). It needs no C runtime, so that the same source links with
 * either; it writes with WriteFile and ends with ExitProcess.
 *
 * One whole exchange on COM1: IniComm, SerialBusy, EnvComm("PING"), RecComm,
 * EndComm, one output line per call. Exit status 0 when every call returned 1
 * and the reply was PONG, else 1.
 */
#include "KestrovaSer.h"

#if defined(_WIN64)
#define KERNEL_CALL
#else
#define KERNEL_CALL __stdcall
#endif
__declspec(dllimport) void* KERNEL_CALL GetStdHandle(unsigned long which);
__declspec(dllimport) int KERNEL_CALL WriteFile(void* file, const void* data, unsigned long length,
                                                unsigned long* written, void* overlapped);
__declspec(dllimport) void KERNEL_CALL ExitProcess(unsigned int code);

static char gReply[13998];

static void Say(const char* text)
{
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') {
        ++length;
    }
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void SayResult(const char* call, int result)
{
    Say(call);
    Say(result == 1 ? " = 1\n" : result == 0 ? " = 0\n" : " = ?\n");
}

void start(void)
{
    int ok = 1;
    int r = IniComm("COM1:9600,N,8,1");
    SayResult("IniComm", r);
    if (r != 1) {
        ExitProcess(1);
    }
    r = SerialBusy(1);
    SayResult("SerialBusy", r);
    ok &= r == 1;
    r = EnvComm("PING");
    SayResult("EnvComm", r);
    ok &= r == 1;
    r = RecComm(5, gReply);
    SayResult("RecComm", r);
    ok &= r == 1 && gReply[0] == 'P' && gReply[1] == 'O' && gReply[2] == 'N' && gReply[3] == 'G' &&
          gReply[4] == '\0';
    Say("reply: ");
    Say(r == 1 ? gReply : "(none)");
    Say("\n");
    SayResult("EndComm", EndComm());
    ExitProcess(ok ? 0 : 1);
}
