// The state in which the trace ended: what each thread surely held, what it
// was still waiting for, and any deadlock the process stood in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/lock_model.hpp"

namespace derodu {

struct ThreadEnd {
  ThreadId thread = 0;
  std::vector<LockId> held;  // by address
  // held_for[i]: how long held[i] had been held at the end (to the end, a
  // lower bound), or, one of held_or_refused, to the release that may have
  // freed it (held that long either way).
  std::vector<std::uint64_t> held_for;
  // Those of `held` that the thread locked again and then released once: a
  // recursive mutex is still held, an error-checking one refused the relock
  // (EDEADLK) and that release freed it. The trace cannot tell which.
  std::vector<LockId> held_or_refused;
  // The last request, still open. When another thread surely holds that lock,
  // the thread waits for it; otherwise the trace cannot tell held from waiting.
  std::optional<LockId> waiting_for;
  std::optional<LockId> open_request;
  std::vector<ThreadId> blocked_by;  // holders of `waiting_for`, by tid
  std::int64_t request_ts = 0;
  std::uint64_t request_line = 0;
  std::uint64_t waited = 0;  // request to the end of the trace (a lower bound)
  std::uint64_t request_site = 0;  // where the open request was made (0: unknown)
  // The open request is on a condition-variable mutex that no thread holds
  // on record: the thread took it and sleeps in a condition wait, which
  // released it (set by the analysis, which knows the mutexes).
  bool condition_wait = false;
  // Settled by the lock's memory (MemoryOwner), not by a line: the lock of
  // its last request, which it holds (it is in `held`, and no open request)...
  std::optional<LockId> acquired_per_memory;
  // ... or, for a thread in `waiting_for`, the holder it waits for.
  bool holder_per_memory = false;
  // When the holder of `waiting_for` took it (its acquisition on record, or
  // the later of its request and the lock's last release before it, for a
  // holder that the memory named); none when no line shows it.
  std::optional<std::int64_t> holder_since;
};

struct EndDeadlock {
  std::vector<ThreadId> threads;  // each waits for a lock that the next one holds
  std::vector<LockId> locks;      // locks[i]: what threads[i] waits for
  std::vector<std::uint64_t> waited;
};

struct SelfDeadlock {
  ThreadId thread = 0;
  LockId lock = 0;
  std::uint64_t waited = 0;
};

// What end_ts is: the trace's last line, or, known to `derodu run`, when it
// killed the program (--timeout) or saw it end; or, for a process that still
// runs (a live `check`), the moment it was looked at.
enum class EndCause { last_line, killed, exited, still_running };

struct EndState {
  std::vector<ThreadEnd> threads;  // every thread, by tid
  std::vector<EndDeadlock> deadlocks;  // by smallest lock address
  std::vector<SelfDeadlock> self_deadlocks;  // by tid
  std::int64_t end_ts = 0;
  EndCause cause = EndCause::last_line;
  bool cycle_cap_reached = false;
};

// `end_ts`: when the process was killed or ended (`cause`); the trace's last
// line stands in otherwise.
EndState compute_end_state(const LockModel& model, std::optional<std::int64_t> end_ts = {},
                           EndCause cause = EndCause::killed);

}  // namespace derodu
