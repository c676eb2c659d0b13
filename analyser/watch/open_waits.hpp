// A thread that waits for a lock that another thread holds, with no
// deadlock, in a live process: who waits for what, who holds it and for how
// long, and both threads' stacks. Told by the watch of `derodu run` once a
// wait is long and at the timeout, and by a live `check`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/end_state.hpp"
#include "names/process_names.hpp"
#include "watch/thread_stacks.hpp"

namespace derodu {

struct OpenWait {
  ThreadId waiter = 0;
  LockId lock = 0;
  std::vector<ThreadId> holders;
  std::uint64_t waited = 0;          // to now
  std::optional<std::uint64_t> held;  // the holder's hold to now, when its start is known
  bool holder_per_memory = false;    // the lock's memory, not a line, names the holder
  std::uint64_t request_line = 0;    // the waiter's request: one wait, told once
};

// The waits of `end` that stand in no deadlock and have lasted at least
// `at_least` ns at `now_ts` (the trace's clock), by waiter as `end` has them.
std::vector<OpenWait> open_waits(const EndState& end, std::int64_t now_ts, std::uint64_t at_least);

// "waiter (12) has waited 10.2 s for big_lock (0x...), held by main (11) for 10.2 s".
std::string open_wait_words(const LockModel& model, const OpenWait& w, const ProcessNames& names);

// The real tids whose stacks tell the waits: their waiters' and holders'.
std::vector<pid_t> open_wait_tids(const LockModel& model, const std::vector<OpenWait>& waits, const ProcessNames& names);

// The waiter's stack, then its holders', each under its thread's name; the
// stacks not taken say why.
std::string open_wait_stacks(const LockModel& model, const OpenWait& w, const ProcessStacks& stacks,
                             const ProcessNames& names);

// {"tid", "lock", "held_by": [tid, ...], "waited_ns", "held_ns" (or null),
// "holder_per_memory", "stacks": {"<tid>": [frame, ...]}}: the stacks of the
// waiter and its holders that were taken (`stacks` null: none).
nlohmann::ordered_json open_wait_json(const LockModel& model, const OpenWait& w, const ProcessStacks* stacks,
                                      const ProcessNames& names);

}  // namespace derodu
