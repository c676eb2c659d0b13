// What the deadlock check concludes from one trace: the lock order's
// findings and the end state, and whether they amount to a deadlock.
#pragma once

#include "model/end_state.hpp"
#include "model/lock_order.hpp"

namespace derodu {

struct CheckFindings {
  LockOrderFindings order;
  EndState end;
  // What counts for `check`'s exit status: one-thread inversions do not.
  bool found_deadlock() const {
    return !order.potential_deadlocks.empty() || !end.deadlocks.empty() || !end.self_deadlocks.empty();
  }
};

}  // namespace derodu
