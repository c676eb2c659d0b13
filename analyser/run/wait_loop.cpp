#include "run/wait_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"
#include "run/launcher.hpp"
#include "run/process_family.hpp"
#include "run/run_recorder.hpp"
#include "run/run_watch.hpp"
#include "sys/process_tree.hpp"

namespace derodu {
namespace {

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
      const bool timeout_due = options_.timeout && !r_.timed_out && !r_.deadlock_killed && !ended_ && now >= term_at_;
      // The watch may want a last look first; the loop goes on meanwhile, so
      // that the program's end in that time is seen as the end it is.
      const bool stop_now = timeout_due && (!options_.watch || options_.watch->ready_for_timeout(now));
      watch_turn(now);
      if (stop_now && !r_.deadlock_killed) stop();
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

  void watch_turn(std::int64_t now) {
    watch_next_.reset();
    if (!options_.watch || ended_ || r_.timed_out || r_.deadlock_killed) return;
    const WatchTurn turn = options_.watch->turn(now);
    watch_next_ = turn.next_ns;
    if (!turn.kill) return;
    r_.deadlock_killed = true;
    kill();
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
    // Once due, the timeout waits for the watch's look, which says when it next wants a turn.
    if (options_.timeout && !r_.timed_out && !r_.deadlock_killed && now < term_at_) left = std::min(left, term_at_ - now);
    if (kill_due_) left = std::min(left, kill_at_ - now);
    if (watch_next_) left = std::min(left, *watch_next_ - now);
    if (options_.recorder && options_.recorder->next_poll_in()) left = std::min(left, *options_.recorder->next_poll_in());
    left = std::max<std::int64_t>(left, 0);
    timespec wait = timespec_of(left);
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
    std::int64_t start = clock_ns(CLOCK_MONOTONIC), limit = start + ns_of(wait);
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

  const LaunchOptions& options_;
  ProcessFamily& family_;
  LaunchResult& r_;
  ProcessTree tree_;
  std::set<pid_t> seen_;
  static constexpr std::int64_t kSampleEvery = 5'000'000;  // ns
  std::int64_t term_at_ = 0, kill_at_ = 0;  // monotonic clock
  std::int64_t next_sample_ = 0;            // monotonic clock
  std::optional<std::int64_t> watch_next_;  // monotonic clock: when the watch wants its next turn
  bool ended_ = false;
  bool kill_due_ = false;
  int signal_fd_ = -1;  // signalfd for the waited signals
  std::int64_t news_from_ = 0;  // monotonic clock: no news wakes the loop before
  std::int64_t news_window_end_ = 0;
  int news_in_window_ = 0;
};

}  // namespace

sigset_t waited_signals() {
  sigset_t set = passed_on_signals();
  ::sigaddset(&set, SIGCHLD);
  return set;
}

void wait_for_program(const LaunchOptions& options, ProcessFamily& family, LaunchResult& result) {
  ProgramWait(options, family, result).run();
}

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
    // A child of this very process: the kernel's own /proc, never a test's.
    may_have_reaped = may_have_reaped_a_child(read_small_file(proc_path(kProcRoot, ended.si_pid, "stat")),
                                              read_small_file(proc_path(kProcRoot, ended.si_pid, "status")));
    if (::waitpid(ended.si_pid, &status, WNOHANG) == ended.si_pid) return ended.si_pid;
  }
  may_have_reaped = true;
  return reap_next_child(status);
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace derodu
