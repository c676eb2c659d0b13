// The one way into a trace file for every command: report, check (whose
// live check takes its result), export (both its readings) and run each say
// what they need of it in a TraceRequest; the reading is split by process,
// named from the context, and says what its reader should be warned about.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/trace_split.hpp"
#include "context/run_context.hpp"

namespace derodu {

struct TraceRequest {
  std::string path;
  // The trace's file as the caller holds it open (derodu run's): read whatever
  // `path` holds now. -1: opened by `path`.
  int descriptor = -1;
  const RunContext* context = nullptr;  // none: read as one process; else it must outlive the reading
  unsigned needs = 0;                   // which listeners run (Needs)
  // When each process ended, as `derodu run` saw it; none: waits still open
  // at the end are measured to the trace's last line.
  EndOfProcess end;
  // How the trace's process ended, for the note that its trace stops early
  // (trace_stop_note); report and check take the context's, run its own.
  std::optional<ProcessEndFact> process_end;
  // A second reading of a trace already read: nothing is named (the first
  // reading's names serve), and the tids the first read apart are read apart
  // from the start, in its order.
  bool second_reading = false;
  std::span<const std::int32_t> unplaced;
  // Called once the split is made, before its first event (to attach a timeline).
  std::function<void(TraceSplit&)> before_first_line;
  // The trace alone (--no-context): its sites file (TRACE.sites) left unread too.
  bool without_sites = false;
};

struct TraceReading {
  // The file's process first, then its forked children, then the tids read
  // apart (see TraceSplit::finish).
  std::vector<ProcessAnalysis> processes;
  // One line each, in order, for standard error: the trace stopping early,
  // tids left out, names that could not be had. The input's malformed lines
  // are in the file's process's TraceInfo.
  std::vector<std::string> warnings;
};

// Reads the whole trace once. Throws TraceError.
TraceReading read_trace(const TraceRequest& request);

// Each process's names from `context` (its locks from the recorded
// mappings), looked up at once; without context, none. read_trace names its
// processes while it reads.
void name_processes(std::vector<ProcessAnalysis>& processes, const RunContext* context);

}  // namespace derodu
