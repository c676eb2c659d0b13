#include "run/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "base/clock.hpp"
#include "run/exec_plan.hpp"
#include "run/process_family.hpp"
#include "run/run_recorder.hpp"
#include "sys/process_tree.hpp"

#ifndef DERODU_BIN_TO_LIB
#define DERODU_BIN_TO_LIB "../lib"
#endif

namespace derodu {
namespace {

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// SIGTERM and SIGHUP are passed on to the program, as timeout(1) does, unless
// derodu inherited them ignored (nohup): then the program inherits that too.
sigset_t passed_on_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : {SIGTERM, SIGHUP}) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    if (now.sa_handler != SIG_IGN) ::sigaddset(&set, signal);
  }
  return set;
}

// The signals the wait loop reads from a signalfd: SIGCHLD and those passed on.
sigset_t waited_signals() {
  sigset_t set = passed_on_signals();
  ::sigaddset(&set, SIGCHLD);
  return set;
}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
    // Under a file-size limit (ulimit -f) the run's own files, a context
    // above all, may reach it first: a write past it then fails, where the
    // signal would kill derodu and leave the program unsupervised.
    ::sigaction(SIGXFSZ, &ignore, &old_xfsz_);
    // An inherited SIG_IGN for SIGCHLD would reap the program behind our back.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ::sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGCHLD, &deflt, &old_chld_);
    // Blocked before any thread of the run starts, so that every thread
    // inherits the mask: only the wait loop takes them, from its signalfd.
    sigset_t waited = waited_signals();
    ::sigprocmask(SIG_BLOCK, &waited, &old_mask_);
  }
  ~SignalGuard() { restore(); }
  // What the program must start with: what derodu itself inherited.
  void restore() {
    if (restored_) return;
    restored_ = true;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
    ::sigaction(SIGXFSZ, &old_xfsz_, nullptr);
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_int_ {}, old_quit_ {}, old_xfsz_ {}, old_chld_ {};
  sigset_t old_mask_{};
  bool restored_ = false;
};

[[noreturn]] void exec_child(const ExecPlan& plan, int error_pipe) {
  int err = plan.exec();
  ssize_t ignored = ::write(error_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Waits for the program, reaping adopted orphans on the way, and stops the
// whole family at the timeout: SIGTERM first, SIGKILL `kill_after` later.
class ProgramWait {
 public:
  ProgramWait(const LaunchOptions& o, ProcessFamily& family, LaunchResult& r)
      : options_(o), family_(family), r_(r), seen_{r.child} {
    if (o.timeout) term_at_ = clock_ns(CLOCK_MONOTONIC) + o.timeout->count();
    // The blocked signals as a file, so that one wait covers them and a new trace.
    sigset_t waited = waited_signals();
    signal_fd_ = ::signalfd(-1, &waited, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  ~ProgramWait() {
    if (signal_fd_ >= 0) ::close(signal_fd_);
  }
  ProgramWait(const ProgramWait&) = delete;
  ProgramWait& operator=(const ProgramWait&) = delete;

  void run() {
    for (;;) {
      // The recorder first: a thread that just wrote its first line may not
      // live long, and a process that made its trace and ended must still be
      // a zombie whose parent is known when its trace is placed.
      if (options_.recorder) options_.recorder->poll(clock_ns(CLOCK_MONOTONIC));
      if (reap()) ended_ = true;
      std::int64_t now = clock_ns(CLOCK_MONOTONIC);
      // At its own pace: the recorder's news may wake the loop far more often.
      if (!ended_ && now >= next_sample_) {
        tree_.sample_descendants(::getpid(), seen_);
        next_sample_ = now + kSampleEvery;
      }
      if (options_.watch && !ended_ && !r_.timed_out && !r_.deadlock_killed && options_.watch->tick(now)) {
        r_.deadlock_killed = true;
        kill();
      }
      if (options_.timeout && !r_.timed_out && !r_.deadlock_killed && !ended_ && now >= term_at_) {
        if (options_.watch) options_.watch->before_timeout();
        stop();
      }
      if (kill_due_ && now >= kill_at_) kill();
      if (ended_ && (!kill_due_ || tree_.live_descendant_count(::getpid()) == 0)) break;
      sleep_until_next(now);
    }
    // Signals that came as the program ended are passed on all the same, to
    // whatever it left running, rather than end derodu before its report.
    read_signals();
    r_.seen.assign(seen_.begin(), seen_.end());
    bool child_killed = std::binary_search(r_.sigkilled.begin(), r_.sigkilled.end(), r_.child);
    if (r_.timed_out) r_.stop_signal = child_killed ? SIGKILL : SIGTERM;
  }

 private:
  // True once the program itself has been reaped.
  bool reap() {
    bool program_ended = false;
    int status = 0;
    bool reaped_a_child = true;
    for (pid_t p; (p = reap_next_child(status, reaped_a_child)) > 0;) {
      if (options_.recorder) options_.recorder->reaped(p, status, clock_ns(CLOCK_REALTIME), reaped_a_child);
      if (p != r_.child) continue;
      r_.ended_ns = clock_ns(CLOCK_REALTIME);
      r_.exit_status = exit_status_of(status);
      program_ended = true;
    }
    return program_ended;
  }

  void stop() {
    r_.timed_out = true;
    if (options_.kill_after.count() == 0) {
      kill();
      return;
    }
    r_.term_ns = r_.kill_ns = clock_ns(CLOCK_REALTIME);
    r_.killed = family_.signal_all(SIGTERM);
    seen_.insert(r_.killed.begin(), r_.killed.end());
    kill_due_ = true;
    kill_at_ = clock_ns(CLOCK_MONOTONIC) + options_.kill_after.count();
  }

  void kill() {
    kill_due_ = false;
    r_.kill_ns = clock_ns(CLOCK_REALTIME);
    r_.sigkilled = family_.signal_all(SIGKILL);
    std::set<pid_t> all(r_.killed.begin(), r_.killed.end());
    all.insert(r_.sigkilled.begin(), r_.sigkilled.end());
    r_.killed.assign(all.begin(), all.end());
    seen_.insert(all.begin(), all.end());
    // SIGKILL takes a moment: what is still dying must not count as running.
    family_.wait_for_all(std::chrono::seconds(1));
  }

  void sleep_until_next(std::int64_t now) {
    std::int64_t left = ended_ ? kSampleEvery : next_sample_ - now;
    if (options_.timeout && !r_.timed_out && !r_.deadlock_killed) left = std::min(left, term_at_ - now);
    if (kill_due_) left = std::min(left, kill_at_ - now);
    if (options_.recorder && options_.recorder->next_poll_in()) left = std::min(left, *options_.recorder->next_poll_in());
    left = std::max<std::int64_t>(left, 0);
    timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    if (options_.recorder && options_.recorder->wake_fd() >= 0) {
      wait_for_signal_or_trace(wait);
    } else {
      pollfd fd{signal_fd_, POLLIN, 0};
      ::ppoll(&fd, 1, &wait, nullptr);
    }
    read_signals();
  }

  void read_signals() {
    signalfd_siginfo info;
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      if (info.ssi_signo != SIGCHLD) pass_on(info);
  }

  // The kernel sends a terminal's hangup to its whole foreground group, the
  // program's too, and to the session's leader alone: only a leader passes it on.
  void pass_on(const signalfd_siginfo& info) {
    const int signal = static_cast<int>(info.ssi_signo);
    if (info.ssi_code == SI_KERNEL && ::getsid(0) != ::getpid()) return;
    PassedSignal passed{signal, static_cast<pid_t>(info.ssi_pid), family_.signal_all(signal)};
    // Without pidfds the program alone, whose pid stays its own until reaped.
    if (family_.size() == 0 && !ended_ && ::kill(r_.child, signal) == 0) passed.to.push_back(r_.child);
    seen_.insert(passed.to.begin(), passed.to.end());
    r_.passed_on.push_back(std::move(passed));
  }

  // Until `wait` ends, a signal comes, or the recorder has news; news wakes
  // the loop a few times a millisecond at most, so that a busy trace costs
  // little and a burst (a child's first lines after its parent's) is still
  // seen at once.
  void wait_for_signal_or_trace(const timespec& wait) {
    constexpr std::int64_t kNewsWindow = 1'000'000;  // ns
    constexpr int kNewsPerWindow = 4;
    std::int64_t start = clock_ns(CLOCK_MONOTONIC), limit = start + wait.tv_sec * 1'000'000'000 + wait.tv_nsec;
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {options_.recorder->wake_fd(), POLLIN, 0}};
    if (start < news_from_) {
      timespec quiet = timespec_of(std::min(news_from_, limit) - start);
      if (::ppoll(fds, 1, &quiet, nullptr) == 0 && news_from_ < limit) {
        timespec rest = timespec_of(limit - clock_ns(CLOCK_MONOTONIC));
        ::ppoll(fds, 2, &rest, nullptr);
      }
    } else {
      ::ppoll(fds, 2, &wait, nullptr);
    }
    if (fds[1].revents != 0) {
      std::int64_t now = clock_ns(CLOCK_MONOTONIC);
      if (now >= news_window_end_) {
        news_window_end_ = now + kNewsWindow;
        news_in_window_ = 0;
      }
      if (++news_in_window_ >= kNewsPerWindow) news_from_ = news_window_end_;
    }
  }

  static timespec timespec_of(std::int64_t ns) {
    ns = std::max<std::int64_t>(ns, 0);
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }

  const LaunchOptions& options_;
  ProcessFamily& family_;
  LaunchResult& r_;
  ProcessTree tree_;
  std::set<pid_t> seen_;
  static constexpr std::int64_t kSampleEvery = 5'000'000;  // ns
  std::int64_t term_at_ = 0, kill_at_ = 0;  // monotonic clock
  std::int64_t next_sample_ = 0;            // monotonic clock
  bool ended_ = false;
  bool kill_due_ = false;
  int signal_fd_ = -1;  // signalfd for the waited signals
  std::int64_t news_from_ = 0;  // monotonic clock: no news wakes the loop before
  std::int64_t news_window_end_ = 0;
  int news_in_window_ = 0;
};

// Everything the child needs, built before the fork.
std::unique_ptr<ExecPlan> plan_exec(const LaunchOptions& o) {
  ResolvedProgram program = resolve_program(o.command[0], std::getenv("PATH"));
  if (program.error != 0)
    throw LaunchError("cannot run " + o.command[0] + ": " + std::strerror(program.error),
                      program.error == ENOENT ? 127 : 126);
  std::string preload = compose_preload(o.library, std::getenv("LD_PRELOAD"));
  std::vector<std::string> env = environment_with_preload(environ, preload);
  if (!o.trace_dir.empty()) env = environment_with(std::move(env), "DERODU_TRACE_DIR", o.trace_dir);
  return std::make_unique<ExecPlan>(program.path, o.command, std::move(env));
}

void check_pidfds_work() {
  Pidfd self = Pidfd::open(::getpid());
  if (!self.valid())
    throw LaunchError(std::string("--timeout needs pidfds (Linux 5.3 or later): pidfd_open: ") + std::strerror(errno));
}

}  // namespace

// A wait also reports the threads that this process traces (the watch, for
// their stacks). One that ended is reaped like a child; one that stopped is
// let go, with the signal that stopped it unless that was the attach's own,
// for a thread left stopped would hold the program up for ever.
pid_t reap_next_child(int& status) {
  for (;;) {
    const pid_t p = ::waitpid(-1, &status, WNOHANG);
    if (p <= 0 || !WIFSTOPPED(status)) return std::max<pid_t>(p, 0);
    const int signal = WSTOPSIG(status);
    const long pass = signal == SIGSTOP || signal == SIGTRAP ? 0 : signal;
    ::ptrace(PTRACE_DETACH, p, nullptr, reinterpret_cast<void*>(pass));
  }
}

pid_t reap_next_child(int& status, bool& may_have_reaped) {
  siginfo_t ended{};
  if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid > 0) {
    const std::string proc = "/proc/" + std::to_string(ended.si_pid);
    may_have_reaped = may_have_reaped_a_child(read_small_file(proc + "/stat"), read_small_file(proc + "/status"));
    if (::waitpid(ended.si_pid, &status, WNOHANG) == ended.si_pid) return ended.si_pid;
  }
  may_have_reaped = true;
  return reap_next_child(status);
}

std::vector<std::string> library_candidates(const std::string& exe_dir) {
  return {exe_dir + "/" + std::string(kLibraryName),
          exe_dir + "/" + DERODU_BIN_TO_LIB + "/" + std::string(kLibraryName)};
}

std::string find_library(const std::string& override_path) {
  if (!override_path.empty()) {
    if (::access(override_path.c_str(), R_OK) != 0)
      throw LaunchError("--lib " + override_path + ": " + std::strerror(errno));
    return absolute(override_path);
  }
  auto candidates = library_candidates(executable_dir());
  for (const std::string& c : candidates)
    if (::access(c.c_str(), R_OK) == 0) return absolute(c);
  throw LaunchError("cannot find " + std::string(kLibraryName) + " (looked for " + candidates[0] + " and " +
                    candidates[1] + "); give its path with --lib PATH");
}

std::string compose_preload(const std::string& library, const char* inherited) {
  if (inherited == nullptr || inherited[0] == '\0') return library;
  return library + ":" + inherited;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

std::optional<ProcessEnd> LaunchResult::end_of(pid_t pid) const {
  if (std::binary_search(sigkilled.begin(), sigkilled.end(), pid)) return ProcessEnd{kill_ns, true};
  if (std::binary_search(killed.begin(), killed.end(), pid)) return ProcessEnd{term_ns, true};
  if (pid == child && ended_ns != 0) return ProcessEnd{ended_ns, false};
  return std::nullopt;
}

LaunchResult launch(const LaunchOptions& o) {
  if (o.command.empty()) throw LaunchError("no program to run");
  if (o.library.find_first_of(": ") != std::string::npos)
    throw LaunchError("library path " + o.library + " holds ':' or a space, which LD_PRELOAD cannot carry");
  if (o.timeout) check_pidfds_work();
  std::unique_ptr<ExecPlan> plan = plan_exec(o);

  LaunchResult r;
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) throw LaunchError(std::string("pipe: ") + std::strerror(errno));
  SignalGuard signals;
  // Orphaned grandchildren come to us, so that --timeout can find and stop them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  r.started_ns = clock_ns(CLOCK_REALTIME_COARSE);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    throw LaunchError(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {  // async-signal-safe calls only from here on
    ::close(error_pipe[0]);
    signals.restore();
    exec_child(*plan, error_pipe[1]);
  }
  r.child = child;
  // Opened before any wait: an unreaped child's pid cannot be reused.
  ProcessFamily family(::getpid(), ProcessTree{});
  family.add(Pidfd::open(child));
  ::close(error_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(error_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    ::waitpid(child, &status, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    throw LaunchError("cannot run " + o.command[0] + ": " + std::strerror(exec_errno),
                      exec_errno == ENOENT ? 127 : 126);
  }

  ProgramWait(o, family, r).run();
  signals.restore();
  for (int status; reap_next_child(status) > 0;) ++r.reaped_after_wait;
  r.still_running = ProcessTree{}.live_descendant_count(::getpid());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return r;
}

}  // namespace derodu
