// What every command of `derodu` shares: its errors, the trace arguments,
// reading a trace with warnings about its input, and printing JSON.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "analysis/trace_reading.hpp"
#include "base/errors.hpp"
#include "context/run_context.hpp"

namespace derodu {

// Shows each warning once per command, on standard error: a forked child
// and its parent share their files, and so their warnings.
class Warnings {
 public:
  void operator()(const std::string& warning);

 private:
  std::set<std::string> shown_;
};

// Malformed and cut-short lines, on standard error.
void warn_about_input(const TraceInfo& info);
// Reads the trace as `request` asks (read_trace), then warns about its input
// and whatever else the reading found worth saying. Throws TraceError.
std::vector<ProcessAnalysis> read_trace_and_warn(const TraceRequest& request, Warnings& warn);
// {"processes": [...]} on standard output.
void print_json(const nlohmann::ordered_json& processes);

// --- the trace arguments of report, check and export ----------------------------

// "-" is read once as it comes and has no context beside it.
inline constexpr const char* kStandardInput = "/dev/stdin";

// The context beside `trace`, or that of the process still writing it; none
// with --no-context or for standard input.
std::optional<RunContext> context_for(const std::string& trace, bool no_context, Warnings& warn);
// How report, check and export read a trace, with its context (may be null).
// `alone` (--no-context): the trace without its context and its sites.
TraceRequest command_request(const std::string& trace, const RunContext* context, unsigned needs, bool alone = false);

void add_traces(CLI::App* cmd, std::vector<std::string>& traces);
// The one TRACE of export.
void add_trace(CLI::App* cmd, std::string& trace, const std::string& help);
void add_no_context(CLI::App* cmd, bool& no_context);
// The trace that an argument names: a context or sites file stands for its
// trace and is never read as one.
std::string trace_named_by(const std::string& argument);
// Each context or sites file named replaced by its trace, read once when the
// trace is named too (`derodu report /tmp/lock.info.*` names them all);
// standard input at most once, as a pipe can be read only once.
std::vector<std::string> traces_named_by(const std::vector<std::string>& arguments);

}  // namespace derodu
