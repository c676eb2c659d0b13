// A trace file read with its context: one analysis per process, each event
// under the thread key the router gives it (thread_router.hpp), a forked
// child's analysis beside its parent's, a tid no process owns read alone.
//
// Without context, or with a context that splits nothing (no forked child, no
// reused tid, no tid it does not place), the events go to the one analysis as
// read, at the cost of a look-up per change of tid.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/pipeline.hpp"
#include "analysis/thread_router.hpp"
#include "context/run_context.hpp"
#include "names/process_names.hpp"

namespace derodu {

// One process's share of a trace file.
struct ProcessAnalysis {
  std::int32_t pid = 0;
  std::optional<std::int32_t> forked_from;  // split out of this file's process
  // A tid that the context places in no process, read alone (pid 0: unknown).
  std::optional<std::int32_t> unplaced_tid;
  std::unique_ptr<Analysis> analysis;
  // The model's thread keys that the context named (tid, comm, instance).
  std::map<std::int32_t, ThreadName> threads;
  // For the outputs; empty without context (named by read_trace).
  ProcessNames names;
  // The file's process only: tids past kMaxUnplacedTids, and their lines, left out.
  std::uint64_t left_out_tids = 0;
  std::uint64_t left_out_events = 0;
};

// When each process ended, as `derodu run` knows it; by pid.
using EndOfProcess = std::function<EndOfRun(std::int32_t pid)>;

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

  // The trace has call sites: every analysis, made or to be made, counts
  // their figures. Before the first event.
  void with_sites();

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
  std::map<std::uint64_t, LockOwnerFact> lock_owners_;  // likewise; a process's model keeps its own threads'
  std::vector<std::map<std::int32_t, ThreadName>> thread_names_;  // per router process the context names, until made
  std::vector<std::uint32_t> made_;  // per router process: its index in processes_, or kNotMade
  std::vector<ProcessAnalysis> processes_;
  std::vector<std::vector<TraceEvent>> batches_;  // per processes_ entry, reused from batch to batch
  std::uint64_t left_out_events_ = 0;
};

// The end the context recorded for the file's process; none (EndOfRun{})
// for others, and for every process without context or without that fact.
EndOfProcess end_from_context(const RunContext* context);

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

}  // namespace derodu
