#include "run/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/clock.hpp"
#include "run/exec_plan.hpp"
#include "run/preload.hpp"
#include "run/process_family.hpp"
#include "run/wait_loop.hpp"
#include "sys/process_tree.hpp"

namespace derodu {
namespace {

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

// Everything the child needs, built before the fork.
std::unique_ptr<ExecPlan> plan_exec(const LaunchOptions& o) {
  ResolvedProgram program = resolve_program(o.command[0], std::getenv("PATH"));
  if (program.error != 0)
    throw LaunchError("cannot run " + o.command[0] + ": " + std::strerror(program.error),
                      program.error == ENOENT ? 127 : 126);
  return std::make_unique<ExecPlan>(program.path, o.command, preload_environment(o.library, o.trace_dir, o.writer));
}

// Orphaned grandchildren come to us while the run lasts, so that --timeout
// can find and stop them; however the launch ends, derodu is no subreaper
// after it (a later run or a library user would adopt what is not theirs).
class SubreaperGuard {
 public:
  SubreaperGuard() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperGuard() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  SubreaperGuard(const SubreaperGuard&) = delete;
  SubreaperGuard& operator=(const SubreaperGuard&) = delete;
};

void check_pidfds_work() {
  Pidfd self = Pidfd::open(::getpid());
  if (!self.valid())
    throw LaunchError(std::string("--timeout needs pidfds (Linux 5.3 or later): pidfd_open: ") + std::strerror(errno));
}

}  // namespace

std::optional<ProcessEnd> LaunchResult::end_of(pid_t pid) const {
  if (std::binary_search(sigkilled.begin(), sigkilled.end(), pid)) return ProcessEnd{kill_ns, true};
  if (std::binary_search(killed.begin(), killed.end(), pid)) return ProcessEnd{term_ns, true};
  if (pid == child && ended_ns != 0) return ProcessEnd{ended_ns, false};
  return std::nullopt;
}

LaunchResult launch(const LaunchOptions& o) {
  if (o.command.empty()) throw LaunchError("no program to run");
  check_preloadable(o.library);
  if (o.timeout) check_pidfds_work();
  std::unique_ptr<ExecPlan> plan = plan_exec(o);

  LaunchResult r;
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) throw LaunchError(std::string("pipe: ") + std::strerror(errno));
  SignalGuard signals;
  SubreaperGuard subreaper;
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
    throw LaunchError("cannot run " + o.command[0] + ": " + std::strerror(exec_errno),
                      exec_errno == ENOENT ? 127 : 126);
  }

  wait_for_program(o, family, r);
  signals.restore();
  for (int status; reap_next_child(status) > 0;) ++r.reaped_after_wait;
  r.still_running = ProcessTree{}.live_descendant_count(::getpid());
  return r;
}

}  // namespace derodu
