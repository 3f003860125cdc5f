// kestrova-seam-contract: the seam contract (tests/contract) run on the Win32
// seam, under Wine against kestrova-sim on the port.
//
//   kestrova-seam-contract PORT MISSING-PORT
//
// What the seam asks of CreateFileA (the share mode of the port's open),
// SetCommState and EscapeCommFunction (DTR) is recorded at those calls, and
// what Wine then asks of tcsetattr by the preloaded interposer (the line
// settings); handles are counted by probing them. One line per case, exit status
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

int PeerSendsAck(PlatHandle port)
{
    // The device answers each frame with an ACK.
    unsigned char frame[] = {0x02, 0x41, 0x03, 0x40};
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = WriteFile(static_cast<HANDLE>(port), frame, sizeof frame, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(static_cast<HANDLE>(port), &ov, &done, TRUE);
    }
    CloseHandle(ov.hEvent);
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

long ReadWhole(const char* path, char* out, size_t size);

// The termios record's path (the Unix path in KESTROVA_TERMIOS_LOG, reached
// through drive Z:); 0 when there is none.
int TermiosPath(char* path, size_t size)
{
    char unixPath[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("KESTROVA_TERMIOS_LOG", unixPath, sizeof unixPath);
    if (n == 0 || n >= sizeof unixPath) {
        return 0;
    }
    std::snprintf(path, size, "Z:%s", unixPath);
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            *p = '\\';
        }
    }
    return 1;
}

char gTermios[65536];
long gTermiosMark = 0; // the record's length when the last SetCommState began

long TermiosLength()
{
    char path[MAX_PATH + 4];
    if (!TermiosPath(path, sizeof path)) {
        return 0;
    }
    const long n = ReadWhole(path, gTermios, sizeof gTermios - 1);
    return n > 0 ? n : 0;
}

// What Wine asked of tcsetattr for the last SetCommState, as the interposer
// recorded it. Wine applies a record in steps, each reading the tty's line
// back first, and a pseudo-terminal reads back 8 data bits without parity:
// so the line starts as the first step read it, and each field takes the
// value of the steps that changed it (asked differs from read back).
int TermiosLine(SeamLine* line)
{
    char path[MAX_PATH + 4];
    if (!TermiosPath(path, sizeof path)) {
        return -1;
    }
    const long size = ReadWhole(path, gTermios, sizeof gTermios - 1);
    if (size <= gTermiosMark) {
        return 0;
    }
    gTermios[size] = '\0';
    const char* parities = "NOEMS";
    int steps = 0;
    for (char* at = gTermios + gTermiosMark; *at != '\0';) {
        unsigned v[2][4] = {};
        char parity[2] = {'?', '?'};
        if (std::sscanf(at, "%u %u %u %c %u > %u %u %u %c %u", &v[0][0], &v[0][1], &v[0][2], &parity[0],
                        &v[0][3], &v[1][0], &v[1][1], &v[1][2], &parity[1], &v[1][3]) == 10) {
            const char* p0 = std::strchr(parities, parity[0]);
            const char* p1 = std::strchr(parities, parity[1]);
            const uint32_t par0 = p0 != nullptr ? static_cast<uint32_t>(p0 - parities) : 9;
            const uint32_t par1 = p1 != nullptr ? static_cast<uint32_t>(p1 - parities) : 9;
            if (steps++ == 0) {
                line->outSpeed = v[0][0];
                line->inSpeed = v[0][1];
                line->dataBits = v[0][2];
                line->parity = par0;
                line->stopBits = v[0][3];
            }
            const int fresh = parity[0] == '-'; // nothing read back first: every field is asked
            if (fresh || v[1][0] != v[0][0]) line->outSpeed = v[1][0];
            if (fresh || v[1][1] != v[0][1]) line->inSpeed = v[1][1];
            if (fresh || v[1][2] != v[0][2]) line->dataBits = v[1][2];
            if (fresh || par1 != par0) line->parity = par1;
            if (fresh || v[1][3] != v[0][3]) line->stopBits = v[1][3];
        }
        char* next = std::strchr(at, '\n');
        if (next == nullptr) {
            break;
        }
        at = next + 1;
    }
    return steps > 0 ? 1 : 0;
}

int AppliedLine(SeamLine* line)
{
    const int termios = TermiosLine(line);
    if (termios >= 0) {
        return termios;
    }
    // Without the interposer's record: the record the seam gave SetCommState.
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
    gTermiosMark = TermiosLength();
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
    const SeamWorld world = {sizeof(void*) == 8 ? "win64" : "win32", argv[1], argv[2], nullptr, "c:\\contract", PeerSendsAck,
                             OpenDescriptors, PortExclusive, AppliedLine, WriteLimit, DtrMoves, MakeReadOnly, ReadWhole, 1};
    return RunSeamContract(world, Print) == 0 ? 0 : 1;
}
