/*
 * Joins each thread's unsettled request with the finished statistics' verdict on that lock.
 */
#include "model/condition_waits.hpp"

namespace derodu {

void mark_condition_waits(EndState& end, const ContentionStats& stats) {
  for (ThreadEnd& te : end.threads)
    te.condition_wait = te.open_request && stats.lock(*te.open_request).condvar_mutex;
}

}  // namespace derodu
