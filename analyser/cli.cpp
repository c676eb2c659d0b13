#include "cli.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "chrome_export.hpp"
#include "contention_report.hpp"
#include "deadlock_report.hpp"
#include "dot_export.hpp"
#include "end_state.hpp"
#include "launcher.hpp"
#include "lock_order.hpp"
#include "pipeline.hpp"
#include "trace_analysis.hpp"

#ifndef DERODU_VERSION
#define DERODU_VERSION "0"
#endif

namespace derodu {
namespace {

constexpr int kExitFound = 1;
constexpr int kExitBadInput = 2;

// An error that ends the command with exit status 2; its text is one line.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void warn_about_input(const TraceInfo& info) {
  for (const MalformedLine& m : info.read.first_malformed)
    fmt::print(stderr, "derodu: {}:{}: malformed line skipped: {}\n", info.file, m.line, describe(m.error));
  if (info.read.malformed > info.read.first_malformed.size())
    fmt::print(stderr, "derodu: {}: {} malformed lines skipped in all\n", info.file, info.read.malformed);
  if (info.read.cut_short)
    fmt::print(stderr, "derodu: {}:{}: last line cut short (no line feed), not used\n", info.file,
               info.read.cut_short_line);
}

std::unique_ptr<Analysis> analyse(const std::string& path, unsigned needs, const EndOfRun& end = {}) {
  auto a = analyse_file(path, needs, end);
  warn_about_input(a->info);
  return a;
}

void print_json(const nlohmann::ordered_json& processes) {
  nlohmann::ordered_json root;
  root["processes"] = processes;
  // A file name need not be UTF-8: replace what JSON cannot carry.
  fmt::print("{}\n", root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

LockSort parse_sort(const std::string& s) {
  if (s == "hold") return LockSort::hold;
  if (s == "requests") return LockSort::requests;
  if (s == "address") return LockSort::address;
  return LockSort::wait;
}

// --- report ------------------------------------------------------------------

struct ReportArgs {
  std::vector<std::string> traces;
  std::string sort = "wait";
  std::size_t top = 20;
  bool json = false;
};

int cmd_report(const ReportArgs& args) {
  ReportOptions options{parse_sort(args.sort), args.top};
  Style style{!args.json && colour_wanted(STDOUT_FILENO)};
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < args.traces.size(); ++i) {
    auto a = analyse(args.traces[i], kContention);
    if (args.json) {
      processes.push_back(contention_json(a->info, a->model, a->stats, options));
      continue;
    }
    fmt::print("{}{}", i ? "\n" : "", contention_text(a->info, a->model, a->stats, options, style));
    std::fflush(stdout);
  }
  if (args.json) print_json(processes);
  return 0;
}

// --- check -------------------------------------------------------------------

struct CheckArgs {
  std::vector<std::string> traces;
  bool json = false;
};

int cmd_check(const CheckArgs& args) {
  Style style{!args.json && colour_wanted(STDOUT_FILENO)};
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  bool found = false;
  for (std::size_t i = 0; i < args.traces.size(); ++i) {
    auto a = analyse(args.traces[i], kDeadlocks);
    found |= a->findings.found_deadlock();
    if (args.json && a->findings.order.cycle_cap_reached)
      fmt::print(stderr, "derodu: {}: stopped looking for lock-order cycles after {}; more may exist\n",
                 a->info.file, a->findings.order.cycles_examined);
    if (args.json && a->findings.end.cycle_cap_reached)
      fmt::print(stderr, "derodu: {}: stopped looking for deadlocks at the end after {}; more may exist\n",
                 a->info.file, a->findings.end.deadlocks.size());
    if (args.json) {
      processes.push_back(deadlock_json(a->info, a->model, a->findings));
      continue;
    }
    fmt::print("{}{}", i ? "\n" : "", deadlock_text(a->info, a->model, a->findings, style));
    std::fflush(stdout);
  }
  if (args.json) print_json(processes);
  return found ? kExitFound : 0;
}

// --- export ------------------------------------------------------------------

struct ExportArgs {
  std::string trace;
  std::string format;
  std::string output;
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
  if (args.format == "dot") {
    auto a = analyse(args.trace, kDeadlocks);
    OutputFile out(args.output);
    std::string dot = dot_export(a->order, a->model, a->findings.order);
    std::fwrite(dot.data(), 1, dot.size(), out.file);
    out.close();
    return 0;
  }
  // A first pass finds the origin, which the streamed timeline needs before
  // its first event, and the condition-variable mutexes, whose sleeps it
  // draws apart from waits.
  auto first = analyse(args.trace, kContention);
  std::vector<bool> condvar(first->model.lock_count());
  for (LockId l = 0; l < condvar.size(); ++l) condvar[l] = first->stats.lock(l).condvar_mutex;
  OutputFile out(args.output);
  Analysis timeline(0);
  std::string name = args.trace.substr(args.trace.rfind('/') + 1);
  ChromeExport chrome(out.file, timeline.model, pid_from_path(args.trace).value_or(1), first->model.min_ts(), name,
                      std::move(condvar));
  timeline.set_timeline(&chrome);
  timeline.read_file(args.trace);
  chrome.finish(timeline.findings.end);
  out.close();
  return 0;
}

// --- run ---------------------------------------------------------------------

struct RunArgs {
  std::vector<std::string> command;
  double timeout = 0;
  bool no_report = false;
  std::string lib;
};

bool empty_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

void report_run_trace(const FoundTrace& t, const LaunchResult& r, const Style& style) {
  fmt::print(stderr, "\n{}\n", style.bold(fmt::format("== {} (pid {}) ==", t.path, t.pid)));
  if (std::find(r.seen.begin(), r.seen.end(), t.pid) == r.seen.end())
    fmt::print(stderr, "note: pid {} was not seen among the program's processes: a short-lived child, or "
                       "another traced program that ran at the same time\n", t.pid);
  if (empty_file(t.path)) {
    fmt::print(stderr, "no lock events: this process locked no mutex or spin lock\n");
    return;
  }
  // Waits at the end are measured to the kill, or to the program's end, when
  // this run saw it; to the trace's last line otherwise.
  bool killed = std::find(r.killed.begin(), r.killed.end(), t.pid) != r.killed.end();
  EndOfRun end;
  if (killed) {
    end.ts = r.kill_ns;
  } else if (t.pid == r.child) {
    end.ts = r.ended_ns;
    end.cause = EndCause::exited;
  }
  std::unique_ptr<Analysis> a;
  try {
    a = analyse(t.path, kContention | kDeadlocks, end);
  } catch (const std::exception& e) {  // the program's status must still come through
    fmt::print(stderr, "derodu: {}\n", e.what());
    return;
  }
  std::string out = deadlock_summary(a->model, a->findings, style) + "\n";
  out += style.bold(contention_summary(a->model, a->stats)) + "\n";
  out += trace_info_line(a->info) + "\n";
  render_deadlock_details(out, a->model, a->findings, style);
  render_contention_tables(out, a->model, a->stats, ReportOptions{}, style);
  fmt::print(stderr, "{}", out);
}

int cmd_run(const RunArgs& args) {
  LaunchOptions options;
  options.command = args.command;
  options.library = find_library(args.lib);
  if (args.timeout > 0) options.timeout_seconds = args.timeout;
  LaunchResult r = launch(options);
  Style style{colour_wanted(STDERR_FILENO)};
  std::fflush(stdout);
  if (r.timed_out)
    fmt::print(stderr, "\nderodu: {} still running after {} s: killed it{} with SIGKILL\n", args.command[0],
               args.timeout, r.killed.size() > 1 ? fmt::format(" and its {} other processes", r.killed.size() - 1) : "");
  if (r.still_running > 0)
    fmt::print(stderr, "derodu: {} processes started by the program are still running; their traces may grow\n",
               r.still_running);
  auto traces = find_run_traces("/tmp", r.started_ns, ::getuid(), r.child, ::getpid());
  if (traces.empty()) {
    fmt::print(stderr, "derodu: the run wrote no trace file (was the library loaded? a static or setuid program "
                       "ignores LD_PRELOAD)\n");
    return r.exit_status;
  }
  std::string list;
  for (const FoundTrace& t : traces) list += " " + t.path;
  fmt::print(stderr, "derodu: trace file{}:{}\n", traces.size() > 1 ? "s" : "", list);
  if (!args.no_report)
    for (const FoundTrace& t : traces) report_run_trace(t, r, style);
  return r.exit_status;
}

// --- the command line ----------------------------------------------------------

void add_traces(CLI::App* cmd, std::vector<std::string>& traces) {
  cmd->add_option("TRACE", traces, "trace files (/tmp/lock.info.PID); each is one process")->required();
}

// For `derodu run`: removes from `args` and returns the program's command
// line: what follows "--", or else everything from the first word that is
// not one of run's options.
std::vector<std::string> split_program(std::vector<char*>& args) {
  if (args.size() < 2 || std::string_view(args[1]) != "run") return {};
  std::size_t i = 2;
  while (i < args.size()) {
    std::string_view a(args[i]);
    if (a == "--") break;
    if (a.empty() || a[0] != '-') break;
    if (a == "--timeout" || a == "--lib") ++i;  // their value is the next word
    ++i;
  }
  std::size_t first = i < args.size() && std::string_view(args[i]) == "--" ? i + 1 : i;
  std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())), args.end());
  args.resize(std::min(i, args.size()));
  return program;
}

CLI::App* add_run(CLI::App& app, RunArgs& a) {
  auto* run = app.add_subcommand("run", "run PROGRAM with the tracing library preloaded, then report every trace it wrote");
  run->add_option("--timeout", a.timeout, "after SECONDS, kill the program (SIGKILL) and diagnose it as hung")
      ->check(CLI::PositiveNumber);
  run->add_flag("--no-report", a.no_report, "only list the trace files");
  run->add_option("--lib", a.lib, "the tracing library to preload (default: next to derodu, else installed)");
  // Only for the help text: split_program takes the program's words first.
  run->add_option("PROGRAM", a.command, "the program to run and its arguments (after --)");
  run->footer("The program's command line follows \"--\" (or starts at the first word that is not an option "
              "above): derodu run [OPTIONS] -- PROGRAM [ARGS...]\nExits with the program's status (128+N when it "
              "died of signal N). The report goes to standard error, so that the program's own output stays apart.");
  return run;
}

CLI::App* add_report(CLI::App& app, ReportArgs& a) {
  auto* report = app.add_subcommand("report", "contention report: per lock and per thread, who waited how long");
  report->add_option("--sort", a.sort, "order of the lock table (worst first)")
      ->check(CLI::IsMember({"wait", "hold", "requests", "address"}))
      ->capture_default_str();
  report->add_option("--top", a.top, "show the N worst locks and threads (0: all)")->capture_default_str();
  report->add_flag("--json", a.json, "print JSON");
  add_traces(report, a.traces);
  return report;
}

CLI::App* add_check(CLI::App& app, CheckArgs& a) {
  auto* check = app.add_subcommand("check", "deadlock report: lock-order inversions and the state at the end");
  check->add_flag("--json", a.json, "print JSON");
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
  exp->add_option("TRACE", a.trace, "trace file")->required();
  return exp;
}

// Runs `command`, turning every error into its one line on standard error.
template <typename Command>
int guarded(Command command) {
  try {
    return command();
  } catch (const LaunchError& e) {
    fmt::print(stderr, "derodu: {}\n", e.what());
    return e.exit_status();
  } catch (const TraceError& e) {
    fmt::print(stderr, "derodu: {}\n", e.what());
  } catch (const CommandError& e) {
    fmt::print(stderr, "derodu: {}\n", e.what());
  } catch (const std::exception& e) {
    fmt::print(stderr, "derodu: error: {}\n", e.what());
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
    if (report->parsed()) return cmd_report(report_args);
    if (check->parsed()) return cmd_check(check_args);
    if (exp->parsed()) return cmd_export(export_args);
    return kExitBadInput;
  });
}

}  // namespace derodu
