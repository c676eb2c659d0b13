// `derodu run`'s launch: the program forked and exec'd with the tracing
// library preloaded (preload.hpp), then waited for (wait_loop.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/launch_error.hpp"
#include "run/preload.hpp"

namespace derodu {

class RunRecorder;
class RunWatch;

struct LaunchOptions {
  std::vector<std::string> command;
  std::string library;  // absolute path
  std::string trace_dir;  // DERODU_TRACE_DIR for the program; empty: the library's default, /tmp
  TraceWriter writer = TraceWriter::mapped;  // DERODU_WRITER for the program
  // At the timeout: SIGTERM to the program and its descendants, then SIGKILL
  // to whatever still runs `kill_after` later (zero: SIGKILL at once, no
  // SIGTERM), as timeout(1) does.
  std::optional<std::chrono::nanoseconds> timeout;
  std::chrono::nanoseconds kill_after = std::chrono::seconds(2);
  // Polled from the wait loop while the program runs, and told of every
  // process the run reaps; made before the launch (it watches for traces).
  RunRecorder* recorder = nullptr;
  RunWatch* watch = nullptr;  // needs the recorder
};

// A signal sent to derodu while the program ran, and passed on.
struct PassedSignal {
  int signal = 0;
  pid_t sender = 0;      // 0: the kernel
  std::vector<pid_t> to;  // the program and its descendants that got it, ascending
};

// When a process of the run ended, as far as the run knows.
struct ProcessEnd {
  std::int64_t ns = 0;     // real-time clock
  bool signalled = false;  // by the timeout; otherwise the program was seen to end
};

struct LaunchResult {
  int exit_status = 0;
  pid_t child = -1;
  std::int64_t started_ns = 0;  // coarse real-time clock, as file times use
  bool timed_out = false;
  bool deadlock_killed = false;  // killed because the watch confirmed a deadlock
  // The signal of the timeout that ended the program: SIGTERM, or SIGKILL
  // when it outlived SIGTERM by `kill_after` (or that was zero); 0 without one.
  int stop_signal = 0;
  std::int64_t term_ns = 0;  // real-time clock when SIGTERM was sent (0: never)
  // Real-time clock when the run's last signal was sent: SIGKILL when one was
  // needed, else SIGTERM.
  std::int64_t kill_ns = 0;
  std::int64_t ended_ns = 0;      // real-time clock when the program was seen to end
  std::vector<pid_t> killed;      // every process signalled at the timeout, ascending
  std::vector<pid_t> sigkilled;   // those that got SIGKILL, ascending
  std::vector<PassedSignal> passed_on;  // in the order received
  std::size_t still_running = 0;  // descendants alive after the program ended
  std::size_t reaped_after_wait = 0;  // orphans reaped after the wait, unseen by the recorder
  // The program and the descendants seen while it ran (sampled every few ms,
  // so a very short-lived one can be missed).
  std::vector<pid_t> seen;

  // The signal that stopped `pid`, or the program's own end; nullopt for a
  // process that the run saw neither signalled nor ending.
  std::optional<ProcessEnd> end_of(pid_t pid) const;
};

// Runs the program (stdin, stdout and stderr untouched). SIGINT and SIGQUIT are
// ignored here while it runs, as time(1) does: Ctrl-C reaches the program from
// the terminal, and the report still follows. SIGTERM and SIGHUP sent to
// derodu are passed on to the program and all it started, as timeout(1) does,
// and the wait goes on. Call it before any other thread starts: the signals
// are blocked in the calling thread, and every thread started meanwhile
// inherits that; the program starts with the mask and dispositions derodu
// inherited. Throws LaunchError if it could not be started.
LaunchResult launch(const LaunchOptions& options);

}  // namespace derodu
