/*
 * Runs a program with the tracing library preloaded, reports on the traces it left and returns
 * derodu's own exit status. split_program cuts the program's words off the command line, the
 * option parser fills a RunArgs from the rest, and cmd_run does the work. It checks the option
 * values before it launches anything, and ties a RunRecorder and, unless watching is off, a
 * LiveWatch to the launch. After the program has ended, the traces are trimmed, tidied and
 * gathered, then analysed one at a time. Text goes to standard error and JSON to a file; both look
 * up the watch's verdicts, so the watch has to outlive the reports.
 */
#include "cli/run_command.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <set>

#include "analysis/trace_reading.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/text_style.hpp"
#include "cli/cli_common.hpp"
#include "cli/command.hpp"
#include "report/contention_report.hpp"
#include "report/deadlock_report.hpp"
#include "report/run_end_report.hpp"
#include "report/trace_info_report.hpp"
#include "run/launcher.hpp"
#include "run/preload.hpp"
#include "run/run_recorder.hpp"
#include "run/run_traces.hpp"
#include "run/writer_cost.hpp"
#include "watch/deadlock_alert.hpp"
#include "watch/live_watch.hpp"

namespace derodu {
namespace {

// Far beyond any run, and far inside what nanoseconds in 64 bits can hold.
constexpr double kMaxSeconds = 1e9;

// A number of seconds given to `option`; `zero_allowed`: 0 is a value, not an error.
std::chrono::nanoseconds seconds_option(std::string_view option, std::string_view text, bool zero_allowed) {
  // Builds the exception and leaves the throwing to the caller, so that each exit below is visible
  // as a `throw`.
  auto error = [&](std::string_view why) { return CommandError(fmt::format("run: {}: {}", option, why)); };
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off here. Messages
  // still quote the text as it was given.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The whole text must be used up: "5s" stops at the "s" and is refused. A number too large for a
  // double, such as "1e999", is read to its end and gets the range message below instead.
  if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
    throw error(fmt::format("'{}' is not a number of seconds", text));
  if (ec == std::errc::result_out_of_range)
    throw error(fmt::format("'{}' is out of range (at most {} s)", text, kMaxSeconds));
  // std::from_chars also reads "inf" and "nan". A NaN would pass both comparisons below, since
  // each of them is false for it, and would reach llround.
  if (!std::isfinite(seconds)) throw error(fmt::format("'{}' is not a finite number of seconds", text));
  if (seconds < 0 || (seconds == 0 && !zero_allowed))
    throw error(fmt::format("must be {} 0 s (got {})", zero_allowed ? "at least" : "more than", text));
  if (seconds > kMaxSeconds) throw error(fmt::format("must be at most {} s (got {})", kMaxSeconds, text));
  // Rounds to the nearest nanosecond, where a plain cast would cut off: "0.1" becomes 100000000
  // ns. The limit of 1e9 s gives 1e18, which fits in 64 signed bits.
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// Turns nanoseconds back into seconds for messages: 1500000000 ns reads "1.5 s".
std::string seconds_text(std::chrono::nanoseconds ns) {
  return fmt::format("{} s", static_cast<double>(ns.count()) / 1e9);
}

// What the timeout did, e.g. "prog still running after 5 s: stopped it with SIGTERM".
std::string timeout_message(const std::string& program, const LaunchOptions& o, const LaunchResult& r) {
  // Counts the killed processes besides one, the program itself. The min keeps an empty list at 0
  // instead of wrapping around: 0 gives 0, 1 gives 0 and 3 gives 2.
  std::size_t others = r.killed.size() - std::min<std::size_t>(r.killed.size(), 1);
  std::string who = others ? fmt::format("it and its {}", count_of(others, "other process", "other processes")) : "it";
  // Dereferences the timeout, so this may be called only for a run that had one; cmd_run calls it
  // only when the launch timed out.
  std::string text = fmt::format("{} still running after {}: ", program, seconds_text(*o.timeout));
  // A --kill-after of 0 means SIGKILL at once, so the message must not speak of a SIGTERM.
  if (o.kill_after.count() == 0) return text + fmt::format("killed {} with SIGKILL", who);
  std::string ignored = fmt::format("after SIGTERM was ignored for {}", seconds_text(o.kill_after));
  if (r.stop_signal == SIGKILL) return text + fmt::format("killed {} with SIGKILL {}", who, ignored);
  text += fmt::format("stopped {} with SIGTERM", who);
  if (!r.sigkilled.empty())
    text += fmt::format("; killed {} with SIGKILL {}", count_of(r.sigkilled.size(), "process", "processes"), ignored);
  return text;
}

// A signal derodu passed on, e.g. "SIGTERM from pid 42: passed on to prog and its 2 other processes".
std::string passed_on_message(const std::string& program, const LaunchResult& r, const PassedSignal& p) {
  // sigabbrev_np gives the name without "SIG", and null for a signal it has no name for, such as a
  // real-time one. The number then takes its place: signal 40 reads "SIG40".
  const char* name = sigabbrev_np(p.signal);
  std::string what = fmt::format("SIG{}", name ? name : std::to_string(p.signal));
  std::string from = p.sender > 0 ? fmt::format(" from pid {}", p.sender) : " from the kernel";
  if (p.to.empty()) return fmt::format("{}{}: nothing of the run was left to pass it on to", what, from);
  // The binary search relies on `p.to` being in ascending order.
  const bool to_program = std::binary_search(p.to.begin(), p.to.end(), r.child);
  // The program is named and the rest are counted. With child 100, receivers 100, 101 and 102 read
  // "prog and its 2 other processes"; receivers 101 and 102 alone read "2 processes it started".
  const std::size_t others = p.to.size() - (to_program ? 1 : 0);
  std::string who = count_of(others, "process", "processes") + " it started";
  if (to_program)
    who = others ? fmt::format("{} and its {}", program, count_of(others, "other process", "other processes")) : program;
  return fmt::format("{}{}: passed on to {}", what, from, who);
}

// The heading for a trace as a whole. It also serves where there is no analysis to take a process
// from: an empty file, or one that could not be read.
std::string header(const RecordedTrace& t) {
  if (t.command.empty()) return fmt::format("== {} (pid {}) ==", printable(t.path), t.pid);
  return fmt::format("== {} (pid {}, {}) ==", printable(t.path), t.pid, printable(t.command));
}

// The file the run holds, else the one at its path.
bool empty_file(const RecordedTrace& t) {
  struct stat st {};
  // A failed stat counts as not empty, so the trace goes on to be read and a failure there gets
  // its own message.
  return (t.descriptor >= 0 ? ::fstat(t.descriptor, &st) : ::stat(t.path.c_str(), &st)) == 0 && st.st_size == 0;
}

// The cases go from special to plain: threads that no known process owns, then a forked child,
// then the process the trace is named for. The forked child's heading uses the pid from the
// analysis, because `t.pid` belongs to the trace and one trace can hold several processes.
std::string process_header(const RecordedTrace& t, const ProcessAnalysis& p) {
  if (p.unplaced_tid) return fmt::format("== {} (tid {}, in no process the context knows) ==", t.path, *p.unplaced_tid);
  if (!p.forked_from) return header(t);
  std::string what = t.command.empty() ? "" : printable(t.command) + ", ";
  return fmt::format("== {} (pid {}, {}forked from {}) ==", printable(t.path), p.pid, what, *p.forked_from);
}

// Waits and holds at the end are measured to the end that the context
// recorded, as report and check measure them later; else to the signal that
// stopped the process, or to the program's end, when this run saw it; else
// to the trace's last line.
EndOfProcess end_of_process(const LaunchResult& r, const RunContext* context) {
  // The recorded end is copied into the returned function, but the launch result is held by
  // reference and must outlive it.
  EndOfProcess recorded = end_from_context(context);
  return [&r, recorded](std::int32_t pid) {
    EndOfRun end = recorded(pid);
    if (end.ts) return end;
    // Reached only when the context gave no time for this pid. Only the time and the cause are
    // filled in; whatever else the context supplied stays.
    if (auto seen_end = r.end_of(pid)) {
      end.ts = seen_end->ns;
      end.cause = seen_end->signalled ? EndCause::killed : EndCause::exited;
    }
    return end;
  };
}

// The trace read with the context the run wrote beside it: one analysis for
// each process (a forked child that did not exec has its own).
std::vector<ProcessAnalysis> analyse_run_trace(const RecordedTrace& t, const LaunchResult& r, Warnings& warn) {
  // Declared out here because the request keeps a pointer to it until the trace has been read.
  std::optional<RunContext> context;
  if (t.context) {
    ContextLoad load = load_context(t.path);
    // Passed on even when no context could be loaded, so that a report without one comes with the
    // reason.
    for (const std::string& w : load.warnings) warn(w);
    context = std::move(load.context);
  }
  TraceRequest request;
  request.path = t.path;
  request.descriptor = t.descriptor;
  request.context = context ? &*context : nullptr;
  // Both analyses are asked for, because each process's report joins the contention tables and the
  // deadlock findings.
  request.needs = kContention | kDeadlocks;
  request.end = end_of_process(r, request.context);
  // As the run saw it: on a full disk the context may have lost its end.
  request.process_end = t.end;
  return read_trace_and_warn(request, warn);
}

// What the kernel said of each deadlock at the end, one line each.
std::string confirmation_lines(const ProcessAnalysis& p, const LiveWatch* watch) {
  const Analysis& a = *p.analysis;
  std::string out;
  // Writes the line for one deadlock, looking up the watch's last verdict by pid and lock
  // addresses. Besides confirmed and refuted there are two softer cases: a verdict with a reason,
  // which is quoted, and no usable verdict, where the text depends on whether the run was watched
  // at all.
  auto line = [&](std::vector<std::uint64_t> locks) {
    std::string names;
    for (std::uint64_t l : locks) names += (names.empty() ? "" : ", ") + p.names.lock_label(l);
    const KernelVerdict* v = watch ? watch->last_verdict(p.pid, locks) : nullptr;
    if (v && v->verdict == Verdict::confirmed)
      out += fmt::format("  the deadlock on {}: confirmed by the kernel\n", names);
    else if (v && v->verdict == Verdict::refuted)
      out += fmt::format("  the deadlock on {}: not confirmed: the kernel refuted it ({})\n", names, v->reason);
    else if (v && !v->reason.empty())
      out += fmt::format("  the deadlock on {}: not confirmed ({})\n", names, v->reason);
    else
      out += fmt::format("  the deadlock on {}: not confirmed ({})\n", names,
                         watch ? "the kernel could not be asked before the process ended" : "not watched");
  };
  // The findings name locks by the model's ids, while the watch is asked by address, so each id is
  // translated first.
  for (const EndDeadlock& d : a.findings.end.deadlocks) {
    std::vector<std::uint64_t> locks;
    for (LockId l : d.locks) locks.push_back(a.model.address(l));
    line(std::move(locks));
  }
  // A thread that waits for itself is asked about as a list of one lock.
  for (const SelfDeadlock& s : a.findings.end.self_deadlocks) line({a.model.address(s.lock)});
  return out;
}

// Collects the whole section in one string and prints it with one call. The short summaries come
// first, then the details, the kernel's answers and the tables. `placed` is false for a trace
// whose process could not be tied to the run, and adds a note that says so.
void report_process(const RecordedTrace& t, const ProcessAnalysis& p, const Style& style, bool placed,
                    const LiveWatch* watch) {
  const Analysis& a = *p.analysis;
  std::string out = style.bold(process_header(t, p)) + "\n";
  if (!placed)
    out += fmt::format("note: pid {} ended before the run could tell whose process it was: it may be another "
                       "program's\n", t.pid);
  out += deadlock_summary(a.model, a.findings, style, p.names) + "\n";
  out += style.bold(contention_summary(a.model, a.stats, p.names)) + "\n";
  out += trace_info_line(a.info) + "\n" + run_end_text(a.model, p.names);
  render_deadlock_details(out, a.model, a.findings, style, p.names);
  out += confirmation_lines(p, watch);
  render_contention_tables(out, a.model, a.stats, ReportOptions{}, style, p.names, a.sites());
  fmt::print(stderr, "\n{}", out);
}

// The process's entry of --json-file: every field of report and of check,
// and what the kernel said of each deadlock.
nlohmann::ordered_json process_json(const ProcessAnalysis& p, const LiveWatch* watch) {
  const Analysis& a = *p.analysis;
  // A top of 0 means all, so the file holds every lock and thread and not just the worst ones.
  nlohmann::ordered_json entry = contention_json(a.info, a.model, a.stats, ReportOptions{LockSort::wait, 0}, p.names, a.sites());
  nlohmann::ordered_json check = deadlock_json(a.info, a.model, a.findings, p.names);
  // Both documents describe the same process and can share keys. The contention entry wins: a key
  // from the check is added only where it is missing, so nothing already there is overwritten.
  for (auto& [key, value] : check.items())
    if (!entry.contains(key)) entry[key] = value;
  // Called with the locks of a deadlock to find out what the watch knows of it. Without a watch
  // the confirmation keeps its defaults.
  add_confirmations(entry, a.model, a.findings.end, [&](const std::vector<std::uint64_t>& locks) {
    Confirmation c;
    if (!watch) return c;
    // The same cycle can be listed from a different starting lock, so the order is ignored: locks
    // {A, B} match {B, A}. The pid must match too, since another process can use the same
    // addresses.
    for (const ConfirmedDeadlock& x : watch->confirmed())
      if (x.pid == p.pid && std::is_permutation(x.locks.begin(), x.locks.end(), locks.begin(), locks.end()))
        c.deadlock = &x;
    c.verdict = watch->last_verdict(p.pid, locks);
    // A recorded confirmation outranks a later refutation. With neither, `confirmed` is not set,
    // which keeps "unknown" apart from "no".
    if (c.deadlock) c.confirmed = true;
    else if (c.verdict && c.verdict->verdict == Verdict::refuted) c.confirmed = false;
    return c;
  });
  return entry;
}

// Where a trace's results go besides standard error. Neither pointer is owned: a null watch means
// the run was not watched, and null processes means no JSON was asked for.
struct RunOutputs {
  const LiveWatch* watch = nullptr;
  nlohmann::ordered_json* processes = nullptr;  // --json-file's, when asked for
};

// Reports one trace and keeps its trouble to itself: an empty or unreadable trace gets a note on
// standard error and no JSON entry, and the next trace is still reported.
void report_run_trace(const RecordedTrace& t, const LaunchResult& r, const Style& style, bool placed,
                      Warnings& warn, bool text, const RunOutputs& outputs) {
  // Must come before the analysis, which would have no events to work on.
  if (empty_file(t)) {
    fmt::print(stderr, "\n{}\nno lock events so far: the file is still open in a running process\n",
               style.bold(header(t)));
    return;
  }
  std::vector<ProcessAnalysis> processes;
  try {
    processes = analyse_run_trace(t, r, warn);
  } catch (const std::exception& e) {  // the program's status must still come through
    fmt::print(stderr, "\n{}\nderodu: {}\n", style.bold(header(t)), printable(e.what()));
    return;
  }
  for (const ProcessAnalysis& p : processes) {
    // The text leaves out processes without a section of their own; the JSON takes all of them.
    if (text && has_own_section(p)) report_process(t, p, style, placed, outputs.watch);
    if (outputs.processes) outputs.processes->push_back(process_json(p, outputs.watch));
  }
  if (text) fmt::print(stderr, "{}", unplaced_note(processes));
}

// Each path brings its own leading space, so callers print the list straight after a colon.
std::string path_list(const std::vector<RecordedTrace>& traces) {
  std::string list;
  for (const RecordedTrace& t : traces) list += " " + printable(t.path);
  return list;
}

// What happened to the traces beyond the reports, one line each.
void say_what_became_of_traces(const RecordedRun& run, const TidyResult& tidy, const GatherResult* gathered,
                               bool all_traces) {
  for (const std::string& w : run.warnings) fmt::print(stderr, "derodu: {}\n", printable(w));
  for (const std::string& e : tidy.errors) fmt::print(stderr, "derodu: {}\n", printable(e));
  if (tidy.removed > 0)
    fmt::print(stderr, "derodu: {} took no lock; {} removed\n",
               count_of(tidy.removed, "process", "processes"), plural(tidy.removed, "its empty trace was", "their empty traces were"));
  // Under --all-traces these traces are reported like the others, so nothing was left out.
  if (!run.vanished.empty() && !all_traces)
    fmt::print(stderr, "derodu: left out {} whose process ended before the run could tell whose it was "
                       "(--all-traces reports them):{}\n",
               count_of(run.vanished.size(), "trace", "traces"), path_list(run.vanished));
  if (gathered == nullptr) return;
  for (const std::string& e : gathered->errors) fmt::print(stderr, "derodu: {}\n", printable(e));
  for (const std::string& p : gathered->left_open)
    fmt::print(stderr, "derodu: {} is still open in a running process: it stays where it is\n", printable(p));
}


// The program, the processes seen under it and those that wrote a trace.
std::vector<pid_t> pids_of_run(const LaunchResult& r, const RecordedRun& run) {
  // The same pid can come from more than one of the three sources; the set keeps it once and in
  // ascending order.
  std::set<pid_t> pids(r.seen.begin(), r.seen.end());
  pids.insert(r.child);
  for (const RecordedTrace& t : run.traces) pids.insert(t.pid);
  return {pids.begin(), pids.end()};
}

// An empty result means no watch. The watch's own times are then not checked either, so a bad
// --deadlock-after goes unnoticed with --no-watch.
std::optional<WatchOptions> watch_options(const RunArgs& args) {
  if (args.no_watch) return std::nullopt;
  WatchOptions w;
  w.deadlock_after = seconds_option("--deadlock-after", args.deadlock_after, false);
  // The parser has already limited these words to the known ones, so whatever is not "wait" is
  // "kill".
  w.on_deadlock = args.on_deadlock == "wait" ? OnDeadlock::wait : OnDeadlock::kill;
  // --no-stacks wins over --stacks, whatever the latter says.
  w.stacks = args.no_stacks ? StacksWanted::none : args.stacks == "all" ? StacksWanted::all : StacksWanted::deadlocked;
  // Zero is a value here, meaning every wait the watch sees, while --deadlock-after has to be more
  // than 0.
  w.wait_stacks = WaitSampling{!args.no_wait_stacks, seconds_option("--wait-stacks-after", args.wait_stacks_after, true),
                               args.holder_stacks};
  // For a caller that will not wait 10 s for its notice (the tests).
  if (const char* long_wait = std::getenv("DERODU_LONG_WAIT"); long_wait != nullptr && *long_wait != '\0')
    w.long_wait = seconds_option("DERODU_LONG_WAIT", long_wait, false);
  return w;
}

// Builds the "run" part of the JSON file. `exit_status` is what derodu itself returns, so it is
// 137 after a deadlock kill even where the launch saw another status.
nlohmann::ordered_json run_json(const RunArgs& args, const LaunchResult& r, const LiveWatch* watch,
                                int exit_status, const std::string& trace_dir) {
  nlohmann::ordered_json deadlock;  // null
  // Only the first confirmed deadlock is given here; without one, or without a watch, the field
  // stays null.
  if (watch && !watch->confirmed().empty()) {
    const ConfirmedDeadlock& d = watch->confirmed().front();
    deadlock = {{"pid", d.pid}, {"after_ns", d.after_ns}, {"action", d.action}};
  }
  return {{"command", args.command}, {"exit_status", exit_status}, {"timed_out", r.timed_out},
          {"deadlock", std::move(deadlock)}, {"trace_dir", trace_dir},
          {"wait_stacks", watch ? nlohmann::ordered_json{{"taken", watch->wait_stacks().stacks_taken()},
                                                         {"spent_ns", watch->wait_stacks().spent().count()}}
                                : nlohmann::ordered_json()}};
}

void write_json_file(const std::string& path, const nlohmann::ordered_json& doc) {
  std::ofstream out(path, std::ios::trunc);
  out << json_text(doc, 2) << "\n";
  // A failed open leaves the stream in a failed state in which writing does nothing, so this check
  // covers it too. The failure is only reported: the exit status stays the program's.
  if (!out) fmt::print(stderr, "derodu: cannot write {}\n", path);
}

}  // namespace

// Checks every time value and finds the library before the folder is made, so a mistake in those
// ends the command with nothing to clear away.
int cmd_run(const RunArgs& args) {
  LaunchOptions options;
  options.command = args.command;
  if (!args.timeout.empty()) options.timeout = seconds_option("--timeout", args.timeout, false);
  // `kill_after` is optional so that a value given by the user can be told from the default, and
  // refused when there is no timeout for it to follow.
  if (args.kill_after && !options.timeout) throw CommandError("run: --kill-after: only with --timeout");
  if (args.kill_after) options.kill_after = seconds_option("--kill-after", *args.kill_after, true);
  std::optional<WatchOptions> watching = watch_options(args);
  options.library = find_library(args.lib);
  options.writer = args.writer == "flushed" ? TraceWriter::flushed : TraceWriter::mapped;
  RunDir run_dir = prepare_run_dir(args.output_dir);
  // However the run ends, a folder it made and left empty goes.
  struct EmptyDirRemover {
    // Destroyed after the recorder and the watch, which are declared later, and before `run_dir`,
    // which it refers to. It also runs when something below throws.
    const RunDir& dir;
    ~EmptyDirRemover() { remove_run_dir_if_empty(dir); }
  } remover{run_dir};
  options.trace_dir = run_dir.path;
  std::optional<LiveWatch> watch;
  RecorderOptions recording;
  // /tmp is included because a program that clears its environment writes its trace there.
  recording.dirs = {run_dir.path, "/tmp"};
  recording.own_dir = run_dir.path;
  if (watching) {
    watch.emplace(*watching);
    // The watch lives in this function's optional, and the recorder and the launch only point to
    // it, so it must not be reset or moved while they are in use.
    recording.observer = &*watch;
    options.watch = &*watch;
  }
  RunRecorder recorder(recording);
  options.recorder = &recorder;
  // The two refer to each other: the recorder was built with the watch as its observer, so the
  // watch can be given its callbacks only now. They have to be in place before the launch, or
  // early facts would have nowhere to go.
  if (watch) {
    watch->tell_lock_kinds([&recorder](pid_t trace_pid, pid_t pid, std::uint64_t lock, LockKind kind) {
      // This callback brings no time of its own, so the fact is stamped here with the wall clock.
      recorder.lock_kind(trace_pid, pid, lock, kind, clock_ns(CLOCK_REALTIME));
    });
    watch->tell_wait_stacks([&recorder](pid_t trace_pid, const WaitStackFact& fact) { recorder.wait_stack(trace_pid, fact); });
    watch->tell_deadlocks([&recorder](pid_t trace_pid, const DeadlockFact& fact) { recorder.deadlock(trace_pid, fact); });
    watch->tell_lock_owners([&recorder](pid_t trace_pid, pid_t pid, std::uint64_t lock, const LockOwnerFact& owner) {
      recorder.lock_owner(trace_pid, pid, lock, owner);
    });
    // At once, while the program runs: a deadlock's alert must not wait for the end.
    watch->tell_messages([](const std::string& text) {
      fmt::print(stderr, "{}", text);
      std::fflush(stderr);
    });
  }
  fmt::print(stderr, "derodu: traces go to {}/lock.info.PID, one for each process of the run (a program that "
                     "clears its environment writes /tmp/lock.info.PID, moved there at the end)\n", run_dir.path);
  LaunchResult r = launch(options);
  // Wait stacks are handed to the recorder through the callback above, so this has to come before
  // recorder.finish.
  if (watch) watch->finish_wait_stacks();
  // SIGKILL gives 137; a shell between derodu and the deadlocked process may say otherwise.
  int exit_status = r.deadlock_killed ? 128 + SIGKILL : r.exit_status;
  // Once the program has ended, so that its start never waits for it.
  if (std::optional<WriterCostFact> cost = measure_writer_cost(options.library, options.writer))
    recorder.writer_cost(*cost);
  // Comes after the writer's cost has been recorded, since that is also a fact the recorder takes
  // in.
  RecordedRun run = recorder.finish(r);
  Style style{colour_wanted(STDERR_FILENO)};
  // Pushes out what is still buffered for standard output before the messages on standard error
  // begin.
  std::fflush(stdout);
  for (const PassedSignal& p : r.passed_on)
    fmt::print(stderr, "derodu: {}\n", passed_on_message(printable(args.command[0]), r, p));
  if (r.timed_out) fmt::print(stderr, "\nderodu: {}\n", timeout_message(printable(args.command[0]), options, r));
  if (r.still_running > 0)
    fmt::print(stderr, "derodu: {} started by the program {} still running; {} may grow\n",
               count_of(r.still_running, "process", "processes"), plural(r.still_running, "is", "are"),
               plural(r.still_running, "its trace", "their traces"));
  // Needs the pids in `run.traces`, so it has to run before that list is moved away below. The
  // result is printed later, after the other notes.
  std::vector<std::string> blocked = blocked_trace_slots("/tmp", pids_of_run(r, run));
  // Trimming goes first so that the removal of empty traces sees each file at its trimmed size.
  for (const std::string& e : trim_zero_tails(run.traces, ::getpid()).errors)
    fmt::print(stderr, "derodu: {}\n", printable(e));
  // From here on `run.traces` is moved from; only the run's warnings and its vanished traces may
  // still be read.
  TidyResult tidy = remove_empty_traces(std::move(run.traces), ::getpid());
  std::vector<RecordedTrace> traces = std::move(tidy.kept);
  // Carries out what the message before the launch announced: traces written to /tmp are moved
  // into the run's folder.
  GatherResult gathered = gather_traces(traces, run_dir.path, ::getpid());
  // Added only after the removal and the gathering, so those steps never touch files that may
  // belong to another program.
  if (args.all_traces) traces.insert(traces.end(), run.vanished.begin(), run.vanished.end());
  say_what_became_of_traces(run, tidy, &gathered, args.all_traces);
  for (const std::string& b : blocked) fmt::print(stderr, "derodu: {}\n", b);
  nlohmann::ordered_json processes = nlohmann::ordered_json::array();
  RunOutputs outputs{watch ? &*watch : nullptr, args.json_file.empty() ? nullptr : &processes};
  if (traces.empty()) {
    // When empty traces were removed or a trace's place was blocked, the messages above already
    // explain why none is left, so the hint about the library would mislead.
    if (tidy.removed == 0 && blocked.empty())
      fmt::print(stderr, "derodu: the run wrote no trace file (was the library loaded? a static or setuid program "
                         "ignores LD_PRELOAD)\n");
  } else {
    fmt::print(stderr, "derodu: trace file{}:{}\n", traces.size() > 1 ? "s" : "", path_list(traces));
    Warnings warn;
    // The traces are read if either output wants them: --no-report alone skips the analysis, but
    // together with --json-file it does not.
    if (!args.no_report || outputs.processes)
      for (const RecordedTrace& t : traces) {
        // False only for traces that --all-traces brought in. Pid and path are compared together.
        bool placed = std::none_of(run.vanished.begin(), run.vanished.end(),
                                   [&](const RecordedTrace& v) { return v.pid == t.pid && v.path == t.path; });
        report_run_trace(t, r, style, placed, warn, !args.no_report, outputs);
      }
  }
  // Written even when there was no trace; "processes" is then an empty array.
  if (outputs.processes)
    write_json_file(args.json_file, {{"run", run_json(args, r, outputs.watch, exit_status, run_dir.path)}, {"processes", processes}});
  return exit_status;
}


// Given derodu run --timeout 5 prog -x, the scan steps over "--timeout" with its value and stops
// at "prog". It returns prog -x and leaves derodu run --timeout 5 for the parser, which therefore
// never takes the program's -x for an option of its own. For another subcommand it returns nothing
// and leaves `args` as it was.
std::vector<std::string> split_program(std::vector<char*>& args) {
  if (args.size() < 2 || std::string_view(args[1]) != "run") return {};
  std::size_t i = 2;
  while (i < args.size()) {
    std::string_view a(args[i]);
    if (a == "--") break;
    if (a.empty() || a[0] != '-') break;
    // Each option of add_run that takes a value must be listed here, or its value would be taken
    // for the program. The form --timeout=5 is one word, matches nothing here and is stepped over
    // by the increment below.
    if (a == "--timeout" || a == "--kill-after" || a == "--lib" || a == "--output" || a == "--deadlock-after" ||
        a == "--on-deadlock" || a == "--stacks" || a == "--json-file" || a == "--writer" || a == "--wait-stacks-after")
      ++i;  // their value is the next word
    ++i;
  }
  // The "--" itself goes to neither side: the program starts after it, and `args` is cut before
  // it.
  std::size_t first = i < args.size() && std::string_view(args[i]) == "--" ? i + 1 : i;
  // An option at the very end without its value pushes `i` past the end: for derodu run --timeout
  // it is 4 with 3 words. The clamps then give an empty program and keep all the words, so the
  // parser can complain.
  std::vector<std::string> program(args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())), args.end());
  args.resize(std::min(i, args.size()));
  return program;
}

// Binds the options to the fields of `a`, which must stay where it is until parsing is over. Times
// are kept as text here and are converted only in cmd_run.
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
  run->add_option("--output", a.output_dir,
                  "write the traces and their context files into DIR (made with mode 0700 if missing; an existing "
                  "one must be this user's and writable by no one else), not into a new private folder under "
                  "the temporary directory")
      ->type_name("DIR");
  run->add_flag("--all-traces", a.all_traces,
                "also report the traces whose process ended before the run could tell whether it was one of "
                "its own (they may be another program's)");
  run->add_flag("--no-watch", a.no_watch,
                "do not watch the traces while the program runs (no live deadlock detection)");
  run->add_option("--deadlock-after", a.deadlock_after,
                  "a wait-for cycle whose threads wrote nothing for SECONDS, and that the kernel confirms, is a "
                  "deadlock (default 1)")
      ->type_name("SECONDS");
  // watch_options and cmd_run compare these words without a case for unknown ones, so the IsMember
  // checks here and on --stacks and --writer are what rules out a misspelling.
  run->add_option("--on-deadlock", a.on_deadlock,
                  "on a confirmed deadlock: kill the program and all it started, report and exit 137 (kill, the "
                  "default), or go on waiting for it (wait)")
      ->check(CLI::IsMember({"kill", "wait"}))
      ->type_name("ACTION");
  run->add_option("--stacks", a.stacks,
                  "whose stacks a confirmed deadlock shows: the deadlocked threads' (deadlocked, the default) or "
                  "every thread's (all)")
      ->check(CLI::IsMember({"deadlocked", "all"}))
      ->type_name("WHICH");
  run->add_flag("--no-stacks", a.no_stacks, "take no stacks of a confirmed deadlock");
  run->add_option("--wait-stacks-after", a.wait_stacks_after,
                  "take the stack of a thread whose wait for a mutex has lasted SECONDS (default 0.1; 0: every "
                  "wait the watch sees) and that sleeps in the kernel on it, once per wait; the report shows them "
                  "per lock, with the time those waits stood for. Sampling keeps within about 1% of the run's time (a "
                  "process's first stack, which reads its debug information, may pass it in a short run)")
      ->type_name("SECONDS");
  run->add_flag("--no-wait-stacks", a.no_wait_stacks, "take no stacks of long waits");
  run->add_flag("--holder-stacks", a.holder_stacks,
                "with each long wait's stack, take the stack of the thread that holds the lock (this stops the "
                "holder while its stack is taken)");
  run->add_option("--json-file", a.json_file,
                  "also write the run and every process's report and check as JSON to PATH")
      ->type_name("PATH");
  run->add_option("--writer", a.writer,
                  "how the library writes the trace: mapped (the default) stores each line into a shared mapping "
                  "of the file, about twenty times cheaper per call than a write(2) and as durable (both leave "
                  "the line in the page cache), and records each call's site in TRACE.sites; flushed writes each "
                  "line with write(2), as the library does when preloaded by hand")
      ->check(CLI::IsMember({"mapped", "flushed"}))
      ->type_name("WRITER");
  run->add_option("--lib", a.lib, "the tracing library to preload (default: next to derodu, else installed)");
  // Only for the help text: split_program takes the program's words first.
  run->add_option("PROGRAM", a.command, "the program to run and its arguments (after --)");
  run->footer("The program's command line follows \"--\" (or starts at the first word that is not an option "
              "above): derodu run [OPTIONS] -- PROGRAM [ARGS...]\nExits with the program's status (128+N when it "
              "died of signal N). The report goes to standard error, so that the program's own output stays apart.");
  return run;
}

// The handler shares ownership of the arguments, so the fields bound to the options last until it
// runs. The program's words arrive as its parameter and replace whatever `command` held; an empty
// list is refused here, which lets cmd_run use the first word without checking.
Command run_command(CLI::App& app) {
  auto args = std::make_shared<RunArgs>();
  return {add_run(app, *args), [args](std::vector<std::string> program) {
            args->command = std::move(program);
            if (args->command.empty()) throw CommandError("run: no PROGRAM given (see derodu run --help)");
            return cmd_run(*args);
          }};
}

}  // namespace derodu
