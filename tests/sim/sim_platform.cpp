// The seam of core/platform.h over the simulated platform: handles, events,
// mutexes, threads, the serial line with its scripted device, and the clocks.
// Paths and files are in sim_files.cpp, the control API in sim_control.cpp.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_internal.h"

namespace sim {
namespace detail {

namespace {

// State that belongs to one thread and is touched only by it, so it needs no lock. rec stays null
// on a thread that PlatCreateThread did not make; ThreadBody fills it in, and it is how the other
// functions tell a reader thread from the test's own.
struct ThreadLocal {
    uint32_t lastError = 0;
    ThreadRec* rec = nullptr;   // kept alive by State::threads or State::zombies
};
thread_local ThreadLocal tl;

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
// The Win32 status of a transfer still under way. It stands in the Internal field of an overlapped
// record from the moment the transfer is made pending until PlatGetOverlappedResult completes it
// and writes 0.
constexpr uintptr_t kStatusPending = 0x103;

}  // namespace

State& St()
{
    // Never destroyed: a thread left over by a broken test may still call in
    // while the process exits.
    static State* state = new State;
    return *state;
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Event: return "event";
    case Kind::Mutex: return "mutex";
    case Kind::Port: return "port";
    case Kind::Thread: return "thread";
    case Kind::File: return "file";
    }
    return "?";
}

void SetLastError(uint32_t code) { tl.lastError = code; }
ThreadRec* CurrentRec() { return tl.rec; }
bool IsHostThread() { return std::this_thread::get_id() == St().hostId; }
bool IsCreatedThread() { return tl.rec != nullptr; }

// Both conditions share the one mutex but have different waiters: objCv wakes blocked waits,
// quietCv wakes the virtual clock. A change that can release a thread can also change what Quiet
// answers, so both are told.
void NotifyAll()
{
    St().objCv.notify_all();
    St().quietCv.notify_all();
}

// Waiting on parkCv gives up the mutex, so the running test goes on while the old thread stands
// still; the loop absorbs spurious wake-ups. Threads without a record pass. The waits below call
// this again after waking, because a Reset may have raised the generation while they were blocked.
void ParkIfStale(Lock& lock)
{
    State& s = St();
    if (tl.rec == nullptr || tl.rec->generation == s.generation) {
        return;
    }
    std::fprintf(stderr, "sim: a thread left over from an earlier test called the platform; it is parked for good\n");
    for (;;) {
        s.parkCv.wait(lock);
    }
}

// The call is counted before the arms are compared, since a target is an absolute call number:
// with two calls made and an arm at 3, this call is the third and fails. Without a fault the last
// error is left as it was.
bool CountAndInject(Op op)
{
    State& s = St();
    const int i = static_cast<int>(op);
    ++s.calls[i];
    bool fail = false;
    uint32_t code = 0;
    std::vector<Arm>& arms = s.arms[i];
    for (auto it = arms.begin(); it != arms.end();) {
        if (it->target == s.calls[i]) {
            fail = true;
            code = it->code;
            // An arm is spent when it fires. When several arms name the same call they all go at
            // once, and the code of the last one in the list is reported.
            it = arms.erase(it);
        } else {
            ++it;
        }
    }
    // The second kind of fault counts the calls of the host thread over all operations together.
    // Calls made by reader threads do not move this number, so their timing cannot shift which
    // host call fails. If both kinds hit the same call, this code replaces the arm's.
    if (IsHostThread()) {
        ++s.hostCalls;
        if (s.hostTarget != 0 && s.hostCalls == s.hostTarget) {
            fail = true;
            code = s.hostCode;
            s.hostInjection.fired = true;
            s.hostInjection.op = op;
            s.hostInjection.code = s.hostCode;
            s.hostTarget = 0;
        }
    }
    if (fail) {
        SetLastError(code);
    }
    return fail;
}

// ---- quiescence and delayed bytes ---------------------------------------------

static bool EventReleased(const Object& ev, uint64_t start)
{
    if (ev.signalled) {
        return true;
    }
    // A manual-reset event compares set counts, so a set followed at once by a reset still frees
    // whoever was waiting: a wait begun at count 4 sees 5 and ends although signalled is false
    // again. An auto-reset event needs a token handed out by SetEventLocked.
    return ev.manual ? ev.setCount != start : ev.autoTokens > 0;
}

// A thread whose event has been set but which has not run yet counts as awake, because it is about
// to act. The same holds for a port wait once input is queued or the port is closed.
bool ThreadBlocked(const ThreadRec& rec)
{
    if (rec.waitEvent == nullptr || EventReleased(*rec.waitEvent, rec.waitStart)) {
        return false;
    }
    return !rec.waitingPort || (St().inQueue.empty() && St().portOpen);
}

void Stir()
{
    for (const auto& rec : St().threads) {
        rec->polls = 0;
    }
    NotifyAll();
}

// Tells whether the clock may move without overtaking a reader. An ended thread does not count,
// and with no live threads the answer is yes. A thread that is awake stands in the way until it
// has polled twice since the last change and holds no bytes it has just read.
bool Quiet()
{
    State& s = St();
    bool allBlocked = true;
    bool allSettled = true;
    for (const auto& rec : s.threads) {
        if (rec->ended) {
            continue;
        }
        // The signed difference keeps the comparison right when the 32-bit tick wraps: at tick
        // 0xFFFFFFF0 with sleepUntil 0x10 it is -32, so the thread is still asleep. The other tick
        // comparisons work the same way.
        const bool asleep = rec->sleeping && static_cast<int32_t>(s.tick - rec->sleepUntil) < 0;
        const bool blocked = asleep || ThreadBlocked(*rec);
        allBlocked = allBlocked && blocked;
        allSettled = allSettled && (blocked || (!rec->outstanding && rec->polls >= 2));
    }
    return allBlocked || allSettled;
}

// Must be called with the lock held; the wait releases it so that the reader can get on, which
// means that any state read before the call may have changed after it.
void WaitQuiet(Lock& lock)
{
    State& s = St();
    if (s.gateDisabled || Quiet()) {
        return;
    }
    // The deadline is in real time and is fixed once, so repeated wake-ups do not prolong it.
    // After it passes, gateDisabled makes later calls return at once, so a stuck reader costs one
    // full wait and not one per clock reading.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.gateLimitMs);
    while (!Quiet()) {
        if (s.quietCv.wait_until(lock, limit) == std::cv_status::timeout && !Quiet()) {
            std::fprintf(stderr,
                         "sim: the virtual clock waited %u ms of real time for the reader thread "
                         "(%zu bytes in the input queue); it goes on without waiting until the next Reset\n",
                         s.gateLimitMs, s.inQueue.size());
            ++s.gateTimeouts;
            s.gateDisabled = true;
            return;
        }
    }
}

// Splits the delayed chunks into those that have arrived and those still to come, and appends the
// arrived ones to the input queue. The caller holds the lock and has to wait for quiet again after
// a true result, since Stir has unsettled the readers.
bool MoveDue(uint32_t tick)
{
    State& s = St();
    std::vector<Delayed> due;
    std::vector<Delayed> later;
    for (auto& d : s.delayed) {
        if (static_cast<int32_t>(tick - d.due) >= 0) {
            due.push_back(std::move(d));
        } else {
            later.push_back(std::move(d));
        }
    }
    s.delayed = std::move(later);
    if (due.empty()) {
        return false;
    }
    // Bytes must enter the queue in order of arrival even when one jump of the clock covers
    // several chunks. Keys are relative to the tick, so they survive a wrap: at tick 10, chunks
    // due at 7 and 9 have keys -3 and -1. Chunks due together keep the order they were scripted
    // in, by seq.
    std::stable_sort(due.begin(), due.end(), [tick](const Delayed& a, const Delayed& b) {
        const int32_t ka = static_cast<int32_t>(a.due - tick);
        const int32_t kb = static_cast<int32_t>(b.due - tick);
        return ka != kb ? ka < kb : a.seq < b.seq;
    });
    for (const auto& d : due) {
        s.inQueue.insert(s.inQueue.end(), d.bytes.begin(), d.bytes.end());
    }
    Stir();
    return true;
}

// ---- handles --------------------------------------------------------------------

static PlatHandle ToHandle(uintptr_t number)
{
    return reinterpret_cast<PlatHandle>(number);
}

static uintptr_t ToNumber(PlatHandle h)
{
    return reinterpret_cast<uintptr_t>(h);
}

// Numbers count up from 1 and are not reused within a test, so a closed handle stays invalid and
// no object gets the null handle. The creation goes into handleLog, which PlatCloseHandle
// completes with the matching close line.
static std::shared_ptr<Object> NewObject(Kind kind)
{
    State& s = St();
    auto obj = std::make_shared<Object>();
    obj->kind = kind;
    obj->number = s.nextNumber++;
    s.handles[obj->number] = obj;
    s.handleLog.push_back(std::string("create ") + KindName(kind) + " " + std::to_string(obj->number));
    return obj;
}

// A handle of the wrong kind is treated like an unknown one. The returned pointer shares
// ownership, so the object outlives a close made by another thread while the caller waits with the
// lock released.
static std::shared_ptr<Object> Find(PlatHandle h, Kind kind)
{
    State& s = St();
    auto it = s.handles.find(ToNumber(h));
    if (it == s.handles.end() || it->second->kind != kind) {
        return nullptr;
    }
    return it->second;
}

// Returns 0, the failure result of the int functions, so that a caller can set the error and leave
// in one statement.
static int Fail(uint32_t code)
{
    SetLastError(code);
    return 0;
}

// ---- the device -------------------------------------------------------------------

static void PushAnswer()
{
    State& s = St();
    // One completed frame uses up one scripted answer. With the script empty the device stays
    // silent, and the sender runs into its own timeout handling.
    if (s.script.empty()) {
        return;
    }
    Answer answer = std::move(s.script.front());
    s.script.pop_front();
    for (const Chunk& c : answer) {
        // Each delay counts from the tick at which the frame was complete, not from the chunk
        // before it. At tick 100, chunks with delays 0 and 30 put the first in the queue now and
        // make the second due at 130, where MoveDue picks it up.
        if (c.delayMs == 0) {
            s.inQueue.insert(s.inQueue.end(), c.bytes.begin(), c.bytes.end());
            Stir();
        } else {
            s.delayed.push_back(Delayed{s.tick + c.delayMs, s.delayedSeq++, c.bytes});
        }
    }
}

// The device receives bytes as a receiver of link frames does: STX opens a frame,
// the first ETX ends its text, the byte after it is the BCC; bytes outside a frame
// (ACK, NAK, noise) are passed over.
static void DeviceReceive(const uint8_t* data, size_t length)
{
    State& s = St();
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        s.written.push_back(b);
        // The parse state lives in State, so a frame may be spread over several writes. An STX
        // inside the text is ordinary text, and the byte after ETX closes the frame whatever its
        // value, even if it is STX or ETX. The BCC is stored with the frame but not checked here.
        switch (s.parseState) {
        case 0:
            if (b == kStx) {
                s.parseFrame.assign(1, b);
                s.parseState = 1;
            }
            break;
        case 1:
            s.parseFrame.push_back(b);
            if (b == kEtx) {
                s.parseState = 2;
            }
            break;
        default:
            s.parseFrame.push_back(b);
            s.frames.push_back(s.parseFrame);
            s.parseFrame.clear();
            s.parseState = 0;
            PushAnswer();
            break;
        }
    }
}

// Takes up to `length` bytes of the input queue into `buffer`; the count taken.
static uint32_t TakeInput(uint8_t* buffer, uint32_t length)
{
    State& s = St();
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, s.inQueue.size()));
    if (buffer != nullptr) {
        std::copy(s.inQueue.begin(), s.inQueue.begin() + n, buffer);
    }
    s.inQueue.erase(s.inQueue.begin(), s.inQueue.begin() + n);
    // Bytes in the reader's hands are no longer in the queue, yet they have not been dealt with.
    // Marking them outstanding keeps Quiet false until the reader's next poll or event wait, so
    // the clock cannot run on in between. A read by the host thread has no record to mark.
    if (n > 0) {
        if (ThreadRec* rec = CurrentRec()) {
            rec->outstanding = true;
            rec->polls = 0;
        }
        St().quietCv.notify_all();
    }
    return n;
}

// An auto-reset set goes to a waiter as a token if some waiter has none yet; otherwise it stays as
// the signalled level for the next wait. With two threads waiting, two sets give two tokens and a
// third finds 2 > 2 false and raises the level. Each set thus frees one thread.
static void SetEventLocked(Object& ev)
{
    Stir();
    ++ev.setCount;
    if (ev.manual) {
        ev.signalled = true;
    } else if (ev.autoWaiters > ev.autoTokens) {
        ++ev.autoTokens;
    } else {
        ev.signalled = true;
    }
    NotifyAll();
}

// Transfers may come without a record, or with one whose hEvent is not an open event; both are
// passed over without an error.
static void SetOverlappedEvent(PlatOverlapped* ov, bool set)
{
    if (ov == nullptr) {
        return;
    }
    if (auto ev = Find(ov->hEvent, Kind::Event)) {
        if (set) {
            SetEventLocked(*ev);
        } else {
            ev->signalled = false;
        }
    }
}

// The caller's earlier bytes count as dealt with from here on. The clock is woken because this may
// have been the last thing Quiet was waiting for.
static void ClearOutstanding()
{
    ThreadRec* rec = CurrentRec();
    if (rec != nullptr && rec->outstanding) {
        rec->outstanding = false;
        St().quietCv.notify_all();
    }
}

// A caller that reads this record, changes a few fields and applies it hands the rest back as they
// stand here, so they turn up in appliedDcb.
PlatDcb DefaultDcb()
{
    PlatDcb d = {};
    d.DCBlength = sizeof(PlatDcb);
    d.BaudRate = 19200;
    d.fBinary = 1;
    d.fParity = 0;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = 1;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 0;
    d.fInX = 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fRtsControl = 1;
    d.fAbortOnError = 1;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 8;
    d.Parity = PLAT_NOPARITY;
    d.StopBits = PLAT_ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = 0;
    d.EofChar = 0x1A;
    d.EvtChar = 0;
    return d;
}

}  // namespace detail
}  // namespace sim

using namespace sim::detail;
using sim::Op;
using sim::ReadMode;
using sim::WriteMode;

// ---- serial port --------------------------------------------------------------------

int PlatPortDevice(const char* name, char* out, size_t size)
{
    State& s = St();
    Lock lock(s.mu);
    // The result is emptied before the lookup, so a caller that ignores the return value still has
    // a terminated string. A size of 0 leaves no room even for the terminator and counts as not
    // found.
    if (size > 0) {
        out[0] = '\0';
    }
    const auto found = name != nullptr ? s.portDevices.find(name) : s.portDevices.end();
    if (found == s.portDevices.end() || size == 0) {
        return 0;
    }
    std::snprintf(out, size, "%s", found->second.c_str());
    return 1;
}

PlatHandle PlatOpenPort(const char* name)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::OpenPort)) {
        return PLAT_INVALID_HANDLE;
    }
    if (name == nullptr) {
        SetLastError(PLAT_ERROR_FILE_NOT_FOUND);
        return PLAT_INVALID_HANDLE;
    }
    // The name is kept exactly as given, and also when the open is refused below; only the copy
    // used for the lookup is put in upper case.
    s.lastPort = name;
    std::string upper = name;
    for (char& c : upper) {
        // toupper is defined only for values of unsigned char and EOF, so a plain char that may be
        // negative has to be converted first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool known = upper == "COM1" || upper == "COM2" || upper == "COM3" || upper == "COM4";
    if (!known || s.absentPorts.count(upper) != 0) {
        SetLastError(PLAT_ERROR_FILE_NOT_FOUND);
        return PLAT_INVALID_HANDLE;
    }
    // There is one flag for the whole line, not one per name: while COM1 is open, opening COM2 is
    // refused as well.
    if (s.portOpen) {
        SetLastError(PLAT_ERROR_ACCESS_DENIED);
        return PLAT_INVALID_HANDLE;
    }
    s.portOpen = true;
    return ToHandle(NewObject(Kind::Port)->number);
}

// Under the lock, at the start of a port operation: parks a thread of an earlier
// test, counts the call, and tells whether it fails (an armed fault, or a handle
// that is not an open port), with the last error set.
static bool PortCallFails(Lock& lock, Op op, PlatHandle port)
{
    ParkIfStale(lock);
    // The call is counted before the handle is looked at, so calls with a bad handle advance the
    // call number too. An armed fault therefore wins over the invalid-handle error.
    if (CountAndInject(op)) {
        return true;
    }
    if (!Find(port, Kind::Port)) {
        Fail(kErrInvalidHandle);
        return true;
    }
    return false;
}

int PlatSetupComm(PlatHandle port, uint32_t inQueue, uint32_t outQueue)
{
    State& s = St();
    Lock lock(s.mu);
    if (PortCallFails(lock, Op::SetupComm, port)) {
        return 0;
    }
    s.setupComm = {inQueue, outQueue};
    return 1;
}

int PlatSetCommTimeouts(PlatHandle port, const PlatCommTimeouts* timeouts)
{
    State& s = St();
    Lock lock(s.mu);
    if (PortCallFails(lock, Op::SetCommTimeouts, port)) {
        return 0;
    }
    if (timeouts == nullptr) {
        return Fail(kErrInvalidParameter);
    }
    s.timeouts = *timeouts;
    return 1;
}

int PlatGetCommState(PlatHandle port, PlatDcb* dcb)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::GetCommState)) {
        // A failing driver may leave the record half written: the caller must
        // not trust any of it.
        if (dcb != nullptr) {
            std::memset(dcb, 0xA5, sizeof *dcb);
        }
        return 0;
    }
    if (!Find(port, Kind::Port)) {
        return Fail(kErrInvalidHandle);
    }
    if (dcb == nullptr) {
        return Fail(kErrInvalidParameter);
    }
    // The caller's own DCBlength survives the copy, so the record goes back with the length the
    // caller put in.
    const uint32_t length = dcb->DCBlength;
    *dcb = s.reportedDcb;
    dcb->DCBlength = length;
    return 1;
}

int PlatSetCommState(PlatHandle port, const PlatDcb* dcb)
{
    State& s = St();
    Lock lock(s.mu);
    if (PortCallFails(lock, Op::SetCommState, port)) {
        return 0;
    }
    // A driver refuses settings it cannot apply, and Win32 refuses what its DCB
    // documents as invalid: XonChar equal to XoffChar, 5 data bits with 2 stop
    // bits, 6 to 8 data bits with 1.5 stop bits.
    if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
        dcb->Parity > 4 || dcb->StopBits > 2 || dcb->XonChar == dcb->XoffChar ||
        (dcb->ByteSize == 5 && dcb->StopBits == 2) || (dcb->ByteSize > 5 && dcb->StopBits == 1)) {
        return Fail(kErrInvalidParameter);
    }
    // DTR control moves the line as a driver does: enable raises it, disable lowers it.
    const bool dtr = dcb->fDtrControl != PLAT_DTR_CONTROL_DISABLE;
    // dtrMoves notes changes of the level only. Applying settings that leave DTR as it was adds
    // nothing, and unlike PlatEscapeCommFunction this function does not write to dtrHistory.
    if (dtr != s.dtr) {
        s.dtrMoves.push_back(dtr ? 'H' : 'L');
    }
    s.dtr = dtr;
    s.hasAppliedDcb = true;
    s.appliedDcb = *dcb;
    // The next PlatGetCommState reports what was applied, as a real port would. Settings refused
    // above leave both records untouched.
    s.reportedDcb = *dcb;
    return 1;
}

int PlatEscapeCommFunction(PlatHandle port, uint32_t function)
{
    State& s = St();
    Lock lock(s.mu);
    if (PortCallFails(lock, Op::EscapeCommFunction, port)) {
        return 0;
    }
    if (function < 1 || function > 9) {   // SETXOFF .. CLRBREAK
        return Fail(kErrInvalidParameter);
    }
    if (function == PLAT_SETDTR || function == PLAT_CLRDTR) {
        const bool dtr = function == PLAT_SETDTR;
        if (dtr != s.dtr) {
            s.dtrMoves.push_back(dtr ? 'H' : 'L');
        }
        s.dtr = dtr;
    }
    // Each accepted call adds an entry, including functions other than the DTR ones and calls that
    // leave the level as it was. Setting DTR twice from low gives two true entries in dtrHistory
    // but a single 'H' in dtrMoves. The reader count is pushed alongside, so equal indexes belong
    // together.
    s.dtrHistory.push_back(s.dtr);
    s.dtrReadersAlive.push_back(s.threadsStarted - s.threadsEnded);
    return 1;
}

int PlatGetCommModemStatus(PlatHandle port, uint32_t* status)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    // Polls are numbered here apart from the call count, and before any failure can return, so the
    // numbers in failPolls cover failed polls as well.
    const int poll = ++s.modemPolls;
    if (CountAndInject(Op::GetCommModemStatus)) {
        return 0;
    }
    auto failing = s.failPolls.find(poll);
    if (failing != s.failPolls.end()) {
        const uint32_t code = failing->second;
        s.failPolls.erase(failing);
        return Fail(code);
    }
    if (!Find(port, Kind::Port)) {
        return Fail(kErrInvalidHandle);
    }
    if (status == nullptr) {
        return Fail(kErrNoAccess);
    }
    // Each successful poll takes the next level and the last one stays for good: off, off, on
    // gives two polls with DSR off and then DSR on from the third poll onwards. The level is
    // copied to s.dsr, so it remains the current one.
    if (!s.dsrPattern.empty()) {
        s.dsr = s.dsrPattern.front();
        if (s.dsrPattern.size() > 1) {
            s.dsrPattern.pop_front();
        }
    }
    *status = (s.dsr ? PLAT_MS_DSR_ON : 0u) | (s.cts ? PLAT_MS_CTS_ON : 0u);
    return 1;
}

int PlatClearCommError(PlatHandle port, uint32_t* errors, PlatComStat* stat)
{
    State& s = St();
    bool idle = false;
    int result = 0;
    {
        Lock lock(s.mu);
        ParkIfStale(lock);
        ClearOutstanding();
        if (CountAndInject(Op::ClearCommError)) {
            return 0;
        }
        if (!Find(port, Kind::Port)) {
            return Fail(kErrInvalidHandle);
        }
        if (s.unplugCode != 0) {
            return Fail(s.unplugCode);
        }
        // Only a poll that told the reader what waits counts towards settling.
        ThreadRec* rec = CurrentRec();
        if (rec != nullptr && stat != nullptr) {
            ++rec->polls;
            s.quietCv.notify_all();
        }
        if (errors != nullptr) {
            *errors = 0;
            // Line errors are reported once, so only a reader poll that also asked for the counts
            // may consume them. The host gets 0 and leaves the errors for the reader.
            if (IsCreatedThread() && stat != nullptr) {
                *errors = s.commErrors;
                s.commErrors = 0;
            }
        }
        if (stat != nullptr) {
            stat->cbInQue = static_cast<uint32_t>(s.inQueue.size());
            stat->cbOutQue = 0;
        }
        // Taken while the lock is held, because another thread may reset polls through Stir. The
        // yield itself comes after the lock is gone, since yielding with it held would keep the
        // other threads out.
        idle = IsCreatedThread() && CurrentRec()->polls >= 2;
        result = 1;
    }
    if (idle) {
        // An awake reader polls this without pause; let the test's thread in.
        std::this_thread::yield();
    }
    return result;
}

// Reads refused because the adapter is unplugged or reads are failing return before
// CountAndInject. They appear in readRequests but do not advance the call number that an armed
// ReadFile fault is measured by.
int PlatReadFile(PlatHandle port, void* buffer, uint32_t length, uint32_t* done, PlatOverlapped* ov)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    s.readRequests.push_back(length);
    if (s.unplugCode != 0 && Find(port, Kind::Port)) {
        return Fail(s.unplugCode);
    }
    if (s.failReadsCode != 0) {
        // A driver that cannot deliver: trying again changes nothing, so the
        // reader still counts as settled.
        return Fail(s.failReadsCode);
    }
    if (ThreadRec* rec = CurrentRec()) {
        rec->polls = 0;
    }
    if (CountAndInject(Op::ReadFile)) {
        return 0;
    }
    if (!Find(port, Kind::Port)) {
        return Fail(kErrInvalidHandle);
    }
    if (buffer == nullptr && length > 0) {
        return Fail(kErrNoAccess);
    }
    std::pair<ReadMode, uint32_t> outcome(ReadMode::AtOnce, 0);
    // Outcomes are used up one per read that gets this far. Once none are left, reads complete at
    // once with whatever is queued.
    if (!s.readOutcomes.empty()) {
        outcome = s.readOutcomes.front();
        s.readOutcomes.pop_front();
    }
    SetOverlappedEvent(ov, false);
    switch (outcome.first) {
    case ReadMode::FailAtOnce:
        return Fail(outcome.second);
    case ReadMode::Pending:
    case ReadMode::PendingIncomplete:
    case ReadMode::PendingWaitFails:
        if (ov != nullptr) {
            // A pending read takes nothing from the queue yet. The bytes are copied by
            // PlatGetOverlappedResult, so the caller's buffer and record must stay valid until
            // then, and input that arrives in the meantime is included.
            OvState& st = s.ovs[ov];
            st = OvState{};
            st.pending = true;
            st.isWrite = false;
            st.mode = static_cast<int>(outcome.first);
            st.value = outcome.second;
            st.incompletes = outcome.first == ReadMode::PendingIncomplete ? outcome.second : 0;
            st.buffer = static_cast<uint8_t*>(buffer);
            st.length = length;
            ov->Internal = kStatusPending;
            // The event is set although the transfer is still pending, so a caller waiting on it
            // goes straight on to PlatGetOverlappedResult, where the scripted outcome is played
            // out.
            SetOverlappedEvent(ov, true);
            return Fail(PLAT_ERROR_IO_PENDING);
        }
        if (outcome.first == ReadMode::PendingWaitFails) {
            return Fail(outcome.second);
        }
        break;
    case ReadMode::AtOnce:
        break;
    }
    // An empty queue is not an error: the read succeeds with a count of 0 and does not wait for
    // input.
    const uint32_t n = TakeInput(static_cast<uint8_t*>(buffer), length);
    if (done != nullptr) {
        *done = n;
    }
    if (ov != nullptr) {
        s.ovs[ov] = OvState{};
        s.ovs[ov].lastDone = n;
        ov->Internal = 0;
        ov->InternalHigh = n;
        SetOverlappedEvent(ov, true);
    }
    return 1;
}

int PlatWriteFile(PlatHandle port, const void* data, uint32_t length, uint32_t* done, PlatOverlapped* ov)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr && length > 0) {
        // Each attempted write leaves a block, here an empty one, so the blocks line up with the
        // calls. The result of CountAndInject is not needed, as the call fails with kErrNoAccess
        // in either case.
        s.blocks.emplace_back();
        CountAndInject(Op::WriteFile);
        return Fail(kErrNoAccess);
    }
    s.blocks.emplace_back(bytes, bytes + length);
    if (CountAndInject(Op::WriteFile)) {
        return 0;
    }
    if (!Find(port, Kind::Port)) {
        return Fail(kErrInvalidHandle);
    }
    std::pair<WriteMode, uint32_t> outcome(WriteMode::AtOnce, 0);
    if (!s.writeOutcomes.empty()) {
        outcome = s.writeOutcomes.front();
        s.writeOutcomes.pop_front();
    }
    SetOverlappedEvent(ov, false);
    if (outcome.first == WriteMode::FailAtOnce) {
        return Fail(outcome.second);
    }
    if (outcome.first == WriteMode::AtOnce || ov == nullptr) {
        // Without an overlapped record a pending outcome completes within the call.
        uint32_t reported = length;
        size_t seen = length;
        // The count reported and the bytes the device sees are set apart on purpose. For 10 bytes
        // and a value of 4, AtOnce reports 4 while the device gets all 10, and PendingShort
        // reports 4 and delivers 4. AtOnce with 0 reports the full length.
        switch (outcome.first) {
        case WriteMode::AtOnce:
            reported = outcome.second != 0 ? outcome.second : length;
            break;
        case WriteMode::PendingShort:
            reported = outcome.second;
            seen = std::min(outcome.second, length);
            break;
        case WriteMode::PendingWaitFails:
            return Fail(outcome.second);
        default:
            break;
        }
        DeviceReceive(bytes, seen);
        if (done != nullptr) {
            *done = reported;
        }
        if (ov != nullptr) {
            s.ovs[ov] = OvState{};
            s.ovs[ov].lastDone = reported;
            ov->Internal = 0;
            ov->InternalHigh = reported;
            SetOverlappedEvent(ov, true);
        }
        return 1;
    }
    OvState& st = s.ovs[ov];
    st = OvState{};
    st.pending = true;
    st.isWrite = true;
    st.mode = static_cast<int>(outcome.first);
    st.value = outcome.second;
    st.incompletes = outcome.first == WriteMode::PendingIncomplete ? outcome.second : 0;
    // The bytes are copied, so the caller may reuse its buffer. The device receives them only when
    // PlatGetOverlappedResult completes the write, and the delays of its answer count from the
    // tick of that moment.
    st.data.assign(bytes, bytes + length);
    st.length = length;
    ov->Internal = kStatusPending;
    SetOverlappedEvent(ov, true);
    return Fail(PLAT_ERROR_IO_PENDING);
}

int PlatGetOverlappedResult(PlatHandle port, PlatOverlapped* ov, uint32_t* done, int wait)
{
    (void)wait;   // the simulated transfers never take real time
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::GetOverlappedResult)) {
        // The wait fails: the transfer is abandoned and nothing of it is
        // delivered, unless the code says "not yet, ask again".
        if (ov != nullptr && PlatGetLastError() != PLAT_ERROR_IO_INCOMPLETE) {
            s.ovs.erase(ov);
        }
        return 0;
    }
    if (!Find(port, Kind::Port)) {
        return Fail(kErrInvalidHandle);
    }
    auto it = ov != nullptr ? s.ovs.find(ov) : s.ovs.end();
    if (it == s.ovs.end()) {
        return Fail(kErrInvalidParameter);
    }
    OvState& st = it->second;
    // A transfer that is already complete reports its count again, without passing bytes to the
    // device or taking input a second time.
    if (!st.pending) {
        if (done != nullptr) {
            *done = st.lastDone;
        }
        return 1;
    }
    // With a value of 2 the first two calls answer "incomplete" and the third completes the
    // transfer.
    if (st.incompletes > 0) {
        --st.incompletes;
        return Fail(PLAT_ERROR_IO_INCOMPLETE);
    }
    st.pending = false;
    uint32_t count = 0;
    if (st.isWrite) {
        const auto mode = static_cast<WriteMode>(st.mode);
        // The record is dropped and the device sees none of the bytes. Asking again about the same
        // overlapped record then gives an invalid-parameter error.
        if (mode == WriteMode::PendingWaitFails) {
            const uint32_t code = st.value;
            s.ovs.erase(it);
            return Fail(code);
        }
        size_t seen = st.data.size();
        count = st.length;
        if (mode == WriteMode::PendingShort) {
            count = st.value;
            seen = std::min<size_t>(st.value, st.data.size());
        }
        const sim::Bytes data = std::move(st.data);
        DeviceReceive(data.data(), seen);
    } else {
        const auto mode = static_cast<ReadMode>(st.mode);
        if (mode == ReadMode::PendingWaitFails) {
            const uint32_t code = st.value;
            s.ovs.erase(it);
            return Fail(code);
        }
        // A failed wait on a read returns above without touching the queue, so its bytes stay
        // there for the next read.
        count = TakeInput(st.buffer, st.length);
    }
    OvState& after = s.ovs[ov];
    after.lastDone = count;
    ov->Internal = 0;
    ov->InternalHigh = count;
    if (done != nullptr) {
        *done = count;
    }
    return 1;
}

// Takes no lock, since the value belongs to the calling thread. Successful calls in this file do
// not clear it, so it means something only straight after a failure.
uint32_t PlatGetLastError(void)
{
    return tl.lastError;
}


// ---- events, threads, locks ---------------------------------------------------------

PlatHandle PlatCreateEvent(int manualReset, int initialState)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::CreateEvent)) {
        return nullptr;
    }
    auto ev = NewObject(Kind::Event);
    ev->manual = manualReset != 0;
    ev->signalled = initialState != 0;
    return ToHandle(ev->number);
}

int PlatSetEvent(PlatHandle event)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    auto ev = Find(event, Kind::Event);
    if (!ev) {
        return Fail(kErrInvalidHandle);
    }
    SetEventLocked(*ev);
    return 1;
}

int PlatResetEvent(PlatHandle event)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    auto ev = Find(event, Kind::Event);
    if (!ev) {
        return Fail(kErrInvalidHandle);
    }
    // Only the level is lowered. A thread that an earlier set has already released still goes on,
    // by its set count or its token. Without the level a waiting thread may count as blocked
    // again, so the clock is told to look.
    ev->signalled = false;
    s.quietCv.notify_all();
    return 1;
}

static void ThreadBody(std::shared_ptr<ThreadRec> rec, PlatThreadProc proc, void* arg)
{
    State& s = St();
    {
        Lock lock(s.mu);
        while (!rec->gateOpen) {
            s.objCv.wait(lock);
        }
        // From here on the thread counts as a created one. The stale check follows at once,
        // because a Reset may have happened before this thread first got the lock, and its routine
        // must not run in a later test.
        tl.rec = rec.get();
        ParkIfStale(lock);
    }
    // The routine runs without the lock; the platform functions it calls take the lock themselves.
    const uint32_t code = proc(arg);
    Lock lock(s.mu);
    rec->ended = true;
    rec->exitCode = code;
    rec->outstanding = false;
    // A thread left over from an earlier test must not touch the counters and handles of the
    // current one, so it only marks its own record as ended.
    if (rec->generation == s.generation) {
        ++s.threadsEnded;
        // A mutex still owned by an ended thread is abandoned: the next wait gets it.
        for (auto& entry : s.handles) {
            Object& m = *entry.second;
            if (m.kind == Kind::Mutex && m.owned && m.owner == rec->tid) {
                m.owned = false;
                m.recursion = 0;
                m.abandoned = true;
            }
        }
    }
    NotifyAll();
}

PlatHandle PlatCreateThread(PlatThreadProc proc, void* arg, uint32_t* id)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::CreateThread)) {
        return nullptr;
    }
    if (proc == nullptr) {
        SetLastError(kErrInvalidParameter);
        return nullptr;
    }
    auto rec = std::make_shared<ThreadRec>();
    rec->id = s.nextThreadId++;
    rec->generation = s.generation;
    // If the system cannot start a thread, the function leaves before anything is registered: no
    // handle, no log line and no entry in threads, just a Win32 error for the caller.
    try {
        rec->th = std::thread(ThreadBody, rec, proc, arg);
    } catch (const std::exception&) {
        SetLastError(kErrNotEnoughMemory);
        return nullptr;
    }
    rec->tid = rec->th.get_id();
    auto obj = NewObject(Kind::Thread);
    obj->thread = rec;
    rec->number = obj->number;
    s.threads.push_back(rec);
    ++s.threadsStarted;
    if (id != nullptr) {
        *id = rec->id;
    }
    // The thread runs its routine only from here on, with its handle and id known.
    rec->gateOpen = true;
    s.objCv.notify_all();
    return ToHandle(obj->number);
}

PlatHandle PlatCreateMutex(void)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::CreateMutex)) {
        return nullptr;
    }
    return ToHandle(NewObject(Kind::Mutex)->number);
}

static std::chrono::steady_clock::time_point Deadline(uint32_t ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// How a wait on an event (and, for PlatWaitPortInput, on the port's input) ended.
enum class Woke { Event, Input, PortGone, Timeout };

// The tick of the next delayed device bytes before `target`, or target.
static uint32_t NextDue(uint32_t target)
{
    State& s = St();
    uint32_t next = target;
    for (const auto& d : s.delayed) {
        const int32_t off = static_cast<int32_t>(d.due - s.tick);
        // Bytes already overdue are reported as the current tick, so the caller delivers them
        // before it moves the clock.
        if (off <= 0) {
            return s.tick;
        }
        // Distances from the current tick are compared, which is safe across a wrap. At tick 100
        // with target 150, bytes due at 130 win with 30 < 50; bytes due at exactly 150 do not, and
        // the target is returned.
        if (static_cast<uint32_t>(off) < next - s.tick) {
            next = d.due;
        }
    }
    return next;
}

// Runs in three steps: try for a result at once, register as a waiter, then loop until something
// releases the wait. The lock is given up only inside the condition waits, so no set can slip in
// between the first check and the registration.
static Woke WaitEventOrInput(Lock& lock, const std::shared_ptr<Object>& ev, uint32_t ms, bool port)
{
    State& s = St();
    ThreadRec* rec = CurrentRec();
    ClearOutstanding();
    auto input = [&]() { return port && (!s.inQueue.empty() || !s.portOpen); };
    // The event is looked at before the input, so a wake-up call is reported even when bytes are
    // waiting as well.
    if (ev->signalled) {
        if (!ev->manual) {
            ev->signalled = false;
        }
        return Woke::Event;
    }
    if (input()) {
        return s.portOpen ? Woke::Input : Woke::PortGone;
    }
    if (ms == 0) {
        return Woke::Timeout;
    }
    const uint64_t start = ev->setCount;
    if (!ev->manual) {
        ++ev->autoWaiters;
    }
    // Publishing the wait in the record is what lets ThreadBlocked see this thread as blocked; the
    // clock is woken because that may complete the quiet it is waiting for.
    if (rec != nullptr) {
        rec->waitEvent = ev;
        rec->waitStart = start;
        rec->waitingPort = port;
        s.quietCv.notify_all();
    }
    // The host's timed waits run on the virtual tick.
    const bool onTick = !port && ms != PLAT_INFINITE && IsHostThread();
    const uint32_t target = s.tick + ms;
    const auto limit = Deadline(ms);
    Woke woke = Woke::Event;
    for (;;) {
        if (EventReleased(*ev, start)) {
            woke = Woke::Event;
            break;
        }
        if (input()) {
            woke = s.portOpen ? Woke::Input : Woke::PortGone;
            break;
        }
        if (onTick) {
            WaitQuiet(lock);
            // WaitQuiet releases the lock, so the reader may have set the event meanwhile. Going
            // on without this check would move the clock past an event that has already happened.
            if (EventReleased(*ev, start)) {
                continue;
            }
            uint32_t next = NextDue(target);
            // The end of a read failure is a stop on the way, like delayed bytes. At tick 100,
            // with reads failing until 120 and the next bytes due at 150, the clock goes to 120
            // first, so the readers can try again there.
            if (s.failReadsCode != 0 && static_cast<int32_t>(s.failReadsUntil - s.tick) >= 0 &&
                static_cast<int32_t>(next - s.failReadsUntil) > 0) {
                // The port delivers again before anything else happens.
                s.tick = s.failReadsUntil;
                s.failReadsCode = 0;
                Stir();
                continue;
            }
            if (next == target) {
                // Bytes due at the end of the wait come with the next reading of the clock.
                s.tick = target;
                woke = Woke::Timeout;
                break;
            }
            // The clock jumps to the next arrival instead of ticking there. The next round waits
            // for the reader to handle the bytes and then checks the event, so an event set in
            // answer to them ends the wait at this tick.
            s.tick = next;
            MoveDue(s.tick);
            continue;
        }
        if (ms == PLAT_INFINITE) {
            s.objCv.wait(lock);
        } else if (s.objCv.wait_until(lock, limit) == std::cv_status::timeout) {
            // The timeout may coincide with a release, so everything is checked again before the
            // wait is called timed out, the event first.
            woke = EventReleased(*ev, start) ? Woke::Event : input() ? Woke::Input : Woke::Timeout;
            break;
        }
        ParkIfStale(lock);
    }
    if (rec != nullptr) {
        rec->waitEvent.reset();
        rec->waitingPort = false;
    }
    // The waiter count must come down however the wait ended, or a later set would hand a token to
    // nobody. A successful wait uses up one release: its token if there is one, else the level.
    if (!ev->manual) {
        --ev->autoWaiters;
        if (woke == Woke::Event) {
            if (ev->autoTokens > 0) {
                --ev->autoTokens;
            } else {
                ev->signalled = false;
            }
        }
    }
    return woke;
}

static uint32_t WaitEvent(Lock& lock, const std::shared_ptr<Object>& ev, uint32_t ms)
{
    return WaitEventOrInput(lock, ev, ms, false) == Woke::Event ? PLAT_WAIT_OBJECT_0 : kWaitTimeout;
}

// The owner may take the mutex again without waiting and must then release it as many times. Other
// callers wait in real time, not on the virtual tick.
static uint32_t WaitMutex(Lock& lock, const std::shared_ptr<Object>& m, uint32_t ms)
{
    State& s = St();
    const std::thread::id self = std::this_thread::get_id();
    if (m->owned && m->owner == self) {
        ++m->recursion;
        return PLAT_WAIT_OBJECT_0;
    }
    const auto limit = Deadline(ms);
    while (m->owned) {
        if (ms == 0) {
            return kWaitTimeout;
        }
        if (ms == PLAT_INFINITE) {
            s.objCv.wait(lock);
        } else if (s.objCv.wait_until(lock, limit) == std::cv_status::timeout && m->owned) {
            return kWaitTimeout;
        }
        ParkIfStale(lock);
    }
    m->owned = true;
    m->owner = self;
    m->recursion = 1;
    // The abandoned mark is reported once, and the caller does own the mutex: it has to release it
    // as after an ordinary wait.
    if (m->abandoned) {
        m->abandoned = false;
        return kWaitAbandoned;
    }
    return PLAT_WAIT_OBJECT_0;
}

// Joins an ended thread outside the lock.
static void JoinEnded(Lock& lock, const std::shared_ptr<ThreadRec>& rec)
{
    if (!rec->ended || !rec->th.joinable()) {
        return;
    }
    // Moving the thread object out under the lock means only one caller joins it; a second finds
    // it not joinable and returns. The lock is free during the join, so callers must not rely on
    // state they read before.
    std::thread th = std::move(rec->th);
    lock.unlock();
    th.join();
    lock.lock();
}

static uint32_t WaitThread(Lock& lock, const std::shared_ptr<ThreadRec>& rec, uint32_t ms)
{
    State& s = St();
    const auto limit = Deadline(ms);
    while (!rec->ended) {
        if (ms == 0) {
            return kWaitTimeout;
        }
        if (ms == PLAT_INFINITE) {
            s.objCv.wait(lock);
        } else if (s.objCv.wait_until(lock, limit) == std::cv_status::timeout && !rec->ended) {
            return kWaitTimeout;
        }
        ParkIfStale(lock);
    }
    JoinEnded(lock, rec);
    return PLAT_WAIT_OBJECT_0;
}

uint32_t PlatWaitForSingleObject(PlatHandle object, uint32_t milliseconds)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    auto it = s.handles.find(ToNumber(object));
    if (it == s.handles.end()) {
        SetLastError(kErrInvalidHandle);
        return kWaitFailed;
    }
    // Holding a reference keeps the object alive if another thread closes the handle during the
    // wait.
    std::shared_ptr<Object> obj = it->second;
    switch (obj->kind) {
    case Kind::Event:
        return WaitEvent(lock, obj, milliseconds);
    case Kind::Mutex:
        return WaitMutex(lock, obj, milliseconds);
    case Kind::Thread:
        return WaitThread(lock, obj->thread, milliseconds);
    default:
        SetLastError(kErrInvalidHandle);
        return kWaitFailed;
    }
}

// As on Linux: waits for input or the event without taking a byte.
int PlatWaitPortInput(PlatHandle port, PlatOverlapped* ov, uint8_t* first, uint32_t* got, PlatHandle wake,
                      uint32_t milliseconds)
{
    (void)ov;
    (void)first;
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (got != nullptr) {
        *got = 0;
    }
    if (!Find(port, Kind::Port)) {
        return Fail(kErrInvalidHandle);
    }
    if (s.unplugCode != 0) {
        return Fail(s.unplugCode);
    }
    auto ev = Find(wake, Kind::Event);
    if (!ev) {
        return Fail(kErrInvalidHandle);
    }
    // The result is 2 for the event, 0 for a failure or a port closed during the wait, and 1 for
    // both input and timeout. As got stays 0, the caller has to ask the port whether anything
    // arrived.
    switch (WaitEventOrInput(lock, ev, milliseconds, true)) {
    case Woke::Event:
        return 2;
    case Woke::PortGone:
        return Fail(kErrInvalidHandle);
    default:
        return 1;
    }
}

int PlatReleaseMutex(PlatHandle mutex)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    auto m = Find(mutex, Kind::Mutex);
    if (!m) {
        return Fail(kErrInvalidHandle);
    }
    if (!m->owned || m->owner != std::this_thread::get_id()) {
        return Fail(kErrNotOwner);
    }
    // Inner releases only count down. Waiters are woken when the last one makes the mutex free.
    if (--m->recursion == 0) {
        m->owned = false;
        s.objCv.notify_all();
    }
    return 1;
}

int PlatCloseHandle(PlatHandle object)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    const uintptr_t number = ToNumber(object);
    auto it = s.handles.find(number);
    // File handles are turned away here like unknown numbers. Because numbers are not reused,
    // closing a handle twice shows up as a close-invalid line and cannot hit a newer object.
    if (it == s.handles.end() || it->second->kind == Kind::File) {
        s.handleLog.push_back("close-invalid " + std::to_string(static_cast<intptr_t>(number)));
        return Fail(kErrInvalidHandle);
    }
    std::shared_ptr<Object> obj = it->second;
    s.handles.erase(it);
    s.handleLog.push_back(std::string("close ") + KindName(obj->kind) + " " + std::to_string(number));
    if (obj->kind == Kind::Port) {
        // The driver's queue and transfers go with the handle.
        s.portOpen = false;
        s.inQueue.clear();
        s.ovs.clear();
        NotifyAll();
    } else if (obj->kind == Kind::Thread) {
        // A thread that has ended is joined here if no wait has done so. One that is still running
        // goes on: closing its handle does not stop it, and its record stays in State::threads.
        JoinEnded(lock, obj->thread);
    }
    return 1;
}

// ---- clock --------------------------------------------------------------------------

uint32_t PlatGetTickCount(void)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    // A created thread just reads the clock. If it waited for quiet it would be waiting for
    // itself, and if it advanced the tick the time would depend on how often the reader looks.
    if (IsCreatedThread()) {
        return s.tick;
    }
    if (s.failReadsCode != 0 && static_cast<int32_t>(s.tick - s.failReadsUntil) >= 0) {
        s.failReadsCode = 0;
        Stir();
    }
    if (s.unplugCode != 0 && static_cast<int32_t>(s.tick - s.unplugUntil) >= 0) {
        s.unplugCode = 0;
        Stir();
    }
    // Time moves only once the reader has taken in what is waiting, so a test
    // sees exactly the bytes that arrived up to the tick returned.
    WaitQuiet(lock);
    if (MoveDue(s.tick)) {
        WaitQuiet(lock);
    }
    const uint32_t tick = s.tick;
    // The tick moves after it has been read: with a step of 1, a call that returns 50 leaves 51. A
    // host loop that polls the clock for a timeout therefore gets there without sleeping.
    s.tick += s.step;
    if (s.unplugCode != 0) {
        // A reader asleep on the virtual clock looks at its tick.
        s.objCv.notify_all();
    }
    return tick;
}

void PlatSleep(uint32_t milliseconds)
{
    State& s = St();
    if (IsCreatedThread()) {
        Lock lock(s.mu);
        if (s.unplugCode != 0 && milliseconds > 0) {
            ThreadRec* rec = CurrentRec();
            rec->sleeping = true;
            rec->sleepUntil = s.tick + milliseconds;
            s.quietCv.notify_all();
            // The reader sleeps until the virtual tick is reached or the adapter is back, but for
            // no more than 20 ms of real time, so it does not hang when nobody moves the clock.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (s.unplugCode != 0 && static_cast<int32_t>(s.tick - rec->sleepUntil) < 0) {
                if (s.objCv.wait_until(lock, limit) == std::cv_status::timeout) {
                    break;
                }
            }
            rec->sleeping = false;
            return;
        }
        lock.unlock();
        if (milliseconds == 0) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        }
        return;
    }
    {
        // The host's sleep takes no real time of its own. It steps from one arrival to the next
        // and lets the reader handle each before going on, so the reader sees the bytes in the
        // same sequence as in a real sleep.
        Lock lock(s.mu);
        ParkIfStale(lock);
        WaitQuiet(lock);
        const uint32_t target = s.tick + milliseconds;
        for (;;) {
            // The next delayed bytes that arrive within the sleep, the overdue first.
            const uint32_t remaining = target - s.tick;
            bool found = false;
            int64_t best = 0;
            for (const auto& d : s.delayed) {
                const int32_t off = static_cast<int32_t>(d.due - s.tick);
                // Bytes due exactly at the end are included. From tick 100 a sleep of 50 with
                // bytes due at 120 and 150 jumps 20, delivers, then jumps 30 and delivers again.
                // Overdue bytes get key 0 and come without moving the clock.
                if (off > 0 && static_cast<uint32_t>(off) > remaining) {
                    continue;
                }
                const int64_t key = off < 0 ? 0 : off;
                if (!found || key < best) {
                    best = key;
                    found = true;
                }
            }
            if (!found) {
                break;
            }
            s.tick += static_cast<uint32_t>(best);
            MoveDue(s.tick);
            WaitQuiet(lock);
        }
        s.tick = target;
    }
    std::this_thread::yield();
}

uint32_t PlatGetEnvironmentVariable(const char* name, char* buffer, uint32_t size)
{
    State& s = St();
    Lock lock(s.mu);
    auto it = name != nullptr ? s.env.find(name) : s.env.end();
    if (it == s.env.end()) {
        SetLastError(203);   // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    const std::string& value = it->second;
    // As in Win32, a buffer that is too small gets the size needed with the terminator, and
    // success gives the length without it. For "abc", a size of 3 returns 4 and writes nothing,
    // while a size of 4 returns 3.
    if (buffer == nullptr || value.size() + 1 > size) {
        return static_cast<uint32_t>(value.size() + 1);
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return static_cast<uint32_t>(value.size());
}

int PlatQuietWaitsByDefault(void)
{
    State& s = St();
    Lock lock(s.mu);
    return s.quietDefault ? 1 : 0;
}

// The calendar clock is separate from the tick: neither PlatGetTickCount nor PlatSleep moves it.
int64_t PlatTimeNow(void)
{
    State& s = St();
    Lock lock(s.mu);
    return s.now;
}

int PlatToLocalTime(int64_t seconds, PlatLocalTime* out)
{
    // As the C runtime's localtime: no instant before 1970 or after the year 3000.
    if (out == nullptr || seconds < 0 || seconds > 32535215999LL) {
        return 0;
    }
    // No time zone is applied, so the simulated local time equals the count itself. For example
    // 90061 seconds are 1 day and 3661 seconds, which gives 2 January 1970, 01:01:01.
    const int64_t days = seconds / 86400;
    const int64_t rest = seconds % 86400;
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, &y, &m, &d);
    out->year = static_cast<int>(y);
    out->month = static_cast<int>(m);
    out->day = static_cast<int>(d);
    out->hour = static_cast<int>(rest / 3600);
    out->minute = static_cast<int>(rest % 3600 / 60);
    out->second = static_cast<int>(rest % 60);
    return 1;
}

namespace sim {
namespace detail {

// Howard Hinnant's civil-date algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the very end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 22 December the month index is 12 - 3 = 9, so (153
    // * 9 + 2) / 5 = 275, and 275 + 22 - 1 = 296. The -3 wraps in unsigned arithmetic and comes
    // out right.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 moves day 0 to 1 January 1970. For
    // 2026-12-22 the era is 5 and doe is 9792, so the result is 730485 + 9792 - 719468 = 20809.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For day 20809, doe is 9792 and (9792 - 6) /
    // 365 gives year 26 of the era; doy is then 296 and mp 9, which leads back to 22 December
    // 2026.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace detail
}  // namespace sim
