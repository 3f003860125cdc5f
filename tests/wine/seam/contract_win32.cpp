// kestrova-seam-contract: the seam contract (tests/contract) run on the Win32
// seam, under Wine against kestrova-sim on the port.
//
//   kestrova-seam-contract PORT MISSING-PORT
//
// What the seam asks of CreateFileA (the share mode of the port's open),
// SetCommState (the line) and EscapeCommFunction (DTR) is recorded at those
// calls; handles are counted by probing them. One line per case, exit status
// 0 when every case passed, 1 otherwise, 2 on a usage error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tests/contract/seam_contract.h"

namespace {

DWORD gPortShare = 0xFFFFFFFFu;
DCB gLastDcb;
bool gHaveDcb = false;
bool gDtr = false;
char gDtrMoves[64];
size_t gDtrCount = 0;

void MoveDtr(bool up)
{
    if (up != gDtr && gDtrCount + 1 < sizeof gDtrMoves) {
        gDtrMoves[gDtrCount++] = up ? 'H' : 'L';
        gDtrMoves[gDtrCount] = '\0';
    }
    gDtr = up;
}

// A network port (KESTROVA_COMn names rfc2217:// or tcp://): the line and DTR
// travel to the server and are not seen here.
bool gNetwork = false;

int PeerSendsAck(PlatHandle port)
{
    // The device answers each frame with an ACK; the frame goes through the
    // seam, which serves both kinds of port.
    unsigned char frame[] = {0x02, 0x41, 0x03, 0x40};
    PlatOverlapped ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = PlatCreateEvent(1, 0);
    uint32_t done = 0;
    int ok = PlatWriteFile(port, frame, sizeof frame, &done, &ov);
    if (!ok && PlatGetLastError() == PLAT_ERROR_IO_PENDING) {
        ok = PlatGetOverlappedResult(port, &ov, &done, 1);
    }
    PlatCloseHandle(ov.hEvent);
    return ok && done == sizeof frame ? 1 : 0;
}

// Wine's handle count is a stub: the handles are probed one by one.
int OpenDescriptors()
{
    int n = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++n;
        }
    }
    return n;
}

int PortExclusive(PlatHandle)
{
    return gPortShare == 0xFFFFFFFFu ? -1 : (gPortShare == 0 ? 1 : 0);
}

int AppliedLine(SeamLine* line)
{
    if (gNetwork) {
        return -1;
    }
    if (!gHaveDcb) {
        return 0;
    }
    line->inSpeed = gLastDcb.BaudRate;
    line->outSpeed = gLastDcb.BaudRate;
    line->dataBits = gLastDcb.ByteSize;
    line->parity = gLastDcb.Parity;
    line->stopBits = gLastDcb.StopBits == TWOSTOPBITS ? 2 : 1;
    return 1;
}

int WriteLimit(PlatHandle port, uint32_t length, int64_t* ms)
{
    COMMTIMEOUTS t;
    if (!GetCommTimeouts(static_cast<HANDLE>(port), &t)) {
        return -1;
    }
    *ms = static_cast<int64_t>(t.WriteTotalTimeoutMultiplier) * length + t.WriteTotalTimeoutConstant;
    return 1;
}

int DtrMoves(char* moves, size_t size)
{
    if (gNetwork) {
        return -1;
    }
    std::snprintf(moves, size, "%s", gDtrMoves);
    gDtrCount = 0;
    gDtrMoves[0] = '\0';
    return 1;
}

int MakeReadOnly(const char* path)
{
    return SetFileAttributesA(path, FILE_ATTRIBUTE_READONLY) ? 1 : 0;
}

long ReadWhole(const char* path, char* out, size_t size)
{
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD n = 0;
    const BOOL ok = ReadFile(f, out, static_cast<DWORD>(size), &n, nullptr);
    CloseHandle(f);
    return ok ? static_cast<long>(n) : -1;
}

void Print(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

HANDLE WINAPI ContractCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile)
{
    const HANDLE h = CreateFileA(name, access, share, security, disposition, flags, templateFile);
    if (std::strncmp(name, "\\\\.\\", 4) == 0 || std::strncmp(name, "COM", 3) == 0) {
        gPortShare = share;
    }
    return h;
}

BOOL WINAPI ContractSetCommState(HANDLE port, LPDCB dcb)
{
    const BOOL ok = SetCommState(port, dcb);
    if (ok) {
        gLastDcb = *dcb;
        gHaveDcb = true;
        MoveDtr(dcb->fDtrControl != DTR_CONTROL_DISABLE);
    }
    return ok;
}

BOOL WINAPI ContractEscapeCommFunction(HANDLE port, DWORD function)
{
    const BOOL ok = EscapeCommFunction(port, function);
    if (ok && (function == SETDTR || function == CLRDTR)) {
        MoveDtr(function == SETDTR);
    }
    return ok;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: kestrova-seam-contract PORT MISSING-PORT\n", argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
        return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    CreateDirectoryA("c:\\contract", nullptr);
    char variable[32];
    char url[512];
    std::snprintf(variable, sizeof variable, "KESTROVA_%s", argv[1]);
    const DWORD n = GetEnvironmentVariableA(variable, url, sizeof url);
    gNetwork = n > 0 && n < sizeof url && (std::strncmp(url, "rfc2217://", 10) == 0 || std::strncmp(url, "tcp://", 6) == 0);
    const SeamWorld world = {sizeof(void*) == 8 ? "win64" : "win32", argv[1], argv[2], "c:\\contract", PeerSendsAck,
                             OpenDescriptors, PortExclusive, AppliedLine, WriteLimit, DtrMoves, MakeReadOnly, ReadWhole, 1};
    return RunSeamContract(world, Print) == 0 ? 0 : 1;
}
