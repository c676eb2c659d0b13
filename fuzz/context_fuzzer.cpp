// libFuzzer harness for the context file reader, and through what it read the
// split of a trace into processes and their names: a broken or planted
// context must never crash the analyser nor lose or double a trace line.
//
// Checks, for any input:
//  - the reader never throws, and admits only kernel pids and tids, each
//    forked child once and each mapping once per process;
//  - however the text is cut into reads, it reads the same;
//  - its limits cost exactly what they say: a line over max_line is skipped
//    (and counted) and nothing else changes; reading up to max_bytes reads
//    the facts of the text cut there;
//  - a trace with lines of every thread and child the context names, and of
//    a tid it does not, is split with each line in one process or counted
//    as left out, and every process's names and reports are made.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "analysis/trace_reading.hpp"
#include "context/run_context.hpp"
#include "fuzz_check.hpp"
#include "names/process_names.hpp"
#include "report/deadlock_report.hpp"
#include "report/process_exports.hpp"

using namespace derodu;

namespace {

RunContext parse_or_abort(std::string_view text, const ContextLimits& limits = kContextLimits,
                          std::size_t chunk = SIZE_MAX) {
  try {
    return parse_context(text, limits, chunk);
  } catch (...) {
    check(false, "the context reader threw");
  }
  std::abort();
}

bool kernel_id(std::int32_t id, std::int32_t lowest = 1) { return id >= lowest && id < kPidLimit; }

void check_facts(const RunContext& c) {
  check(c.pid == 0 || kernel_id(c.pid), "a process pid out of range");
  check(!c.parent_pid || kernel_id(*c.parent_pid, 0), "a parent pid out of range");
  // A thread's pid defaults to the process fact's: 0 before there is one.
  for (const ThreadFact& t : c.threads) check(kernel_id(t.tid) && kernel_id(t.pid, 0), "a thread id out of range");
  std::set<std::int32_t> children;
  for (const ForkedChild& f : c.children) {
    check(kernel_id(f.pid) && kernel_id(f.parent_pid, 0), "a child id out of range");
    check(children.insert(f.pid).second, "a forked child listed twice");
  }
  for (const auto& [pid, mappings] : c.mappings) {
    check(kernel_id(pid) || pid == 0, "mappings of a pid out of range");
    std::set<std::string> seen;
    for (const Mapping& m : mappings)
      check(seen.insert(fmt::format("{}|{}|{}|{}|{}|{}|{}", m.start, m.end, m.file_offset, m.inode, m.device, m.path,
                                    m.permissions))
                .second,
            "a mapping listed twice");
  }
}

// Everything the reader took from the text, its limit counters left out.
std::string facts_of(const RunContext& c) {
  std::string out = fmt::format("pid {} parent {} program {} execs {} seen {} trace {} unreadable {}\n", c.pid,
                                c.parent_pid.value_or(-1), c.program.value_or("-"), c.execs, c.first_seen_ns, c.trace,
                                c.unreadable_lines);
  if (c.command_line)
    for (const auto& arg : *c.command_line) out += fmt::format("arg {}\n", arg);
  if (c.trace_file)
    out += fmt::format("file {} {} {}\n", c.trace_file->device, c.trace_file->inode, c.trace_file->birth_ns.value_or(0));
  for (const ThreadFact& t : c.threads)
    out += fmt::format("thread {} {} {} {} {}\n", t.tid, t.pid, t.name, t.start_ns, t.seen_ns);
  for (const ForkedChild& f : c.children) out += fmt::format("child {} {} {}\n", f.pid, f.parent_pid, f.seen_ns);
  for (const auto& [pid, mappings] : c.mappings)
    for (const Mapping& m : mappings)
      out += fmt::format("map {} {} {} {} {} {} {} {} {}\n", pid, m.start, m.end, m.file_offset, m.permissions,
                         m.device, m.inode, m.path, m.build_id.value_or("-"));
  for (const auto& [address, kind] : c.lock_kinds) out += fmt::format("lock {} {}\n", address, to_string(kind));
  if (c.end)
    out += fmt::format("end {} {} {} {} {} {} {} {}\n", c.end->exit_code.value_or(-1), c.end->signal.value_or(-1),
                       c.end->killed_by.value_or("-"), c.end->ns, c.end->trace_bytes.value_or(0),
                       c.end->file_size_limit.value_or(0), c.end->free_bytes.value_or(0),
                       c.end->unplaced_are_threads);
  return out;
}

// The facts and what the limits left out.
std::string reading_of(const RunContext& c) {
  return fmt::format("{}long {} cut {} limited {}\n", facts_of(c), c.long_lines, c.cut_short, c.size_limited);
}

// A file is read in pieces, and a line (or a long line's skipped part) may
// span any number of them: the pieces change nothing.
void check_chunks(std::string_view text, const RunContext& whole, std::size_t chunk, std::size_t max_line) {
  check(reading_of(parse_or_abort(text, kContextLimits, chunk)) == reading_of(whole), "read in pieces, read otherwise");
  const ContextLimits limits{kContextLimits.max_bytes, max_line};
  check(reading_of(parse_or_abort(text, limits, chunk)) == reading_of(parse_or_abort(text, limits)),
        "read in pieces, long lines skipped otherwise");
}

// The text without its lines longer than `max_line` (a cut last line too),
// and how many those were: what a reader with that limit must read.
std::string without_long_lines(std::string_view text, std::size_t max_line, std::uint64_t& dropped) {
  std::string kept;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.size() > max_line) {
      ++dropped;
    } else {
      kept.append(line);
      if (end != std::string_view::npos) kept.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return kept;
}

void check_limits(std::string_view text, const RunContext& whole, std::uint8_t knob) {
  const std::size_t max_line = knob % 200;
  std::uint64_t dropped = 0;
  const std::string short_lines = without_long_lines(text, max_line, dropped);
  const RunContext limited = parse_or_abort(text, ContextLimits{kContextLimits.max_bytes, max_line});
  const RunContext expected = parse_or_abort(short_lines);
  check(limited.long_lines == dropped, "long lines miscounted");
  check(facts_of(limited) == facts_of(expected), "a long line changed another line's facts");
  check(limited.cut_short == expected.cut_short, "a skipped long line taken for a cut one");

  if (text.empty()) return;
  const std::size_t max_bytes = knob % text.size();
  const RunContext cut = parse_or_abort(text, ContextLimits{max_bytes, kContextLimits.max_line});
  check(cut.size_limited && !cut.cut_short, "the size limit not said, or said as a cut line");
  check(facts_of(cut) == facts_of(parse_or_abort(text.substr(0, max_bytes))), "the size limit read other facts");
  check(facts_of(whole) == facts_of(parse_or_abort(text, ContextLimits{text.size(), kContextLimits.max_line})),
        "a limit of the text's own size changed it");
}

// Two locks taken in both orders by every thread and child the context
// names, and by one tid it does not, at each thread's start.
std::vector<TraceEvent> trace_for(const RunContext& c) {
  std::vector<std::pair<std::int32_t, std::int64_t>> writers;
  std::set<std::int32_t> named;
  for (const ThreadFact& t : c.threads) {
    writers.emplace_back(t.tid, t.start_ns);
    named.insert(t.tid);
  }
  for (const ForkedChild& f : c.children) {
    writers.emplace_back(f.pid, 0);
    named.insert(f.pid);
  }
  if (c.pid != 0) named.insert(c.pid);
  std::int32_t stranger = 1;
  while (named.contains(stranger)) ++stranger;
  writers.emplace_back(stranger, 0);
  if (writers.size() > 64) writers.erase(writers.begin() + 63, writers.end() - 1);

  std::vector<TraceEvent> events;
  std::uint64_t line = 0;
  auto add = [&](EventKind kind, std::uint64_t address, std::int64_t ts, std::int32_t tid) {
    events.push_back(TraceEvent{address, ts, ++line, tid, kind});
  };
  bool reversed = false;
  for (const auto& [tid, start] : writers) {
    const std::int64_t ts = std::clamp<std::int64_t>(start, 0, INT64_MAX - 8);
    const std::uint64_t first = reversed ? 0x2000 : 0x1000;
    const std::uint64_t second = reversed ? 0x1000 : 0x2000;
    add(EventKind::request, first, ts, tid);
    add(EventKind::request, second, ts + 1, tid);
    add(EventKind::release, second, ts + 2, tid);
    add(EventKind::release, first, ts + 3, tid);
    reversed = !reversed;
  }
  return events;
}

void check_split(RunContext c) {
  const std::vector<TraceEvent> events = trace_for(c);
  TraceSplit split(&c, kContention | kDeadlocks);
  split.feed(events);
  ReadStats read;
  read.lines = read.events = events.size();
  split.finish("fuzz", read, end_from_context(&c));
  std::vector<ProcessAnalysis>& processes = split.processes();
  check(!processes.empty(), "no analysis of the file's process");
  std::uint64_t routed = 0;
  for (const ProcessAnalysis& p : processes) {
    check(p.analysis != nullptr, "a process without its analysis");
    routed += p.analysis->model.events() + p.left_out_events;
  }
  check(routed == events.size(), "a line lost or doubled by the split");

  // Its files are never opened: what names them is the fuzzer's input.
  for (auto& [pid, mappings] : c.mappings)
    for (Mapping& m : mappings)
      if (m.file_backed()) m.path = "/nonexistent-fuzz" + m.path;
  name_processes(processes, &c);
  Style plain;
  for (const ProcessAnalysis& p : processes) {
    const Analysis& a = *p.analysis;
    deadlock_text(a.info, a.model, a.findings, plain, p.names);
  }
  dot_export_processes(processes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RunContext whole = parse_or_abort(text);
  check_facts(whole);
  check_limits(text, whole, size ? data[size - 1] : 0);
  check_chunks(text, whole, size ? 1 + data[0] % 97 : 1, size > 1 ? data[1] % 200 : 0);
  check_split(whole);
  return 0;
}
