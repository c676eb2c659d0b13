// Which thread of which process wrote each line of a trace, as its context
// tells: the lines of a forked child that did not exec fall into its
// parent's file, and a tid the kernel gave to a second thread during the run
// names two threads.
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
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/id_map.hpp"
#include "context/run_context.hpp"
#include "names/process_names.hpp"
#include "trace/trace_event.hpp"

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

}  // namespace derodu
