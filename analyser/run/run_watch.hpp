// What the run tells a watch of the program (the live watch): the lines of
// every trace as the recorder reads them, and the wait loop's turns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "trace/trace_line.hpp"

namespace derodu {

// Told the lines of every trace of the run as they are read, on the wait
// loop's thread, from inside the recorder's poll.
class TraceObserver {
 public:
  virtual ~TraceObserver() = default;
  // `events` lives for the call only (the reader's buffer, reused).
  virtual void on_events(pid_t pid, const std::string& path, std::span<const TraceEvent> events) = 0;
  // The process exec'd: its trace starts anew in a new file.
  virtual void on_restart(pid_t pid) = 0;
};

// What a watch wants after its turn.
struct WatchTurn {
  bool kill = false;  // the program and its descendants must be killed now
  // When it next wants a turn (monotonic clock); none: whenever the loop wakes.
  std::optional<std::int64_t> next_ns;
};

// Looked at from the wait loop on its own thread, after each poll of the
// recorder (so it may ptrace: no waitpid runs meanwhile). A turn never
// waits: what must be looked at later is scheduled through `next_ns`, so
// that the program's end, a signal or a trace line is never held up.
class RunWatch {
 public:
  virtual ~RunWatch() = default;
  virtual WatchTurn turn(std::int64_t now_monotonic_ns) = 0;
  // At the timeout, before any signal is sent, and again on each later turn
  // of the loop until it says true: false while it still has a look to take
  // (in its turns) before the program is stopped.
  virtual bool ready_for_timeout(std::int64_t now_monotonic_ns) = 0;
};

}  // namespace derodu
