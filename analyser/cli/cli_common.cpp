#include "cli/cli_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/json_text.hpp"
#include "base/text_style.hpp"
#include "context/live_context.hpp"
#include "trace/trace_analysis.hpp"

namespace derodu {

void Warnings::operator()(const std::string& warning) {
  if (shown_.insert(warning).second) fmt::print(stderr, "derodu: {}\n", printable(warning));
}

void warn_about_input(const TraceInfo& info) {
  for (const MalformedLine& m : info.read.first_malformed)
    fmt::print(stderr, "derodu: {}:{}: malformed line skipped: {}\n", printable(info.file), m.line, describe(m.error));
  if (info.read.malformed > info.read.first_malformed.size())
    fmt::print(stderr, "derodu: {}: {} skipped in all\n", printable(info.file),
               count_of(info.read.malformed, "malformed line"));
  if (info.read.cut_short)
    fmt::print(stderr, "derodu: {}:{}: last line cut short (no line feed), not used\n", printable(info.file),
               info.read.cut_short_line);
}

std::vector<ProcessAnalysis> read_trace_and_warn(const TraceRequest& request, Warnings& warn) {
  TraceReading reading = read_trace(request);
  warn_about_input(reading.processes.front().analysis->info);
  for (const std::string& warning : reading.warnings) warn(warning);
  return std::move(reading.processes);
}

void print_json(const nlohmann::ordered_json& processes) {
  nlohmann::ordered_json root;
  root["processes"] = processes;
  fmt::print("{}\n", json_text(root, 2));
}

std::optional<RunContext> context_for(const std::string& trace, bool no_context, Warnings& warn) {
  if (no_context || trace == kStandardInput) return std::nullopt;
  ContextLoad load = load_context(trace);
  for (const std::string& warning : load.warnings) warn(warning);
  if (load.context) return std::move(load.context);
  // A process still writing its trace can tell its names itself.
  return context_from_live_process(trace);
}

TraceRequest command_request(const std::string& trace, const RunContext* context, unsigned needs, bool alone) {
  TraceRequest request;
  request.path = trace;
  request.without_sites = alone;
  request.context = context;
  request.needs = needs;
  // Waits and holds still open at the end are measured to the end the run
  // recorded (the kill, the exit), as the run's own report measured them;
  // without one, to the trace's last line.
  request.end = end_from_context(context);
  if (context != nullptr) request.process_end = context->end;
  return request;
}

namespace {

// "-" names standard input, read again through /dev/stdin (kStandardInput):
// that works for a pipe and a file alike, and the name holds no pid.
std::string standard_input_for_dash(std::string arg) { return arg == "-" ? kStandardInput : arg; }

}  // namespace

void add_traces(CLI::App* cmd, std::vector<std::string>& traces) {
  cmd->add_option("TRACE", traces,
                  "trace files (/tmp/lock.info.PID), - for standard input; each is one process, and each forked "
                  "child its context names is one more (TRACE.context names its trace)")
      ->required()
      ->transform(standard_input_for_dash);
}

void add_trace(CLI::App* cmd, std::string& trace, const std::string& help) {
  cmd->add_option("TRACE", trace, help)->required()->transform(standard_input_for_dash);
}

void add_no_context(CLI::App* cmd, bool& no_context) {
  cmd->add_flag("--no-context", no_context,
                "ignore TRACE.context, which derodu run writes beside each trace, and TRACE.sites: no names, "
                "no call sites, forked children stay in their parent's process");
}

namespace {

// The trace beside which `argument` is a file of its own, if it is one.
std::optional<std::string> companion_of(const std::string& argument) {
  for (std::string_view suffix : {kContextSuffix, kSitesSuffix})
    if (argument.size() > suffix.size() && argument.ends_with(suffix))
      return argument.substr(0, argument.size() - suffix.size());
  return std::nullopt;
}

}  // namespace

std::string trace_named_by(const std::string& argument) { return companion_of(argument).value_or(argument); }

std::vector<std::string> traces_named_by(const std::vector<std::string>& arguments) {
  std::set<std::string> named_plainly;
  for (const std::string& argument : arguments)
    if (!companion_of(argument)) named_plainly.insert(argument);
  std::vector<std::string> traces;
  std::set<std::string> from_companion;
  for (const std::string& argument : arguments) {
    std::optional<std::string> trace = companion_of(argument);
    if (!trace) {
      traces.push_back(argument);
      continue;
    }
    if (named_plainly.count(*trace) == 0 && from_companion.insert(*trace).second) traces.push_back(std::move(*trace));
  }
  if (std::count(traces.begin(), traces.end(), kStandardInput) > 1)
    throw CommandError("standard input (-) can be read only once");
  return traces;
}

}  // namespace derodu
