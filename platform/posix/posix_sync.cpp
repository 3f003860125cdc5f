// Events, threads, locks and the clock over pthreads and the monotonic clock,
// with the last error of each thread kept in Win32 codes.
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/posix_internal.h"

void PosixClosePort(PosixHandle* h);

namespace {

thread_local uint32_t tLastError = 0;
thread_local char tMark;

// A value that names the calling thread among the living ones, never 0.
uintptr_t ThreadMark()
{
    return reinterpret_cast<uintptr_t>(&tMark);
}

std::atomic<uint32_t> gNextThreadId{0};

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

PosixHandle* NewHandle(PosixKind kind)
{
    PosixHandle* h = static_cast<PosixHandle*>(std::calloc(1, sizeof(PosixHandle)));
    if (h == nullptr) {
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->kind = kind;
    return h;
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

} // namespace

void PosixSetError(uint32_t code)
{
    tLastError = code;
}

uint32_t PlatGetLastError(void)
{
    return tLastError;
}

PosixHandle* PosixHandleOf(PlatHandle handle, PosixKind kind)
{
    PosixHandle* h = static_cast<PosixHandle*>(handle);
    if (h == nullptr || handle == PLAT_INVALID_HANDLE || h->kind != kind) {
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h;
}

// --- events -------------------------------------------------------------------

PlatHandle PlatCreateEvent(int manualReset, int initialState)
{
    PosixHandle* h = NewHandle(POSIX_KIND_EVENT);
    if (h == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&h->event.lock, nullptr) != 0) {
        std::free(h);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!InitMonotonicCond(&h->event.changed)) {
        pthread_mutex_destroy(&h->event.lock);
        std::free(h);
        PosixSetError(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->event.manualReset = manualReset ? 1 : 0;
    h->event.signalled = initialState ? 1 : 0;
    return h;
}

int PlatSetEvent(PlatHandle event)
{
    PosixHandle* h = PosixHandleOf(event, POSIX_KIND_EVENT);
    if (h == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&h->event.lock);
    h->event.signalled = 1;
    pthread_cond_broadcast(&h->event.changed);
    pthread_mutex_unlock(&h->event.lock);
    return 1;
}

int PlatResetEvent(PlatHandle event)
{
    PosixHandle* h = PosixHandleOf(event, POSIX_KIND_EVENT);
    if (h == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&h->event.lock);
    h->event.signalled = 0;
    pthread_mutex_unlock(&h->event.lock);
    return 1;
}

// --- threads -------------------------------------------------------------------

PlatHandle PlatCreateThread(PlatThreadProc proc, void* arg, uint32_t* id)
{
    PosixHandle* h = NewHandle(POSIX_KIND_THREAD);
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
    h->thread = end;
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
    return h;
}

// --- locks -------------------------------------------------------------------------

PlatHandle PlatCreateMutex(void)
{
    PosixHandle* h = NewHandle(POSIX_KIND_MUTEX);
    if (h == nullptr) {
        return nullptr;
    }
    const int rc = pthread_mutex_init(&h->mutex.lock, nullptr);
    if (rc != 0) {
        std::free(h);
        PosixSetErrno(rc);
        return nullptr;
    }
    return h;
}

// Recursive and owner-checked, as a Win32 mutex is: the owner's own waits
// count up, and only the owner may release.
int PlatReleaseMutex(PlatHandle mutex)
{
    PosixHandle* h = PosixHandleOf(mutex, POSIX_KIND_MUTEX);
    if (h == nullptr) {
        return 0;
    }
    if (h->mutex.owner.load() != ThreadMark()) {
        PosixSetError(POSIX_ERROR_NOT_OWNER);
        return 0;
    }
    if (--h->mutex.depth == 0) {
        h->mutex.owner.store(0);
        pthread_mutex_unlock(&h->mutex.lock);
    }
    return 1;
}

uint32_t PlatWaitForSingleObject(PlatHandle object, uint32_t milliseconds)
{
    PosixHandle* h = static_cast<PosixHandle*>(object);
    if (h == nullptr || object == PLAT_INVALID_HANDLE) {
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return POSIX_WAIT_FAILED;
    }
    switch (h->kind) {
    case POSIX_KIND_EVENT: {
        pthread_mutex_lock(&h->event.lock);
        const int got = WaitFlag(&h->event.lock, &h->event.changed, &h->event.signalled, milliseconds);
        if (got && !h->event.manualReset) {
            h->event.signalled = 0;
        }
        pthread_mutex_unlock(&h->event.lock);
        return got ? PLAT_WAIT_OBJECT_0 : POSIX_WAIT_TIMEOUT;
    }
    case POSIX_KIND_MUTEX: {
        if (h->mutex.owner.load() == ThreadMark()) {
            ++h->mutex.depth;
            return PLAT_WAIT_OBJECT_0;
        }
        if (milliseconds == PLAT_INFINITE) {
            if (pthread_mutex_lock(&h->mutex.lock) != 0) {
                return POSIX_WAIT_FAILED;
            }
        } else {
            const struct timespec deadline = DeadlineAfter(milliseconds);
            while (pthread_mutex_trylock(&h->mutex.lock) != 0) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                    return POSIX_WAIT_TIMEOUT;
                }
                PlatSleep(1);
            }
        }
        h->mutex.owner.store(ThreadMark());
        h->mutex.depth = 1;
        return PLAT_WAIT_OBJECT_0;
    }
    case POSIX_KIND_THREAD: {
        PosixThreadEnd* end = h->thread;
        pthread_mutex_lock(&end->lock);
        const int got = WaitFlag(&end->lock, &end->changed, &end->ended, milliseconds);
        pthread_mutex_unlock(&end->lock);
        if (!got) {
            return POSIX_WAIT_TIMEOUT;
        }
        SettleThread(end, 0);
        return PLAT_WAIT_OBJECT_0;
    }
    default:
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return POSIX_WAIT_FAILED;
    }
}

int PlatCloseHandle(PlatHandle object)
{
    PosixHandle* h = static_cast<PosixHandle*>(object);
    if (h == nullptr || object == PLAT_INVALID_HANDLE) {
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return 0;
    }
    switch (h->kind) {
    case POSIX_KIND_PORT:
        PosixClosePort(h);
        break;
    case POSIX_KIND_EVENT:
        pthread_cond_destroy(&h->event.changed);
        pthread_mutex_destroy(&h->event.lock);
        break;
    case POSIX_KIND_MUTEX:
        pthread_mutex_destroy(&h->mutex.lock);
        break;
    case POSIX_KIND_THREAD:
        // A thread that has not ended runs on, detached; it frees its end
        // itself when it lets go of it last.
        pthread_mutex_lock(&h->thread->lock);
        SettleThread(h->thread, !h->thread->ended);
        pthread_mutex_unlock(&h->thread->lock);
        ReleaseThreadEnd(h->thread);
        break;
    default:
        PosixSetError(POSIX_ERROR_INVALID_HANDLE);
        return 0;
    }
    h->kind = static_cast<PosixKind>(0);
    std::free(h);
    return 1;
}

// --- clock ---------------------------------------------------------------------------

uint32_t PosixTickOf(int64_t seconds, long nanoseconds)
{
    // Unsigned arithmetic wraps at 2^32 just as GetTickCount does, whatever
    // the size of the reading.
    return static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1000u +
                                 static_cast<uint64_t>(nanoseconds / 1000000L));
}

uint32_t PlatGetTickCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return PosixTickOf(static_cast<int64_t>(ts.tv_sec), ts.tv_nsec);
}

void PlatSleep(uint32_t milliseconds)
{
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t PlatTimeNow(void)
{
    return static_cast<int64_t>(time(nullptr));
}

int PlatToLocalTime(int64_t seconds, PlatLocalTime* out)
{
    const time_t t = static_cast<time_t>(seconds);
    if (static_cast<int64_t>(t) != seconds) {
        return 0;
    }
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) {
        return 0;
    }
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return 1;
}
