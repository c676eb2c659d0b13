// What `derodu run` records while the program runs: which new trace files
// are the run's own (their process descends from derodu), and for each, its
// context file (see traced_process.hpp). Driven from the launcher's wait
// loop on one thread, with bounded work per call so that the loop stays
// responsive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "context/run_context.hpp"
#include "run/run_watch.hpp"
#include "sys/open_files.hpp"
#include "sys/pid_cursor.hpp"
#include "sys/proc_facts.hpp"

namespace derodu {

class TracedProcess;
struct LaunchResult;

struct RecorderOptions {
  // Where the library writes its traces: the run's own folder, and /tmp for
  // programs that clear their environment.
  std::vector<std::string> dirs = {"/tmp"};
  pid_t self = 0;            // whose descendants belong to the run; 0: this process
  std::string proc_root = std::string(kProcRoot);
  TraceObserver* observer = nullptr;  // must outlive the recorder
  // A folder that only the run's processes write to (its own, private): a
  // trace there is the run's even when its process ended before it could
  // be placed. Empty: none.
  std::string own_dir = "";
};

struct RecordedTrace {
  std::string path;
  pid_t pid = 0;
  std::string command;                 // empty when unknown
  std::optional<std::string> context;  // the context file written, if any
  std::uint64_t events = 0;            // lock events read while the run lasted
  std::optional<ProcessEndFact> end = std::nullopt;  // as the run saw it, when it saw it
  std::optional<FileIdentity> file = std::nullopt;  // the file the run followed at `path`
  // That file, held open by the recorder while it lives (-1: none): the
  // report reads it even when its path was removed or given to another file.
  int descriptor = -1;
};

struct RecordedRun {
  // The run's traces: the program's first, then by pid.
  std::vector<RecordedTrace> traces;
  // Traces whose process ended before the run could tell whose it was.
  std::vector<RecordedTrace> vanished;
  std::vector<std::string> warnings;  // one line each, for standard error
};

class RunRecorder {
 public:
  // Starts watching the directory for new traces; call before the program starts.
  explicit RunRecorder(RecorderOptions options = {});
  ~RunRecorder();
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Readable when a directory got a new file (-1 without a watch).
  int wake_fd() const { return watch_fd_; }
  void poll(std::int64_t now_monotonic_ns);
  // How soon (ns) the last poll wants the next one: a trace that grew, and
  // a quiet one of the mapped writer (its lines wake nothing), are read
  // again on a timer. None: when woken.
  std::optional<std::int64_t> next_poll_in() const { return next_poll_in_; }
  // The run reaped `pid` with this wait(2) status; `may_have_reaped_a_child`:
  // as its zombie's counts told (see may_have_reaped_a_child).
  void reaped(pid_t pid, int wait_status, std::int64_t realtime_ns, bool may_have_reaped_a_child = true);
  // Into the context of the trace of `trace_pid`: the lock's type, as the
  // live watch read it from the memory of `pid`.
  void lock_kind(pid_t trace_pid, pid_t pid, std::uint64_t address, LockKind kind, std::int64_t realtime_ns);
  // The live watch sampled a long wait of a thread whose lines are in trace_pid's trace.
  void wait_stack(pid_t trace_pid, const WaitStackFact& fact);
  // Into the context of the trace of `trace_pid`: a deadlock the kernel confirmed.
  void deadlock(pid_t trace_pid, const DeadlockFact& fact);
  // ... and the mutex's owner, as the watch read it.
  void lock_owner(pid_t trace_pid, pid_t pid, std::uint64_t address, const LockOwnerFact& fact);
  // After the program: the last lines and facts, and how each process ended.
  // What a line of the writer costs, for every context, before its end (finish writes it).
  void writer_cost(const WriterCostFact& fact) { writer_cost_ = fact; }
  RecordedRun finish(const LaunchResult& result);

 private:
  struct Reaped {
    int status = 0;
    std::int64_t ns = 0;
    bool may_have_reaped_a_child = true;
  };
  void read_watch();
  // A descriptor of `file` at `path`, held until the recorder ends; -1 when that is no longer it.
  int hold_open(const std::string& path, FileIdentity file);
  void rescan();
  void consider(const std::string& dir, const std::string& name);
  void track(const std::string& path, pid_t pid);
  void retire(pid_t pid, std::int64_t now_ns);
  void refresh_all();
  void arm_line_watch(pid_t pid);
  std::optional<ProcessEndFact> end_of(const TracedProcess& p, const LaunchResult& r) const;

  RecorderOptions options_;
  ProcFacts proc_;
  BuildIds build_ids_;
  int watch_fd_ = -1;
  std::map<int, std::string> dir_watches_;  // inotify watch -> the directory it watches
  bool scan_on_timer_ = false;              // a directory could not be watched
  bool rescan_due_ = false;
  // RLIMIT_FSIZE, which the run's programs inherit; none: unlimited.
  std::optional<std::uint64_t> file_size_limit_;
  std::int64_t started_ns_ = 0;       // real-time clock
  std::int64_t next_refresh_ns_ = 0;  // monotonic clock
  std::map<pid_t, std::unique_ptr<TracedProcess>> traced_;
  // Traces of an earlier image of a pid that exec'd into a program writing
  // elsewhere (one that cleared its environment writes to /tmp).
  std::vector<std::unique_ptr<TracedProcess>> retired_;
  // Files already judged not the run's, by pid: their device and inode.
  std::map<pid_t, std::pair<dev_t, ino_t>> dismissed_;
  std::vector<RecordedTrace> vanished_;
  std::vector<std::string> warnings_;
  std::map<pid_t, Reaped> reaped_;
  std::map<int, pid_t> line_watches_;  // one-shot watches for a quiet trace's next line
  std::set<pid_t> armed_;              // the traces that have one
  std::optional<std::int64_t> next_poll_in_;
  std::optional<WriterCostFact> writer_cost_;
  std::vector<int> held_;  // the vanished traces' files (a traced one's is its tail's)
  // The run's own ancestry where /proc no longer has it: each pid that wrote
  // into the run's own folder, with where the pid cursor stood before that
  // file was made (its birth lies after). A later trace of the same pid
  // elsewhere (the same process after an exec that cleared its environment)
  // is the run's while the cursor has handed that pid out at most once since:
  // to the process that wrote both.
  PidCursor pid_cursor_;
  std::optional<std::uint64_t> cursor_before_batch_;  // the births of the files being considered lie after it
  std::optional<std::uint64_t> cursor_drained_;       // before the last read that emptied the watch's queue
  std::map<pid_t, std::uint64_t> wrote_own_dir_;
  std::vector<RecordedTrace> vanished_of_run_;  // ended before placed, yet the run's by that ancestry
  std::optional<std::uint64_t> cursor_at_start_;
  bool of_the_run(pid_t pid);
};

}  // namespace derodu
