// context_from_live_process (declared in process_names.hpp): for a trace
// without a context file whose process still runs, the same facts that
// `derodu run` would have recorded, read from /proc at once.
#include <dirent.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libelf.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

#include "clock.hpp"
#include "proc_facts.hpp"
#include "process_names.hpp"
#include "trace_analysis.hpp"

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process has the trace open: one of its descriptors is that very file.
// Only a descriptor whose link names the trace is looked at further, so that
// no other file of the process is ever touched.
bool has_open(const std::string& proc_dir, const std::string& trace_path, const struct stat& trace) {
  char resolved[PATH_MAX];
  if (::realpath(trace_path.c_str(), resolved) == nullptr) return false;
  for (int fd : numeric_entries(proc_dir + "/fd")) {
    const std::string link = fmt::format("{}/fd/{}", proc_dir, fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || std::string_view(target, n) != resolved) continue;
    struct stat opened {};
    if (::stat(link.c_str(), &opened) == 0 && same_file(opened, trace)) return true;
  }
  return false;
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
  struct stat trace {}, process {};
  if (::stat(trace_path.c_str(), &trace) != 0 || ::stat(proc_dir.c_str(), &process) != 0) return std::nullopt;
  // Only this user's own process, and only the one writing this trace (a
  // pid is reused; a trace copied elsewhere is no longer its file).
  if (process.st_uid != ::getuid() || !has_open(proc_dir, trace_path, trace)) return std::nullopt;
  ProcFacts facts;
  std::optional<ProcessEntry> entry = facts.entry(*pid);
  if (!entry || entry->zombie) return std::nullopt;

  RunContext context;
  context.path = proc_dir;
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
