// State of the simulated platform, shared by its source files.
//
// One mutex (State::mu) guards all of it. Blocking waits (events, mutexes,
// threads, the quiescence gate of the virtual tick) are condition-variable waits
// on that same mutex, so it is never held while a thread is blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/sim.h"

namespace sim {
namespace detail {

// Win32 codes the simulated platform reports beyond those in platform.h.
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrPathNotFound = 3;
constexpr uint32_t kErrNotEnoughMemory = 8;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrNotOwner = 288;
constexpr uint32_t kErrNoAccess = 998;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// File handles are numbered apart from the others, so that the numbers of the
// handles in HandleLog do not depend on how many log lines were written.
constexpr uintptr_t kFileHandleBase = 100000;

enum class Kind { Event, Mutex, Port, Thread, File };
const char* KindName(Kind kind);

struct ThreadRec;

struct Object {
    Kind kind = Kind::Event;
    uintptr_t number = 0;
    // event
    bool manual = false;
    bool signalled = false;
    uint64_t setCount = 0;   // SetEvent calls; a manual-reset set releases every waiter of that moment
    int autoWaiters = 0;     // threads waiting on an auto-reset event
    int autoTokens = 0;      // auto-reset sets handed to waiters, not yet taken
    // mutex
    bool owned = false;
    std::thread::id owner;
    int recursion = 0;
    bool abandoned = false;
    // thread
    std::shared_ptr<ThreadRec> thread;
    // file
    int fd = -1;
    std::string path;   // host path it was opened with
};

struct ThreadRec {
    uintptr_t number = 0;
    uint32_t id = 0;
    int generation = 0;
    bool gateOpen = false;
    bool ended = false;
    uint32_t exitCode = 0;
    std::thread th;
    std::thread::id tid;
    // The event this thread is waiting on, and the set count when its wait began.
    std::shared_ptr<Object> waitEvent;
    uint64_t waitStart = 0;
    // Waiting in PlatWaitPortInput: input in the queue releases it too.
    bool waitingPort = false;
    // Bytes handed out by a read and not yet followed by this thread's next
    // ClearCommError, event wait or end: they are on their way into the ring.
    bool outstanding = false;
    // ClearCommError calls that asked for the queue counts since its last
    // ReadFile or since the line last changed (bytes queued, an event set): a
    // reader that has looked at the port twice in a row without reading is
    // settled, whether nothing waits or it chose not to read (a full ring).
    int polls = 0;
    // In a PlatSleep on the virtual clock (the adapter is gone) until this tick.
    bool sleeping = false;
    uint32_t sleepUntil = 0;
};

struct Delayed {
    uint32_t due;
    uint64_t seq;
    Bytes bytes;
};

struct OvState {
    bool pending = false;
    bool isWrite = false;
    int mode = 0;            // WriteMode or ReadMode of the pending transfer
    uint32_t value = 0;
    uint32_t incompletes = 0;
    uint8_t* buffer = nullptr;   // read destination
    uint32_t length = 0;
    Bytes data;                  // write source
    uint32_t lastDone = 0;
};

struct Arm {
    int target;      // absolute call number that fails
    uint32_t code;
};

// The realistic line settings a port reports before anyone changed them.
PlatDcb DefaultDcb();

// Everything that Reset puts back to its first value.
struct Fresh {
    // handles
    std::map<uintptr_t, std::shared_ptr<Object>> handles;
    uintptr_t nextNumber = 1;
    uintptr_t nextFileNumber = kFileHandleBase;
    uint32_t nextThreadId = 0x100;
    std::vector<std::shared_ptr<ThreadRec>> threads;   // created in this test
    std::vector<std::string> handleLog;
    int threadsStarted = 0;
    int threadsEnded = 0;

    // clocks
    uint32_t tick = 0;
    uint32_t step = 1;
    int64_t now = Seconds(2026, 12, 22, 10, 0, 0);
    bool gateDisabled = false;
    int gateTimeouts = 0;
    uint32_t gateLimitMs = 10000;

    // faults
    int calls[static_cast<int>(Op::Count)] = {};
    std::vector<Arm> arms[static_cast<int>(Op::Count)];
    int hostCalls = 0;
    int hostTarget = 0;   // 0: none armed
    uint32_t hostCode = 0;
    Injection hostInjection;

    // files: another process appending to one file (host path) after each write
    std::string secondWriterPath;
    std::string secondWriterBytes;

    // device
    std::set<std::string> absentPorts;   // upper case
    std::map<std::string, std::string> portDevices;   // upper-case name: device
    PlatDcb reportedDcb = DefaultDcb();
    bool dsr = true;
    bool cts = true;
    std::deque<bool> dsrPattern;
    std::map<int, uint32_t> failPolls;   // absolute poll number -> code
    int modemPolls = 0;
    std::deque<uint8_t> inQueue;
    std::vector<Delayed> delayed;
    uint64_t delayedSeq = 0;
    std::deque<Answer> script;
    int parseState = 0;   // 0 outside a frame, 1 in text, 2 waiting for BCC
    Bytes parseFrame;
    std::vector<Bytes> frames;
    Bytes written;
    std::vector<Bytes> blocks;
    std::deque<std::pair<WriteMode, uint32_t>> writeOutcomes;
    std::deque<std::pair<ReadMode, uint32_t>> readOutcomes;
    std::vector<uint32_t> readRequests;
    std::map<const PlatOverlapped*, OvState> ovs;
    uint32_t commErrors = 0;        // reported once by the next reader poll
    std::map<std::string, std::string> env;   // what PlatGetEnvironmentVariable sees
    bool quietDefault = false;
    uint32_t failReadsCode = 0;     // 0: reads are not failing
    uint32_t failReadsUntil = 0;
    uint32_t unplugCode = 0;        // 0: the adapter is present
    uint32_t unplugUntil = 0;

    // port and its records
    bool portOpen = false;
    std::string lastPort;
    std::vector<uint32_t> setupComm;
    PlatCommTimeouts timeouts = {};
    bool hasAppliedDcb = false;
    PlatDcb appliedDcb = {};
    bool dtr = false;
    std::vector<bool> dtrHistory;
    std::string dtrMoves;               // 'H'/'L' per change of the level, whatever moved it
    std::vector<int> dtrReadersAlive;   // reader threads not yet ended at each DTR change

    // files
    std::map<std::string, uint32_t> locks;   // lower-case host path -> code
    int openFiles = 0;
};

struct State : Fresh {
    std::mutex mu;
    std::condition_variable objCv;    // event, mutex and thread state changed
    std::condition_variable quietCv;  // the line may have become quiescent
    std::condition_variable parkCv;   // never notified: threads of an earlier test wait here for good

    int generation = 1;               // one per Reset; threads of earlier ones are stale
    std::thread::id hostId;           // the thread that called Reset
    std::vector<std::shared_ptr<ThreadRec>> zombies;   // still running from an earlier test
    std::string root;                 // the temporary folder that holds drive C
    int rootPid = 0;                  // the process that made it (a forked child leaves it alone)
};

State& St();
typedef std::unique_lock<std::mutex> Lock;

// Per-thread: the last error and, for threads made by PlatCreateThread, their record.
void SetLastError(uint32_t code);
ThreadRec* CurrentRec();
bool IsHostThread();      // the thread that called Reset
bool IsCreatedThread();   // made by PlatCreateThread

// Under the lock: counts a call of op and tells whether an armed fault makes it
// fail (the last error is then set).
bool CountAndInject(Op op);
// Under the lock: a thread of an earlier test that calls in is parked for good.
void ParkIfStale(Lock& lock);

// Under the lock: quiescence of the line and the wait for it.
bool Quiet();
void WaitQuiet(Lock& lock);
bool ThreadBlocked(const ThreadRec& rec);
// Moves delayed device bytes due at or before `tick` into the input queue; true when any moved.
bool MoveDue(uint32_t tick);
// Under the lock: the line changed, so every reader must look at it again before
// it counts as settled.
void Stir();
void NotifyAll();

// Paths: host path of a Windows path, components matched case-insensitively
// against what exists. Empty when the path is empty.
std::string MapPath(const std::string& windowsPath);
void EnsureRoot();
void RemoveRoot();
std::string Lower(std::string s);

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace detail
}  // namespace sim
