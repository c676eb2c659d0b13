// The exports of a trace file that holds several processes (a forked child's
// lines split out with the context): one document for all of them. With one
// process, each export is exactly its single-process form.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "analysis/trace_reading.hpp"

namespace derodu {

// The lock-order graph: one graph, a cluster per process when there are
// several (a lock's node is per process: the same address in a parent and
// its forked child is two locks).
std::string dot_export_processes(const std::vector<ProcessAnalysis>& processes);

// The timeline of `trace` read with `context` (may be null): one process
// (pid) per process, on one time axis. `first_pass`: the trace already read
// with the same context and kContention, which gives the origin, the
// condition-variable mutexes and the names; the timeline streams from a
// second reading. Throws TraceError.
void chrome_export_processes(std::FILE* out, const std::string& trace, const RunContext* context,
                             const std::vector<ProcessAnalysis>& first_pass);

}  // namespace derodu
