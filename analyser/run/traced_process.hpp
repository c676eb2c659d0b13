// One trace of a run while its process runs: follows the file as it grows,
// looks up each thread the first time it writes, and records in the trace's
// context file what /proc says about the process, its threads, the forked
// children that write into the same file, and its mappings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/context_writer.hpp"
#include "sys/proc_facts.hpp"
#include "trace/trace_tail.hpp"

namespace derodu {

class TraceObserver;

class TracedProcess {
 public:
  // Starts following `path` (the trace of `pid`) and its context file. When
  // the context cannot be made safely, no_context() says why.
  // `observer` (may be null) is told every line read.
  TracedProcess(std::string path, pid_t pid, const ProcFacts& proc, BuildIds& build_ids, std::int64_t now_ns,
                TraceObserver* observer = nullptr);

  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }
  // argv[0]'s last word (what the user typed: `gcc`), else the comm.
  const std::string& command() const { return command_; }
  const std::optional<std::string>& no_context() const { return no_context_; }
  // What failed while it was followed (a read of the trace, a write of its
  // context), one line each, for the run to say once.
  std::vector<std::string> troubles() const;
  std::optional<std::string> context_path() const;
  ino_t inode() const { return tail_->inode(); }
  dev_t device() const { return tail_->device(); }
  // The trace's file, open while this lives (-1: none).
  int trace_descriptor() const { return tail_ ? tail_->descriptor() : -1; }
  std::uint64_t events() const { return events_; }
  // Whether the process had ended when last looked at (end_seen_ns is then set).
  std::optional<std::int64_t> end_seen_ns() const { return end_seen_ns_; }

  // The process exec'd: the library starts the trace anew in a new file.
  void exec(std::int64_t now_ns);
  // Reads at most `max_bytes` of new lines and looks up their new threads.
  std::size_t follow(std::size_t max_bytes, std::int64_t now_ns);
  // Its next line will wake nothing: it is stored into a mapping of the file.
  bool written_by_stores() const { return tail_->at_zero_byte(); }
  // Reads what is left, then once more what the process looks like.
  void drain(std::int64_t now_ns);
  // The periodic look: new mappings, renames, threads that ended or whose
  // tid the kernel gave to a new thread.
  void refresh(std::int64_t now_ns);
  void ended(const ProcessEndFact& fact);
  // The live watch read the lock's type from the memory of `pid` (this
  // trace's process or a forked child).
  void lock_kind(pid_t pid, std::uint64_t address, LockKind kind, std::int64_t now_ns);
  // What a line of the writer costs, as the run measured it.
  void writer_cost(const WriterCostFact& fact);
  void wait_stack(const WaitStackFact& fact);
  // The live watch had the kernel confirm a deadlock among its threads.
  void deadlock(const DeadlockFact& fact);
  // ... and the mutex's owner.
  void lock_owner(pid_t pid, std::uint64_t address, const LockOwnerFact& fact);

 private:
  struct KnownThread {
    pid_t tgid = 0;
    std::string name;
    std::int64_t start_ns = 0;
  };
  void open_tail();
  std::optional<std::string> read_failure() const;
  void describe_process(std::int64_t now_ns, bool after_exec);
  void look_up(std::int32_t tid, std::int64_t now_ns);
  void note_child(pid_t child, std::int64_t now_ns);
  void record_mappings(pid_t pid, std::int64_t now_ns);
  void recheck_threads(std::int64_t now_ns);

  std::string path_;
  pid_t pid_;
  const ProcFacts& proc_;
  BuildIds& build_ids_;
  TraceObserver* observer_;
  std::string command_;
  std::optional<ContextWriter> writer_;
  std::optional<std::string> no_context_;
  std::vector<std::string> read_failures_;  // of the tails before an exec
  std::unique_ptr<TraceTail> tail_;
  std::uint64_t events_ = 0;
  std::int32_t last_tid_ = 0;
  std::set<std::int32_t> new_tids_;   // written but not looked up yet
  std::set<std::int32_t> unnamed_;    // ended before they could be looked up; retried at the next refresh
  std::map<std::int32_t, KnownThread> threads_;  // live as far as known
  std::set<std::pair<std::int32_t, std::int64_t>> recorded_;  // (tid, start) already in the context
  std::set<pid_t> children_;
  std::map<pid_t, std::vector<Mapping>> last_mappings_;
  std::optional<std::int64_t> end_seen_ns_;
};

}  // namespace derodu
