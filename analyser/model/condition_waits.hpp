// Threads that the end state finds asleep in a condition wait: the last
// request of each, still open, is on a condition-variable mutex that no
// thread holds on record. A waiter for a plain mutex has a holder to wait
// for; this one took the mutex and sleeps on its condition, which released
// it without a line (or, rarely, it holds the mutex and runs without a lock
// call, which the trace cannot tell apart).
#pragma once

#include "model/contention_stats.hpp"
#include "model/end_state.hpp"

namespace derodu {

// Marks ThreadEnd::condition_wait by the mutexes that `stats` (finished)
// found used with a condition variable.
void mark_condition_waits(EndState& end, const ContentionStats& stats);

}  // namespace derodu
