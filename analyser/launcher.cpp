/*
 * Runs a program with a library preloaded, follows its process tree until it ends or its time is
 * up, and finds the trace files the run wrote. launch() sets up signals and the subreaper role
 * before the fork, learns through a pipe whether the exec worked, then leaves the waiting to
 * wait_for(), which alternates between reaping, sampling /proc and sleeping. Signal handling and
 * the subreaper flag belong to the whole process, and waitpid(-1) takes the status of any child,
 * so other children of the caller would be reaped here too.
 */
#include "launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "trace_analysis.hpp"

#ifndef DERODU_BIN_TO_LIB
#define DERODU_BIN_TO_LIB "../lib"
#endif

namespace derodu {
namespace {

std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Falls back to the current directory when the link cannot be read. readlink adds no terminating
// null, so the string is built from the returned length.
std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A relative path in LD_PRELOAD would stop resolving in a process that changes its directory. When
// realpath fails, the path is returned as given.
std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// A small /proc file, read with plain read(2): a process can vanish between
// the open and the read, and that must only mean "nothing there" (a C++
// stream would throw from its buffer).
std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// pid -> (parent pid, zombie?) for every process in /proc.
struct ProcEntry {
  pid_t parent;
  bool zombie;
};
std::map<pid_t, ProcEntry> process_table() {
  std::map<pid_t, ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* d = ::readdir(dir)) {
    std::optional<int> pid;
    char* end = nullptr;
    long v = std::strtol(d->d_name, &end, 10);
    // Only names that are a positive number to their last character are processes; "self" or "sys"
    // is skipped.
    if (end == d->d_name || *end != '\0' || v <= 0) continue;
    pid = static_cast<int>(v);
    std::string text = read_proc_file("/proc/" + std::string(d->d_name) + "/stat");
    auto paren = text.rfind(')');  // the command name may hold spaces and parentheses
    if (paren == std::string::npos || paren + 4 >= text.size()) continue;
    // Past the last ')' come a space, the state letter, another space and the parent pid. In "7
    // (a) b) S 1" the offset 2 gives 'S' and the offset 4 starts at "1".
    char state = text[paren + 2];
    pid_t parent = static_cast<pid_t>(std::strtol(text.c_str() + paren + 4, nullptr, 10));
    table[*pid] = ProcEntry{parent, state == 'Z'};
  }
  ::closedir(dir);
  return table;
}

// Live descendants of this process. As a child subreaper we adopt orphans, so
// the program's grandchildren stay in this tree even when their parent died.
std::vector<pid_t> live_descendants() {
  auto table = process_table();
  // The table maps child to parent, so it is inverted before walking down from this process, which
  // is not itself part of the result. Zombies are left out, but their children are still followed.
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, e] : table) children.emplace(e.parent, pid);
  std::vector<pid_t> found, work{::getpid()};
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      if (!table[it->second].zombie) found.push_back(it->second);
      work.push_back(it->second);
    }
  }
  return found;
}

// Children of `pid` (of all its threads), from /proc: cheap enough to sample often.
void add_children(pid_t pid, std::set<pid_t>& into, std::vector<pid_t>& work) {
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    std::string children = read_proc_file(task_dir + "/" + d->d_name + "/children");
    const char* p = children.c_str();
    // strtol leaves `end` at `p` when no number is left, which ends the loop. Only a pid new to
    // `into` joins the work list, so none is walked twice in a pass.
    for (char* end;; p = end) {
      long c = std::strtol(p, &end, 10);
      if (end == p) break;
      if (c > 0 && into.insert(static_cast<pid_t>(c)).second) work.push_back(static_cast<pid_t>(c));
    }
  }
  ::closedir(dir);
}

// Each pass collects into a fresh set: walking with `seen` itself would not descend again into a
// known process and would miss children it forked since. `seen` only grows, so it keeps pids that
// have ended.
void sample_descendants(std::set<pid_t>& seen) {
  std::vector<pid_t> work{::getpid()};
  std::set<pid_t> now;
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    add_children(p, now, work);
  }
  seen.insert(now.begin(), now.end());
}

// SIGKILL to the program and all its descendants, until no new one shows up
// (one may fork between the scan and the kill).
std::vector<pid_t> kill_descendants() {
  std::set<pid_t> killed;
  // A round that meets only pids already signalled ends the loop, and the bound keeps a program
  // that forks without pause from holding it for ever.
  for (int round = 0; round < 50; ++round) {
    bool fresh = false;
    for (pid_t p : live_descendants()) {
      if (killed.insert(p).second) fresh = true;
      ::kill(p, SIGKILL);
    }
    if (!fresh) break;
  }
  return {killed.begin(), killed.end()};
}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
    // An inherited SIG_IGN for SIGCHLD would reap the program behind our back.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ::sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGCHLD, &deflt, &old_chld_);
    // Blocked, a SIGCHLD stays pending until sigtimedwait takes it, so a child that ends between
    // the waitpid and the sleep in wait_for() still cuts that sleep short.
    sigset_t chld;
    ::sigemptyset(&chld);
    ::sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &old_mask_);
  }
  ~SignalGuard() { restore(); }
  // What the program must start with: what derodu itself inherited.
  void restore() {
    if (restored_) return;
    restored_ = true;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  struct sigaction old_int_ {}, old_quit_ {}, old_chld_ {};
  sigset_t old_mask_{};
  bool restored_ = false;
};

// Runs in the forked child, so the changed environment never touches the parent. It returns to no
// caller: a failed exec sends its errno through the pipe, and _exit skips the destructors and exit
// handlers copied from the parent.
[[noreturn]] void exec_child(const LaunchOptions& o, const std::string& preload, int error_pipe) {
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  std::vector<char*> argv;
  for (const std::string& a : o.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  int err = errno;
  ssize_t ignored = ::write(error_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Waits for `child`, reaping adopted orphans on the way; kills all at the deadline.
void wait_for(pid_t child, const LaunchOptions& o, LaunchResult& r) {
  constexpr std::int64_t kSampleEvery = 5'000'000;  // ns
  // Starts with the child, so a program that ends before the first sample is still listed.
  std::set<pid_t> seen{child};
  std::int64_t deadline = 0;
  if (o.timeout_seconds)
    deadline = clock_ns(CLOCK_MONOTONIC) + static_cast<std::int64_t>(std::llround(*o.timeout_seconds * 1e9));
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  for (;;) {
    int status = 0;
    // Takes every status that is ready, since several exits can merge into one pending SIGCHLD.
    // Only the program's own exit ends the wait; adopted orphans are just reaped.
    for (pid_t p; (p = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (p == child) {
        r.ended_ns = clock_ns(CLOCK_REALTIME);
        r.exit_status = exit_status_of(status);
        r.seen.assign(seen.begin(), seen.end());
        return;
      }
    }
    sample_descendants(seen);
    // Sleeps until the next sample or the deadline, whichever is nearer: with 2 ms left it waits 2
    // ms, not 5.
    std::int64_t left = kSampleEvery;
    if (o.timeout_seconds && !r.timed_out) {
      left = std::min(left, deadline - clock_ns(CLOCK_MONOTONIC));
      if (left <= 0) {
        r.timed_out = true;
        r.kill_ns = clock_ns(CLOCK_REALTIME);
        // The loop then goes on to reap the killed program, and `timed_out` keeps the deadline
        // from firing again.
        r.killed = kill_descendants();
        seen.insert(r.killed.begin(), r.killed.end());
        continue;
      }
    }
    timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    ::sigtimedwait(&chld, nullptr, &wait);
  }
}

}  // namespace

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

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

LaunchResult launch(const LaunchOptions& o) {
  if (o.command.empty()) throw LaunchError("no program to run");
  if (o.library.find_first_of(": ") != std::string::npos)
    throw LaunchError("library path " + o.library + " holds ':' or a space, which LD_PRELOAD cannot carry");
  std::string preload = compose_preload(o.library, std::getenv("LD_PRELOAD"));

  LaunchResult r;
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) throw LaunchError(std::string("pipe: ") + std::strerror(errno));
  SignalGuard signals;
  // Orphaned grandchildren come to us, so that --timeout can find and kill them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Linux traditionally stamps files from this coarse clock. A finer reading could lie after the
  // timestamp of a file written just afterwards, which would then seem older than the run.
  r.started_ns = clock_ns(CLOCK_REALTIME_COARSE);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    throw LaunchError(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {
    ::close(error_pipe[0]);
    // Ignored signals and the signal mask survive an exec, so they must be put back before it.
    signals.restore();
    exec_child(o, preload, error_pipe[1]);
  }
  r.child = child;
  ::close(error_pipe[1]);
  // Both pipe ends are close-on-exec: a successful exec closes the child's end and the read
  // returns 0, while a failed one delivers a whole errno. The parent's write end has to be closed
  // first, or the read would never see the end.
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

  wait_for(child, o, r);
  signals.restore();
  // Reaps orphans that ended along with the program, without waiting for those that still run.
  for (int status; ::waitpid(-1, &status, WNOHANG) > 0;) {
  }
  r.still_running = live_descendants().size();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return r;
}

std::vector<FoundTrace> find_run_traces(const std::string& dir, std::int64_t since_ns, uid_t uid, pid_t first,
                                        pid_t exclude) {
  std::vector<FoundTrace> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    std::optional<int> pid = pid_from_path(path);
    if (!pid || *pid == exclude) continue;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the regular-file test whatever it
    // points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) continue;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    if (ns(st.st_mtim) < since_ns) continue;  // written (created or appended to) since the start
    found.push_back({path, *pid});
  }
  ::closedir(d);
  // The trace of `first` leads and the others follow by pid: with `first` 50, the pids 40, 50, 60
  // come out as 50, 40, 60.
  std::sort(found.begin(), found.end(), [&](const FoundTrace& a, const FoundTrace& b) {
    if ((a.pid == first) != (b.pid == first)) return a.pid == first;
    return a.pid < b.pid;
  });
  return found;
}

}  // namespace derodu
