// Control of the simulated platform that the test suite links in place of Win32.
//
// The simulated platform implements every operation of transport/platform.h:
// - drive C is a temporary folder per test ("c:\a\b" and "C:\a\b" map to <root>/c/a/b,
//   a relative path maps to <root>/cwd/<path>);
// - one serial line with a scripted device on it (COM1..COM4 all reach it unless
//   made absent), its DSR/CTS lines, its input queue and a record of what was written;
// - a virtual millisecond tick: each PlatGetTickCount call advances it by one step
//   (1 ms by default), but only once the reader thread is idle (nothing waiting in
//   the input queue while the reader is awake, no read being delivered), so tests
//   are deterministic against the real reader thread; PlatSleep advances it likewise;
// - a settable local clock for dates;
// - fault injection: any failable operation can fail on its Nth call with a code;
// - records of handles, threads, line settings, DTR levels and exits.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "transport/platform.h"

namespace sim {

typedef std::vector<uint8_t> Bytes;

// ---- lifetime ----------------------------------------------------------------
// Fresh platform: new temp drive C (empty), no faults, device present with DSR on,
// CTS on, silent; tick at 0; local clock 2026-12-22 10:00:00; records cleared.
void Reset();
// Removes the temp folder. Called by the fixture's TearDown.
void Cleanup();
// Host-side path of a Windows path ("c:\\Kestrova\\Serial" -> /tmp/.../c/Kestrova/Serial).
std::string HostPath(const std::string& windowsPath);
// Creates a directory (and parents) / writes a file at a Windows path, as test set-up.
void MakeDir(const std::string& windowsPath);
void WriteFileBytes(const std::string& windowsPath, const std::string& content);
// Whole content of a file at a Windows path ("" when absent); FileExists tells.
std::string ReadFileBytes(const std::string& windowsPath);
bool FileExists(const std::string& windowsPath);
// Makes deletion of this path fail with the code (as a file in use would).
void LockFile(const std::string& windowsPath, uint32_t code);

// ---- clocks ------------------------------------------------------------------
void SetTick(uint32_t tick);
uint32_t Tick();
void SetTickStep(uint32_t ms);
// Local clock: PlatTimeNow returns this instant; PlatToLocalTime converts with UTC
// as the local zone, so tests name dates directly.
void SetLocalTime(int year, int month, int day, int hour, int minute, int second);
int64_t Seconds(int year, int month, int day, int hour, int minute, int second);

// ---- faults ------------------------------------------------------------------
enum class Op {
    OpenPort, SetupComm, SetCommTimeouts, GetCommState, SetCommState, EscapeCommFunction,
    GetCommModemStatus, ClearCommError, ReadFile, WriteFile, GetOverlappedResult,
    CreateEvent, CreateThread, CreateMutex, CreateDirectory, DeleteFile, AppendOpen,
    Count
};
const char* OpName(Op op);
// The nth call of op from now (1 = the next one) fails with code. Several may be armed.
void FailNth(Op op, int n, uint32_t code);
// The nth failable call from now made on the test's (host) thread, whatever the op,
// fails with code. Calls on the reader thread are not counted here (its idle
// polling is not deterministic); use FailNth for reader-side faults.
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
void SetAbsentPorts(const std::set<std::string>& names);
// The DCB that GetCommState reports (DCBlength is then set by the caller's value).
void SetReportedDcb(const PlatDcb& dcb);
void SetDsr(bool on);
void SetCts(bool on);
// DSR level for the successive successful GetCommModemStatus polls from now; the
// last value repeats.
void SetDsrPattern(const std::vector<bool>& pattern);
// GetCommModemStatus polls (1-based, counted from now, failures included) that fail with code.
void FailModemPolls(const std::set<int>& polls, uint32_t code);
int ModemPolls();

// Bytes the device has sent: they wait in the port's input queue now, or once the
// virtual tick has advanced delayMs from now.
void DeviceSend(const Bytes& bytes, uint32_t delayMs = 0);
// How the device answers each frame the library writes (STX .. ETX BCC, counted by
// length as a receiver would). Step i answers the ith frame written from now;
// after the last step the device is silent. Bytes written outside frames
// (ACK/NAK) get no answer.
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
std::vector<Bytes> FramesReceived();
Bytes Written();
// Each WriteFile block in order (failed writes included, as attempted).
std::vector<Bytes> WriteBlocks();
// Bytes still in the port's input queue.
size_t InputQueued();

// Outcome of the next WriteFile calls (one entry each, in order; then "at once").
enum class WriteMode {
    AtOnce,                // TRUE at once (reported count = value if non-zero, else length)
    Pending,               // ERROR_IO_PENDING, then GetOverlappedResult gives all bytes
    PendingShort,          // ERROR_IO_PENDING, then GetOverlappedResult gives `value` bytes
    PendingIncomplete,     // ERROR_IO_PENDING, then `value` ERROR_IO_INCOMPLETE answers, then all
    FailAtOnce,            // FALSE with code `value`
    PendingWaitFails,      // ERROR_IO_PENDING, then GetOverlappedResult fails with code `value`
};
void QueueWriteOutcome(WriteMode mode, uint32_t value = 0);
// Outcome of the next ReadFile calls (one entry each; then "at once").
enum class ReadMode {
    AtOnce,
    Pending,               // ERROR_IO_PENDING, GetOverlappedResult delivers
    PendingIncomplete,     // ERROR_IO_PENDING, `value` ERROR_IO_INCOMPLETE answers, then delivers
    FailAtOnce,            // FALSE with code `value`; nothing taken from the queue
    PendingWaitFails,      // ERROR_IO_PENDING, GetOverlappedResult fails with `value`; nothing taken
};
void QueueReadOutcome(ReadMode mode, uint32_t value = 0);
// Lengths asked for by each ReadFile so far.
std::vector<uint32_t> ReadRequests();

// ---- records -----------------------------------------------------------------
std::vector<uint32_t> SetupCommCalls();   // in, out of the last SetupComm (empty if none)
PlatCommTimeouts LastTimeouts();
bool HasAppliedDcb();
PlatDcb LastAppliedDcb();
std::string LastOpenedPort();
// DTR level after each EscapeCommFunction (true = high), in order.
std::vector<bool> DtrHistory();
bool Dtr();
// Handle lifecycle, in order: "create event 3", "close event 3", "create mutex 4",
// "create port 5", "create thread 6", "close thread 6", ... (kind and number).
std::vector<std::string> HandleLog();
// Handles of each kind not closed yet ("event", "mutex", "port", "thread"); files excluded.
int OpenHandles();
int OpenHandles(const std::string& kind);
int OpenFiles();
int ThreadsStarted();
int ThreadsEnded();
// True while the reader thread is blocked waiting on an event (paused).
bool ReaderBlocked();
// Waits (real time, up to 5 s) until the reader thread is blocked or has ended.
bool WaitReaderIdle();
// PlatExitProcess calls std::exit(0); tests observe it with EXPECT_EXIT.

}  // namespace sim
