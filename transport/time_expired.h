// Deadlines on the millisecond tick counter.
#pragma once

#include <cstdint>

// 1 once the current tick has passed the deadline (modulo 2^32), 0 before.
int TimeExpired(uint32_t deadline);
// Unless the deadline has passed, spins until the tick counter has moved on:
// a poll that failed is tried again at the next tick, not at once, so that a
// poll that keeps failing logs one line per tick instead of flooding the log.
void WaitNextTick(uint32_t deadline);
// Between two polls of a wait that has not ended: with quiet waits a sleep of
// 1 ms unless the deadline has passed; with polling waits nothing.
void PauseBetweenPolls(uint32_t deadline);
// With quiet waits, sleeps until the reader signals that the ring got bytes (or
// a drain ended), at most until the deadline; with polling waits returns at once.
void WaitForReader(uint32_t deadline);
// The deadline `milliseconds` after the current tick.
uint32_t DeadlineAfter(uint32_t milliseconds);
// A host's time-out in seconds as milliseconds: negative counts as 0, above
// 2147483 as 2147483, so the deadline is always meaningful.
uint32_t TimeoutSecondsToMs(int32_t seconds);
