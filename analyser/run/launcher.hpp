// `derodu run`: runs a program with the tracing library preloaded, waits for
// it the way `time` does, and finds the trace files that the run produced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace derodu {

class RunRecorder;

// Looked at from the wait loop on its own thread, after each poll of the
// recorder (so it may ptrace: no waitpid runs meanwhile).
class RunWatch {
 public:
  virtual ~RunWatch() = default;
  // True when the program and its descendants must be killed now.
  virtual bool tick(std::int64_t now_monotonic_ns) = 0;
  // At the timeout, before any signal is sent.
  virtual void before_timeout() = 0;
};

inline constexpr std::string_view kLibraryName = "libderodu_dodidod.so";

class LaunchError : public std::runtime_error {
 public:
  // `exit_status`: what `derodu run` exits with (127/126 when the program
  // could not be found/executed, as a shell does).
  explicit LaunchError(const std::string& what, int exit_status = 2)
      : std::runtime_error(what), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

// The library to preload: `override_path` when given (it must exist), else the
// one next to this executable, else the one in the installed library folder.
// Returns an absolute path; throws LaunchError naming where it looked.
std::string find_library(const std::string& override_path);
// The candidates for an executable in `exe_dir`, in the order they are tried.
std::vector<std::string> library_candidates(const std::string& exe_dir);

// LD_PRELOAD for the program: the library first, then whatever it inherited.
std::string compose_preload(const std::string& library, const char* inherited);

// The status a shell reports: the exit code, or 128+N for a death by signal N.
int exit_status_of(int wait_status);

// The next child to reap (its status in `status`), 0 when none is ready. A
// thread that this process still traces and that stopped is let go, never
// taken for a child that ended.
pid_t reap_next_child(int& status);
// The same, but an ended child is first read as a zombie: whether it may
// have reaped a child of its own (see may_have_reaped_a_child).
pid_t reap_next_child(int& status, bool& may_have_reaped_a_child);

struct LaunchOptions {
  std::vector<std::string> command;
  std::string library;  // absolute path
  std::string trace_dir;  // DERODU_TRACE_DIR for the program; empty: the library's default, /tmp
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
