// The clock over the monotonic clock and the C library's local time.
#include <time.h>

#include <cerrno>

#include "platform/posix/posix_internal.h"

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
