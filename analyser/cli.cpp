/*
 * Parses the command line, runs one of four subcommands and returns the exit status. run_cli()
 * first cuts off the words of the program to be traced, lets CLI11 fill one argument struct per
 * subcommand, and then calls the matching cmd_ function inside guarded(), which turns exceptions
 * into a line on standard error. Traces are read through analyse(), which also prints the warnings
 * about their lines; only the second pass of a timeline export goes round it. `run` reports on
 * standard error, the other commands write their results to standard output.
 */
#include "cli.hpp"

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

// Only the first malformed lines are kept one by one, so the total is added just when there were
// more. Warnings go to standard error, which keeps JSON on standard output whole.
void warn_about_input(const TraceInfo& info) {
  for (const MalformedLine& m : info.read.first_malformed)
    fmt::print(stderr, "derodu: {}:{}: malformed line skipped: {}\n", info.file, m.line, describe(m.error));
  if (info.read.malformed > info.read.first_malformed.size())
    fmt::print(stderr, "derodu: {}: {} skipped in all\n", info.file, count_of(info.read.malformed, "malformed line"));
  if (info.read.cut_short)
    fmt::print(stderr, "derodu: {}:{}: last line cut short (no line feed), not used\n", info.file,
               info.read.cut_short_line);
}

// `needs` combines kContention and kDeadlocks with |; a caller has to ask for the part whose
// results it reads afterwards. Without `end`, nothing is said about how the run ended.
std::unique_ptr<Analysis> analyse(const std::string& path, unsigned needs, const EndOfRun& end = {}) {
  auto a = analyse_file(path, needs, end);
  warn_about_input(a->info);
  return a;
}

// Wraps the array in an object, so that a single trace has the same shape as several.
void print_json(const nlohmann::ordered_json& processes) {
  nlohmann::ordered_json root;
  root["processes"] = processes;
  // A file name need not be UTF-8: replace what JSON cannot carry.
  fmt::print("{}\n", root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The parser has already refused any word outside the four, so what falls through to the last line
// is "wait".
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
    // Without this flush, when both streams go to one file or pipe, a buffered report would come
    // out after the warnings about the next trace.
    std::fflush(stdout);
  }
  // JSON is one document and can be printed only after the last trace. An exception in any trace
  // therefore leaves standard output empty, whereas in text mode the earlier reports are already
  // out.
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
    // Kept across the traces: one with a deadlock is enough to make the whole command return 1.
    found |= a->findings.found_deadlock();
    // A search that stopped at its cap may have missed something. In JSON mode this is said on
    // standard error, so that standard output stays a single document.
    if (args.json && a->findings.order.cycle_cap_reached)
      fmt::print(stderr, "derodu: {}: stopped looking for lock-order cycles after {}; more may exist\n",
                 a->info.file, count_of(a->findings.order.cycles_examined, "cycle"));
    if (args.json && a->findings.end.cycle_cap_reached)
      fmt::print(stderr, "derodu: {}: stopped looking for deadlocks at the end after {}; more may exist\n",
                 a->info.file, count_of(a->findings.end.deadlocks.size(), "deadlock"));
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

// Owns the stream of an export: standard output for an empty path or "-", else a file. A writer
// must call close() when it is done, because only that reports failed writes; the destructor
// merely releases a file that an exception left open.
struct OutputFile {
  std::FILE* file = stdout;
  std::string path;
  explicit OutputFile(const std::string& p) : path(p) {
    if (p.empty() || p == "-") return;
    file = std::fopen(p.c_str(), "w");
    if (file == nullptr) throw CommandError(fmt::format("{}: cannot write: {}", p, std::strerror(errno)));
  }
  void close() {
    // ferror() remembers writes that failed earlier; fclose() or fflush() adds those that fail
    // only when the buffer is emptied, as on a full disk. The file is closed in either case.
    bool failed = std::ferror(file) != 0;
    if (file != stdout) failed |= std::fclose(file) != 0;
    else failed |= std::fflush(file) != 0;
    // Cleared before the throw, so that the destructor does not close the same stream twice.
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
    // Opened after the analysis, since "w" empties the file at once: if the analysis throws, an
    // older output is still there.
    OutputFile out(args.output);
    std::string dot = dot_export(a->order, a->model, a->findings.order);
    // The result of the write needs no test here, as close() finds a failure through ferror().
    std::fwrite(dot.data(), 1, dot.size(), out.file);
    out.close();
    return 0;
  }
  // A first pass finds the origin, which the streamed timeline needs before
  // its first event, and the condition-variable mutexes, whose sleeps it
  // draws apart from waits.
  auto first = analyse(args.trace, kContention);
  std::vector<bool> condvar(first->model.lock_count());
  // The flags are indexed by the first pass's lock ids but used with the second pass's model, so
  // both passes must number the locks alike.
  for (LockId l = 0; l < condvar.size(); ++l) condvar[l] = first->stats.lock(l).condvar_mutex;
  OutputFile out(args.output);
  Analysis timeline(0);
  std::string name = args.trace.substr(args.trace.rfind('/') + 1);
  // A name without a pid, such as /dev/stdin, gets 1.
  ChromeExport chrome(out.file, timeline.model, pid_from_path(args.trace).value_or(1), first->model.min_ts(), name,
                      std::move(condvar));
  // The timeline must be attached before the reading starts, because events are written as they
  // are read. finish() comes after it, as it takes the end state that the reading leaves behind.
  timeline.set_timeline(&chrome);
  // Read directly and not through analyse(), so that warnings already given in the first pass are
  // not repeated.
  timeline.read_file(args.trace);
  chrome.finish(timeline.findings.end);
  out.close();
  return 0;
}

// --- run ---------------------------------------------------------------------

struct RunArgs {
  std::vector<std::string> command;
  std::string timeout;  // seconds as given; checked by seconds_option
  // Absent differs from 0: absent keeps the default in LaunchOptions, while 0 asks for SIGKILL at
  // once.
  std::optional<std::string> kill_after;
  bool no_report = false;
  std::string lib;
};

// "1 process", "2 processes".
// Far beyond any run, and far inside what nanoseconds in 64 bits can hold.
constexpr double kMaxSeconds = 1e9;

// A number of seconds given to `option`; `zero_allowed`: 0 is a value, not an error.
std::chrono::nanoseconds seconds_option(std::string_view option, std::string_view text, bool zero_allowed) {
  auto error = [&](std::string_view why) { return CommandError(fmt::format("run: {}: {}", option, why)); };
  // from_chars() accepts a minus sign but no plus sign, so a leading plus is taken off first.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The number must fill the text: "5s" stops at the s and is refused. "1e999" is consumed whole
  // and gets the range message next; "inf" and "nan" parse too and are left to the isfinite()
  // test.
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
    throw error(fmt::format("'{}' is not a number of seconds", text));
  if (ec == std::errc::result_out_of_range)
    throw error(fmt::format("'{}' is out of range (at most {} s)", text, kMaxSeconds));
  if (!std::isfinite(seconds)) throw error(fmt::format("'{}' is not a finite number of seconds", text));
  if (seconds < 0 || (seconds == 0 && !zero_allowed))
    throw error(fmt::format("must be {} 0 s (got {})", zero_allowed ? "at least" : "more than", text));
  // Tested before the conversion: 1e9 s is 1e18 ns, within the 9.2e18 that a signed 64-bit count
  // can hold, and "0.5" becomes 500,000,000 ns.
  if (seconds > kMaxSeconds) throw error(fmt::format("must be at most {} s (got {})", kMaxSeconds, text));
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::string seconds_text(std::chrono::nanoseconds ns) {
  return fmt::format("{} s", static_cast<double>(ns.count()) / 1e9);
}

// What the timeout did, e.g. "prog still running after 5 s: stopped it with SIGTERM".
std::string timeout_message(const std::string& program, const LaunchOptions& o, const LaunchResult& r) {
  // One of the killed is counted as the program itself, so three killed give "it and its 2 other
  // processes". min() keeps the subtraction from wrapping round when the list is empty.
  std::size_t others = r.killed.size() - std::min<std::size_t>(r.killed.size(), 1);
  std::string who = others ? fmt::format("it and its {}", count_of(others, "other process", "other processes")) : "it";
  // Needs a timeout to be set, as it is dereferenced here; cmd_run() calls this only when the
  // launch timed out.
  std::string text = fmt::format("{} still running after {}: ", program, seconds_text(*o.timeout));
  // Three endings are told apart: SIGKILL at once when kill_after is 0, SIGKILL after an ignored
  // SIGTERM, and SIGTERM with SIGKILL for just the processes in `sigkilled`.
  if (o.kill_after.count() == 0) return text + fmt::format("killed {} with SIGKILL", who);
  std::string ignored = fmt::format("after SIGTERM was ignored for {}", seconds_text(o.kill_after));
  if (r.stop_signal == SIGKILL) return text + fmt::format("killed {} with SIGKILL {}", who, ignored);
  text += fmt::format("stopped {} with SIGTERM", who);
  if (!r.sigkilled.empty())
    text += fmt::format("; killed {} with SIGKILL {}", count_of(r.sigkilled.size(), "process", "processes"), ignored);
  return text;
}

// When stat() fails the answer is false, so such a path goes on to the analysis and is not
// described as a process without lock events.
bool empty_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

// A failed analysis ends only this trace's report; the loop in cmd_run() goes on to the next one.
void report_run_trace(const FoundTrace& t, const LaunchResult& r, const Style& style) {
  fmt::print(stderr, "\n{}\n", style.bold(fmt::format("== {} (pid {}) ==", t.path, t.pid)));
  if (std::find(r.seen.begin(), r.seen.end(), t.pid) == r.seen.end())
    fmt::print(stderr, "note: pid {} was not seen among the program's processes: a short-lived child, or "
                       "another traced program that ran at the same time\n", t.pid);
  if (empty_file(t.path)) {
    fmt::print(stderr, "no lock events: this process locked no mutex or spin lock\n");
    return;
  }
  // Waits at the end are measured to the signal that stopped the process, or
  // to the program's end, when this run saw it; to the trace's last line otherwise.
  EndOfRun end;
  if (auto seen_end = r.end_of(t.pid)) {
    end.ts = seen_end->ns;
    end.cause = seen_end->signalled ? EndCause::killed : EndCause::exited;
  }
  std::unique_ptr<Analysis> a;
  try {
    a = analyse(t.path, kContention | kDeadlocks, end);
  } catch (const std::exception& e) {  // the program's status must still come through
    fmt::print(stderr, "derodu: {}\n", e.what());
    return;
  }
  // The parts are gathered in one string and printed together: the two summaries first, then the
  // deadlock details, then the contention tables.
  std::string out = deadlock_summary(a->model, a->findings, style) + "\n";
  out += style.bold(contention_summary(a->model, a->stats)) + "\n";
  out += trace_info_line(a->info) + "\n";
  render_deadlock_details(out, a->model, a->findings, style);
  render_contention_tables(out, a->model, a->stats, ReportOptions{}, style);
  fmt::print(stderr, "{}", out);
}

// Options are checked before launch(), so that a usage error is found before the program has run.
// The status returned is the program's own: unlike in `check`, deadlocks found in its traces do
// not change it.
int cmd_run(const RunArgs& args) {
  LaunchOptions options;
  options.command = args.command;
  if (!args.timeout.empty()) options.timeout = seconds_option("--timeout", args.timeout, false);
  if (args.kill_after && !options.timeout) throw CommandError("run: --kill-after: only with --timeout");
  if (args.kill_after) options.kill_after = seconds_option("--kill-after", *args.kill_after, true);
  options.library = find_library(args.lib);
  LaunchResult r = launch(options);
  Style style{colour_wanted(STDERR_FILENO)};
  std::fflush(stdout);
  // command[0] exists here, because run_cli() refuses an empty command line before calling this
  // function.
  if (r.timed_out) fmt::print(stderr, "\nderodu: {}\n", timeout_message(args.command[0], options, r));
  if (r.still_running > 0)
    fmt::print(stderr, "derodu: {} started by the program {} still running; {} may grow\n",
               count_of(r.still_running, "process", "processes"), r.still_running == 1 ? "is" : "are",
               r.still_running == 1 ? "its trace" : "their traces");
  // Other programs and earlier runs may leave files in the same folder, so the search is given the
  // start time, the user and the two pids to go by.
  auto traces = find_run_traces("/tmp", r.started_ns, ::getuid(), r.child, ::getpid());
  if (traces.empty()) {
    fmt::print(stderr, "derodu: the run wrote no trace file (was the library loaded? a static or setuid program "
                       "ignores LD_PRELOAD)\n");
    // A run without traces is no error of its own: the program's status is passed on here too.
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

// "-" names standard input, read again through /dev/stdin: that works for a
// pipe and a file alike, and the name holds no pid.
constexpr const char* kStandardInput = "/dev/stdin";

// Applied while parsing, so that later code has one name to compare with, whether the user wrote
// "-" or /dev/stdin.
std::string standard_input_for_dash(std::string arg) { return arg == "-" ? kStandardInput : arg; }

void add_traces(CLI::App* cmd, std::vector<std::string>& traces) {
  cmd->add_option("TRACE", traces, "trace files (/tmp/lock.info.PID), - for standard input; each is one process")
      ->required()
      ->transform(standard_input_for_dash);
}

// A pipe can be read only once.
void check_standard_input_once(const std::vector<std::string>& traces) {
  if (std::count(traces.begin(), traces.end(), kStandardInput) > 1)
    throw CommandError("standard input (-) can be read only once");
}

bool standard_input_is_a_file() {
  struct stat st {};
  // fstat() looks at what is really connected: true for `< trace`, false for a pipe or a terminal.
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

// --top takes a count, never a negative number (which would wrap around).
CLI::Validator count_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // CLI11 takes an empty string as acceptance and any other as the error message. Besides
        // "-1", this refuses "+5", "5k" and empty text.
        bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        return digits ? "" : fmt::format("must be a whole number, 0 or more (got {})", text);
      },
      "");
}

// For `derodu run`: removes from `args` and returns the program's command
// line: what follows "--", or else everything from the first word that is
// not one of run's options.
std::vector<std::string> split_program(std::vector<char*>& args) {
  // For any other subcommand `args` stays whole and the result is empty. The scan starts at 2,
  // after the program name and "run", which the parser still needs.
  if (args.size() < 2 || std::string_view(args[1]) != "run") return {};
  std::size_t i = 2;
  while (i < args.size()) {
    std::string_view a(args[i]);
    if (a == "--") break;
    if (a.empty() || a[0] != '-') break;
    // In `run --timeout 5 prog` the 5 would otherwise be taken for the program. `--timeout=5` is
    // one word and needs no extra step. An option with a value that is added in add_run() must be
    // added here too.
    if (a == "--timeout" || a == "--kill-after" || a == "--lib") ++i;  // their value is the next word
    ++i;
  }
  // In `derodu run --timeout 5 -- prog -x`, i is 4 and first is 5: the parser keeps the four words
  // up to 5, the program gets "prog" and "-x", and the "--" goes to neither.
  std::size_t first = i < args.size() && std::string_view(args[i]) == "--" ? i + 1 : i;
  // With a value missing at the end, as in `derodu run --timeout`, i is 4 for three words. Both
  // uses of min() keep within the vector, and the parser then reports the missing value.
  std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())), args.end());
  args.resize(std::min(i, args.size()));
  return program;
}

// CLI11 keeps references to the fields of `a` and writes to them in parse(), so the struct must
// outlive that call. The same goes for the other functions that add a subcommand.
CLI::App* add_run(CLI::App& app, RunArgs& a) {
  auto* run = app.add_subcommand("run", "run PROGRAM with the tracing library preloaded, then report every trace it wrote");
  run->add_option("--timeout", a.timeout,
                  "after SECONDS (more than 0, at most 1e9), stop the program and all it started: SIGTERM, then "
                  "SIGKILL after --kill-after; diagnose it as hung")
      ->type_name("SECONDS");
  run->add_option("--kill-after", a.kill_after,
                  "with --timeout: SIGKILL to whatever still runs SECONDS after the SIGTERM (default 2; 0: "
                  "SIGKILL at once, without SIGTERM)")
      ->type_name("SECONDS");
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
  report->add_option("--sort", a.sort, "order of the lock and thread tables (worst first; address: by address and tid)")
      ->check(CLI::IsMember({"wait", "hold", "requests", "address"}))
      ->capture_default_str();
  // capture_default_str() shows the field's present value in the help, so the default is written
  // only once, in ReportArgs.
  report->add_option("--top", a.top, "show the N worst locks and threads (0: all)")
      ->check(count_validator())
      ->capture_default_str();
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
  exp->add_option("TRACE", a.trace, "trace file, - for standard input (chrome: only when it is a file)")
      ->required()
      ->transform(standard_input_for_dash);
  return exp;
}

// Runs `command`, turning every error into its one line on standard error.
template <typename Command>
int guarded(Command command) {
  // Handlers are tried from top to bottom, so std::exception has to come last. A LaunchError
  // brings its own exit status; the others leave the block and share status 2.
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
  // Exactly one subcommand: with none, parse() throws and the usage hint below is printed.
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
    // app.exit() prints the requested help or version text and returns 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // The list holds the subcommands met so far in parsing, so a mistake in `report --top x`
    // points to `derodu report --help`, and one before any subcommand to the general help.
    std::string hint = app.get_subcommands().empty() ? "derodu --help"
                                                     : "derodu " + app.get_subcommands().front()->get_name() + " --help";
    fmt::print(stderr, "derodu: {} (see {})\n", e.what(), hint);
    return kExitBadInput;
  }

  return guarded([&] {
    if (run->parsed()) {
      // The words cut off before parsing become the command; an empty list means that no program
      // was named.
      run_args.command = program;
      if (run_args.command.empty()) throw CommandError("run: no PROGRAM given (see derodu run --help)");
      return cmd_run(run_args);
    }
    if (report->parsed()) {
      // Done before the command starts, so that a refused command line has read and printed
      // nothing.
      check_standard_input_once(report_args.traces);
      return cmd_report(report_args);
    }
    if (check->parsed()) {
      check_standard_input_once(check_args.traces);
      return cmd_check(check_args);
    }
    if (exp->parsed()) {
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
