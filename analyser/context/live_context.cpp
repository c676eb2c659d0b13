#include "context/live_context.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

#include "base/clock.hpp"
#include "sys/proc_facts.hpp"
#include "sys/trace_author.hpp"
#include "trace/trace_analysis.hpp"

namespace derodu {
namespace {

// The numeric entries of a /proc directory (tasks, file descriptors).
std::vector<int> numeric_entries(const std::string& dir) {
  std::vector<int> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    int n = 0;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    auto [at, ec] = std::from_chars(e->d_name, end, n);
    if (ec == std::errc() && at == end) out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::string_view kDeleted = " (deleted)";

// A file replaced since it was mapped (a rebuild) shows as "PATH (deleted)".
// With the mapped file's own build-id, PATH is named only if it still has
// that build-id (else one warning); without it, the path stays as it is,
// which no file has: no names, and a warning.
void undelete(Mapping& m) {
  if (!m.build_id || m.path.size() <= kDeleted.size() || !m.path.ends_with(kDeleted)) return;
  m.path.resize(m.path.size() - kDeleted.size());
}

std::vector<Mapping> live_mappings(const std::string& proc_dir) {
  std::vector<Mapping> kept;
  BuildIds ids;  // one per file: its mappings are several (text, data, ...)
  for (Mapping& m : parse_proc_maps(read_small_file(proc_dir + "/maps"))) {
    if (!m.file_backed()) continue;
    m.build_id = ids.of(proc_dir, m);
    undelete(m);
    kept.push_back(std::move(m));
  }
  return kept;
}

}  // namespace

std::optional<RunContext> context_from_live_process(const std::string& trace_path) {
  std::optional<int> pid = pid_from_path(trace_path);
  if (!pid || *pid <= 0) return std::nullopt;
  const std::string proc_dir = fmt::format("/proc/{}", *pid);
  // Only the process writing this very file (a pid is reused; a trace copied
  // elsewhere is no longer its file), and only one that may be examined for it.
  const TraceAuthor author = trace_author(*pid, trace_path);
  if (!author.may_examine()) return std::nullopt;
  ProcFacts facts;
  std::optional<ProcessEntry> entry = facts.entry(*pid);
  if (!entry || entry->zombie) return std::nullopt;

  RunContext context;
  context.path = proc_dir;
  context.owner = author.owner;
  context.pid = *pid;
  context.parent_pid = entry->parent;
  context.program = facts.program(*pid);
  context.command_line = facts.command_line(*pid);
  context.first_seen_ns = clock_ns(CLOCK_REALTIME);
  for (int tid : numeric_entries(proc_dir + "/task")) {
    std::optional<TaskFacts> task = facts.task_of(*pid, tid);
    if (!task) continue;  // ended meanwhile
    context.threads.push_back(ThreadFact{tid, *pid, task->name, task->start_ns, context.first_seen_ns});
  }
  context.mappings[*pid] = live_mappings(proc_dir);
  return context;
}

}  // namespace derodu
