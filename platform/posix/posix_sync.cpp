// Events, threads and locks over pthreads, each a kind of handle of its own.
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix_handle.h"

namespace {

thread_local char tMark;

// A value that names the calling thread among the living ones, never 0.
uintptr_t ThreadMark()
{
    return reinterpret_cast<uintptr_t>(&tMark);
}

std::atomic<uint32_t> gNextThreadId{0};

struct PosixEvent {
    PosixHandle base;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int manualReset;
    int signalled;
    // Readable exactly while signalled, made the first time a port wait asks
    // for it (-1 before), so that poll can wait on the event beside a port.
    int wakeFd;
};

struct PosixMutex {
    PosixHandle base;
    pthread_mutex_t lock;
    std::atomic<uintptr_t> owner; // the owning thread's mark, 0 when free
    uint32_t depth;               // waits not yet released, by the owner
};

// A thread's end, shared by its handle and the thread itself: whichever lets
// go of it last frees it. A wait that sees the end joins the thread, so that
// none of the library's code runs on it any more once the wait has returned
// (the host may unload the library right after EndComm).
struct PosixThreadEnd {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int ended;
    std::atomic<int> refs;
    pthread_t thread;
    pthread_mutex_t joinLock;
    int joined; // under joinLock
};

struct PosixThread {
    PosixHandle base;
    PosixThreadEnd* end;
};

uint32_t WaitEvent(PosixHandle* handle, uint32_t milliseconds);
void CloseEvent(PosixHandle* handle);
uint32_t WaitMutex(PosixHandle* handle, uint32_t milliseconds);
void CloseMutex(PosixHandle* handle);
uint32_t WaitThread(PosixHandle* handle, uint32_t milliseconds);
void CloseThread(PosixHandle* handle);

const PosixHandleKind kEventKind = {"event", CloseEvent, WaitEvent};
const PosixHandleKind kMutexKind = {"mutex", CloseMutex, WaitMutex};
const PosixHandleKind kThreadKind = {"thread", CloseThread, WaitThread};

// A condition variable that times on the monotonic clock, as the tick does.
int InitMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        return 0;
    }
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int ok = pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok ? 1 : 0;
}

struct timespec DeadlineAfter(uint32_t milliseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits on cond under lock until *flag is set or the time is up; 1 when set.
int WaitFlag(pthread_mutex_t* lock, pthread_cond_t* cond, const int* flag, uint32_t milliseconds)
{
    const struct timespec deadline = DeadlineAfter(milliseconds == PLAT_INFINITE ? 0 : milliseconds);
    while (!*flag) {
        if (milliseconds == PLAT_INFINITE) {
            pthread_cond_wait(cond, lock);
        } else if (pthread_cond_timedwait(cond, lock, &deadline) == ETIMEDOUT) {
            return *flag ? 1 : 0;
        }
    }
    return 1;
}

// A zeroed record of type T for a handle of the kind; null when out of memory.
template <typename T> T* NewHandle(const PosixHandleKind* kind)
{
    T* h = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (h == nullptr) {
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->base.kind = kind;
    return h;
}

PosixEvent* EventOf(PlatHandle handle)
{
    return reinterpret_cast<PosixEvent*>(PosixHandleOf(handle, &kEventKind));
}

void FreeThreadEnd(PosixThreadEnd* end)
{
    pthread_cond_destroy(&end->changed);
    pthread_mutex_destroy(&end->joinLock);
    pthread_mutex_destroy(&end->lock);
    std::free(end);
}

void ReleaseThreadEnd(PosixThreadEnd* end)
{
    if (end->refs.fetch_sub(1) == 1) {
        FreeThreadEnd(end);
    }
}

// Joins an ended thread once (detaches a running one when detach is set).
void SettleThread(PosixThreadEnd* end, int detach)
{
    pthread_mutex_lock(&end->joinLock);
    if (!end->joined) {
        if (detach) {
            pthread_detach(end->thread);
        } else {
            pthread_join(end->thread, nullptr);
        }
        end->joined = 1;
    }
    pthread_mutex_unlock(&end->joinLock);
}

struct ThreadStart {
    PlatThreadProc proc;
    void* arg;
    PosixThreadEnd* end;
};

void* ThreadMain(void* param)
{
    ThreadStart* start = static_cast<ThreadStart*>(param);
    const PlatThreadProc proc = start->proc;
    void* const arg = start->arg;
    PosixThreadEnd* const end = start->end;
    std::free(start);
    proc(arg);
    pthread_mutex_lock(&end->lock);
    end->ended = 1;
    pthread_cond_broadcast(&end->changed);
    pthread_mutex_unlock(&end->lock);
    ReleaseThreadEnd(end);
    return nullptr;
}

PosixMutex* MutexOf(PlatHandle handle)
{
    return reinterpret_cast<PosixMutex*>(PosixHandleOf(handle, &kMutexKind));
}

// Under the event's lock: the signalled state and its descriptor, together.
void SetSignalled(PosixEvent* h, int on)
{
    if (h->wakeFd >= 0 && on != h->signalled) {
        uint64_t count = 1;
        if (on) {
            (void)!write(h->wakeFd, &count, sizeof count);
        } else {
            (void)!read(h->wakeFd, &count, sizeof count);
        }
    }
    h->signalled = on;
}

uint32_t WaitEvent(PosixHandle* handle, uint32_t milliseconds)
{
    PosixEvent* h = reinterpret_cast<PosixEvent*>(handle);
    pthread_mutex_lock(&h->lock);
    const int got = WaitFlag(&h->lock, &h->changed, &h->signalled, milliseconds);
    if (got && !h->manualReset) {
        SetSignalled(h, 0);
    }
    pthread_mutex_unlock(&h->lock);
    return got ? PLAT_WAIT_OBJECT_0 : POSIX_WAIT_TIMEOUT;
}

void CloseEvent(PosixHandle* handle)
{
    PosixEvent* h = reinterpret_cast<PosixEvent*>(handle);
    if (h->wakeFd >= 0) {
        close(h->wakeFd);
    }
    pthread_cond_destroy(&h->changed);
    pthread_mutex_destroy(&h->lock);
    std::free(h);
}

// Recursive, as a Win32 mutex is: the owner's own waits count up.
uint32_t WaitMutex(PosixHandle* handle, uint32_t milliseconds)
{
    PosixMutex* h = reinterpret_cast<PosixMutex*>(handle);
    if (h->owner.load() == ThreadMark()) {
        ++h->depth;
        return PLAT_WAIT_OBJECT_0;
    }
    if (milliseconds == PLAT_INFINITE) {
        if (pthread_mutex_lock(&h->lock) != 0) {
            return POSIX_WAIT_FAILED;
        }
    } else {
        const struct timespec deadline = DeadlineAfter(milliseconds);
        while (pthread_mutex_trylock(&h->lock) != 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                return POSIX_WAIT_TIMEOUT;
            }
            PlatSleep(1);
        }
    }
    h->owner.store(ThreadMark());
    h->depth = 1;
    return PLAT_WAIT_OBJECT_0;
}

void CloseMutex(PosixHandle* handle)
{
    PosixMutex* h = reinterpret_cast<PosixMutex*>(handle);
    pthread_mutex_destroy(&h->lock);
    std::free(h);
}

uint32_t WaitThread(PosixHandle* handle, uint32_t milliseconds)
{
    PosixThreadEnd* end = reinterpret_cast<PosixThread*>(handle)->end;
    pthread_mutex_lock(&end->lock);
    const int got = WaitFlag(&end->lock, &end->changed, &end->ended, milliseconds);
    pthread_mutex_unlock(&end->lock);
    if (!got) {
        return POSIX_WAIT_TIMEOUT;
    }
    SettleThread(end, 0);
    return PLAT_WAIT_OBJECT_0;
}

void CloseThread(PosixHandle* handle)
{
    PosixThread* h = reinterpret_cast<PosixThread*>(handle);
    // A thread that has not ended runs on, detached; it frees its end itself
    // when it lets go of it last.
    pthread_mutex_lock(&h->end->lock);
    SettleThread(h->end, !h->end->ended);
    pthread_mutex_unlock(&h->end->lock);
    ReleaseThreadEnd(h->end);
    std::free(h);
}

} // namespace

// --- events -------------------------------------------------------------------

PlatHandle PlatCreateEvent(int manualReset, int initialState)
{
    PosixEvent* h = NewHandle<PosixEvent>(&kEventKind);
    if (h == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&h->lock, nullptr) != 0) {
        std::free(h);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!InitMonotonicCond(&h->changed)) {
        pthread_mutex_destroy(&h->lock);
        std::free(h);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->manualReset = manualReset ? 1 : 0;
    h->signalled = initialState ? 1 : 0;
    h->wakeFd = -1;
    return &h->base;
}

int PlatSetEvent(PlatHandle event)
{
    PosixEvent* h = EventOf(event);
    if (h == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&h->lock);
    SetSignalled(h, 1);
    pthread_cond_broadcast(&h->changed);
    pthread_mutex_unlock(&h->lock);
    return 1;
}

int PlatResetEvent(PlatHandle event)
{
    PosixEvent* h = EventOf(event);
    if (h == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&h->lock);
    SetSignalled(h, 0);
    pthread_mutex_unlock(&h->lock);
    return 1;
}

// --- threads -------------------------------------------------------------------

PlatHandle PlatCreateThread(PlatThreadProc proc, void* arg, uint32_t* id)
{
    PosixThread* h = NewHandle<PosixThread>(&kThreadKind);
    PosixThreadEnd* end = static_cast<PosixThreadEnd*>(std::calloc(1, sizeof(PosixThreadEnd)));
    ThreadStart* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (h == nullptr || end == nullptr || start == nullptr || pthread_mutex_init(&end->lock, nullptr) != 0) {
        std::free(h);
        std::free(end);
        std::free(start);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (pthread_mutex_init(&end->joinLock, nullptr) != 0 || !InitMonotonicCond(&end->changed)) {
        pthread_mutex_destroy(&end->lock);
        std::free(h);
        std::free(end);
        std::free(start);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // One reference for the handle, one for the thread.
    end->refs.store(2);
    h->end = end;
    start->proc = proc;
    start->arg = arg;
    start->end = end;
    // The id is the caller's before the thread can run; never 0.
    uint32_t tid = gNextThreadId.fetch_add(1) + 1;
    if (tid == 0) {
        tid = gNextThreadId.fetch_add(1) + 1;
    }
    if (id != nullptr) {
        *id = tid;
    }
    const int rc = pthread_create(&end->thread, nullptr, ThreadMain, start);
    if (rc != 0) {
        FreeThreadEnd(end);
        std::free(start);
        std::free(h);
        if (id != nullptr) {
            *id = 0;
        }
        PosixSetErrno(rc);
        return nullptr;
    }
    return &h->base;
}

// --- locks -------------------------------------------------------------------------

PlatHandle PlatCreateMutex(void)
{
    PosixMutex* h = NewHandle<PosixMutex>(&kMutexKind);
    if (h == nullptr) {
        return nullptr;
    }
    const int rc = pthread_mutex_init(&h->lock, nullptr);
    if (rc != 0) {
        std::free(h);
        PosixSetErrno(rc);
        return nullptr;
    }
    return &h->base;
}

// Owner-checked, as a Win32 mutex is: only the owner may release, once per wait.
int PlatReleaseMutex(PlatHandle mutex)
{
    PosixMutex* h = MutexOf(mutex);
    if (h == nullptr) {
        return 0;
    }
    if (h->owner.load() != ThreadMark()) {
        PosixSetError(POSIX_ERROR_NOT_OWNER);
        return 0;
    }
    if (--h->depth == 0) {
        h->owner.store(0);
        pthread_mutex_unlock(&h->lock);
    }
    return 1;
}

int PosixEventWakeFd(PlatHandle event)
{
    PosixEvent* h = EventOf(event);
    if (h == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&h->lock);
    if (h->wakeFd < 0) {
        h->wakeFd = eventfd(h->signalled ? 1u : 0u, EFD_NONBLOCK | EFD_CLOEXEC);
        if (h->wakeFd < 0) {
            PosixSetErrno(errno);
        }
    }
    const int fd = h->wakeFd;
    pthread_mutex_unlock(&h->lock);
    return fd;
}

int PosixEventTake(PlatHandle event)
{
    PosixEvent* h = EventOf(event);
    if (h == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&h->lock);
    const int was = h->signalled;
    if (was && !h->manualReset) {
        SetSignalled(h, 0);
    }
    pthread_mutex_unlock(&h->lock);
    return was;
}
