// Deadlines on the millisecond tick counter.
#pragma once

#include <cstdint>

// 1 once the current tick has passed the deadline (modulo 2^32), 0 before.
int TimeExpired(uint32_t deadline);
// The deadline `milliseconds` after the current tick.
uint32_t DeadlineAfter(uint32_t milliseconds);
// A host's time-out in seconds as milliseconds: negative counts as 0, above
// 2147483 as 2147483, so the deadline is always meaningful.
uint32_t TimeoutSecondsToMs(int32_t seconds);
