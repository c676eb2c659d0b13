#include "cli/cli.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "analysis/context_split.hpp"
#include "analysis/pipeline.hpp"
#include "base/text_style.hpp"
#include "cli/cli_common.hpp"
#include "cli/run_command.hpp"
#include "context/live_context.hpp"
#include "context/run_context.hpp"
#include "model/end_state.hpp"
#include "model/lock_order.hpp"
#include "names/process_names.hpp"
#include "report/chrome_export.hpp"
#include "report/contention_report.hpp"
#include "report/deadlock_report.hpp"
#include "report/dot_export.hpp"
#include "report/process_exports.hpp"
#include "run/launcher.hpp"
#include "trace/trace_analysis.hpp"
#include "watch/live_check.hpp"

#ifndef DERODU_VERSION
#define DERODU_VERSION "0"
#endif

namespace derodu {
namespace {

LockSort parse_sort(const std::string& s) {
  if (s == "hold") return LockSort::hold;
  if (s == "requests") return LockSort::requests;
  if (s == "address") return LockSort::address;
  return LockSort::wait;
}

// --- reading a trace with its context ------------------------------------------

// "-" is read once as it comes and has no context beside it.
constexpr const char* kStandardInput = "/dev/stdin";

std::optional<RunContext> context_for(const std::string& trace, bool no_context, Warnings& warn) {
  if (no_context || trace == kStandardInput) return std::nullopt;
  ContextLoad load = load_context(trace);
  for (const std::string& warning : load.warnings) warn(warning);
  if (load.context) return std::move(load.context);
  // A process still writing its trace can tell its names itself.
  return context_from_live_process(trace);
}

// One trace read into one analysis per process, named from its context
// (`facts`, may be null).
std::vector<ProcessAnalysis> read_trace_with(const std::string& trace, const RunContext* facts, unsigned needs,
                                             Warnings& warn) {
  // Waits still open at the end are measured to the trace's last line, as
  // without context: the end the run recorded is `derodu run`'s to use.
  auto processes = analyse_trace(trace, facts, needs, {});
  warn_about_input(processes.front().analysis->info);
  if (auto note = trace_stop_note(facts ? facts->end : std::nullopt, trace)) warn(*note);
  if (const std::string left_out = left_out_line(processes.front()); !left_out.empty()) warn(trace + ": " + left_out);
  name_processes(processes, facts);
  for (const ProcessAnalysis& process : processes)
    for (const std::string& warning : process.names.warnings) warn(warning);
  return processes;
}

std::vector<ProcessAnalysis> read_trace(const std::string& trace, bool no_context, unsigned needs, Warnings& warn) {
  const std::optional<RunContext> context = context_for(trace, no_context, warn);
  return read_trace_with(trace, context ? &*context : nullptr, needs, warn);
}

// --- report ------------------------------------------------------------------

struct ReportArgs {
  std::vector<std::string> traces;
  std::string sort = "wait";
  std::size_t top = 20;
  bool json = false;
  bool no_context = false;
};

int cmd_report(const ReportArgs& args) {
  ReportOptions options{parse_sort(args.sort), args.top};
  Style style{!args.json && colour_wanted(STDOUT_FILENO)};
  Warnings warn;
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  bool first = true;
  for (const std::string& trace : args.traces) {
    const std::vector<ProcessAnalysis> read = read_trace(trace, args.no_context, kContention, warn);
    for (const ProcessAnalysis& p : read) {
      const Analysis& a = *p.analysis;
      if (args.json) {
        processes.push_back(contention_json(a.info, a.model, a.stats, options, p.names));
        continue;
      }
      if (!has_own_section(p)) continue;
      fmt::print("{}{}", first ? "" : "\n", contention_text(a.info, a.model, a.stats, options, style, p.names));
      first = false;
      std::fflush(stdout);
    }
    if (!args.json) fmt::print("{}", unplaced_note(read));
  }
  if (args.json) print_json(processes);
  return 0;
}

// --- check -------------------------------------------------------------------

struct CheckArgs {
  std::vector<std::string> traces;
  bool json = false;
  bool no_context = false;
};

void warn_about_caps(const Analysis& a) {
  if (a.findings.order.cycle_cap_reached)
    fmt::print(stderr, "derodu: {}: stopped looking for lock-order cycles after {}; more may exist\n",
               printable(a.info.file), count_of(a.findings.order.cycles_examined, "cycle"));
  if (a.findings.end.cycle_cap_reached)
    fmt::print(stderr, "derodu: {}: stopped looking for deadlocks at the end after {}; more may exist\n",
               printable(a.info.file), count_of(a.findings.end.deadlocks.size(), "deadlock"));
}

int cmd_check(const CheckArgs& args) {
  Style style{!args.json && colour_wanted(STDOUT_FILENO)};
  Warnings warn;
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  bool found = false;
  bool first = true;
  for (const std::string& trace : args.traces) {
    std::vector<ProcessAnalysis> read = read_trace(trace, args.no_context, kDeadlocks, warn);
    for (ProcessAnalysis& p : read) {
      // A process still running is asked at once, and left running.
      LiveCheck live = check_live_process(trace, p);
      const Analysis& a = *p.analysis;
      found |= a.findings.found_deadlock();
      if (args.json) {
        warn_about_caps(a);
        nlohmann::ordered_json entry = deadlock_json(a.info, a.model, a.findings, p.names);
        add_confirmations(entry, a.model, a.findings.end,
                          [&](const std::vector<std::uint64_t>& locks) { return live.of(locks); });
        processes.push_back(std::move(entry));
        continue;
      }
      if (!has_own_section(p)) continue;
      fmt::print("{}{}{}", first ? "" : "\n", deadlock_text(a.info, a.model, a.findings, style, p.names),
                 live_check_text(live, p));
      first = false;
      std::fflush(stdout);
    }
    if (!args.json) fmt::print("{}", unplaced_note(read));
  }
  if (args.json) print_json(processes);
  return found ? kExitFound : 0;
}

// --- export ------------------------------------------------------------------

struct ExportArgs {
  std::string trace;
  std::string format;
  std::string output;
  bool no_context = false;
};

struct OutputFile {
  std::FILE* file = stdout;
  std::string path;
  explicit OutputFile(const std::string& p) : path(p) {
    if (p.empty() || p == "-") return;
    file = std::fopen(p.c_str(), "w");
    if (file == nullptr) throw CommandError(fmt::format("{}: cannot write: {}", p, std::strerror(errno)));
  }
  void close() {
    bool failed = std::ferror(file) != 0;
    if (file != stdout) failed |= std::fclose(file) != 0;
    else failed |= std::fflush(file) != 0;
    file = nullptr;
    if (failed) throw CommandError(fmt::format("{}: write failed", path.empty() ? "standard output" : path));
  }
  ~OutputFile() {
    if (file != nullptr && file != stdout) std::fclose(file);
  }
};

int cmd_export(const ExportArgs& args) {
  Warnings warn;
  const std::optional<RunContext> context = context_for(args.trace, args.no_context, warn);
  const RunContext* facts = context ? &*context : nullptr;
  if (args.format == "dot") {
    auto processes = read_trace_with(args.trace, facts, kDeadlocks, warn);
    OutputFile out(args.output);
    std::string dot = dot_export_processes(processes);
    std::fwrite(dot.data(), 1, dot.size(), out.file);
    out.close();
    return 0;
  }
  // A first pass finds the origin, which the streamed timeline needs before
  // its first event, and the condition-variable mutexes, whose sleeps it
  // draws apart from waits.
  auto first = read_trace_with(args.trace, facts, kContention, warn);
  OutputFile out(args.output);
  chrome_export_processes(out.file, args.trace, facts, first);
  out.close();
  return 0;
}

// --- the command line ----------------------------------------------------------

// "-" names standard input, read again through /dev/stdin (kStandardInput):
// that works for a pipe and a file alike, and the name holds no pid.
std::string standard_input_for_dash(std::string arg) { return arg == "-" ? kStandardInput : arg; }

void add_traces(CLI::App* cmd, std::vector<std::string>& traces) {
  cmd->add_option("TRACE", traces,
                  "trace files (/tmp/lock.info.PID), - for standard input; each is one process, and each forked "
                  "child its context names is one more (TRACE.context names its trace)")
      ->required()
      ->transform(standard_input_for_dash);
}

void add_no_context(CLI::App* cmd, bool& no_context) {
  cmd->add_flag("--no-context", no_context,
                "ignore TRACE.context, which derodu run writes beside each trace: no names, forked children "
                "stay in their parent's process");
}

// The trace that an argument names: a context file stands for its trace and
// is never read as one.
std::string trace_named_by(const std::string& argument) {
  return is_context_path(argument) ? argument.substr(0, argument.size() - kContextSuffix.size()) : argument;
}

// Each context file named replaced by its trace, read once when the trace
// is named too (`derodu report /tmp/lock.info.*` names both).
std::vector<std::string> traces_named_by(const std::vector<std::string>& arguments) {
  std::set<std::string> named_plainly;
  for (const std::string& argument : arguments)
    if (!is_context_path(argument)) named_plainly.insert(argument);
  std::vector<std::string> traces;
  std::set<std::string> from_context;
  for (const std::string& argument : arguments) {
    if (!is_context_path(argument)) {
      traces.push_back(argument);
      continue;
    }
    std::string trace = trace_named_by(argument);
    if (named_plainly.count(trace) == 0 && from_context.insert(trace).second) traces.push_back(std::move(trace));
  }
  return traces;
}

// A pipe can be read only once.
void check_standard_input_once(const std::vector<std::string>& traces) {
  if (std::count(traces.begin(), traces.end(), kStandardInput) > 1)
    throw CommandError("standard input (-) can be read only once");
}

bool standard_input_is_a_file() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// --top takes a count, never a negative number (which would wrap around).
CLI::Validator count_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        return digits ? "" : fmt::format("must be a whole number, 0 or more (got {})", text);
      },
      "");
}

CLI::App* add_report(CLI::App& app, ReportArgs& a) {
  auto* report = app.add_subcommand("report", "contention report: per lock and per thread, who waited how long");
  report->add_option("--sort", a.sort, "order of the lock and thread tables (worst first; address: by address and tid)")
      ->check(CLI::IsMember({"wait", "hold", "requests", "address"}))
      ->capture_default_str();
  report->add_option("--top", a.top, "show the N worst locks and threads (0: all)")
      ->check(count_validator())
      ->capture_default_str();
  report->add_flag("--json", a.json, "print JSON");
  add_no_context(report, a.no_context);
  add_traces(report, a.traces);
  return report;
}

CLI::App* add_check(CLI::App& app, CheckArgs& a) {
  auto* check = app.add_subcommand("check", "deadlock report: lock-order inversions and the state at the end");
  check->add_flag("--json", a.json, "print JSON");
  add_no_context(check, a.no_context);
  add_traces(check, a.traces);
  check->footer("Exit status: 0 nothing found, 1 a deadlock or potential deadlock found, 2 bad input or usage.");
  return check;
}

CLI::App* add_export(CLI::App& app, ExportArgs& a) {
  auto* exp = app.add_subcommand("export", "write a timeline (chrome) or the lock-order graph (dot)");
  exp->add_option("--format", a.format, "chrome: Trace Event Format JSON; dot: Graphviz")
      ->required()
      ->check(CLI::IsMember({"chrome", "dot"}));
  exp->add_option("-o,--output", a.output, "write to FILE instead of standard output");
  add_no_context(exp, a.no_context);
  exp->add_option("TRACE", a.trace, "trace file, - for standard input (chrome: only when it is a file)")
      ->required()
      ->transform(standard_input_for_dash);
  return exp;
}

// Runs `command`, turning every error into its one line on standard error.
template <typename Command>
int guarded(Command command) {
  try {
    return command();
  } catch (const LaunchError& e) {
    fmt::print(stderr, "derodu: {}\n", printable(e.what()));
    return e.exit_status();
  } catch (const TraceError& e) {
    fmt::print(stderr, "derodu: {}\n", printable(e.what()));
  } catch (const CommandError& e) {
    fmt::print(stderr, "derodu: {}\n", printable(e.what()));
  } catch (const std::exception& e) {
    fmt::print(stderr, "derodu: error: {}\n", printable(e.what()));
  }
  return kExitBadInput;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"derodu: lock tracer for Linux programs. Runs a program with the tracing library preloaded "
               "and turns its traces (/tmp/lock.info.PID) into contention and deadlock reports."};
  app.name("derodu");
  app.set_version_flag("--version", "derodu " DERODU_VERSION);
  app.require_subcommand(1);
  RunArgs run_args;
  ReportArgs report_args;
  CheckArgs check_args;
  ExportArgs export_args;
  CLI::App* run = add_run(app, run_args);
  CLI::App* report = add_report(app, report_args);
  CLI::App* check = add_check(app, check_args);
  CLI::App* exp = add_export(app, export_args);

  // The program's command line is cut off before parsing, so that its own
  // options never reach ours.
  std::vector<char*> ours(argv, argv + argc);
  std::vector<std::string> program = split_program(ours);
  try {
    app.parse(static_cast<int>(ours.size()), ours.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string hint = app.get_subcommands().empty() ? "derodu --help"
                                                     : "derodu " + app.get_subcommands().front()->get_name() + " --help";
    fmt::print(stderr, "derodu: {} (see {})\n", e.what(), hint);
    return kExitBadInput;
  }

  return guarded([&] {
    if (run->parsed()) {
      run_args.command = program;
      if (run_args.command.empty()) throw CommandError("run: no PROGRAM given (see derodu run --help)");
      return cmd_run(run_args);
    }
    if (report->parsed()) {
      report_args.traces = traces_named_by(report_args.traces);
      check_standard_input_once(report_args.traces);
      return cmd_report(report_args);
    }
    if (check->parsed()) {
      check_args.traces = traces_named_by(check_args.traces);
      check_standard_input_once(check_args.traces);
      return cmd_check(check_args);
    }
    if (exp->parsed()) {
      export_args.trace = trace_named_by(export_args.trace);
      // The timeline reads its trace twice: first for the earliest time.
      if (export_args.format == "chrome" && export_args.trace == kStandardInput && !standard_input_is_a_file())
        throw CommandError("export: --format chrome reads its trace twice, which standard input can do only "
                           "when it is a file: save the trace to a file first");
      return cmd_export(export_args);
    }
    return kExitBadInput;
  });
}

}  // namespace derodu
