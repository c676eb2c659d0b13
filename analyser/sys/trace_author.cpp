#include "sys/trace_author.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/text_style.hpp"
#include "sys/proc_maps.hpp"
#include "sys/process_tree.hpp"

namespace derodu {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One of the process's descriptors is the trace itself. Only a descriptor
// whose link names the trace is looked at further, so that no other file of
// the process is ever touched.
bool has_open(const std::string& proc_dir, const std::string& trace_path, const struct stat& trace) {
  char resolved[PATH_MAX];
  if (::realpath(trace_path.c_str(), resolved) == nullptr) return false;
  DIR* fds = ::opendir((proc_dir + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = proc_dir + "/fd/" + e->d_name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || std::string_view(target, n) != resolved) continue;
    struct stat opened {};
    if (::stat(link.c_str(), &opened) == 0 && same_file(opened, trace)) found = true;
  }
  ::closedir(fds);
  return found;
}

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
  constexpr std::string_view kKey = "\nUid:";
  const auto at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kKey.size());
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return std::pair(ids[0], ids[1]);
}

TraceAuthor trace_author(pid_t pid, const std::string& trace_path) {
  TraceAuthor author;
  const std::string proc_dir = fmt::format("/proc/{}", pid);
  struct stat trace {};
  if (pid <= 0 || ::stat(trace_path.c_str(), &trace) != 0) return author;
  author.owner = trace.st_uid;
  auto entry = ProcessTree().entry(pid);
  if (!entry || entry->zombie || !has_open(proc_dir, trace_path, trace)) return author;
  author.writes = true;
  const auto uids = parse_status_uids(read_small_file(proc_dir + "/status"));
  author.refusal = uids ? why_not(trace_path, pid, trace.st_uid, uids->first, uids->second)
                        : fmt::format("the uids of process {} cannot be read", pid);
  return author;
}

std::string lock_outside_memory(pid_t pid, const std::vector<std::uint64_t>& locks) {
  const std::vector<Mapping> mappings = parse_proc_maps(read_small_file(fmt::format("/proc/{}/maps", pid)));
  for (const std::uint64_t lock : locks) {
    const bool inside = std::any_of(mappings.begin(), mappings.end(),
                                    [&](const Mapping& m) { return lock >= m.start && lock < m.end; });
    if (!inside) return fmt::format("lock {} lies outside the memory of process {}", format_address(lock), pid);
  }
  return {};
}

}  // namespace derodu
