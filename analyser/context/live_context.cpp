#include "context/live_context.hpp"

#include <time.h>

#include <string_view>

#include "base/clock.hpp"
#include "sys/proc_facts.hpp"
#include "sys/trace_author.hpp"
#include "trace/trace_analysis.hpp"

namespace derodu {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// A file replaced since it was mapped (a rebuild) shows as "PATH (deleted)".
// With the mapped file's own build-id, PATH is named only if it still has
// that build-id (else one warning); without it, the path stays as it is,
// which no file has: no names, and a warning.
void undelete(Mapping& m) {
  if (!m.build_id || m.path.size() <= kDeleted.size() || !m.path.ends_with(kDeleted)) return;
  m.path.resize(m.path.size() - kDeleted.size());
}

}  // namespace

std::optional<RunContext> context_from_live_process(const std::string& trace_path, std::string_view proc_root) {
  std::optional<int> pid = pid_from_path(trace_path);
  if (!pid || *pid <= 0) return std::nullopt;
  const std::string proc_dir = proc_path(proc_root, *pid);
  // Only the process writing this very file (a pid is reused; a trace copied
  // elsewhere is no longer its file), and only one that may be examined for it.
  const TraceAuthor author = trace_author(*pid, trace_path, proc_root);
  if (!author.may_examine()) return std::nullopt;
  ProcFacts facts{std::string(proc_root)};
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
  for (const pid_t tid : numbered_entries(proc_dir + "/task")) {
    std::optional<TaskFacts> task = facts.task_of(*pid, tid);
    if (!task) continue;  // ended meanwhile
    context.threads.push_back(ThreadFact{tid, *pid, task->name, task->start_ns, context.first_seen_ns});
  }
  BuildIds ids;  // one per file: its mappings are several (text, data, ...)
  std::vector<Mapping>& mappings = context.mappings[*pid] = facts.file_mappings(*pid, ids);
  for (Mapping& m : mappings) undelete(m);
  return context;
}

}  // namespace derodu
