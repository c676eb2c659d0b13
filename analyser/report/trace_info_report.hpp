// What the reports say of a trace itself, beside their findings: its file,
// pid, span and counts, as the one line of the text reports and the first
// fields of each process's JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "names/process_names.hpp"
#include "trace/trace_analysis.hpp"

namespace derodu {

// With names: the process's naming fields too (null / {} without context).
nlohmann::ordered_json trace_info_json(const TraceInfo& info, const ProcessNames& names = {});
// "trace FILE (pid N): span ..., N events, ..." (indented, no line feed).
// A forked child split out of its parent's file says so after its pid.
std::string trace_info_line(const TraceInfo& info, const ProcessNames& names = {});

}  // namespace derodu
