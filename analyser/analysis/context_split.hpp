// Reading a trace with its context: the lines of a forked child that did not
// exec fall into its parent's file, and a tid the kernel gave to a second
// thread during the run names two threads. The context says which thread of
// which process wrote each line; this routes every event to the analysis of
// its own process, under a thread key of its own.
//
// Thread keys: a kernel tid is below 2^22 (the kernel's pid_max limit), so the
// n-th thread (n > 1) of one process with the same tid gets the key
// tid + (n-1) * 2^22, which no kernel tid can be; the first keeps its tid.
// A line belongs to the tid's latest thread whose start time (from /proc, to
// a clock tick) is not after the line's timestamp, and a tid never goes back
// to an earlier thread in file order: a thread's lines are in time order, and
// the old thread had ended before the kernel reused its tid. Lines before the
// first thread's start (clock rounding) belong to the first.
//
// A tid the context places in no process (no thread fact for it, and neither
// the file's pid nor a forked child's) is read apart, alone: a thread of the
// file's process or a child that ended before the run could look it up, it
// cannot be told which, and lines of two processes would make contention,
// lock orders and waits between threads that never shared a lock. Unless the
// run recorded that the process had no child that ended unseen: then such a
// tid was one of its threads.
//
// Without context, or with a context that splits nothing (no forked child, no
// reused tid, no tid it does not place), the events go to the one analysis as
// read, at the cost of a look-up per change of tid.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/pipeline.hpp"
#include "base/id_map.hpp"
#include "context/run_context.hpp"
#include "names/process_names.hpp"

namespace derodu {

inline constexpr std::int32_t kReusedTidStride = kPidLimit;
// Keys stay below 2^31; a tid's threads past this many share the last key.
inline constexpr std::uint32_t kMaxThreadsPerTid = 511;
// A tid read apart costs an analysis of its own: past this many in one trace,
// the lines of further such tids are left out, counted (see ProcessAnalysis).
inline constexpr std::size_t kMaxUnplacedTids = 4096;

// The model's key for the `instance`-th thread (1-based) with kernel tid `tid`.
constexpr std::int32_t thread_key(std::int32_t tid, std::uint32_t instance) {
  assert(tid >= 0 && tid < kReusedTidStride);  // the context's reader admits only kernel tids
  const auto n = instance < kMaxThreadsPerTid ? instance : kMaxThreadsPerTid;
  return tid + static_cast<std::int32_t>(n - 1) * kReusedTidStride;
}

// One process's share of a trace file.
struct ProcessAnalysis {
  std::int32_t pid = 0;
  std::optional<std::int32_t> forked_from;  // split out of this file's process
  // A tid that the context places in no process, read alone (pid 0: unknown).
  std::optional<std::int32_t> unplaced_tid;
  std::unique_ptr<Analysis> analysis;
  // The model's thread keys that the context named (tid, comm, instance).
  std::map<std::int32_t, ThreadName> threads;
  // For the outputs; empty without context (see name_processes).
  ProcessNames names;
  // The file's process only: tids past kMaxUnplacedTids, and their lines, left out.
  std::uint64_t left_out_tids = 0;
  std::uint64_t left_out_events = 0;
};

// When each process ended, as `derodu run` knows it; by pid.
using EndOfProcess = std::function<EndOfRun(std::int32_t pid)>;

// Which process and thread key each line belongs to.
class ThreadRouter {
 public:
  struct Route {
    std::uint32_t process = 0;  // index: 0 the file's process, then the forked children
    std::int32_t key = 0;
  };
  static constexpr std::uint32_t kLeftOut = 0xffffffffu;  // Route::process of a line left out

  explicit ThreadRouter(const RunContext& context);

  // The processes in output order: the file's, then each forked child, then
  // each tid read apart, as first seen (0 for those).
  const std::vector<std::int32_t>& pids() const { return pids_; }
  // Process `pid`'s index in pids(), if the context names it.
  std::optional<std::uint32_t> index_of(std::int32_t pid) const {
    const auto found = pid_index_.find(pid);
    return found == pid_index_.end() ? std::nullopt : std::optional(found->second);
  }
  // The tid read apart as process `index`, if it is one.
  std::optional<std::int32_t> unplaced_tid(std::size_t index) const;
  // Reads `tid` apart now (before its first line), if the context does not place it.
  void place(std::int32_t tid) { route(tid, 0); }
  // Nothing to split: one process, no reused tid, no tid read apart.
  bool trivial() const { return trivial_; }
  // Every tid of `events` is one the context places (trivially: in the file's process).
  bool places_all(std::span<const TraceEvent> events);
  // Tids read apart past kMaxUnplacedTids, whose lines go nowhere.
  std::uint64_t left_out_tids() const { return left_out_tids_; }
  // Per process, the thread keys with their names.
  std::vector<std::map<std::int32_t, ThreadName>> thread_names() const;

  Route route(std::int32_t tid, std::int64_t ts) {
    if (tid != last_tid_ || !has_last_) {
      const auto index = index_.find(static_cast<std::uint32_t>(tid));
      last_tid_ = tid;
      has_last_ = true;
      last_ = index == IdMap::kNone ? nullptr : index == kLeftOutSlot ? &left_out_ : &threads_[index];
    }
    if (last_ == nullptr) {
      if (unplaced_are_threads_) return Route{0, tid};
      last_ = &place_apart(tid);
    }
    return last_->at(ts);
  }

 private:
  struct Instance {
    std::int64_t start_ns = 0;
    Route route;
    ThreadName name;
    bool named = true;  // from a thread fact
  };
  struct TidThreads {
    std::vector<Instance> instances;  // by start
    std::size_t current = 0;
    Route at(std::int64_t ts) {
      while (current + 1 < instances.size() && ts >= instances[current + 1].start_ns) ++current;
      return instances[current].route;
    }
  };
  // Per (process index, tid): how many threads so far.
  using InstanceCounts = std::map<std::pair<std::uint32_t, std::int32_t>, std::uint32_t>;
  std::uint32_t process_index(std::int32_t pid);
  TidThreads& add_route(std::int32_t tid, Route route);
  TidThreads& place_apart(std::int32_t tid);
  void add_threads(std::int32_t tid, std::vector<const ThreadFact*>& facts, std::int32_t file_pid,
                   InstanceCounts& instances);

  std::vector<std::int32_t> pids_;
  std::unordered_map<std::int32_t, std::uint32_t> pid_index_;  // pid -> pids_, of the processes the context names
  std::map<std::uint32_t, std::int32_t> unplaced_;  // process index -> tid
  static constexpr std::uint32_t kLeftOutSlot = IdMap::kNone - 1;  // index_'s id of a tid left out
  TidThreads left_out_{{Instance{0, Route{kLeftOut, 0}, {}, false}}};
  std::uint64_t left_out_tids_ = 0;
  bool unplaced_are_threads_ = false;  // the run knew them to be the file's process's
  // Looked up once per line whose tid differs from the line before: the
  // model's own open-addressing map rather than std::unordered_map.
  IdMap index_;  // tid -> threads_
  std::vector<TidThreads> threads_;
  bool trivial_ = true;
  std::int32_t last_tid_ = 0;
  bool has_last_ = false;
  std::int32_t checked_tid_ = 0;  // places_all's last tid found placed
  bool has_checked_ = false;
  // last_tid_'s, into threads_ or left_out_: threads_ grows only in
  // place_apart, and route() points last_ anew after it.
  TidThreads* last_ = nullptr;
};

// The analyses of one trace file: one without context, one per process with
// it. A forked child's analysis is made at its first line: a context may name
// many thousands of children, and most never write one.
class TraceSplit {
 public:
  // `context` may be null; it must outlive the split. `unplaced`: tids to
  // read apart from the start (a second reading's, in the first one's order).
  TraceSplit(const RunContext* context, unsigned needs, std::span<const std::int32_t> unplaced = {});

  // The analyses made so far: the file's process's first, then those given
  // in `unplaced`. After finish, in the router's order.
  std::vector<ProcessAnalysis>& processes() { return processes_; }
  // Process `pid`'s analysis, made now if none of its lines came yet (e.g.
  // to attach a timeline before the first event); null when the context
  // names no such process.
  ProcessAnalysis* process(std::int32_t pid);
  // Every process the context names (the file's first); without context, none.
  std::vector<std::int32_t> context_pids() const;

  void feed(std::span<const TraceEvent> events);
  // After the last event. Forked children that wrote no line are dropped.
  void finish(const std::string& file, const ReadStats& read, const EndOfProcess& end);

 private:
  static constexpr std::uint32_t kNotMade = UINT32_MAX;
  std::uint32_t made(std::uint32_t process);  // index in processes_ of the router's process

  unsigned needs_ = 0;
  std::optional<ThreadRouter> router_;
  std::int32_t file_pid_ = 0;
  std::map<std::uint64_t, LockKind> lock_kinds_;  // as the run read them, for every process made
  std::vector<std::map<std::int32_t, ThreadName>> thread_names_;  // per router process the context names, until made
  std::vector<std::uint32_t> made_;  // per router process: its index in processes_, or kNotMade
  std::vector<ProcessAnalysis> processes_;
  std::vector<std::vector<TraceEvent>> batches_;  // per processes_ entry, reused from batch to batch
  std::uint64_t left_out_events_ = 0;
};

// The end the context recorded for the file's process; none (EndOfRun{})
// for others, and for every process without context or without that fact.
EndOfProcess end_from_context(const RunContext* context);

// Each process's names from `context` (its locks from the recorded
// mappings); without context, none.
void name_processes(std::vector<ProcessAnalysis>& processes, const RunContext* context);

// "12 more tids in no known process (30 events) left out: ...", empty when none.
std::string left_out_line(const ProcessAnalysis& file);
// In the text outputs a tid read apart gets a section only when it ended
// holding or waiting for a lock, or its lock order could deadlock; the rest
// are told in one note (see unplaced_note).
bool has_own_section(const ProcessAnalysis& p);
// "note: 3 threads of FILE are in no process the context knows ...", listing
// the tids read apart without a section of their own; empty when none.
std::string unplaced_note(const std::vector<ProcessAnalysis>& processes);

// One line when the process's end fact (none: nothing known) says that the
// trace stops before its process did: it reached the file-size limit, or its
// file system was all but full (the library writes no line after one that
// failed).
std::optional<std::string> trace_stop_note(const std::optional<ProcessEndFact>& end, const std::string& trace);

// Reads `path` once into one analysis per process. Throws TraceError.
std::vector<ProcessAnalysis> analyse_trace(const std::string& path, const RunContext* context, unsigned needs,
                                           const EndOfProcess& end);

}  // namespace derodu
