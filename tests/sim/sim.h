// Control of the simulated platform that the test suite links in place of Win32.
//
// The simulated platform implements every operation of core/platform.h:
// - drive C is a temporary folder per test ("c:\a\b" and "C:\a\b" map to <root>/c/a/b,
//   a relative path maps to <root>/cwd/<path>);
// - one serial line with a scripted device on it (COM1..COM4 all reach it unless
//   made absent), its DSR/CTS lines, its input queue and a record of what was written;
// - a virtual millisecond tick: each PlatGetTickCount call advances it by one step
//   (1 ms by default), but only once the reader thread is idle (nothing waiting in
//   the input queue while the reader is awake, no read being delivered), so tests
//   are deterministic against the real reader thread; PlatSleep advances it likewise
//   (details under "clocks" below);
// - a settable local clock for dates;
// - fault injection: any failable operation can fail on its Nth call with a code;
// - records of handles, threads, line settings, DTR levels and exits.
//
// Threads: the thread that called Reset is the host thread (the test's); a thread
// made by PlatCreateThread is a reader thread. Any other thread counts as the host
// for the clocks, but its calls are not counted by FailNthHostCall.
// Handles are small numbers counted from 1 at each Reset (never 0 or -1), never
// reused within a test; file handles are numbered apart, from 100000.
// Every call of an operation in enum Op counts (Calls), and armed faults take
// precedence over everything else the call would do; a call that fails so, or on
// an invalid handle, takes nothing from the queued read/write outcomes.
// A thread left running by a test (e.g. no EndComm) is reported on stderr by the
// next Reset and parked for good at its next platform call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/platform.h"

namespace sim {

typedef std::vector<uint8_t> Bytes;

// ---- lifetime ----------------------------------------------------------------
// Fresh platform: new temp drive C (empty), no faults, device present with DSR on,
// CTS on, silent; tick at 0; local clock 2026-12-22 10:00:00; records cleared.
// Joins the threads of the previous test that have ended and closes its files.
void Reset();
// Removes the temp folder and joins ended threads. Called by the fixture's TearDown.
void Cleanup();
// Host-side path of a Windows path ("c:\\Kestrova\\Serial" -> /tmp/.../c/Kestrova/Serial).
// Any drive letter X maps to <root>/x (only c exists); a path starting with a
// backslash maps to drive C. As on Windows, each component matches an existing
// entry whatever its case ("C:\\KESTROVA" finds "c:\\Kestrova"); "." and ".."
// are resolved, never above the drive.
std::string HostPath(const std::string& windowsPath);
// Creates a directory (and parents) / writes a file at a Windows path, as test set-up.
void MakeDir(const std::string& windowsPath);
void WriteFileBytes(const std::string& windowsPath, const std::string& content);
// Whole content of a file at a Windows path ("" when absent); FileExists tells.
std::string ReadFileBytes(const std::string& windowsPath);
bool FileExists(const std::string& windowsPath);
// Makes deletion of this path fail with the code (as a file in use would) while
// it exists (an absent file still gives ERROR_FILE_NOT_FOUND); code 0 unlocks.
// Seam file codes: PlatCreateDirectory 183 when present, 3 when the parent is
// missing; PlatDeleteFile 2 when absent, 3 when its folder is missing, 5 on a directory; PlatAppendOpen 3 when the
// directory is missing, 5 on a directory. Files are written byte for byte.
void LockFile(const std::string& windowsPath, uint32_t code);
// Another process sharing the file: after each successful PlatAppendWrite to the
// file at this path, the bytes are appended to it through a descriptor of their
// own, so a line written in several writes shows them inside it. "" stops it.
// As CreateFileA with OPEN_ALWAYS, a successful PlatAppendOpen sets the thread's
// error code to 0 for a new file and ERROR_ALREADY_EXISTS for an existing one;
// PlatPathExists sets ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND (3) for a
// missing path, as GetFileAttributesA does.
void SetSecondWriter(const std::string& windowsPath, const std::string& bytes);

// ---- clocks ------------------------------------------------------------------
// Tick() is the value the next PlatGetTickCount returns. On the host thread
// PlatGetTickCount first waits (real time) until the line is quiescent, then moves
// the delayed device bytes due at or before Tick() into the input queue and, if
// any moved, waits for quiescence again; then it returns Tick() and adds the step.
// Quiescent: every live reader thread is blocked on a non-signalled event (paused)
// or has ended, or has settled: it has asked ClearCommError for the queue counts
// twice in a row, with no ReadFile between, since the line last changed (bytes
// queued, an event set), so it has seen what waits and chosen what to do with it (read
// it, or leave it while its ring is full). So bytes that arrived up to a tick are
// in the library's ring before that tick is returned, and what the reader does
// after finding the queue empty (answering a drain request) is done by then.
// On a reader thread PlatGetTickCount returns Tick() without waiting or advancing.
// PlatSleep(ms) on the host waits for quiescence, then moves the tick through the
// due times of delayed bytes within the sleep (waiting for quiescence after each),
// and ends with the tick ms later; on a reader thread it is a real sleep.
// Safety: a wait for quiescence that lasts SetGateLimit ms of real time (10 s by
// default) prints a diagnostic to stderr, counts in GateTimeouts and switches the
// waiting off until the next Reset, so a broken library fails instead of hanging.
void SetTick(uint32_t tick);
uint32_t Tick();
void SetTickStep(uint32_t ms);
void SetGateLimit(uint32_t ms);
int GateTimeouts();
// Local clock: PlatTimeNow returns this instant; PlatToLocalTime converts with UTC
// as the local zone, so tests name dates directly.
void SetLocalTime(int year, int month, int day, int hour, int minute, int second);
int64_t Seconds(int year, int month, int day, int hour, int minute, int second);

// Timed waits: a wait on an event with a finite time-out other than 0, made on
// the host thread, runs on the virtual tick: once the line is quiescent it
// returns at once if the event is set; else the tick jumps to the next due
// device bytes before the end of the time-out, which move into the queue, and
// it looks again; with none left before the end, the tick is put at the end
// and the wait times out (bytes due just then come with the next reading). A reader asleep in PlatWaitPortInput
// with nothing queued counts as blocked.

// ---- environment -------------------------------------------------------------
// The value PlatGetEnvironmentVariable gives for a name; value nullptr unsets it.
// Reset unsets every name, except that KESTROVA_WAITS takes the value of the
// test process's own KESTROVA_SIM_WAITS when that is set (a suite run in each
// wait mode).
void SetEnv(const std::string& name, const char* value);
// What PlatQuietWaitsByDefault answers (Reset: false, as on Windows).
void SetQuietWaitsByDefault(bool quiet);

// ---- faults ------------------------------------------------------------------
enum class Op {
    OpenPort, SetupComm, SetCommTimeouts, GetCommState, SetCommState, EscapeCommFunction,
    GetCommModemStatus, ClearCommError, ReadFile, WriteFile, GetOverlappedResult,
    CreateEvent, CreateThread, CreateMutex, CreateDirectory, DeleteFile, AppendOpen,
    Count
};
const char* OpName(Op op);
// The nth call of op from now (1 = the next one) fails with code. Several may be armed.
// The failing call sets the last error to code and returns 0 (null for the Create
// operations and AppendOpen, PLAT_INVALID_HANDLE for OpenPort). ReadFile/WriteFile
// fail at once; GetOverlappedResult fails its wait, which abandons the transfer
// (nothing delivered or written) unless code is PLAT_ERROR_IO_INCOMPLETE.
void FailNth(Op op, int n, uint32_t code);
// The nth failable call from now made on the test's (host) thread, whatever the op,
// fails with code. Calls on the reader thread are not counted here (its idle
// polling is not deterministic); use FailNth for reader-side faults. One at a time:
// a new call replaces the armed one and clears HostInjection.
void FailNthHostCall(int n, uint32_t code);
struct Injection {
    bool fired = false;
    Op op = Op::Count;
    uint32_t code = 0;
};
// What FailNthHostCall made fail, if anything.
Injection HostInjection();
// Calls of op so far (all threads).
int Calls(Op op);

// ---- the device on the line -------------------------------------------------
// Port names that CreateFile cannot open (ERROR_FILE_NOT_FOUND). Default: none.
// PlatOpenPort takes "COM1".."COM4" (any case; other names give
// ERROR_FILE_NOT_FOUND); a second open while the port is open gives
// ERROR_ACCESS_DENIED. Every port operation on a null, unknown or closed handle
// fails with ERROR_INVALID_HANDLE (6). Closing the port empties its input queue.
void SetAbsentPorts(const std::set<std::string>& names);
// The devices PlatPortDevice reports for port names (upper case), as a platform
// that maps names does. Default: none, as on Windows, where COMn is the device.
void SetPortDevices(const std::map<std::string, std::string>& devices);
// The DCB that GetCommState reports (DCBlength is then set by the caller's value).
// Default: BaudRate 19200, ByteSize 8, NOPARITY, ONESTOPBIT, fBinary 1, fParity 0,
// fOutxCtsFlow 1, fDtrControl 1, fDsrSensitivity 1, fTXContinueOnXoff 1,
// fRtsControl 1, fAbortOnError 1, XonLim 2048, XoffLim 512, XonChar 0x11,
// XoffChar 0x13, EofChar 0x1A, the rest 0. A successful SetCommState becomes the
// reported DCB, as on a real port; it fails with 87 for ByteSize outside 5..8,
// Parity above 4, StopBits above 2, BaudRate 0, and what Win32 refuses: XonChar
// equal to XoffChar, 5 data bits with TWOSTOPBITS, 6 to 8 with ONE5STOPBITS (1).
void SetReportedDcb(const PlatDcb& dcb);
void SetDsr(bool on);
void SetCts(bool on);
// DSR level for the successive successful GetCommModemStatus polls from now; the
// last value repeats.
void SetDsrPattern(const std::vector<bool>& pattern);
// GetCommModemStatus polls (1-based, counted from now, failures included) that fail with code.
// A failing poll sets the last error and leaves *status as it was.
void FailModemPolls(const std::set<int>& polls, uint32_t code);
// GetCommModemStatus calls since Reset, failures included.
int ModemPolls();

// Bytes the device has sent: they wait in the port's input queue now, or once the
// virtual tick has advanced delayMs from now (due at Tick() + delayMs; bytes due
// at the same tick keep the order in which they were sent).
void DeviceSend(const Bytes& bytes, uint32_t delayMs = 0);
// How the device answers each frame the library writes (STX .. ETX BCC, counted by
// length as a receiver would). Step i answers the ith frame written from now;
// after the last step the device is silent. Bytes written outside frames
// (ACK/NAK) get no answer. Every frame is answered, whatever its BCC. A chunk with
// delay 0 enters the input queue at once, within the write that completed the
// frame; a later one at the tick of that moment plus its delay.
struct Chunk {
    uint32_t delayMs;
    Bytes bytes;
};
typedef std::vector<Chunk> Answer;
void ScriptAnswers(const std::vector<Answer>& answers);
// Frame bytes of a text with its correct BCC, or with a given BCC.
Bytes Frame(const std::string& text);
Bytes FrameWithBcc(const std::string& text, uint8_t bcc);
// Common answers.
Answer Ack();
Answer Nak();
Answer Silence();
Answer Noise(uint8_t byte);
Answer AckThenReply(const Bytes& reply, uint32_t delayMs = 0);
// Frames the device has received (whole frames only, as written) and every byte written.
// The device receives the bytes that went out: the whole block of a write that
// completes at once, the first `value` bytes of a PendingShort write, nothing of a
// failed write; a pending write reaches it when GetOverlappedResult completes it.
// Its frame parser carries on across writes, as a receiver on the line would.
std::vector<Bytes> FramesReceived();
Bytes Written();
// Each WriteFile block in order (failed writes included, as attempted).
std::vector<Bytes> WriteBlocks();
// Bytes still in the port's input queue.
size_t InputQueued();
// The error bits (PLAT_CE_*) that the next successful ClearCommError made by a
// reader thread with a COMSTAT reports, once; later calls report 0 again.
void ReportCommErrors(uint32_t bits);
// Every ReadFile fails at once with code, taking nothing, until the virtual tick
// reaches `tick` (a driver that cannot deliver what it reports as waiting); the
// first PlatGetTickCount at or past it lets the reader catch up before it returns.
void FailReadsUntil(uint32_t tick, uint32_t code);
// The adapter is gone until the virtual tick reaches `tick`: every ClearCommError,
// ReadFile and PlatWaitPortInput on the port fails at once with code (a poll that
// reports a hang-up), queued bytes stay queued; the first PlatGetTickCount at or
// past it brings the adapter back. Meanwhile a reader's PlatSleep runs on the
// virtual clock (a reader asleep before its tick counts as idle; one whose tick
// has come must look at the port and sleep again before the clock moves on;
// 20 ms of real time end it early, for the host's untimed waits). A reader
// that retries without sleeping never lets the clock move: the gate stops it.
void UnplugPort(uint32_t tick, uint32_t code);

// Outcome of the next WriteFile calls (one entry each, in order; then "at once").
enum class WriteMode {
    AtOnce,                // TRUE at once (reported count = value if non-zero, else length)
    Pending,               // ERROR_IO_PENDING, then GetOverlappedResult gives all bytes
    PendingShort,          // ERROR_IO_PENDING, then GetOverlappedResult gives `value` bytes
    PendingIncomplete,     // ERROR_IO_PENDING, then `value` ERROR_IO_INCOMPLETE answers, then all
    FailAtOnce,            // FALSE with code `value`
    PendingWaitFails,      // ERROR_IO_PENDING, then GetOverlappedResult fails with code `value`
};
// The overlapped record's event is reset when a transfer starts and set when it
// completes or is left pending; the pending state is kept per PlatOverlapped address.
void QueueWriteOutcome(WriteMode mode, uint32_t value = 0);
// Outcome of the next ReadFile calls (one entry each; then "at once").
enum class ReadMode {
    AtOnce,
    Pending,               // ERROR_IO_PENDING, GetOverlappedResult delivers
    PendingIncomplete,     // ERROR_IO_PENDING, `value` ERROR_IO_INCOMPLETE answers, then delivers
    FailAtOnce,            // FALSE with code `value`; nothing taken from the queue
    PendingWaitFails,      // ERROR_IO_PENDING, GetOverlappedResult fails with `value`; nothing taken
};
// A read takes min(length, queued) bytes; a pending one takes them when
// GetOverlappedResult delivers.
void QueueReadOutcome(ReadMode mode, uint32_t value = 0);
// Lengths asked for by each ReadFile so far (failed calls included).
std::vector<uint32_t> ReadRequests();

// ---- records -----------------------------------------------------------------
std::vector<uint32_t> SetupCommCalls();   // in, out of the last SetupComm (empty if none)
PlatCommTimeouts LastTimeouts();
bool HasAppliedDcb();
PlatDcb LastAppliedDcb();
// The name given to the last PlatOpenPort call, whether it succeeded or not.
std::string LastOpenedPort();
// DTR level after each successful EscapeCommFunction (true = high), in order;
// DTR is low at Reset.
std::vector<bool> DtrHistory();
// Beside each entry of DtrHistory: the reader threads started and not yet ended
// (their routine has not returned) at that change.
std::vector<int> DtrReadersAlive();
bool Dtr();
// Every change of the DTR level since Reset, 'H' up and 'L' down, whatever made
// it: EscapeCommFunction, or SetCommState's DTR control (enable raises the
// line, disable lowers it, as a driver applies the record).
std::string DtrMoves();
// Handle lifecycle, in order: "create event 3", "close event 3", "create mutex 4",
// "create port 5", "create thread 6", "close thread 6", ... (kind and number).
// Files are not listed. Closing an unknown, closed or file handle fails with
// ERROR_INVALID_HANDLE and is listed as "close-invalid <number>" (signed decimal).
std::vector<std::string> HandleLog();
// How HandleLog names an open handle ("event 3"); "" for a null, closed or file handle.
std::string HandleId(PlatHandle h);
// Handles of each kind not closed yet ("event", "mutex", "port", "thread"); files excluded.
int OpenHandles();
int OpenHandles(const std::string& kind);
int OpenFiles();
// Threads made by PlatCreateThread since Reset, and those whose routine has returned.
int ThreadsStarted();
int ThreadsEnded();
// True while the reader thread is blocked waiting on an event (paused): some reader
// thread is alive and every live one is waiting on a non-signalled event.
bool ReaderBlocked();
// True while some live reader thread is blocked waiting on this event (with
// quiet waits an awake reader is blocked too, on the port: this tells a paused
// reader, waiting on its wake event, from an awake one).
bool ReaderWaitsOn(PlatHandle event);
// Waits (real time, up to 5 s) until every reader thread is blocked or has ended;
// true at once when none is alive, false when the time ran out.
bool WaitReaderIdle();

}  // namespace sim
