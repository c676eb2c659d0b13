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
// Without context, or with a context that splits nothing (no forked child, no
// reused tid), the events go to the one analysis as read, at no cost per event.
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

#include "id_map.hpp"
#include "pipeline.hpp"
#include "process_names.hpp"
#include "run_context.hpp"

namespace derodu {

inline constexpr std::int32_t kReusedTidStride = kPidLimit;
// Keys stay below 2^31; a tid's threads past this many share the last key.
inline constexpr std::uint32_t kMaxThreadsPerTid = 511;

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
  std::unique_ptr<Analysis> analysis;
  // The model's thread keys that the context named (tid, comm, instance).
  std::map<std::int32_t, ThreadName> threads;
  // For the outputs; empty without context (see name_processes).
  ProcessNames names;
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

  explicit ThreadRouter(const RunContext& context);

  // The processes in output order: the file's, then each forked child.
  const std::vector<std::int32_t>& pids() const { return pids_; }
  // Process `pid`'s index in pids(), if it is one of them.
  std::optional<std::uint32_t> index_of(std::int32_t pid) const {
    const auto found = pid_index_.find(pid);
    return found == pid_index_.end() ? std::nullopt : std::optional(found->second);
  }
  // Nothing to split: one process, no reused tid.
  bool trivial() const { return trivial_; }
  // Per process, the thread keys with their names.
  std::vector<std::map<std::int32_t, ThreadName>> thread_names() const;

  Route route(std::int32_t tid, std::int64_t ts) {
    if (tid != last_tid_ || !has_last_) {
      const auto index = index_.find(static_cast<std::uint32_t>(tid));
      last_tid_ = tid;
      has_last_ = true;
      last_ = index == IdMap::kNone ? nullptr : &threads_[index];
    }
    if (last_ == nullptr) return Route{0, tid};  // unknown to the context: the file's process
    return last_->at(ts);
  }

 private:
  struct Instance {
    std::int64_t start_ns = 0;
    Route route;
    ThreadName name;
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
  void add_threads(std::int32_t tid, std::vector<const ThreadFact*>& facts, std::int32_t file_pid,
                   InstanceCounts& instances);

  std::vector<std::int32_t> pids_;
  std::unordered_map<std::int32_t, std::uint32_t> pid_index_;  // pid -> pids_
  // Looked up once per line whose tid differs from the line before: the
  // model's own open-addressing map rather than std::unordered_map.
  IdMap index_;  // tid -> threads_
  std::vector<TidThreads> threads_;
  bool trivial_ = true;
  std::int32_t last_tid_ = 0;
  bool has_last_ = false;
  TidThreads* last_ = nullptr;
};

// The analyses of one trace file: one without context, one per process with
// it. A forked child's analysis is made at its first line: a context may name
// many thousands of children, and most never write one.
class TraceSplit {
 public:
  // `context` may be null; it must outlive the split.
  TraceSplit(const RunContext* context, unsigned needs);

  // The analyses made so far: the file's process's first. After finish, in
  // the router's order.
  std::vector<ProcessAnalysis>& processes() { return processes_; }
  // Process `pid`'s analysis, made now if none of its lines came yet (e.g.
  // to attach a timeline before the first event); null when the context
  // names no such process.
  ProcessAnalysis* process(std::int32_t pid);
  // Every process the context names (the file's first); without context, none.
  std::vector<std::int32_t> context_pids() const { return router_ ? router_->pids() : std::vector<std::int32_t>{}; }

  void feed(std::span<const TraceEvent> events);
  // After the last event. Forked children that wrote no line are dropped.
  void finish(const std::string& file, const ReadStats& read, const EndOfProcess& end);

 private:
  static constexpr std::uint32_t kNotMade = UINT32_MAX;
  std::uint32_t made(std::uint32_t process);  // index in processes_ of the router's process

  std::optional<ThreadRouter> router_;
  unsigned needs_ = 0;
  std::int32_t file_pid_ = 0;
  std::map<std::uint64_t, LockKind> lock_kinds_;  // as the run read them, for every process made
  std::vector<std::map<std::int32_t, ThreadName>> thread_names_;  // per router process, until made
  std::vector<std::uint32_t> made_;      // per router process: its index in processes_, or kNotMade
  std::vector<ProcessAnalysis> processes_;
  std::vector<std::vector<TraceEvent>> batches_;  // per processes_ entry, reused from batch to batch
};

// The end the context recorded for the file's process; none (EndOfRun{})
// for others, and for every process without context or without that fact.
EndOfProcess end_from_context(const RunContext* context);

// One line when the process's end fact (none: nothing known) says that the
// trace stops before its process did: it reached the file-size limit, or its
// file system was all but full (the library writes no line after one that
// failed).
std::optional<std::string> trace_stop_note(const std::optional<ProcessEndFact>& end, const std::string& trace);

// Each process's names from `context` (its locks from the recorded
// mappings); without context, none.
void name_processes(std::vector<ProcessAnalysis>& processes, const RunContext* context);

// Reads `path` once into one analysis per process. Throws TraceError.
std::vector<ProcessAnalysis> analyse_trace(const std::string& path, const RunContext* context, unsigned needs,
                                           const EndOfProcess& end);

}  // namespace derodu
