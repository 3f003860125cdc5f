/*
 * Deadlines are absolute ticks on a counter that wraps at 2^32, and the tests and waits here
 * measure against them.
 */
#include "transport/time_expired.h"

#include "core/conn_state.h"
#include "core/platform.h"

static int TickPassed(uint32_t tick, uint32_t deadline)
{
    // The signed difference survives the wrap: tick 5 against deadline 0xFFFFFFFE gives 7, so
    // passed; an equal tick gives 0, not yet.
    return (int32_t)(tick - deadline) > 0 ? 1 : 0;
}

int TimeExpired(uint32_t deadline)
{
    return TickPassed(PlatGetTickCount(), deadline);
}

void WaitNextTick(uint32_t deadline)
{
    const uint32_t start = PlatGetTickCount();
    if (TickPassed(start, deadline)) {
        return;
    }
    while (PlatGetTickCount() == start) {
    }
}

void PauseBetweenPolls(uint32_t deadline)
{
    if (bQuietWaits && !TimeExpired(deadline)) {
        PlatSleep(1);
    }
}

void WaitForReader(uint32_t deadline)
{
    if (!bQuietWaits || hRxData == nullptr) {
        return;
    }
    const int32_t left = (int32_t)(deadline - PlatGetTickCount());
    // Cast to unsigned, a negative rest would become a huge wait.
    if (left <= 0) {
        return;
    }
    // Up to the deadline's own tick; the caller's test of the deadline follows.
    PlatWaitForSingleObject(hRxData, (uint32_t)left);
}

uint32_t DeadlineAfter(uint32_t milliseconds)
{
    return PlatGetTickCount() + milliseconds;
}

uint32_t TimeoutSecondsToMs(int32_t seconds)
{
    // Gives 2147483000 ms, below 2^31, so a fresh deadline never reads as passed.
    const int32_t kMaxSeconds = 2147483;
    if (seconds < 0) {
        seconds = 0;
    } else if (seconds > kMaxSeconds) {
        seconds = kMaxSeconds;
    }
    return (uint32_t)seconds * 1000u;
}
