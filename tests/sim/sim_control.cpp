// The control API of the simulated platform (sim.h): set-up, scripting and records.

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/sim_internal.h"

using namespace sim::detail;

namespace sim {

namespace {

// kStx and kEtx enclose the text of a frame; kAck and kNak are answers of a single byte.
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

// Takes the threads of the test that ends: the ended ones are handed back to be
// joined outside the lock, the running ones are detached and kept for good.
std::vector<std::thread> TakeThreads(State& s, bool all)
{
    std::vector<std::thread> joins;
    std::vector<std::shared_ptr<ThreadRec>> keep;
    for (auto& rec : s.threads) {
        if (rec->ended) {
            // Cleanup followed by Reset meets the same ended record twice. The first call moves
            // the std::thread out, which leaves it no longer joinable, so the second call does not
            // try to join it again.
            if (rec->th.joinable()) {
                joins.push_back(std::move(rec->th));
            }
            // With `all` false, as from Cleanup, the record of an ended thread stays in the list
            // although its std::thread has gone to the caller. Reset passes true and drops it.
            if (!all) {
                keep.push_back(rec);
            }
        } else if (all) {
            std::fprintf(stderr,
                         "sim: thread %u (handle %lu) is still running at Reset; it is left behind "
                         "and parked at its next platform call\n",
                         rec->id, static_cast<unsigned long>(rec->number));
            if (rec->th.joinable()) {
                // Destroying a std::thread that is still joinable ends the process, so a running
                // one has to be detached before its record can be let go.
                rec->th.detach();
            }
            s.zombies.push_back(rec);
        } else {
            keep.push_back(rec);
        }
    }
    s.threads = std::move(keep);
    return joins;
}

// Callers run this after their lock scope has closed: joining with the state's mutex held would
// hang if the thread still needed that mutex to finish. TakeThreads hands over joinable threads
// only, which join() requires.
void JoinAll(std::vector<std::thread>& joins)
{
    for (auto& th : joins) {
        th.join();
    }
}

// The caller holds the lock. With no running thread the answer is true, whereas ReaderBlocked
// answers false in that case.
bool AllReadersIdle(const State& s)
{
    for (const auto& rec : s.threads) {
        if (!rec->ended && !ThreadBlocked(*rec)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- lifetime -----------------------------------------------------------------------

void Reset()
{
    State& s = St();
    std::vector<std::thread> joins;
    {
        Lock lock(s.mu);
        joins = TakeThreads(s, true);
        // File entries hold real descriptors of the host, opened by PlatAppendOpen; those a test
        // left open are closed here.
        for (auto& entry : s.handles) {
            if (entry.second->kind == Kind::File && entry.second->fd >= 0) {
                ::close(entry.second->fd);
            }
        }
        ++s.generation;
        // The assignment goes through the Fresh base, so only members declared there return to
        // their initial values; what State declares itself is untouched. A new setting that must
        // not leak from one test to the next belongs in Fresh.
        static_cast<Fresh&>(s) = Fresh{};
        // The thread that calls Reset becomes the host thread of the new test. This and the
        // environment entry below are written after the assignment to Fresh, which therefore
        // cannot undo them.
        s.hostId = std::this_thread::get_id();
        // A suite run once per wait mode names its mode to every test's platform.
        if (const char* waits = std::getenv("KESTROVA_SIM_WAITS")) {
            s.env["KESTROVA_WAITS"] = waits;
        }
        // The old drive has to go first: EnsureRoot returns at once while a root is set, and the
        // new test would start with the files of the last one.
        RemoveRoot();
        EnsureRoot();
        SetLastError(0);
        NotifyAll();   // threads of the earlier test waiting in the platform go and park
    }
    JoinAll(joins);
}

void Cleanup()
{
    State& s = St();
    std::vector<std::thread> joins;
    {
        Lock lock(s.mu);
        // Lighter than Reset: ended threads are joined and the drive is deleted, but running
        // threads, handles and records stay, so they can still be queried. A path mapped after
        // this makes a new drive, because MapPath calls EnsureRoot.
        joins = TakeThreads(s, false);
        RemoveRoot();
    }
    JoinAll(joins);
}

std::string HostPath(const std::string& windowsPath)
{
    // The result depends on what is on the drive now: MapPath takes over the case of entries that
    // exist and keeps the given spelling for the rest. It also makes the drive if there is none.
    Lock lock(St().mu);
    return MapPath(windowsPath);
}

void MakeDir(const std::string& windowsPath)
{
    Lock lock(St().mu);
    std::error_code ec;
    std::filesystem::create_directories(MapPath(windowsPath), ec);
}

void WriteFileBytes(const std::string& windowsPath, const std::string& content)
{
    Lock lock(St().mu);
    const std::filesystem::path path = MapPath(windowsPath);
    std::error_code ec;
    // An ofstream does not create folders, so the parent is made first. For C:\logs\a.txt that is
    // the folder c/logs under the root. An existing file is then replaced, not extended.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFileBytes(const std::string& windowsPath)
{
    Lock lock(St().mu);
    std::ifstream in(MapPath(windowsPath), std::ios::binary);
    // A file that cannot be opened and an empty one both read as an empty string; FileExists tells
    // them apart.
    if (!in) {
        return "";
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& windowsPath)
{
    Lock lock(St().mu);
    struct stat st;
    // True for folders as well, since stat succeeds on both.
    return ::stat(MapPath(windowsPath).c_str(), &st) == 0;
}

void LockFile(const std::string& windowsPath, uint32_t code)
{
    Lock lock(St().mu);
    // PlatDeleteFile looks locks up by the same lower-cased host path, so the spelling used here
    // need not match the one used there, and the file need not exist yet. The code stored is the
    // one the refused deletion reports; code 0 lifts the lock.
    const std::string key = Lower(MapPath(windowsPath));
    if (code == 0) {
        St().locks.erase(key);
    } else {
        St().locks[key] = code;
    }
}

void SetSecondWriter(const std::string& windowsPath, const std::string& bytes)
{
    Lock lock(St().mu);
    // Kept as a host path because PlatAppendWrite compares it with the path saved in the open file
    // object. An empty path switches the second writer off.
    St().secondWriterPath = windowsPath.empty() ? std::string() : MapPath(windowsPath);
    St().secondWriterBytes = bytes;
}

// ---- clocks -------------------------------------------------------------------------

void SetTick(uint32_t tick)
{
    Lock lock(St().mu);
    St().tick = tick;
}

uint32_t Tick()
{
    Lock lock(St().mu);
    return St().tick;
}

void SetTickStep(uint32_t ms)
{
    Lock lock(St().mu);
    St().step = ms;
}

void SetLocalTime(int year, int month, int day, int hour, int minute, int second)
{
    const int64_t instant = Seconds(year, month, day, hour, minute, second);
    Lock lock(St().mu);
    St().now = instant;
}

int64_t Seconds(int year, int month, int day, int hour, int minute, int second)
{
    // Whole days times 86400 plus the time of day: 01:02:03 adds 3600 + 120 + 3 = 3723. The time
    // fields are not range-checked, so minute 90 simply adds 5400 seconds. The casts make the
    // products 64-bit.
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

void SetGateLimit(uint32_t ms)
{
    Lock lock(St().mu);
    St().gateLimitMs = ms;
}

int GateTimeouts()
{
    Lock lock(St().mu);
    return St().gateTimeouts;
}

// ---- faults -------------------------------------------------------------------------

const char* OpName(Op op)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points out an
    // Op added without a name. Op::Count ends up at the "?" below.
    switch (op) {
    case Op::OpenPort: return "OpenPort";
    case Op::SetupComm: return "SetupComm";
    case Op::SetCommTimeouts: return "SetCommTimeouts";
    case Op::GetCommState: return "GetCommState";
    case Op::SetCommState: return "SetCommState";
    case Op::EscapeCommFunction: return "EscapeCommFunction";
    case Op::GetCommModemStatus: return "GetCommModemStatus";
    case Op::ClearCommError: return "ClearCommError";
    case Op::ReadFile: return "ReadFile";
    case Op::WriteFile: return "WriteFile";
    case Op::GetOverlappedResult: return "GetOverlappedResult";
    case Op::CreateEvent: return "CreateEvent";
    case Op::CreateThread: return "CreateThread";
    case Op::CreateMutex: return "CreateMutex";
    case Op::CreateDirectory: return "CreateDirectory";
    case Op::DeleteFile: return "DeleteFile";
    case Op::AppendOpen: return "AppendOpen";
    case Op::Count: break;
    }
    return "?";
}

void FailNth(Op op, int n, uint32_t code)
{
    // Op::Count is not an operation and must not be used as an index; an n below 1 would name a
    // call already made.
    if (op == Op::Count || n < 1) {
        return;
    }
    Lock lock(St().mu);
    const int i = static_cast<int>(op);
    // n counts from now, not from the start of the test: after 4 calls, n = 2 arms call 6. Arms
    // add up, so several calls of one operation can be made to fail.
    St().arms[i].push_back(Arm{St().calls[i] + n, code});
}

void FailNthHostCall(int n, uint32_t code)
{
    Lock lock(St().mu);
    State& s = St();
    // Counted from now as in FailNth, so after 10 host calls n = 3 aims at call 13. There is just
    // one target: a second call replaces the first, and n below 1 stores 0 instead of a call
    // number.
    s.hostTarget = n < 1 ? 0 : s.hostCalls + n;
    s.hostCode = code;
    // Clears the record of an earlier injection, so that HostInjection does not return a stale one
    // for the new target.
    s.hostInjection = Injection{};
}

Injection HostInjection()
{
    Lock lock(St().mu);
    return St().hostInjection;
}

int Calls(Op op)
{
    if (op == Op::Count) {
        return 0;
    }
    Lock lock(St().mu);
    return St().calls[static_cast<int>(op)];
}

// ---- the device on the line ---------------------------------------------------------

void SetPortDevices(const std::map<std::string, std::string>& devices)
{
    Lock lock(St().mu);
    St().portDevices = devices;
}

void SetAbsentPorts(const std::set<std::string>& names)
{
    Lock lock(St().mu);
    St().absentPorts.clear();
    for (const auto& name : names) {
        std::string upper = name;
        for (char& c : upper) {
            // Names are stored in upper case, whatever the test wrote. The cast to unsigned char
            // is needed because toupper is undefined for negative char values.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        St().absentPorts.insert(upper);
    }
}

void SetReportedDcb(const PlatDcb& dcb)
{
    Lock lock(St().mu);
    St().reportedDcb = dcb;
}

void SetDsr(bool on)
{
    Lock lock(St().mu);
    St().dsr = on;
    // Drops what is left of an earlier pattern, so the steady level set here stands alone.
    // SetDsrPattern does not touch the steady level.
    St().dsrPattern.clear();
}

void SetCts(bool on)
{
    Lock lock(St().mu);
    St().cts = on;
}

void SetDsrPattern(const std::vector<bool>& pattern)
{
    Lock lock(St().mu);
    St().dsrPattern.assign(pattern.begin(), pattern.end());
}

void FailModemPolls(const std::set<int>& polls, uint32_t code)
{
    Lock lock(St().mu);
    State& s = St();
    for (int p : polls) {
        if (p >= 1) {
            // Poll numbers count from now: after 7 polls, {1, 3} marks polls 8 and 10. Marks from
            // earlier calls stay in place, and numbers below 1 are skipped.
            s.failPolls[s.modemPolls + p] = code;
        }
    }
}

int ModemPolls()
{
    Lock lock(St().mu);
    return St().modemPolls;
}

void DeviceSend(const Bytes& bytes, uint32_t delayMs)
{
    Lock lock(St().mu);
    State& s = St();
    // Without a delay the bytes join the input queue at once. Otherwise they are stored with the
    // tick at which they are due, so at tick 1000 a delay of 50 gives 1050. The rising delayedSeq
    // tells apart blocks due at the same tick.
    if (delayMs == 0) {
        s.inQueue.insert(s.inQueue.end(), bytes.begin(), bytes.end());
        Stir();
    } else {
        s.delayed.push_back(Delayed{s.tick + delayMs, s.delayedSeq++, bytes});
    }
}

void SetEnv(const std::string& name, const char* value)
{
    Lock lock(St().mu);
    // A null value removes the variable, while an empty string leaves it set but empty.
    if (value == nullptr) {
        St().env.erase(name);
    } else {
        St().env[name] = value;
    }
}

void SetQuietWaitsByDefault(bool quiet)
{
    Lock lock(St().mu);
    St().quietDefault = quiet;
}

void ReportCommErrors(uint32_t bits)
{
    Lock lock(St().mu);
    St().commErrors = bits;
}

void FailReadsUntil(uint32_t tick, uint32_t code)
{
    Lock lock(St().mu);
    St().failReadsUntil = tick;
    St().failReadsCode = code;
}

void UnplugPort(uint32_t tick, uint32_t code)
{
    Lock lock(St().mu);
    St().unplugUntil = tick;
    St().unplugCode = code;
    Stir();
}

void ScriptAnswers(const std::vector<Answer>& answers)
{
    Lock lock(St().mu);
    // Replaces whatever is left of the previous script; it does not append, unlike the write and
    // read outcomes queued further down.
    St().script.assign(answers.begin(), answers.end());
}

// Takes the check byte as given, so a test can also build a frame whose check byte is wrong. The
// three extra bytes are STX, ETX and the check byte.
Bytes FrameWithBcc(const std::string& text, uint8_t bcc)
{
    Bytes frame;
    frame.reserve(text.size() + 3);
    frame.push_back(kStx);
    frame.insert(frame.end(), text.begin(), text.end());
    frame.push_back(kEtx);
    frame.push_back(bcc);
    return frame;
}

Bytes Frame(const std::string& text)
{
    // The check byte is the XOR of STX, the text and ETX, and starts at 0x02 ^ 0x03 = 0x01. For
    // the text "A" (0x41) it becomes 0x40, and the frame is 02 41 03 40.
    uint8_t bcc = kStx ^ kEtx;
    for (char c : text) {
        bcc ^= static_cast<uint8_t>(c);
    }
    return FrameWithBcc(text, bcc);
}

Answer Ack() { return {Chunk{0, {kAck}}}; }
Answer Nak() { return {Chunk{0, {kNak}}}; }
// An answer without chunks; it still takes up an entry in a script.
Answer Silence() { return {}; }
Answer Noise(uint8_t byte) { return {Chunk{0, {byte}}}; }

Answer AckThenReply(const Bytes& reply, uint32_t delayMs)
{
    // The delay belongs to the reply chunk alone; the ACK chunk has none.
    return {Chunk{0, {kAck}}, Chunk{delayMs, reply}};
}

std::vector<Bytes> FramesReceived()
{
    // The copy is made while the lock is held, as in the other record getters, so a running thread
    // cannot change what the test is looking at.
    Lock lock(St().mu);
    return St().frames;
}

Bytes Written()
{
    Lock lock(St().mu);
    return St().written;
}

std::vector<Bytes> WriteBlocks()
{
    Lock lock(St().mu);
    return St().blocks;
}

size_t InputQueued()
{
    Lock lock(St().mu);
    return St().inQueue.size();
}

void QueueWriteOutcome(WriteMode mode, uint32_t value)
{
    Lock lock(St().mu);
    St().writeOutcomes.emplace_back(mode, value);
}

void QueueReadOutcome(ReadMode mode, uint32_t value)
{
    Lock lock(St().mu);
    St().readOutcomes.emplace_back(mode, value);
}

std::vector<uint32_t> ReadRequests()
{
    Lock lock(St().mu);
    return St().readRequests;
}

// ---- records ------------------------------------------------------------------------

std::vector<uint32_t> SetupCommCalls()
{
    Lock lock(St().mu);
    return St().setupComm;
}

PlatCommTimeouts LastTimeouts()
{
    Lock lock(St().mu);
    return St().timeouts;
}

bool HasAppliedDcb()
{
    Lock lock(St().mu);
    return St().hasAppliedDcb;
}

PlatDcb LastAppliedDcb()
{
    Lock lock(St().mu);
    return St().appliedDcb;
}

std::string LastOpenedPort()
{
    Lock lock(St().mu);
    return St().lastPort;
}

std::vector<bool> DtrHistory()
{
    Lock lock(St().mu);
    return St().dtrHistory;
}

std::vector<int> DtrReadersAlive()
{
    Lock lock(St().mu);
    return St().dtrReadersAlive;
}

std::string DtrMoves()
{
    State& s = St();
    Lock lock(s.mu);
    return s.dtrMoves;
}

bool Dtr()
{
    Lock lock(St().mu);
    return St().dtr;
}

std::vector<std::string> HandleLog()
{
    Lock lock(St().mu);
    return St().handleLog;
}

std::string HandleId(PlatHandle h)
{
    Lock lock(St().mu);
    auto it = St().handles.find(reinterpret_cast<uintptr_t>(h));
    // Null, unknown and file handles all give an empty string. Other handles give their kind and
    // number separated by a space.
    if (h == nullptr || it == St().handles.end() || it->second->kind == Kind::File) {
        return "";
    }
    return std::string(KindName(it->second->kind)) + " " + std::to_string(it->first);
}

int OpenHandles()
{
    Lock lock(St().mu);
    int n = 0;
    for (const auto& entry : St().handles) {
        // Files share the handle table but are left out here; OpenFiles reports them from a
        // counter of its own.
        n += entry.second->kind != Kind::File ? 1 : 0;
    }
    return n;
}

int OpenHandles(const std::string& kind)
{
    Lock lock(St().mu);
    int n = 0;
    for (const auto& entry : St().handles) {
        // The condition covers both tests joined by &&, so even asking for the file kind by name
        // gives 0.
        n += entry.second->kind != Kind::File && kind == KindName(entry.second->kind) ? 1 : 0;
    }
    return n;
}

int OpenFiles()
{
    Lock lock(St().mu);
    return St().openFiles;
}

int ThreadsStarted()
{
    Lock lock(St().mu);
    return St().threadsStarted;
}

int ThreadsEnded()
{
    Lock lock(St().mu);
    return St().threadsEnded;
}

bool ReaderBlocked()
{
    Lock lock(St().mu);
    // One running thread that is not blocked settles the answer as false. `any` makes it false too
    // when every thread has ended or none was started.
    bool any = false;
    for (const auto& rec : St().threads) {
        if (rec->ended) {
            continue;
        }
        if (!ThreadBlocked(*rec)) {
            return false;
        }
        any = true;
    }
    return any;
}

bool ReaderWaitsOn(PlatHandle event)
{
    Lock lock(St().mu);
    for (const auto& rec : St().threads) {
        // A handle is an object number cast to a pointer, so it is compared as a number. Having a
        // wait event is not enough: the thread must also count as blocked.
        if (!rec->ended && rec->waitEvent != nullptr &&
            rec->waitEvent->number == reinterpret_cast<uintptr_t>(event) && ThreadBlocked(*rec)) {
            return true;
        }
    }
    return false;
}

bool WaitReaderIdle()
{
    State& s = St();
    Lock lock(s.mu);
    // One deadline in real time for the whole loop, not per wait, so frequent wake-ups cannot
    // stretch it beyond five seconds. The simulated tick plays no part.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!AllReadersIdle(s)) {
        // The wait releases the lock, without which the readers could not enter the platform and
        // become idle.
        if (s.quietCv.wait_until(lock, limit) == std::cv_status::timeout) {
            // The state may have changed between the timeout and getting the lock back, so it is
            // checked once more.
            return AllReadersIdle(s);
        }
    }
    return true;
}

}  // namespace sim
