#include "run/run_recorder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/clock.hpp"
#include "run/launcher.hpp"
#include "run/traced_process.hpp"
#include "trace/trace_analysis.hpp"
#include "trace/trace_content.hpp"

namespace derodu {
namespace {

constexpr std::size_t kBytesPerPoll = 256 << 10;        // per trace and call
constexpr std::int64_t kRefreshEvery = 100'000'000;     // ns
constexpr int kWatchReadsPerPoll = 16;
constexpr std::int64_t kBusyPollEvery = 1'000'000;  // ns
// A quiet trace of the mapped writer, whose stores raise no inotify event:
// a look finds its content's end still a zero byte with one small read.
constexpr std::int64_t kStoredPollEvery = 2'000'000;  // ns

// What was left for the trace at `path` to grow into, as its end fact tells.
void note_room(ProcessEndFact& fact, const std::string& path, std::optional<std::uint64_t> file_size_limit) {
  fact.file_size_limit = file_size_limit;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) fact.trace_bytes = static_cast<std::uint64_t>(st.st_size);
  // Of the mapped writer's file, its lines: not the zero tail of a process that did not end normally.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    if (auto content = trace_content_bytes(fd)) fact.trace_bytes = *content;
    ::close(fd);
  }
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) == 0)  // root may use the blocks kept back for it
    fact.free_bytes = static_cast<std::uint64_t>(::getuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
}

}  // namespace

RunRecorder::RunRecorder(RecorderOptions options)
    : options_(std::move(options)), proc_(options_.proc_root), pid_cursor_(options_.proc_root) {
  if (options_.self == 0) options_.self = ::getpid();
  if (rlimit limit{}; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    file_size_limit_ = limit.rlim_cur;
  started_ns_ = clock_ns(CLOCK_REALTIME_COARSE);
  cursor_at_start_ = cursor_drained_ = pid_cursor_.look();
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (const std::string& dir : options_.dirs) {
    int wd = watch_fd_ < 0 ? -1 : ::inotify_add_watch(watch_fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    if (wd >= 0) {
      dir_watches_[wd] = dir;
      continue;
    }
    scan_on_timer_ = true;
    warnings_.push_back("cannot watch " + dir + " for new traces (" + std::strerror(errno) +
                        "): looked for them every 100 ms instead, so a short-lived process may be missed");
  }
  if (watch_fd_ >= 0 && dir_watches_.empty()) {
    ::close(watch_fd_);
    watch_fd_ = -1;
  }
}

RunRecorder::~RunRecorder() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
  for (int fd : held_) ::close(fd);
}

int RunRecorder::hold_open(const std::string& path, FileIdentity file) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == file) {
    held_.push_back(fd);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;  // already another file: the path is read, as without a descriptor
}

void RunRecorder::poll(std::int64_t now) {
  read_watch();
  if (rescan_due_ || (scan_on_timer_ && now >= next_refresh_ns_)) rescan();
  std::int64_t real_now = clock_ns(CLOCK_REALTIME);
  next_poll_in_ = std::nullopt;
  for (auto& [pid, traced] : traced_) {
    std::size_t got = traced->follow(kBytesPerPoll, real_now);
    if (got >= kBytesPerPoll) {
      next_poll_in_ = 0;  // more is waiting
    } else if (got > 0) {
      next_poll_in_ = std::min(next_poll_in_.value_or(kBusyPollEvery), kBusyPollEvery);
    } else if (!traced->end_seen_ns()) {
      if (traced->written_by_stores())
        next_poll_in_ = std::min(next_poll_in_.value_or(kStoredPollEvery), kStoredPollEvery);
      if (!armed_.contains(pid)) arm_line_watch(pid);  // the flushed writer's next line, or a growth step
    }
  }
  if (now >= next_refresh_ns_) {
    refresh_all();
    next_refresh_ns_ = now + kRefreshEvery;
  }
}

void RunRecorder::read_watch() {
  if (watch_fd_ < 0) return;
  alignas(inotify_event) char buf[16 << 10];
  // What the queue holds was made after the look before the last read that emptied it.
  const std::optional<std::uint64_t> cursor_now = pid_cursor_.look();
  cursor_before_batch_ = cursor_drained_;
  for (int reads = 0; reads < kWatchReadsPerPoll; ++reads) {
    ssize_t n = ::read(watch_fd_, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) cursor_drained_ = cursor_now;
    if (n <= 0) return;
    for (char* at = buf; at < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->mask & IN_Q_OVERFLOW) rescan_due_ = true;
      if (auto dir = dir_watches_.find(event->wd); dir != dir_watches_.end() && event->len > 0)
        consider(dir->second, event->name);
      if (auto it = line_watches_.find(event->wd); it != line_watches_.end() && (event->mask & IN_IGNORED)) {
        armed_.erase(it->second);
        line_watches_.erase(it);
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
}

void RunRecorder::rescan() {
  rescan_due_ = false;
  cursor_before_batch_ = cursor_at_start_;
  for (const std::string& folder : options_.dirs) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = ::readdir(dir)) {
      struct stat st {};
      std::string path = folder + "/" + e->d_name;
      // Only files made since the run started can be its own.
      if (pid_from_path(path) && ::lstat(path.c_str(), &st) == 0 && ns_of(st.st_ctim) >= started_ns_)
        consider(folder, e->d_name);
    }
    ::closedir(dir);
  }
}

void RunRecorder::consider(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::optional<int> pid = pid_from_path(path);
  if (!pid || *pid == options_.self) return;  // context files end in ".context" and so have no pid
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return;
  auto identity = std::make_pair(st.st_dev, st.st_ino);
  if (dir == options_.own_dir && cursor_before_batch_) wrote_own_dir_[*pid] = *cursor_before_batch_;
  if (auto it = traced_.find(*pid); it != traced_.end()) {
    if (identity == std::make_pair(it->second->device(), it->second->inode())) return;
    // The same pid made its trace anew: it exec'd. Into another folder, the
    // old file stays a trace of its own, beside the new one.
    if (it->second->path() != path) {
      retire(*pid, clock_ns(CLOCK_REALTIME));
      track(path, *pid);
      return;
    }
    arm_line_watch(*pid);
    it->second->exec(clock_ns(CLOCK_REALTIME));
    return;
  }
  if (auto it = dismissed_.find(*pid); it != dismissed_.end() && it->second == identity) return;
  switch (proc_.lineage(*pid, options_.self)) {
    case ProcFacts::Lineage::descendant:
      dismissed_.erase(*pid);
      track(path, *pid);
      return;
    case ProcFacts::Lineage::vanished: {
      RecordedTrace trace{path, *pid, {}, {}, 0, std::nullopt, FileIdentity{st.st_dev, st.st_ino},
                          hold_open(path, FileIdentity{st.st_dev, st.st_ino})};
      (dir != options_.own_dir && of_the_run(*pid) ? vanished_of_run_ : vanished_).push_back(std::move(trace));
      break;
    }
    case ProcFacts::Lineage::foreign:
      break;
  }
  dismissed_[*pid] = identity;
}

bool RunRecorder::of_the_run(pid_t pid) {
  const auto wrote = wrote_own_dir_.find(pid);
  if (wrote == wrote_own_dir_.end()) return false;
  const std::optional<std::uint64_t> now = pid_cursor_.look();
  return now && pid_cursor_.handed_out(pid, wrote->second, *now) <= 1;
}

// Its image is gone: what it wrote is read to the end now, and the watch
// starts the pid afresh.
void RunRecorder::retire(pid_t pid, std::int64_t now_ns) {
  auto it = traced_.find(pid);
  assert(it != traced_.end());
  it->second->drain(now_ns);
  if (options_.observer) options_.observer->on_restart(pid);
  retired_.push_back(std::move(it->second));
  traced_.erase(it);
  armed_.erase(pid);
  std::erase_if(line_watches_, [&](const auto& watch) {
    if (watch.second == pid) ::inotify_rm_watch(watch_fd_, watch.first);
    return watch.second == pid;
  });
}

void RunRecorder::track(const std::string& path, pid_t pid) {
  auto traced = std::make_unique<TracedProcess>(path, pid, proc_, build_ids_, clock_ns(CLOCK_REALTIME),
                                                 options_.observer);
  if (traced->no_context()) warnings_.push_back(*traced->no_context());
  traced_.emplace(pid, std::move(traced));
  arm_line_watch(pid);
}

// The next line written to a quiet trace wakes the wait loop, so that a new
// thread is looked up while it still runs (a forked child may live for a
// millisecond). One shot, and only while the trace is quiet: a busy trace is
// read every kBusyPollEvery instead, for the notification is sent from
// inside the program's write, under the trace stream's lock, and a watch
// armed again after each one cost a program of four busy threads about 18%.
void RunRecorder::arm_line_watch(pid_t pid) {
  if (watch_fd_ < 0) return;
  int wd = ::inotify_add_watch(watch_fd_, traced_.at(pid)->path().c_str(), IN_MODIFY | IN_ONESHOT | IN_DONT_FOLLOW);
  if (wd < 0) return;
  line_watches_[wd] = pid;
  armed_.insert(pid);
}

void RunRecorder::refresh_all() {
  std::int64_t now = clock_ns(CLOCK_REALTIME);
  for (auto& [pid, traced] : traced_) traced->refresh(now);
}

void RunRecorder::reaped(pid_t pid, int wait_status, std::int64_t ns, bool may_have_reaped_a_child) {
  reaped_[pid] = Reaped{wait_status, ns, may_have_reaped_a_child};
}

void RunRecorder::lock_kind(pid_t trace_pid, pid_t pid, std::uint64_t address, LockKind kind,
                            std::int64_t realtime_ns) {
  if (auto it = traced_.find(trace_pid); it != traced_.end()) it->second->lock_kind(pid, address, kind, realtime_ns);
}

void RunRecorder::wait_stack(pid_t trace_pid, const WaitStackFact& fact) {
  if (auto it = traced_.find(trace_pid); it != traced_.end()) it->second->wait_stack(fact);
}

void RunRecorder::deadlock(pid_t trace_pid, const DeadlockFact& fact) {
  if (auto it = traced_.find(trace_pid); it != traced_.end()) it->second->deadlock(fact);
}

void RunRecorder::lock_owner(pid_t trace_pid, pid_t pid, std::uint64_t address, const LockOwnerFact& fact) {
  if (auto it = traced_.find(trace_pid); it != traced_.end()) it->second->lock_owner(pid, address, fact);
}

std::optional<ProcessEndFact> RunRecorder::end_of(const TracedProcess& p, const LaunchResult& r) const {
  ProcessEndFact fact;
  if (auto it = reaped_.find(p.pid()); it != reaped_.end()) {
    int status = it->second.status;
    if (WIFEXITED(status)) fact.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) fact.signal = WTERMSIG(status);
    fact.ns = it->second.ns;
    // Every child of the process that ended was reaped by it, or by this run
    // when orphaned: with neither, and none left running, a tid of its file
    // that no fact places was one of its threads.
    fact.unplaced_are_threads = !it->second.may_have_reaped_a_child && reaped_.size() == 1 &&
                                r.still_running == 0 && r.reaped_after_wait == 0;
  } else if (auto seen = p.end_seen_ns()) {
    fact.ns = *seen;
  } else {
    return std::nullopt;  // still running
  }
  if (std::binary_search(r.killed.begin(), r.killed.end(), p.pid())) {
    fact.killed_by = r.deadlock_killed ? "deadlock" : "timeout";
    if (auto end = r.end_of(p.pid())) fact.ns = std::min(fact.ns, end->ns);
  }
  note_room(fact, p.path(), file_size_limit_);
  return fact;
}

RecordedRun RunRecorder::finish(const LaunchResult& r) {
  poll(clock_ns(CLOCK_MONOTONIC));
  RecordedRun run;
  std::int64_t now = clock_ns(CLOCK_REALTIME);
  for (auto& [pid, traced] : traced_) {
    traced->drain(now);
    if (writer_cost_) traced->writer_cost(*writer_cost_);
    std::optional<ProcessEndFact> end = end_of(*traced, r);
    if (end) traced->ended(*end);
    run.traces.push_back(
        RecordedTrace{traced->path(), pid, traced->command(), traced->context_path(), traced->events(), end,
                      FileIdentity{traced->device(), traced->inode()}, traced->trace_descriptor()});
  }
  for (const auto& traced : retired_) {
    if (writer_cost_) traced->writer_cost(*writer_cost_);
    run.traces.push_back(
        RecordedTrace{traced->path(), traced->pid(), traced->command(), traced->context_path(), traced->events(),
                      std::nullopt, FileIdentity{traced->device(), traced->inode()}, traced->trace_descriptor()});
  }
  // A process the launcher saw among the program's, or that wrote into the
  // run's own folder, is the run's even when it was gone before its trace
  // could be placed; so is one whose pid wrote there before (of_the_run).
  for (RecordedTrace& v : vanished_of_run_) run.traces.push_back(std::move(v));
  for (RecordedTrace& v : vanished_) {
    bool in_own_dir = !options_.own_dir.empty() && v.path.starts_with(options_.own_dir + "/");
    if (in_own_dir || std::binary_search(r.seen.begin(), r.seen.end(), v.pid))
      run.traces.push_back(std::move(v));
    else
      run.vanished.push_back(std::move(v));
  }
  std::sort(run.traces.begin(), run.traces.end(), [&](const RecordedTrace& a, const RecordedTrace& b) {
    if ((a.pid == r.child) != (b.pid == r.child)) return a.pid == r.child;
    return a.pid < b.pid;
  });
  run.warnings = warnings_;
  for (const auto& [pid, traced] : traced_)
    for (std::string& line : traced->troubles()) run.warnings.push_back(std::move(line));
  for (const auto& traced : retired_)
    for (std::string& line : traced->troubles()) run.warnings.push_back(std::move(line));
  return run;
}

}  // namespace derodu
