/*
 * Judges from a process's /proc entries whether it has a trace open and whether the caller may
 * examine it. trace_author identifies the trace by stat, checks that the process runs with that
 * file open, then lets parse_status_uids and why_not produce the refusal. lock_outside_memory is a
 * separate check of the trace's lock addresses against the process's mappings. No state is kept
 * between calls.
 */
#include "sys/trace_author.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/text_style.hpp"
#include "sys/open_files.hpp"
#include "sys/proc_maps.hpp"
#include "sys/proc_stat.hpp"
#include "sys/process_tree.hpp"

namespace derodu {
namespace {

// An empty result means no objection. The process's uids are compared before the caller's, so even
// root is refused a process with real uid 1000 and effective uid 0 on a trace of uid 1000.
std::string why_not(const std::string& trace, pid_t pid, uid_t owner, uid_t real, uid_t effective) {
  const uid_t caller = ::geteuid();
  if (real != owner || effective != owner)
    return fmt::format("process {} runs as uid {} (effective {}), but the trace {} belongs to uid {}", pid, real,
                       effective, trace, owner);
  if (caller != 0 && caller != owner)
    return fmt::format("process {} and its trace belong to uid {}, not to this user", pid, owner);
  return {};
}

}  // namespace

std::optional<std::pair<uid_t, uid_t>> parse_status_uids(std::string_view status) {
  const auto field = status_field(status, "Uid");
  if (!field) return std::nullopt;
  std::string_view rest = *field;
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    // find_first_not_of gives npos when only blanks are left; min turns that into the whole rest,
    // and from_chars then fails on empty input.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return std::pair(ids[0], ids[1]);
}

TraceAuthor trace_author(pid_t pid, const std::string& trace_path, std::string_view proc_root) {
  TraceAuthor author;
  struct stat trace {};
  if (pid <= 0 || ::stat(trace_path.c_str(), &trace) != 0) return author;
  author.owner = trace.st_uid;
  auto entry = ProcessTree(std::string(proc_root)).entry(pid);
  // The file is matched by device and inode, not by its path.
  if (!entry || entry->zombie || !has_file_open(pid, FileIdentity{trace.st_dev, trace.st_ino}, proc_root))
    return author;
  author.writes = true;
  const auto uids = parse_status_uids(read_small_file(proc_path(proc_root, pid, "status")));
  // Unreadable uids count as a refusal, so may_examine() stays false.
  author.refusal = uids ? why_not(trace_path, pid, trace.st_uid, uids->first, uids->second)
                        : fmt::format("the uids of process {} cannot be read", pid);
  return author;
}

std::string lock_outside_memory(pid_t pid, const std::vector<std::uint64_t>& locks, std::string_view proc_root) {
  const std::vector<Mapping> mappings = parse_proc_maps(read_small_file(proc_path(proc_root, pid, "maps")));
  for (const std::uint64_t lock : locks) {
    // The end is exclusive: a mapping 0x1000-0x2000 holds 0x1fff but not 0x2000.
    const bool inside = std::any_of(mappings.begin(), mappings.end(),
                                    [&](const Mapping& m) { return lock >= m.start && lock < m.end; });
    if (!inside) return fmt::format("lock {} lies outside the memory of process {}", format_address(lock), pid);
  }
  return {};
}

}  // namespace derodu
