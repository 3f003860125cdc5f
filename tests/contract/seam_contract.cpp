// The cases of the seam contract. Each states what Win32 does (operation,
// input, result, error code, side effect); each implementation must do the same.
#include "seam_contract.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// These are Win32 numbers spelled out for the cases below. kWaitTimeout is a wait's return value
// and is compared with what PlatWaitForSingleObject gives back; the others are last-error codes,
// read after a call has failed.
const uint32_t kPathNotFound = 3;
const uint32_t kInvalidHandle = 6;
const uint32_t kNotSupported = 50;
const uint32_t kInvalidParameter = 87;
const uint32_t kNotOwner = 288;
const uint32_t kWaitTimeout = 258;
const uint32_t kTimeout = 1460;

// Carries the reason out of a case. Only Fail and NotShown write it, and a passing case leaves it
// alone, so its text means something only when the case returned 0 or a negative number.
struct Why {
    char text[512];
};

// Formats the reason and returns 0, the failed result, so a case can end with "return Fail(...)".
// Text beyond 511 characters is cut. Arguments are evaluated before the body runs, so a
// PlatGetLastError() in the argument list still reads the failing call's code. The uint32_t values
// are cast to unsigned long by the callers because %lu expects that type.
int Fail(Why* why, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(why->text, sizeof why->text, format, ap);
    va_end(ap);
    return 0;
}

// Returns -1, the third result beside 1 and 0: the rule could not be observed in this world, so it
// neither passes nor counts as a failure in RunSeamContract.
int NotShown(Why* why, const char* what)
{
    std::snprintf(why->text, sizeof why->text, "%s", what);
    return -1;
}

// A library path inside the scratch folder.
const char* In(const SeamWorld& w, const char* rest, char* out, size_t size)
{
    // Joins with a backslash, since the cases speak in Win32 paths on every platform. A result
    // longer than the buffer is cut and still ended, without any sign to the caller.
    std::snprintf(out, size, "%s\\%s", w.folder, rest);
    return out;
}

// One transfer to its end: at once, or pending and then waited for. 1 when it
// ended well, with *done its count; 0 with *code the failure's code.
int Transfer(PlatHandle port, int write, void* data, uint32_t length, uint32_t* done, uint32_t* code)
{
    // The record and the caller's buffer must stay alive until the transfer ends, which is why a
    // pending transfer is waited for here and never left behind.
    PlatOverlapped ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = PlatCreateEvent(1, 0);
    *done = 0;
    *code = 0;
    // A zero return does not yet mean failure: the call may have started a transfer that is still
    // running, and only the last error tells the two apart.
    int ok = write ? PlatWriteFile(port, data, length, done, &ov) : PlatReadFile(port, data, length, done, &ov);
    if (!ok) {
        *code = PlatGetLastError();
        if (*code == PLAT_ERROR_IO_PENDING) {
            // The final 1 asks the call to wait for the end. On success the code goes back to 0,
            // so the caller never sees PLAT_ERROR_IO_PENDING as the outcome of a finished
            // transfer.
            ok = PlatGetOverlappedResult(port, &ov, done, 1);
            *code = ok ? 0 : PlatGetLastError();
        }
    }
    // The event is closed only after the transfer is over, and after the last error has been
    // copied to *code, because the close may change the last error.
    PlatCloseHandle(ov.hEvent);
    return ok ? 1 : 0;
}

// The record the library's open applies: what the port reports, with the
// line's fields from the arguments and DTR held low.
int SetLine(PlatHandle port, uint32_t baud, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint32_t dtrControl)
{
    PlatDcb dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    // Reading the port's record first keeps each field not assigned below at the value the port
    // reports. When this call fails nothing is set, and the 0 looks to the caller like a refused
    // setting, with the last error saying why.
    if (!PlatGetCommState(port, &dcb)) {
        return 0;
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = dataBits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    // The DTR control is a two-bit field, so the mask keeps the value within 0 to 3.
    dcb.fDtrControl = dtrControl & 3u;
    dcb.fDsrSensitivity = 0;
    // The result goes straight back with no call in between, so callers can read PlatGetLastError
    // for the reason of a refusal.
    return PlatSetCommState(port, &dcb);
}

// --- port --------------------------------------------------------------------

int OpenMissing(const SeamWorld& w, Why* why)
{
    // Three kinds of absent name: one the world knows it lacks, a COM number and a printer port.
    // Each must give the same error 2, so COM9 has to be absent on the machine that runs the
    // contract.
    const char* names[] = {w.missingPort, "COM9", "LPT1"};
    for (const char* name : names) {
        const PlatHandle h = PlatOpenPort(name);
        // Read before anything else is called, as the close in the next branch could replace it.
        const uint32_t code = PlatGetLastError();
        if (h != PLAT_INVALID_HANDLE) {
            PlatCloseHandle(h);
            return Fail(why, "%s opened", name);
        }
        if (code != PLAT_ERROR_FILE_NOT_FOUND) {
            return Fail(why, "%s: error %lu, want 2", name, (unsigned long)code);
        }
    }
    return 1;
}

// Checks how a port's name is turned into its device. A world whose names already are the devices
// sets portDevice to null and expects 0 with an empty string; otherwise the full name, a cut name
// and a buffer of size 0 are tried in turn.
int PortDevice(const SeamWorld& w, Why* why)
{
    char out[512];
    // Filled with x so that an empty or properly ended string can only come from the call itself,
    // not from memory that happened to be zero.
    std::memset(out, 'x', sizeof out);
    const int named = PlatPortDevice(w.port, out, sizeof out);
    if (w.portDevice == nullptr) {
        return named == 0 && out[0] == '\0' ? 1 : Fail(why, "result %d, \"%.40s\" for a name that is the device", named, out);
    }
    if (named != 1 || std::strcmp(out, w.portDevice) != 0) {
        return Fail(why, "result %d, \"%.60s\", want 1 and \"%s\"", named, out, w.portDevice);
    }
    // Cut to the buffer, always ended.
    char small[5];
    // With the device "/dev/ttyS0", for instance, the five bytes must become "/dev" and a zero.
    // The fill makes a forgotten terminator show up as an x in small[4].
    std::memset(small, 'x', sizeof small);
    if (PlatPortDevice(w.port, small, sizeof small) != 1 || std::strncmp(small, w.portDevice, 4) != 0 ||
        small[4] != '\0') {
        return Fail(why, "into 5 bytes: \"%.5s\", want the first 4 bytes and a zero", small);
    }
    // A size of 0 leaves no room even for the terminator, so the only right answer is 0, although
    // the name does map to a device.
    return PlatPortDevice(w.port, small, 0) == 0 ? 1 : Fail(why, "into no room: result 1");
}

// Opens the port, tries again while the first handle is held, then once more after closing it. The
// last open matters as much as the refusal: it shows that the close really gives up the hold.
int OpenTwice(const SeamWorld& w, Why* why)
{
    const PlatHandle first = PlatOpenPort(w.port);
    if (first == PLAT_INVALID_HANDLE) {
        return Fail(why, "first open: error %lu", (unsigned long)PlatGetLastError());
    }
    const PlatHandle second = PlatOpenPort(w.port);
    // Taken before either handle is closed, because the check for error 5 comes only after the
    // close of the first.
    const uint32_t code = PlatGetLastError();
    if (second != PLAT_INVALID_HANDLE) {
        PlatCloseHandle(second);
        PlatCloseHandle(first);
        if (w.underWine) {
            // Windows refuses a second CreateFile of a port opened with share
            // mode 0 (ERROR_ACCESS_DENIED); the share argument itself is checked
            // at the seam by the next case.
            return NotShown(why, "Wine opens a held port again");
        }
        return Fail(why, "a second open of a held port succeeded");
    }
    // The first handle is released before the code is judged, so a wrong error cannot leave the
    // port held and spoil the cases that run after this one.
    PlatCloseHandle(first);
    if (code != PLAT_ERROR_ACCESS_DENIED) {
        return Fail(why, "second open: error %lu, want 5", (unsigned long)code);
    }
    // Closed, the port opens again.
    const PlatHandle again = PlatOpenPort(w.port);
    if (again == PLAT_INVALID_HANDLE) {
        return Fail(why, "open after close: error %lu", (unsigned long)PlatGetLastError());
    }
    PlatCloseHandle(again);
    return 1;
}

// Asks the world how the open was made, rather than trying a second open as OpenTwice does.
// portExclusive answers 1 for exclusive, 0 for shared and a negative number when it cannot tell.
int OpenExclusive(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    // The view looks at the live handle, so it must run before the close.
    const int exclusive = w.portExclusive(port);
    PlatCloseHandle(port);
    if (exclusive < 0) {
        return NotShown(why, "no view of the open's sharing");
    }
    return exclusive == 1 ? 1 : Fail(why, "the open lets other programs open the port");
}

// Sets four pairs of write time-outs and asks the world which bound a write of a given length gets
// under each. The port is closed at one place after the loop, so a mismatch or an absent view
// leaves the loop with break instead of returning.
int WriteTimeLimit(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    // multiplier, constant, length -> bound (multiplier x length + constant)
    const struct {
        // Worked through: 3 ms a byte for 10 bytes plus 7 ms gives 37 ms. The rows with a zero
        // multiplier or a zero constant show that each part counts alone: 0 x 100 + 50 is 50 ms.
        uint32_t multiplier, constant, length;
        int64_t bound;
    } rows[] = {{2, 0, 100, 200}, {0, 50, 100, 50}, {3, 7, 10, 37}, {1, 0, 40, 40}};
    int result = 1;
    for (const auto& r : rows) {
        const PlatCommTimeouts t = {0xFFFFFFFFu, 0, 1000, r.multiplier, r.constant};
        PlatSetCommTimeouts(port, &t);
        int64_t got = 0;
        const int known = w.writeLimit(port, r.length, &got);
        if (known < 0) {
            result = NotShown(why, "no view of the write's bound");
            break;
        }
        // A view inside the write may see the bound a few milliseconds into it.
        if (got > r.bound || got < r.bound - 5) {
            result = Fail(why, "multiplier %lu, constant %lu, %lu bytes: bound %lld ms, want %lld",
                          (unsigned long)r.multiplier, (unsigned long)r.constant, (unsigned long)r.length,
                          (long long)got, (long long)r.bound);
            break;
        }
    }
    PlatCloseHandle(port);
    return result;
}

// Tries all 48 combinations of 4 speeds, 3 parities, 2 data sizes and 2 stop sizes. Success of the
// call is not enough: each setting is compared with what appliedLine says the system was asked
// for.
int LineSettings(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    // Every line the settings string allows: speeds 1200 to 9600, parity N, E,
    // O, 7 or 8 data bits, 1 or 2 stop bits.
    const uint32_t speeds[] = {1200, 2400, 4800, 9600};
    const uint8_t parities[] = {PLAT_NOPARITY, PLAT_EVENPARITY, PLAT_ODDPARITY};
    const uint8_t sizes[] = {7, 8};
    const uint8_t stops[] = {PLAT_ONESTOPBIT, PLAT_TWOSTOPBITS};
    int result = 1;
    for (uint32_t speed : speeds) {
        for (uint8_t parity : parities) {
            for (uint8_t size : sizes) {
                for (uint8_t stop : stops) {
                    // Stands in for a break out of four nested loops: once a result is settled the
                    // remaining rounds do nothing, so the first failure's text is kept and the
                    // close below is still reached.
                    if (result != 1) {
                        continue;
                    }
                    if (!SetLine(port, speed, size, parity, stop, PLAT_DTR_CONTROL_DISABLE)) {
                        // The parity value indexes the letters, so none, odd and even must be 0, 1
                        // and 2, as Win32 numbers them.
                        result = Fail(why, "%lu %u%c%u refused: error %lu", (unsigned long)speed, size,
                                      "NOE"[parity], stop == PLAT_ONESTOPBIT ? 1 : 2,
                                      (unsigned long)PlatGetLastError());
                        continue;
                    }
                    SeamLine line;
                    // Cleared for each round, so a field the view does not fill reads 0 instead of
                    // the last round's value; a speed or data size of 0 matches no setting tried
                    // here.
                    std::memset(&line, 0, sizeof line);
                    if (w.appliedLine(&line) < 0) {
                        result = NotShown(why, "no view of the settings asked of the system");
                        continue;
                    }
                    // The record's stop-bit values are codes, not counts: in Win32 one stop bit is
                    // 0 and two are 2. The view reports a count, so the code is turned into 1 or 2
                    // before comparing.
                    const uint32_t wantStop = stop == PLAT_ONESTOPBIT ? 1 : 2;
                    if (line.inSpeed != speed || line.outSpeed != speed || line.dataBits != size ||
                        line.parity != parity || line.stopBits != wantStop) {
                        result = Fail(why, "set %lu/%lu %u%c%lu, the system was asked %lu/%lu %lu%c%lu",
                                      (unsigned long)speed, (unsigned long)speed, size, "NOEMS"[parity],
                                      (unsigned long)wantStop, (unsigned long)line.inSpeed,
                                      (unsigned long)line.outSpeed, (unsigned long)line.dataBits,
                                      line.parity <= 4 ? "NOEMS"[line.parity] : '?', (unsigned long)line.stopBits);
                    }
                }
            }
        }
    }
    PlatCloseHandle(port);
    return result;
}

// Each row spoils one field of an otherwise ordinary 8N1 line: data bits too many, too few, an
// unknown parity, an unknown stop code. A refusal has to come from the set call with its own
// error, so the code is read straight after SetLine.
int LineRefused(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    // data bits, parity, stop bits that no driver takes
    const struct {
        uint8_t size, parity, stop;
    } rows[] = {{9, PLAT_NOPARITY, PLAT_ONESTOPBIT}, {4, PLAT_NOPARITY, PLAT_ONESTOPBIT}, {8, 5, PLAT_ONESTOPBIT},
                {8, PLAT_NOPARITY, 3}};
    int result = 1;
    for (const auto& r : rows) {
        if (result == 0) {
            break;
        }
        const int ok = SetLine(port, 9600, r.size, r.parity, r.stop, PLAT_DTR_CONTROL_DISABLE);
        const uint32_t code = PlatGetLastError();
        // Windows' serial driver refuses the record with ERROR_INVALID_PARAMETER;
        // Wine's with ERROR_NOT_SUPPORTED (50).
        if (!ok && w.underWine && code == kNotSupported) {
            // The loop goes on after this result, because a later row may still be accepted or
            // refused with another code, and that failure then replaces the -1. If none does, the
            // case ends as not shown.
            result = NotShown(why, "Wine refuses with error 50");
            continue;
        }
        if (ok || code != kInvalidParameter) {
            result = Fail(why, "ByteSize %u Parity %u StopBits %u: result %d error %lu, want 0 and 87", r.size,
                          r.parity, r.stop, ok, (unsigned long)code);
            break;
        }
    }
    PlatCloseHandle(port);
    return result;
}

// Follows each movement of the DTR line, not just its level at the end. A brief pulse during a
// settings call would leave the right level, yet a device on the line could see it, so the moves
// are compared as a string of H and L.
int DtrLines(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    char moves[64];
    int result = 1;
    // Start from a low line, whatever the open left.
    PlatEscapeCommFunction(port, PLAT_CLRDTR);
    // This call also takes away the moves made by the open and the clear above. The steps rely on
    // that: dtrMoves must report only what has happened since the call before it, or the second
    // step would not read as a bare "H".
    if (w.dtrMoves(moves, sizeof moves) < 0) {
        PlatCloseHandle(port);
        return NotShown(why, "no view of the DTR line");
    }
    // What each step may do to a low line: the moves it may make.
    const struct {
        const char* step;
        const char* want;
    } steps[] = {
        {"line settings, DTR control disabled", ""},
        {"SETDTR", "H"},
        {"line settings, DTR control disabled", "L"},
        {"SETDTR", "H"},
        {"CLRDTR", "L"},
        {"CLRDTR", ""},
    };
    for (const auto& s : steps) {
        int ok;
        if (std::strcmp(s.step, "SETDTR") == 0) {
            ok = PlatEscapeCommFunction(port, PLAT_SETDTR);
        } else if (std::strcmp(s.step, "CLRDTR") == 0) {
            ok = PlatEscapeCommFunction(port, PLAT_CLRDTR);
        } else {
            ok = SetLine(port, 9600, 8, PLAT_NOPARITY, PLAT_ONESTOPBIT, PLAT_DTR_CONTROL_DISABLE);
        }
        if (!ok) {
            result = Fail(why, "%s: error %lu", s.step, (unsigned long)PlatGetLastError());
            break;
        }
        // Emptied first, so a view that writes nothing counts as no move rather than as the moves
        // of the step before.
        moves[0] = '\0';
        w.dtrMoves(moves, sizeof moves);
        if (std::strcmp(moves, s.want) != 0) {
            result = Fail(why, "%s moved DTR \"%s\", want \"%s\" (every move counts, not the end level)", s.step,
                          moves, s.want);
            break;
        }
    }
    PlatCloseHandle(port);
    return result;
}

// Accepts either outcome of the call, since a port may have no modem lines to report, and checks
// what each outcome does to the caller's word.
int ModemStatusKept(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    // The starting value has bits only outside 0xF0. It therefore serves both branches: a failing
    // call must leave it exactly so, and a call that claims success without writing it is caught
    // by the mask.
    uint32_t status = 0xABCD0000u;
    const int ok = PlatGetCommModemStatus(port, &status);
    PlatCloseHandle(port);
    if (!ok) {
        return status == 0xABCD0000u ? 1 : Fail(why, "a failing call changed the status word to 0x%lX", (unsigned long)status);
    }
    // The four allowed bits are 0x10, 0x20, 0x40 and 0x80. A status of 0x30 passes, for example,
    // while 0x31 does not.
    return (status & ~0xF0u) == 0 ? 1 : Fail(why, "status word 0x%lX has bits beyond CTS, DSR, RING, RLSD", (unsigned long)status);
}

// Has the device send one ACK, waits until it is counted in the queue, reads it and checks that
// the queue is empty again. The else-if chain stops at the first mismatch, and each way out passes
// the close at the end.
int QueueAndRead(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    SetLine(port, 9600, 8, PLAT_NOPARITY, PLAT_ONESTOPBIT, PLAT_DTR_CONTROL_DISABLE);
    const PlatCommTimeouts t = {0xFFFFFFFFu, 0, 1000, 2, 0};
    PlatSetCommTimeouts(port, &t);
    int result = 1;
    // Starting values that no correct answer would give. If PlatClearCommError fails and leaves
    // them untouched, the check for 0 errors and 1 queued byte turns that into a failure.
    uint32_t errors = 77;
    PlatComStat stat = {99, 99};
    if (!w.peerSendsAck(port)) {
        result = Fail(why, "the device sent nothing");
    } else {
        // The byte reaches the queue in its own time.
        for (int i = 0; i < 2000; ++i) {
            // Polls with 1 ms sleeps for up to 2000 rounds, about two seconds or more, and stops
            // early when the call fails or a byte arrives. Running out of rounds is not handled
            // here; the count of 0 fails the check below.
            if (!PlatClearCommError(port, &errors, &stat) || stat.cbInQue != 0) {
                break;
            }
            PlatSleep(1);
        }
        // Room for 8 bytes though one is expected, so a stray second byte would show in the count
        // instead of staying unnoticed.
        unsigned char got[8] = {0};
        uint32_t done = 0;
        uint32_t code = 0;
        if (errors != 0 || stat.cbInQue != 1) {
            result = Fail(why, "ClearCommError: errors %lu, %lu queued, want 0 and 1", (unsigned long)errors,
                          (unsigned long)stat.cbInQue);
        } else if (!Transfer(port, 0, got, sizeof got, &done, &code) || done != 1 || got[0] != 0x06) {
            result = Fail(why, "read: %lu bytes, first 0x%02X, error %lu; want the one ACK", (unsigned long)done,
                          got[0], (unsigned long)code);
        } else if (!PlatClearCommError(port, &errors, &stat) || stat.cbInQue != 0) {
            result = Fail(why, "after the read %lu bytes still queued", (unsigned long)stat.cbInQue);
        }
    }
    PlatCloseHandle(port);
    return result;
}

// Reads one byte from a silent line. The count is what matters: it must be 0 whether the transfer
// ends as a success or with the time-out error, and any other error is a failure.
int ReadNothing(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    // Only the read's constant is set, so the read gives up after 100 ms whatever its length.
    // Without it the wait inside Transfer could last until a byte came.
    const PlatCommTimeouts t = {0, 0, 100, 0, 0};
    PlatSetCommTimeouts(port, &t);
    unsigned char byte = 0;
    uint32_t done = 9;
    uint32_t code = 0;
    const int ok = Transfer(port, 0, &byte, 1, &done, &code);
    PlatCloseHandle(port);
    // Windows completes a timed-out read with success and no bytes; Wine
    // completes it with ERROR_TIMEOUT.
    if (done != 0 || (!ok && code != kTimeout)) {
        return Fail(why, "read of an empty line: result %d, %lu bytes, error %lu", ok, (unsigned long)done,
                    (unsigned long)code);
    }
    return 1;
}

// Sends three bytes and expects all of them to be counted. A short count is a failure even when
// the transfer itself reports success.
int WriteBlock(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    SetLine(port, 9600, 8, PLAT_NOPARITY, PLAT_ONESTOPBIT, PLAT_DTR_CONTROL_DISABLE);
    // At 2 ms a byte the three bytes get 6 ms. At 9600 baud with 8N1 a byte takes 10 bits, a
    // little over 1 ms, so the block needs about 3 ms and fits.
    const PlatCommTimeouts t = {0xFFFFFFFFu, 0, 1000, 2, 0};
    PlatSetCommTimeouts(port, &t);
    unsigned char frame[] = {0x15, 0x15, 0x15};  // NAKs: the device answers no bytes outside frames
    uint32_t done = 0;
    uint32_t code = 0;
    const int ok = Transfer(port, 1, frame, sizeof frame, &done, &code);
    PlatCloseHandle(port);
    return ok && done == sizeof frame ? 1 : Fail(why, "write: result %d, %lu of 3 bytes, error %lu", ok, (unsigned long)done, (unsigned long)code);
}

// Runs the calls with both values that are not handles, because opens of ports report failure with
// one and the other creators with null. Each call must return 0 with error 6.
int BadHandles(const SeamWorld&, Why* why)
{
    const PlatHandle bad[] = {PLAT_INVALID_HANDLE, nullptr};
    for (PlatHandle h : bad) {
        PlatDcb dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        uint32_t status = 0;
        uint32_t errors = 0;
        // Each call sets its own error, read right after it.
        const struct {
            // The position in this list chooses the call in the switch below, so a new entry needs
            // its case at the same index; otherwise the wrong name is reported or the default
            // closes the handle.
            const char* op;
        } names[] = {{"GetCommState"}, {"GetCommModemStatus"}, {"ClearCommError"}, {"SetEvent"}, {"CloseHandle"}};
        for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
            int ok = 1;
            switch (i) {
            case 0: ok = PlatGetCommState(h, &dcb); break;
            case 1: ok = PlatGetCommModemStatus(h, &status); break;
            case 2: ok = PlatClearCommError(h, &errors, nullptr); break;
            case 3: ok = PlatSetEvent(h); break;
            default:
                // INVALID_HANDLE_VALUE is also the process's own pseudo-handle,
                // which CloseHandle takes and leaves open: only null is refused.
                if (h == PLAT_INVALID_HANDLE) {
                    // This continue belongs to the for loop, not to the switch, so the round ends
                    // without checking a result. It leaves four calls checked for
                    // INVALID_HANDLE_VALUE and five for null.
                    continue;
                }
                ok = PlatCloseHandle(h);
                break;
            }
            const uint32_t code = PlatGetLastError();
            if (ok || code != kInvalidHandle) {
                return Fail(why, "%s(%s): result %d error %lu, want 0 and 6", names[i].op,
                            h == nullptr ? "null" : "INVALID_HANDLE_VALUE", ok, (unsigned long)code);
            }
        }
    }
    return 1;
}

// --- events, threads, locks ---------------------------------------------------

int Events(const SeamWorld&, Why* why)
{
    // manual-reset, initial state, then: waits after one set
    const struct {
        int manual, initial;
        uint32_t first, second;
    } rows[] = {
        {1, 0, PLAT_WAIT_OBJECT_0, PLAT_WAIT_OBJECT_0},  // a manual-reset event stays signalled
        {0, 0, PLAT_WAIT_OBJECT_0, kWaitTimeout},        // an auto-reset one releases one wait
        {1, 1, PLAT_WAIT_OBJECT_0, PLAT_WAIT_OBJECT_0},
        {0, 1, PLAT_WAIT_OBJECT_0, kWaitTimeout},
    };
    for (const auto& r : rows) {
        const PlatHandle e = PlatCreateEvent(r.manual, r.initial);
        if (e == nullptr) {
            return Fail(why, "CreateEvent(%d, %d): error %lu", r.manual, r.initial, (unsigned long)PlatGetLastError());
        }
        // This wait has a side effect: on an auto-reset event that began set it takes the signal.
        // The set that follows then starts from a clear event, so the later waits measure that one
        // set alone.
        const uint32_t before = PlatWaitForSingleObject(e, 0);
        if (before != (r.initial ? PLAT_WAIT_OBJECT_0 : kWaitTimeout)) {
            PlatCloseHandle(e);
            return Fail(why, "CreateEvent(%d, %d): first wait %lu", r.manual, r.initial, (unsigned long)before);
        }
        // For an auto-reset event that began set, the sequence is: first wait 0, set, wait 0, wait
        // 258, reset, wait 258. A manual-reset one gives 0 for both waits after the set and 258
        // only after the reset.
        PlatSetEvent(e);
        const uint32_t first = PlatWaitForSingleObject(e, 0);
        const uint32_t second = PlatWaitForSingleObject(e, 0);
        PlatResetEvent(e);
        const uint32_t reset = PlatWaitForSingleObject(e, 10);
        // Closed before the results are compared, so one comparison can cover all the waits
        // without a close on each failing path.
        PlatCloseHandle(e);
        if (first != r.first || second != r.second || reset != kWaitTimeout) {
            return Fail(why, "CreateEvent(%d, %d): after a set the waits give %lu then %lu, after a reset %lu; want %lu, %lu, 258",
                        r.manual, r.initial, (unsigned long)first, (unsigned long)second, (unsigned long)reset,
                        (unsigned long)r.first, (unsigned long)r.second);
        }
    }
    return 1;
}

// Passes work to the probe thread and its findings back. It lives on the creator's stack and has
// no lock: the thread alone writes the findings, and the creator reads them only after joining it.
struct ThreadProbe {
    uint32_t* id;
    uint32_t seenId;
    PlatHandle mutex;
    uint32_t waitResult;
    int releaseResult;
    uint32_t releaseCode;
};

// Runs while the creator owns the mutex, so the wait must time out at once and the release must be
// refused.
uint32_t ProbeThread(void* arg)
{
    ThreadProbe* p = static_cast<ThreadProbe*>(arg);
    // Read as the very first act, to catch a creation that stores the id only after the new thread
    // has begun to run.
    p->seenId = *p->id;
    p->waitResult = PlatWaitForSingleObject(p->mutex, 0);
    p->releaseResult = PlatReleaseMutex(p->mutex);
    // The last error belongs to the calling thread, so it has to be picked up here; the creator
    // could not read it after the join.
    p->releaseCode = PlatGetLastError();
    return 0;
}

// Takes the mutex twice, lets another thread try it, then releases it three times. Results are
// collected first and judged after the handles are closed, so no failing comparison leaves a
// handle open.
int ThreadsAndMutexes(const SeamWorld&, Why* why)
{
    const PlatHandle m = PlatCreateMutex();
    if (m == nullptr) {
        return Fail(why, "CreateMutex: error %lu", (unsigned long)PlatGetLastError());
    }
    // Owned twice by this thread, released twice; a third release is refused.
    const uint32_t w1 = PlatWaitForSingleObject(m, 0);
    const uint32_t w2 = PlatWaitForSingleObject(m, 0);
    uint32_t id = 0;
    // The starting findings are wrong on purpose: a wait result of 0 where 258 is wanted and a
    // release result of 1 where 0 is wanted. A thread that never ran its body could not pass.
    ThreadProbe probe = {&id, 0, m, 0, 1, 0};
    const PlatHandle t = PlatCreateThread(ProbeThread, &probe, &id);
    if (t == nullptr) {
        PlatCloseHandle(m);
        return Fail(why, "CreateThread: error %lu", (unsigned long)PlatGetLastError());
    }
    // The join must come before the releases, or the probe could find the mutex free. It also
    // keeps probe and id in place for as long as the thread uses them.
    const uint32_t joined = PlatWaitForSingleObject(t, PLAT_INFINITE);
    const int r1 = PlatReleaseMutex(m);
    const int r2 = PlatReleaseMutex(m);
    const int r3 = PlatReleaseMutex(m);
    // Taken before the two closes, which may change the last error.
    const uint32_t r3code = PlatGetLastError();
    const int closedThread = PlatCloseHandle(t);
    const int closedMutex = PlatCloseHandle(m);
    if (w1 != PLAT_WAIT_OBJECT_0 || w2 != PLAT_WAIT_OBJECT_0) {
        return Fail(why, "the owner's waits give %lu and %lu, want 0 and 0", (unsigned long)w1, (unsigned long)w2);
    }
    if (joined != PLAT_WAIT_OBJECT_0 || id == 0 || probe.seenId != id) {
        return Fail(why, "thread: wait %lu, id %lu, the thread saw id %lu", (unsigned long)joined, (unsigned long)id,
                    (unsigned long)probe.seenId);
    }
    // Both halves are needed: the timed-out wait shows that the owner's hold shuts others out, and
    // error 288 shows that a thread cannot release what it does not own.
    if (probe.waitResult != kWaitTimeout || probe.releaseResult != 0 || probe.releaseCode != kNotOwner) {
        return Fail(why, "another thread: wait %lu (want 258), release %d error %lu (want 0 and 288)",
                    (unsigned long)probe.waitResult, probe.releaseResult, (unsigned long)probe.releaseCode);
    }
    if (r1 != 1 || r2 != 1 || r3 != 0 || r3code != kNotOwner) {
        return Fail(why, "releases %d %d %d (error %lu), want 1 1 0 (288)", r1, r2, r3, (unsigned long)r3code);
    }
    return closedThread == 1 && closedMutex == 1 ? 1 : Fail(why, "closing the thread and the mutex failed");
}

// --- clock ---------------------------------------------------------------------

int Clock(const SeamWorld&, Why* why)
{
    // Only a lower limit is checked, as a busy machine may sleep far longer than asked.
    const uint32_t before = PlatGetTickCount();
    PlatSleep(50);
    const uint32_t after = PlatGetTickCount();
    // The tick may lag a sleep by its resolution at either end (15.6 ms on
    // Windows; Wine's moves in steps as well).
    if (static_cast<uint32_t>(after - before) < 25) {
        return Fail(why, "Sleep(50) moved the tick by %lu ms", (unsigned long)(after - before));
    }
    PlatLocalTime a;
    PlatLocalTime b;
    // 2026-12-22 12:00:00 UTC and a day later, in any zone within 12 hours.
    if (!PlatToLocalTime(1797940800, &a) || !PlatToLocalTime(1797940800 + 86400, &b)) {
        return Fail(why, "ToLocalTime failed");
    }
    // The year is expected in full and the month counted from 1, unlike the C library's struct tm,
    // which would hold 126 and 11 here. The equal hours a day apart hold as long as the zone
    // changes no clock between the two instants.
    if (a.year != 2026 || a.month != 12 || a.day != 22 || b.day != 23 || a.hour != b.hour || a.minute != 0) {
        return Fail(why, "ToLocalTime gave %04d-%02d-%02d %02d:%02d and then day %d", a.year, a.month, a.day, a.hour,
                    a.minute, b.day);
    }
    // A coarse lower limit in seconds since 1970, enough to reject a result of 0 or -1.
    return PlatTimeNow() > 1600000000 ? 1 : Fail(why, "TimeNow %lld", (long long)PlatTimeNow());
}

// --- files ---------------------------------------------------------------------

int Folders(const SeamWorld& w, Why* why)
{
    // Needs a fresh scratch folder: nothing in these cases removes "made", so a second run in the
    // same place stops at the first check. No other case may create "absent" either, as the nested
    // create depends on its absence.
    char dir[512];
    char deep[512];
    In(w, "made", dir, sizeof dir);
    In(w, "absent\\inner", deep, sizeof deep);
    if (PlatPathExists(dir)) {
        return Fail(why, "%s exists before it is made", dir);
    }
    if (!PlatCreateDirectory(dir)) {
        return Fail(why, "CreateDirectory(%s): error %lu", dir, (unsigned long)PlatGetLastError());
    }
    // Making a folder that exists must fail with its own code, so that a caller can tell "already
    // there" from a real failure.
    const int again = PlatCreateDirectory(dir);
    const uint32_t againCode = PlatGetLastError();
    if (again || againCode != PLAT_ERROR_ALREADY_EXISTS) {
        return Fail(why, "second CreateDirectory: result %d error %lu, want 0 and 183", again, (unsigned long)againCode);
    }
    if (!PlatPathExists(dir)) {
        return Fail(why, "PathExists of a made folder is 0");
    }
    // Only the last part of a path is created. With "absent" not there, the call must fail with
    // error 3 and not build the whole chain.
    const int nested = PlatCreateDirectory(deep);
    const uint32_t nestedCode = PlatGetLastError();
    if (nested || nestedCode != kPathNotFound) {
        return Fail(why, "CreateDirectory under a missing folder: result %d error %lu, want 0 and 3", nested,
                    (unsigned long)nestedCode);
    }
    return 1;
}

// Makes a folder under one spelling and uses it under two others. On a file system that minds
// case, passing the names through unchanged would give three different folders, so an
// implementation there has to look for a match itself.
int FolderCase(const SeamWorld& w, Why* why)
{
    char made[512];
    char other[512];
    char file[512];
    In(w, "CaseDir", made, sizeof made);
    In(w, "casedir", other, sizeof other);
    In(w, "CASEDIR\\x.log", file, sizeof file);
    if (!PlatCreateDirectory(made)) {
        return Fail(why, "CreateDirectory: error %lu", (unsigned long)PlatGetLastError());
    }
    if (!PlatPathExists(other)) {
        return Fail(why, "a folder made as CaseDir is not found as casedir");
    }
    // Error 183 is the proof that "casedir" was matched to the existing folder; a success would
    // mean a second folder beside it.
    const int again = PlatCreateDirectory(other);
    if (again || PlatGetLastError() != PLAT_ERROR_ALREADY_EXISTS) {
        return Fail(why, "CreateDirectory(casedir) beside CaseDir: result %d error %lu, want 0 and 183", again,
                    (unsigned long)PlatGetLastError());
    }
    const PlatHandle f = PlatAppendOpen(file);
    if (f == nullptr) {
        return Fail(why, "AppendOpen(CASEDIR\\x.log): error %lu", (unsigned long)PlatGetLastError());
    }
    PlatAppendWrite(f, "x", 1);
    PlatAppendClose(f);
    char path[512];
    char got[8];
    In(w, "CaseDir\\x.log", path, sizeof path);
    // The file was written through CASEDIR and is read through the spelling first made. One byte
    // back shows that both lead to the same folder.
    return w.readFile(path, got, sizeof got) == 1 ? 1 : Fail(why, "the file is not in the folder made as CaseDir");
}

// Goes through one delete that works and three that must fail, each with its own code. The missing
// file and the missing folder are kept apart, 2 against 3.
int Deletes(const SeamWorld& w, Why* why)
{
    char file[512];
    char missing[512];
    char inMissing[512];
    char locked[512];
    In(w, "gone.log", file, sizeof file);
    In(w, "never.log", missing, sizeof missing);
    In(w, "nofolder\\never.log", inMissing, sizeof inMissing);
    In(w, "readonly.log", locked, sizeof locked);
    const PlatHandle f = PlatAppendOpen(file);
    const PlatHandle g = PlatAppendOpen(locked);
    if (f == nullptr || g == nullptr) {
        return Fail(why, "AppendOpen: error %lu", (unsigned long)PlatGetLastError());
    }
    // Both files are opened only to make them exist, and are closed before the deletes so that an
    // open handle plays no part in the results.
    PlatAppendClose(f);
    PlatAppendClose(g);
    if (!PlatDeleteFile(file) || PlatPathExists(file)) {
        return Fail(why, "DeleteFile of a closed file: error %lu", (unsigned long)PlatGetLastError());
    }
    const struct {
        const char* path;
        uint32_t code;
    } rows[] = {{missing, PLAT_ERROR_FILE_NOT_FOUND}, {inMissing, kPathNotFound}};
    for (const auto& r : rows) {
        const int ok = PlatDeleteFile(r.path);
        const uint32_t code = PlatGetLastError();
        if (ok || code != r.code) {
            return Fail(why, "DeleteFile(%s): result %d error %lu, want 0 and %lu", r.path, ok, (unsigned long)code,
                        (unsigned long)r.code);
        }
    }
    if (!w.makeReadOnly(locked)) {
        return Fail(why, "could not make %s read-only", locked);
    }
    // Win32 refuses this because of the file's own attribute, while POSIX unlink goes by the
    // permissions of the folder and would remove the file. The path is therefore checked again
    // afterwards, as the code alone would not show that the file survived.
    const int ok = PlatDeleteFile(locked);
    const uint32_t code = PlatGetLastError();
    if (ok || code != PLAT_ERROR_ACCESS_DENIED || !PlatPathExists(locked)) {
        return Fail(why, "DeleteFile of a read-only file: result %d error %lu, want 0 and 5 with the file kept", ok,
                    (unsigned long)code);
    }
    return 1;
}

// Interleaves two open appenders, then reopens the file, and compares the whole content. It needs
// day.log to be absent at the start, since text from an earlier run would come before the expected
// lines.
int Appends(const SeamWorld& w, Why* why)
{
    char path[512];
    char inMissing[512];
    In(w, "day.log", path, sizeof path);
    In(w, "nofolder\\day.log", inMissing, sizeof inMissing);
    const PlatHandle none = PlatAppendOpen(inMissing);
    const uint32_t noneCode = PlatGetLastError();
    if (none != nullptr || noneCode != kPathNotFound) {
        if (none != nullptr) {
            PlatAppendClose(none);
        }
        return Fail(why, "AppendOpen in a missing folder: error %lu, want null and 3", (unsigned long)noneCode);
    }
    // Two writers at once, as a second process appending to the day's log:
    // each write lands at the end.
    const PlatHandle a = PlatAppendOpen(path);
    const PlatHandle b = PlatAppendOpen(path);
    if (a == nullptr || b == nullptr) {
        if (a != nullptr) {
            PlatAppendClose(a);
        }
        return Fail(why, "two appenders to one file: error %lu", (unsigned long)PlatGetLastError());
    }
    // The order a, b, a is what tests the rule. A writer that kept its own position would put
    // "two" over "one" at offset 0, and "three" would land at offset 5 instead of 10.
    PlatAppendWrite(a, "one\r\n", 5);
    PlatAppendWrite(b, "two\r\n", 5);
    PlatAppendWrite(a, "three\r\n", 7);
    PlatAppendClose(a);
    PlatAppendClose(b);
    const PlatHandle c = PlatAppendOpen(path);
    if (c == nullptr) {
        return Fail(why, "reopen: error %lu", (unsigned long)PlatGetLastError());
    }
    PlatAppendWrite(c, "four\r\n", 6);
    PlatAppendClose(c);
    char got[64];
    // One byte of the buffer is held back for the terminator that the failure message needs.
    const long n = w.readFile(path, got, sizeof got - 1);
    const char want[] = "one\r\ntwo\r\nthree\r\nfour\r\n";
    // The lines add up to 5 + 5 + 7 + 6 = 23 bytes. The length is compared first, so memcmp never
    // looks at bytes that were not read.
    if (n != (long)(sizeof want - 1) || std::memcmp(got, want, sizeof want - 1) != 0) {
        // A result of -1 for an unreadable file ends the text at index 0, which prints it as empty
        // and avoids a negative index.
        got[n > 0 ? n : 0] = '\0';
        return Fail(why, "the file holds %ld bytes \"%s\"", n, got);
    }
    return 1;
}

// Compares the process's count of open descriptors before and after a run of opens and closes.
// With one kept by each log write the count would be 20 higher; the repetition makes a leak plain.
int NoDescriptorLeft(const SeamWorld& w, Why* why)
{
    char path[512];
    In(w, "leak.log", path, sizeof path);
    const int before = w.openDescriptors();
    if (before < 0) {
        return NotShown(why, "no count of the process's descriptors");
    }
    for (int i = 0; i < 20; ++i) {
        const PlatHandle f = PlatAppendOpen(path);
        if (f == nullptr) {
            return Fail(why, "AppendOpen %d: error %lu", i, (unsigned long)PlatGetLastError());
        }
        PlatAppendWrite(f, "line\r\n", 6);
        PlatAppendClose(f);
    }
    // A port that does not open is no failure here, because only the count matters; a failed open
    // must leave no descriptor behind either.
    const PlatHandle port = PlatOpenPort(w.port);
    if (port != PLAT_INVALID_HANDLE) {
        PlatCloseHandle(port);
    }
    const int after = w.openDescriptors();
    return after == before ? 1 : Fail(why, "%d descriptors before 20 log writes and a port open, %d after", before, after);
}

// Puts three waits in a row: one ended by the wake event, one by its time limit, one by input. The
// last two both return 1, so the byte count and the queue have to tell them apart.
int WaitPortInput(const SeamWorld& w, Why* why)
{
    const PlatHandle port = PlatOpenPort(w.port);
    if (port == PLAT_INVALID_HANDLE) {
        return Fail(why, "open: error %lu", (unsigned long)PlatGetLastError());
    }
    SetLine(port, 9600, 8, PLAT_NOPARITY, PLAT_ONESTOPBIT, PLAT_DTR_CONTROL_DISABLE);
    const PlatCommTimeouts t = {0xFFFFFFFFu, 0, 1000, 2, 0};
    PlatSetCommTimeouts(port, &t);
    // Auto-reset, so the wait that reports the wake also uses it up. The second wait depends on
    // this: with the signal still set it would return 2 again.
    const PlatHandle wake = PlatCreateEvent(0, 0);
    PlatOverlapped ov = {};
    ov.hEvent = PlatCreateEvent(1, 0);
    int result = 1;
    uint8_t first = 0;
    // Starts at 7 so that the wanted 0 must have been written by the call.
    uint32_t got = 7;
    uint32_t errors = 0;
    PlatComStat stat = {0, 0};
    PlatSetEvent(wake);
    int r = PlatWaitPortInput(port, &ov, &first, &got, wake, 1000);
    if (r != 2 || got != 0) {
        result = Fail(why, "with the wake event set: %d and %lu bytes, want 2 and 0", r, (unsigned long)got);
    } else if ((r = PlatWaitPortInput(port, &ov, &first, &got, wake, 50)) != 1 || got != 0) {
        result = Fail(why, "nothing for 50 ms after the wake was taken: %d and %lu bytes, want 1 and 0", r,
                      (unsigned long)got);
    } else if (!w.peerSendsAck(port)) {
        result = Fail(why, "the device sent nothing");
    } else if ((r = PlatWaitPortInput(port, &ov, &first, &got, wake, 5000)) != 1) {
        result = Fail(why, "with a byte on its way: %d, want 1", r);
    } else if (got == 1 ? first != 0x06 : got != 0) {
        result = Fail(why, "took %lu bytes, first 0x%02X; want none or the ACK", (unsigned long)got, first);
    } else if (got == 0) {
        // The byte waits in the queue for the reader's read.
        for (int i = 0; i < 2000 && PlatClearCommError(port, &errors, &stat) && stat.cbInQue == 0; ++i) {
            PlatSleep(1);
        }
        // Having been woken with nothing in hand, the case must find exactly one byte in the
        // queue. A count of 0 here would mean the wait ended without any input.
        if (stat.cbInQue != 1) {
            result = Fail(why, "woken for input with %lu bytes queued, want 1", (unsigned long)stat.cbInQue);
        }
    }
    PlatCloseHandle(ov.hEvent);
    PlatCloseHandle(wake);
    PlatCloseHandle(port);
    return result;
}

// Ties a rule in words to the function that checks it. The three texts are only printed; run alone
// decides, returning 1 when the rule holds, 0 when it does not and a negative number when it
// cannot be seen.
struct Case {
    const char* op;
    const char* input;
    const char* win32;  // what Win32 does
    int (*run)(const SeamWorld&, Why*);
};

// A case runs only if it is listed here, in this order and in one shared scratch folder. A new
// file case needs names of its own and must not create "absent" or "nofolder", which other cases
// need to be missing.
const Case kCases[] = {
    {"OpenPort", "a COMn the system lacks, COM9, LPT1", "INVALID_HANDLE_VALUE, error 2 (ERROR_FILE_NOT_FOUND)", OpenMissing},
    {"PortDevice", "the port's name, into room enough, 5 bytes and none", "0 (the name is the device); where names are mapped 1 with the device, cut to fit; 0 into no room", PortDevice},
    {"OpenPort", "the port while it is held", "INVALID_HANDLE_VALUE, error 5 (share mode 0; Wine opens it); opens again once closed", OpenTwice},
    {"OpenPort", "the port", "share mode 0: no other program opens it", OpenExclusive},
    {"SetCommTimeouts+WriteFile", "multiplier M, constant C, N bytes", "the write is bounded by M x N + C ms", WriteTimeLimit},
    {"SetCommState", "every speed, parity, data size and stop size the settings allow", "the driver sets the line so", LineSettings},
    {"SetCommState", "ByteSize 4 or 9, Parity 5, StopBits 3", "0, error 87 (ERROR_INVALID_PARAMETER; Wine: 50)", LineRefused},
    {"SetCommState+EscapeCommFunction", "DTR control disabled, SETDTR, CLRDTR", "disabled lowers DTR and never raises it; SETDTR raises, CLRDTR lowers", DtrLines},
    {"GetCommModemStatus", "the port", "on failure the status word is left as it was; on success only MS_ bits", ModemStatusKept},
    {"ClearCommError+ReadFile", "one byte from the device", "no errors, cbInQue 1; the read takes it and the queue is empty", QueueAndRead},
    {"ReadFile", "nothing queued, read time-out 100 ms", "completes with 0 bytes (Wine: error 1460)", ReadNothing},
    {"WriteFile", "3 bytes", "completes with 3 bytes", WriteBlock},
    {"WaitPortInput", "the wake event set; then nothing for 50 ms; then a byte from the device",
     "2 (the auto-reset event taken); 1 with no byte; 1 with the byte taken (Win32's pending one-byte read) or queued",
     WaitPortInput},
    {"port, event and close calls", "INVALID_HANDLE_VALUE and null (CloseHandle: null)", "0, error 6 (ERROR_INVALID_HANDLE)", BadHandles},
    {"CreateEvent+SetEvent+ResetEvent+Wait", "manual and auto reset, both initial states", "manual stays set, auto releases one wait; reset clears", Events},
    {"CreateMutex+CreateThread+Wait+ReleaseMutex", "owner waits twice, another thread", "recursive owner; others time out (258) and cannot release (288); the id is set before the thread runs", ThreadsAndMutexes},
    {"GetTickCount+Sleep+ToLocalTime+TimeNow", "Sleep(50), 2026-12-22 12:00 UTC", "the tick moves by the sleep; local date of an instant", Clock},
    {"CreateDirectory+PathExists", "a new folder, again, one under a missing folder", "1; then 0 with 183; under a missing folder 0 with 3", Folders},
    {"CreateDirectory+PathExists+AppendOpen", "CaseDir, then casedir and CASEDIR", "names match whatever their case", FolderCase},
    {"DeleteFile", "a file, a missing one, one in a missing folder, a read-only one", "1; 0 with 2; 0 with 3; 0 with 5 and the file kept", Deletes},
    {"AppendOpen+AppendWrite+AppendClose", "two appenders at once, a reopen, a missing folder", "every write at the end, shared for writing; null with 3", Appends},
    {"AppendOpen+AppendClose", "20 log writes and a port open", "every descriptor released", NoDescriptorLeft},
};

} // namespace

// Runs the cases one after another, prints a line for each and a summary, and returns the number
// that failed. A failure does not stop the run. A return of 0 means that none failed, though some
// may have been reported as n/a.
int RunSeamContract(const SeamWorld& world, SeamPrint print)
{
    int failures = 0;
    for (const Case& c : kCases) {
        Why why;
        // Emptied for each case, so the text printed can only be this case's own.
        why.text[0] = '\0';
        const int r = c.run(world, &why);
        char line[1024];
        if (r == 1) {
            std::snprintf(line, sizeof line, "ok %s: %s -> %s", c.op, c.input, c.win32);
        } else if (r < 0) {
            std::snprintf(line, sizeof line, "n/a %s: %s (%s) -> %s", c.op, c.input, why.text, c.win32);
        } else {
            // Only this branch counts, so n/a results stay out of the total while the summary's
            // "of" figure still includes them.
            ++failures;
            std::snprintf(line, sizeof line, "FAILED %s: %s -> %s: %s", c.op, c.input, c.win32, why.text);
        }
        print(line);
    }
    char summary[128];
    std::snprintf(summary, sizeof summary, "%s: %d case(s) of %u failed", world.name, failures,
                  (unsigned)(sizeof kCases / sizeof kCases[0]));
    print(summary);
    return failures;
}
