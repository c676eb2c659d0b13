#include "report/process_exports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string_view>

#include "base/text_style.hpp"
#include "report/chrome_export.hpp"
#include "report/dot_export.hpp"

namespace derodu {
namespace {

// ---- DOT --------------------------------------------------------------------

// A quoted id at the front of `text` (after its opening quote): up to the next quote.
std::string_view quoted_id(std::string_view text) { return text.substr(0, text.find('"')); }

std::string cluster_label(const ProcessAnalysis& p) {
  std::string label = p.unplaced_tid ? fmt::format("tid {}, in no known process", *p.unplaced_tid)
                                     : fmt::format("pid {}", p.pid);
  if (p.names.program) {
    const std::string& program = *p.names.program;
    label = fmt::format("{} ({})", printable(program.substr(program.rfind('/') + 1)), label);
  }
  if (p.forked_from) label += fmt::format(", forked from {}", *p.forked_from);
  return label;
}

std::string dot_escaped_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One process's graph as a cluster of the combined graph: its node ids get
// the pid in front, so that the same address in two processes is two nodes;
// a node the single graph left unlabelled (its id was its address) keeps its
// address as its label.
std::string as_cluster(const std::string& graph, const ProcessAnalysis& p) {
  const std::string id = p.unplaced_tid ? fmt::format("tid{}", *p.unplaced_tid) : std::to_string(p.pid);
  const std::string prefix = id + ":";
  std::string body;
  std::set<std::string, std::less<>> labelled, used;
  std::string_view rest = graph;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("  \"")) continue;  // the graph's own frame and attributes: written once
    line.remove_prefix(3);
    const auto from = quoted_id(line);
    line.remove_prefix(from.size());
    std::string out = fmt::format("    \"{}{}", prefix, from);
    used.emplace(from);
    constexpr std::string_view kArrow = "\" -> \"";
    if (line.starts_with(kArrow)) {
      line.remove_prefix(kArrow.size());
      const auto to = quoted_id(line);
      line.remove_prefix(to.size());
      out += fmt::format("\" -> \"{}{}", prefix, to);
      used.emplace(to);
    } else {
      labelled.emplace(from);
    }
    body += out;
    body += line;
    body += '\n';
  }
  std::string cluster = fmt::format("  subgraph \"cluster_{}\" {{\n    label=\"{}\";\n", id,
                                    dot_escaped_label(cluster_label(p)));
  for (const std::string& id : used)
    if (labelled.count(id) == 0) cluster += fmt::format("    \"{}{}\" [label=\"{}\"];\n", prefix, id, id);
  return cluster + body + "  }\n";
}

// The frame of the single graph (its first line and attribute lines).
std::string graph_frame(const std::string& graph) {
  std::string frame;
  std::string_view rest = graph;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("  \"") || line == "}") continue;
    frame += line;
    frame += '\n';
  }
  return frame;
}

// ---- the timeline ------------------------------------------------------------

// What every timeline document starts and ends with; the combined document
// holds the events of each process's document between one such frame.
constexpr std::string_view kChromeStart = "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n";
constexpr std::string_view kChromeEnd = "\n]}\n";

struct ClosedFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using TempFile = std::unique_ptr<std::FILE, ClosedFile>;

// Copies the events of one process's document (written to `from`) into `out`.
void copy_events(std::FILE* from, std::FILE* out) {
  std::fflush(from);
  const long size = std::ftell(from);
  if (size < static_cast<long>(kChromeStart.size() + kChromeEnd.size()))
    throw TraceError("timeline: a process's part is cut short");
  std::string head(kChromeStart.size(), '\0');
  std::rewind(from);
  if (std::fread(head.data(), 1, head.size(), from) != head.size() || head != kChromeStart)
    throw TraceError("timeline: a process's part does not start as a timeline");
  auto left = static_cast<std::size_t>(size) - kChromeStart.size() - kChromeEnd.size();
  char buffer[1 << 16];
  while (left > 0) {
    const auto got = std::fread(buffer, 1, std::min(left, sizeof buffer), from);
    if (got == 0) throw TraceError(fmt::format("timeline: cannot read back a process's part: {}", std::strerror(errno)));
    std::fwrite(buffer, 1, got, out);
    left -= got;
  }
}

std::string track_name(const std::string& trace, const ProcessAnalysis& p) {
  const std::string file = trace.substr(trace.rfind('/') + 1);
  if (p.unplaced_tid) return printable(fmt::format("{} (tid {}, in no known process)", file, *p.unplaced_tid));
  return printable(p.forked_from ? fmt::format("{} (forked child {})", file, p.pid) : file);
}

// The second reading's analysis of the process that `first` is of the first
// reading's. The file's own process is the first of each (without context
// its pid is known only once the reading ends).
ProcessAnalysis& same_process(TraceSplit& split, const ProcessAnalysis& first) {
  if (first.unplaced_tid) {
    auto& processes = split.processes();  // each given to the split, so made before the first line
    const auto same = std::find_if(processes.begin(), processes.end(),
                                   [&](const ProcessAnalysis& p) { return p.unplaced_tid == first.unplaced_tid; });
    assert(same != processes.end());
    return *same;
  }
  if (!first.forked_from) return split.processes().front();
  ProcessAnalysis* same = split.process(first.pid);
  assert(same != nullptr);  // the same context names the same processes
  return *same;
}

}  // namespace

std::string dot_export_processes(const std::vector<ProcessAnalysis>& processes) {
  if (processes.size() == 1) {
    const Analysis& a = *processes.front().analysis;
    return dot_export(a.order, a.model, a.findings.order, processes.front().names);
  }
  std::string frame, clusters;
  for (const ProcessAnalysis& p : processes) {
    const Analysis& a = *p.analysis;
    const std::string graph = dot_export(a.order, a.model, a.findings.order, p.names);
    if (frame.empty()) frame = graph_frame(graph);
    clusters += as_cluster(graph, p);
  }
  return frame + clusters + "}\n";
}

void chrome_export_processes(std::FILE* out, const std::string& trace, const RunContext* context,
                             const std::vector<ProcessAnalysis>& first_pass) {
  // One time axis for all: the earliest line of any process.
  std::int64_t origin = std::numeric_limits<std::int64_t>::max();
  for (const ProcessAnalysis& p : first_pass)
    if (p.analysis->model.events() > 0) origin = std::min(origin, p.analysis->model.min_ts());
  if (origin == std::numeric_limits<std::int64_t>::max()) origin = first_pass.front().analysis->model.min_ts();

  std::vector<std::int32_t> unplaced;
  for (const ProcessAnalysis& p : first_pass)
    if (p.unplaced_tid) unplaced.push_back(*p.unplaced_tid);
  TraceSplit split(context, 0, unplaced);
  const bool single = first_pass.size() == 1;
  std::vector<std::unique_ptr<ChromeExport>> timelines;
  std::vector<TempFile> parts;
  for (const ProcessAnalysis& first : first_pass) {
    ProcessAnalysis& second = same_process(split, first);
    std::vector<bool> condvar(first.analysis->model.lock_count());
    for (LockId l = 0; l < condvar.size(); ++l) condvar[l] = first.analysis->stats.lock(l).condvar_mutex;
    std::FILE* to = out;
    if (!single) {
      parts.emplace_back(std::tmpfile());
      if (!parts.back()) throw TraceError(fmt::format("timeline: no temporary file: {}", std::strerror(errno)));
      to = parts.back().get();
    }
    // A tid read apart gets a track of its own under its tid.
    const int pid = first.unplaced_tid ? *first.unplaced_tid
                    : first.forked_from ? first.pid
                                        : pid_from_path(trace).value_or(1);
    timelines.push_back(std::make_unique<ChromeExport>(to, second.analysis->model, pid, origin,
                                                       track_name(trace, first), std::move(condvar), first.names));
    second.analysis->set_timeline(timelines.back().get());
  }
  const ReadStats read = read_trace_file(trace, [&](std::span<const TraceEvent> batch) { split.feed(batch); });
  split.finish(trace, read, {});
  for (std::size_t i = 0; i < first_pass.size(); ++i) {
    timelines[i]->finish(same_process(split, first_pass[i]).analysis->findings.end);
  }
  if (single) return;
  std::fwrite(kChromeStart.data(), 1, kChromeStart.size(), out);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::fputs(",\n", out);
    copy_events(parts[i].get(), out);
  }
  std::fwrite(kChromeEnd.data(), 1, kChromeEnd.size(), out);
}

}  // namespace derodu
