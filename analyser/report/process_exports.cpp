#include "report/process_exports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/paths.hpp"
#include "base/text_style.hpp"
#include "report/chrome_export.hpp"
#include "report/dot_export.hpp"

namespace derodu {
namespace {

// ---- DOT --------------------------------------------------------------------

std::string cluster_label(const ProcessAnalysis& p) {
  std::string label = p.unplaced_tid ? fmt::format("tid {}, in no known process", *p.unplaced_tid)
                                     : fmt::format("pid {}", p.pid);
  if (p.names.program) {
    const std::string& program = *p.names.program;
    label = fmt::format("{} ({})", printable(base_name(program)), label);
  }
  if (p.forked_from) label += fmt::format(", forked from {}", *p.forked_from);
  return label;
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
  const std::string file(base_name(trace));
  if (p.unplaced_tid) return printable(fmt::format("{} (tid {}, in no known process)", file, *p.unplaced_tid));
  return printable(p.forked_from ? fmt::format("{} (forked child {})", file, p.pid) : file);
}

// The second reading's analysis of the process that `first` is of the first
// reading's: the same tid read apart, the same forked child, else the file's
// own, the first of each (without context its pid is known only once the
// reading ends).
ProcessAnalysis& same_process(std::vector<ProcessAnalysis>& processes, const ProcessAnalysis& first) {
  if (!first.unplaced_tid && !first.forked_from) return processes.front();
  const auto same = std::find_if(processes.begin(), processes.end(), [&](const ProcessAnalysis& p) {
    return first.unplaced_tid ? p.unplaced_tid == first.unplaced_tid : p.forked_from && p.pid == first.pid;
  });
  assert(same != processes.end());  // the same context names the same processes
  return *same;
}

}  // namespace

std::string dot_export_processes(const std::vector<ProcessAnalysis>& processes) {
  const auto graph_of = [](const ProcessAnalysis& p) {
    const Analysis& a = *p.analysis;
    return dot_graph(a.order, a.model, a.findings.order, p.names);
  };
  if (processes.size() == 1) return dot_text(graph_of(processes.front()));
  std::string clusters;
  for (const ProcessAnalysis& p : processes) {
    const std::string id = p.unplaced_tid ? fmt::format("tid{}", *p.unplaced_tid) : std::to_string(p.pid);
    clusters += dot_cluster(graph_of(p), id, cluster_label(p));
  }
  return dot_document(clusters);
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
  const bool single = first_pass.size() == 1;
  std::vector<std::unique_ptr<ChromeExport>> timelines;
  std::vector<TempFile> parts;
  TraceRequest request;
  request.path = trace;
  request.context = context;
  request.second_reading = true;
  request.end = end_from_context(context);  // the first reading's end, the report's
  request.unplaced = unplaced;
  request.before_first_line = [&](TraceSplit& split) {
    for (const ProcessAnalysis& first : first_pass) {
      // A forked child's analysis is made now, not at its first line; a tid
      // read apart was given to the split, so made before the first line.
      if (first.forked_from) split.process(first.pid);
      ProcessAnalysis& second = same_process(split.processes(), first);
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
  };
  // Its warnings were the first reading's to give.
  TraceReading second = read_trace(request);
  for (std::size_t i = 0; i < first_pass.size(); ++i)
    timelines[i]->finish(same_process(second.processes, first_pass[i]).analysis->findings.end);
  if (single) return;
  std::fwrite(kChromeStart.data(), 1, kChromeStart.size(), out);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::fputs(",\n", out);
    copy_events(parts[i].get(), out);
  }
  std::fwrite(kChromeEnd.data(), 1, kChromeEnd.size(), out);
}

}  // namespace derodu
