#include "sys/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <map>

namespace derodu {
namespace {

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The names of a directory's entries that are pids.
std::vector<pid_t> pid_entries(const std::string& dir_path) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return pids;
  while (dirent* d = ::readdir(dir))
    if (auto pid = parse_pid(d->d_name)) pids.push_back(*pid);
  ::closedir(dir);
  return pids;
}

}  // namespace

bool may_have_reaped_a_child(std::string_view stat, std::string_view status) {
  // After the command: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime.
  const auto paren = stat.rfind(')');
  if (paren == std::string_view::npos) return true;
  std::vector<std::string_view> fields;
  for (std::string_view rest = stat.substr(paren + 1); fields.size() < 15;) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (rest.empty()) return true;
    const auto end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  for (const std::size_t children_count : {8u, 10u, 13u, 14u})
    if (fields[children_count] != "0") return true;
  // "SigIgn:\t0000000000010000": SIGCHLD (17) is bit 16.
  for (const std::string_view key : {"\nSigIgn:", "\nSigCgt:"}) {
    const auto at = status.find(key);
    if (at == std::string_view::npos) return true;
    std::string_view mask = status.substr(at + key.size());
    mask.remove_prefix(std::min(mask.find_first_not_of(" \t"), mask.size()));
    mask = mask.substr(0, mask.find('\n'));
    std::uint64_t bits = 0;
    const auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), bits, 16);
    if (ec != std::errc() || end != mask.data() + mask.size()) return true;
    if (bits & (std::uint64_t{1} << (SIGCHLD - 1))) return true;
  }
  return false;
}

std::optional<ProcessEntry> parse_proc_stat(pid_t pid, std::string_view text) {
  // "PID (COMM) STATE PPID ...": the name ends at the last parenthesis.
  auto paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 4 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(paren + 4);
  pid_t parent = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return ProcessEntry{pid, parent, text[paren + 2] == 'Z'};
}

std::string read_small_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::optional<ProcessEntry> ProcessTree::entry(pid_t pid) const {
  return parse_proc_stat(pid, read_small_file(root_ + "/" + std::to_string(pid) + "/stat"));
}

std::vector<ProcessEntry> ProcessTree::table() const {
  std::vector<ProcessEntry> entries;
  for (pid_t pid : pid_entries(root_))
    if (auto e = entry(pid)) entries.push_back(*e);
  return entries;
}

std::vector<ProcessEntry> ProcessTree::descendants(pid_t ancestor) const {
  std::multimap<pid_t, ProcessEntry> by_parent;
  for (const ProcessEntry& e : table()) by_parent.emplace(e.parent, e);
  std::vector<ProcessEntry> found;
  std::vector<pid_t> parents{ancestor};
  for (std::size_t i = 0; i < parents.size(); ++i) {  // breadth first: parents come first
    auto [lo, hi] = by_parent.equal_range(parents[i]);
    for (auto it = lo; it != hi; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
    by_parent.erase(lo, hi);  // a parent loop in a torn read cannot make this endless
  }
  return found;
}

std::size_t ProcessTree::live_descendant_count(pid_t ancestor) const {
  std::size_t live = 0;
  for (const ProcessEntry& e : descendants(ancestor)) live += !e.zombie;
  return live;
}

std::vector<pid_t> ProcessTree::children(pid_t pid) const {
  std::vector<pid_t> found;
  std::string task_dir = root_ + "/" + std::to_string(pid) + "/task";
  for (pid_t tid : pid_entries(task_dir)) {
    std::string text = read_small_file(task_dir + "/" + std::to_string(tid) + "/children");
    std::string_view rest(text);
    while (!rest.empty()) {
      auto space = rest.find_first_of(" \n");
      if (auto child = parse_pid(rest.substr(0, space))) found.push_back(*child);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return found;
}

void ProcessTree::sample_descendants(pid_t ancestor, std::set<pid_t>& into) const {
  std::set<pid_t> visited;
  std::vector<pid_t> work{ancestor};
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    for (pid_t c : children(p))
      if (visited.insert(c).second) work.push_back(c);
  }
  into.insert(visited.begin(), visited.end());
}

}  // namespace derodu
