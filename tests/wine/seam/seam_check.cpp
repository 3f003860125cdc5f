// kestrova-seam-check: the Win32 seam's own conversions, checked against a real
// serial port (under Wine: COM1 mapped to kestrova-sim's pseudo-terminal).
//
//   kestrova-seam-check PORT [MISSING...]
//
// It calls the seam functions of platform/win32/win32_platform.cpp directly and
// compares what they did with what the Win32 calls themselves report:
//   - ports that do not exist give the invalid handle and ERROR_FILE_NOT_FOUND;
//   - the port is opened for overlapped I/O: a read with nothing queued and a
//     read time-out goes pending (ERROR_IO_PENDING), is not complete at once
//     (ERROR_IO_INCOMPLETE), and ends with the time-out when waited for;
//   - the line settings given to PlatSetCommState reach the port: two records of
//     distinctive values, each read back by Win32 GetCommState, as far as the
//     port keeps them (a pseudo-terminal under Wine keeps the speed, the stop
//     bits, DTR control, CTS flow, XON/XOFF flow and the XON, XOFF and EOF
//     characters; its termios always say 8 data bits and no parity);
//   - PlatGetCommState hands over every field Win32 GetCommState reports;
//   - the time-outs reach the port (GetCommTimeouts reads them back);
//   - a frame written and its ACK read back through the seam's overlapped
//     write, queue count and read; DTR raised and lowered (the device logs it)
//     and DSR and CTS read from the modem status.
// One line per check, "ok ..." or "FAILED ...". Exit status 0 when every check
// passed, 1 otherwise, 2 on a usage error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/platform.h"

namespace {

int gFailures = 0;

void Check(bool ok, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs(ok ? "ok " : "FAILED ", stdout);
    std::vfprintf(stdout, format, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(ap);
    if (!ok) {
        ++gFailures;
    }
}

// The line-setting fields a port keeps under Wine on a pseudo-terminal.
struct KeptFields {
    DWORD baud;
    BYTE stopBits;
    unsigned dtrControl;
    unsigned outxCtsFlow;
    unsigned rtsControl;
    unsigned outX;
    unsigned inX;
    char xonChar;
    char xoffChar;
    char eofChar;
};

// A whole record through the seam, the kept fields from `kept` and every other
// field distinctive as well (the port may drop those). No odd parity: a
// pseudo-terminal clears PARENB but keeps PARODD, a state that Wine's
// GetCommState reports as no defined parity value at all.
PlatDcb SeamRecord(const KeptFields& kept, int variant)
{
    PlatDcb d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof d;
    d.BaudRate = kept.baud;
    d.StopBits = kept.stopBits;
    d.fDtrControl = kept.dtrControl;
    d.fOutxCtsFlow = kept.outxCtsFlow;
    d.fRtsControl = kept.rtsControl;
    d.fOutX = kept.outX;
    d.fInX = kept.inX;
    d.XonChar = kept.xonChar;
    d.XoffChar = kept.xoffChar;
    d.EofChar = kept.eofChar;
    d.fBinary = 1;
    d.fParity = 1;
    d.ByteSize = variant == 0 ? 7 : 8;
    d.Parity = variant == 0 ? PLAT_EVENPARITY : PLAT_NOPARITY;
    d.fTXContinueOnXoff = variant == 0 ? 1 : 0;
    d.XonLim = variant == 0 ? 100 : 200;
    d.XoffLim = variant == 0 ? 50 : 60;
    d.ErrorChar = variant == 0 ? 0x2A : 0x3A;
    d.EvtChar = variant == 0 ? 0x2B : 0x3B;
    return d;
}

void CheckSetCommState(PlatHandle port, const KeptFields& want, int variant)
{
    const PlatDcb record = SeamRecord(want, variant);
    if (!PlatSetCommState(port, &record)) {
        Check(false, "PlatSetCommState, record %d: error %lu", variant, (unsigned long)PlatGetLastError());
        return;
    }
    // DTR control moves the line (enable raises it, disable lowers it); the
    // pause lets the device, which polls its lines every 2 ms, see each move.
    Sleep(50);
    DCB got;
    std::memset(&got, 0, sizeof got);
    got.DCBlength = sizeof got;
    if (!GetCommState(static_cast<HANDLE>(port), &got)) {
        Check(false, "GetCommState after PlatSetCommState: error %lu", GetLastError());
        return;
    }
    struct Field {
        const char* name;
        unsigned long got;
        unsigned long want;
    };
    const Field fields[] = {
        {"BaudRate", got.BaudRate, want.baud},
        {"StopBits", got.StopBits, want.stopBits},
        {"fDtrControl", got.fDtrControl, want.dtrControl},
        {"fOutxCtsFlow", got.fOutxCtsFlow, want.outxCtsFlow},
        {"fOutX", got.fOutX, want.outX},
        {"fInX", got.fInX, want.inX},
        {"XonChar", static_cast<unsigned char>(got.XonChar), static_cast<unsigned char>(want.xonChar)},
        {"XoffChar", static_cast<unsigned char>(got.XoffChar), static_cast<unsigned char>(want.xoffChar)},
        {"EofChar", static_cast<unsigned char>(got.EofChar), static_cast<unsigned char>(want.eofChar)},
    };
    for (const Field& f : fields) {
        Check(f.got == f.want, "PlatSetCommState record %d: %s read back %lu, set %lu", variant, f.name, f.got,
              f.want);
    }
}

// PlatGetCommState must give exactly what GetCommState gives, starting from
// the same record: done from a record of zero bytes and from one of 0xFF
// bytes, so that a field not handed over shows in one of the two.
void CheckGetCommState(PlatHandle port)
{
    for (int fill : {0x00, 0xFF}) {
        PlatDcb seam;
        DCB raw;
        std::memset(&seam, fill, sizeof seam);
        std::memset(&raw, fill, sizeof raw);
        seam.DCBlength = sizeof seam;
        raw.DCBlength = sizeof raw;
        const int seamOk = PlatGetCommState(port, &seam);
        const BOOL rawOk = GetCommState(static_cast<HANDLE>(port), &raw);
        Check(seamOk == 1 && rawOk, "PlatGetCommState and GetCommState succeed (fill 0x%02X)", fill);
        const unsigned char* a = reinterpret_cast<const unsigned char*>(&seam);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&raw);
        size_t first = 0;
        while (first < sizeof raw && a[first] == b[first]) {
            ++first;
        }
        Check(first == sizeof raw, "PlatGetCommState gives GetCommState's record (fill 0x%02X; first difference at byte %u)",
              fill, static_cast<unsigned>(first));
    }
}

void CheckTimeouts(PlatHandle port)
{
    const PlatCommTimeouts set = {7, 3, 1500, 11, 13};
    PlatSetCommTimeouts(port, &set);
    COMMTIMEOUTS got = {};
    const BOOL ok = GetCommTimeouts(static_cast<HANDLE>(port), &got);
    Check(ok && got.ReadIntervalTimeout == 7 && got.ReadTotalTimeoutMultiplier == 3 &&
              got.ReadTotalTimeoutConstant == 1500 && got.WriteTotalTimeoutMultiplier == 11 &&
              got.WriteTotalTimeoutConstant == 13,
          "PlatSetCommTimeouts: read back %lu %lu %lu %lu %lu, set 7 3 1500 11 13",
          (unsigned long)got.ReadIntervalTimeout, (unsigned long)got.ReadTotalTimeoutMultiplier,
          (unsigned long)got.ReadTotalTimeoutConstant, (unsigned long)got.WriteTotalTimeoutMultiplier,
          (unsigned long)got.WriteTotalTimeoutConstant);
}

// With nothing queued and a read time-out of 1000 ms, an overlapped read goes
// pending; a handle opened without FILE_FLAG_OVERLAPPED would block for the
// time-out and return instead.
void CheckOverlappedRead(PlatHandle port, PlatHandle event)
{
    const PlatCommTimeouts waiting = {0, 0, 1000, 0, 0};
    PlatSetCommTimeouts(port, &waiting);
    PlatOverlapped ov = {};
    ov.hEvent = event;
    PlatResetEvent(event);
    unsigned char byte = 0;
    uint32_t done = 77;
    const int r = PlatReadFile(port, &byte, 1, &done, &ov);
    const uint32_t code = PlatGetLastError();
    Check(r == 0 && code == PLAT_ERROR_IO_PENDING, "read with nothing queued goes pending: result %d, error %lu",
          r, (unsigned long)code);
    if (r != 0 || code != PLAT_ERROR_IO_PENDING) {
        return;
    }
    const int now = PlatGetOverlappedResult(port, &ov, &done, 0);
    const uint32_t nowCode = PlatGetLastError();
    Check(now == 0 && nowCode == PLAT_ERROR_IO_INCOMPLETE, "not complete at once: result %d, error %lu", now,
          (unsigned long)nowCode);
    const int waited = PlatGetOverlappedResult(port, &ov, &done, 1);
    const uint32_t waitedCode = PlatGetLastError();
    Check(waited == 0 && waitedCode == ERROR_TIMEOUT && done == 0,
          "waited for, it ends with the time-out: result %d, error %lu, %lu bytes", waited,
          (unsigned long)waitedCode, (unsigned long)done);
}

// Writes a frame (STX "A" ETX BCC) to the device and reads its ACK.
void CheckExchange(PlatHandle port, PlatHandle readEvent, PlatHandle writeEvent)
{
    const PlatCommTimeouts t = {0xFFFFFFFFu, 0, 1000, 2, 0};
    PlatSetCommTimeouts(port, &t);
    const unsigned char frame[] = {0x02, 0x41, 0x03, 0x40};
    PlatOverlapped wo = {};
    wo.hEvent = writeEvent;
    PlatResetEvent(writeEvent);
    uint32_t written = 0;
    if (!PlatWriteFile(port, frame, sizeof frame, &written, &wo)) {
        const uint32_t code = PlatGetLastError();
        if (code != PLAT_ERROR_IO_PENDING || !PlatGetOverlappedResult(port, &wo, &written, 1)) {
            written = 0;
        }
    }
    Check(written == sizeof frame, "frame written: %lu bytes", (unsigned long)written);

    PlatComStat stat = {};
    uint32_t errors = 0;
    const DWORD deadline = GetTickCount() + 5000;
    while (PlatClearCommError(port, &errors, &stat) && stat.cbInQue == 0 &&
           static_cast<LONG>(GetTickCount() - deadline) < 0) {
        Sleep(1);
    }
    Check(stat.cbInQue == 1, "the device's answer queued: %lu bytes", (unsigned long)stat.cbInQue);

    unsigned char got[8] = {};
    PlatOverlapped ro = {};
    ro.hEvent = readEvent;
    PlatResetEvent(readEvent);
    uint32_t n = 0;
    if (!PlatReadFile(port, got, stat.cbInQue ? stat.cbInQue : 1, &n, &ro)) {
        if (PlatGetLastError() != PLAT_ERROR_IO_PENDING || !PlatGetOverlappedResult(port, &ro, &n, 1)) {
            n = 0;
        }
    }
    Check(n == 1 && got[0] == 0x06, "read the ACK: %lu bytes, first 0x%02X", (unsigned long)n, got[0]);
}

void CheckModemLines(PlatHandle port)
{
    uint32_t status = 0;
    const int ok = PlatGetCommModemStatus(port, &status);
    Check(ok == 1 && (status & (PLAT_MS_DSR_ON | PLAT_MS_CTS_ON)) == (PLAT_MS_DSR_ON | PLAT_MS_CTS_ON),
          "modem status: result %d, word 0x%02lX has DSR and CTS", ok, (unsigned long)status);
    // The device logs "DTR high" then "DTR low"; the pause lets it see each.
    Check(PlatEscapeCommFunction(port, PLAT_SETDTR) == 1, "SETDTR");
    Sleep(100);
    Check(PlatEscapeCommFunction(port, PLAT_CLRDTR) == 1, "CLRDTR");
    Sleep(100);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs("usage: kestrova-seam-check PORT [MISSING...]\n"
                   "  PORT     a port with a kestrova-sim device on it (e.g. COM1)\n"
                   "  MISSING  ports that must not exist (e.g. COM2 COM3 COM4)\n",
                   argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    // A port that does not exist: the invalid handle, ERROR_FILE_NOT_FOUND.
    for (int i = 2; i < argc; ++i) {
        const PlatHandle missing = PlatOpenPort(argv[i]);
        const uint32_t code = PlatGetLastError();
        Check(missing == PLAT_INVALID_HANDLE && code == PLAT_ERROR_FILE_NOT_FOUND,
              "PlatOpenPort(%s) finds no port: error %lu", argv[i], (unsigned long)code);
        if (missing != PLAT_INVALID_HANDLE) {
            PlatCloseHandle(missing);
        }
    }
    // A plain COMn is the device itself: no device text. A COMn pointed at a
    // network port is named as the open takes it.
    char device[64] = "x";
    Check(PlatPortDevice(argv[1], device, sizeof device) == 0 && device[0] == '\0',
          "PlatPortDevice(%s) names nothing: \"%s\"", argv[1], device);
    SetEnvironmentVariableA("KESTROVA_COM4", "tcp://127.0.0.1:7001");
    Check(PlatPortDevice("COM4", device, sizeof device) == 1 &&
              std::strcmp(device, "tcp://127.0.0.1:7001 (DSR sempre ligado)") == 0,
          "PlatPortDevice(COM4) names the network port: \"%s\"", device);
    SetEnvironmentVariableA("KESTROVA_COM4", nullptr);
    const PlatHandle port = PlatOpenPort(argv[1]);
    if (port == PLAT_INVALID_HANDLE) {
        Check(false, "PlatOpenPort(%s): error %lu", argv[1], (unsigned long)PlatGetLastError());
        return 1;
    }
    const PlatHandle readEvent = PlatCreateEvent(1, 0);
    const PlatHandle writeEvent = PlatCreateEvent(1, 0);
    Check(readEvent != nullptr && writeEvent != nullptr, "two manual-reset events");

    CheckOverlappedRead(port, readEvent);
    CheckTimeouts(port);

    // Each kept field differs between the two records, so a field the seam
    // does not hand on cannot match both.
    const KeptFields first = {2400, TWOSTOPBITS, DTR_CONTROL_ENABLE, 1, RTS_CONTROL_HANDSHAKE, 1, 1, 0x21, 0x22, 0x24};
    const KeptFields second = {1200, ONESTOPBIT, DTR_CONTROL_DISABLE, 0, RTS_CONTROL_DISABLE, 0, 0, 0x31, 0x32, 0x34};
    CheckSetCommState(port, first, 0);
    CheckGetCommState(port);
    CheckSetCommState(port, second, 1);
    CheckGetCommState(port);

    CheckExchange(port, readEvent, writeEvent);
    CheckModemLines(port);

    PlatCloseHandle(readEvent);
    PlatCloseHandle(writeEvent);
    PlatCloseHandle(port);
    std::printf("%s: %d check(s) failed\n", gFailures ? "FAILED" : "ok", gFailures);
    return gFailures ? 1 : 0;
}
