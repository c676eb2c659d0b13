/*
 * Builds the parent and child relations of processes from procfs, in two ways. descendants() reads
 * the stat text of every listed process and groups the entries by parent, while
 * sample_descendants() walks down through the children files and touches only the processes it
 * reaches. No result is kept between calls, so two calls may see different trees.
 */
#include "sys/process_tree.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <map>

#include "sys/proc_stat.hpp"

namespace derodu {

bool may_have_reaped_a_child(std::string_view stat, std::string_view status) {
  const auto fields = ProcStat::parse(stat);
  if (!fields) return true;
  // A count that is missing or unreadable is taken as 1, so doubt ends as "may" here too.
  for (const int children_count : {ProcStat::kChildMinorFaults, ProcStat::kChildMajorFaults, ProcStat::kChildUserTime,
                                   ProcStat::kChildSystemTime})
    if (fields->unsigned_field(children_count).value_or(1) != 0) return true;
  // "SigIgn:\t0000000000010000": SIGCHLD (17) is bit 16.
  for (const std::string_view key : {"SigIgn", "SigCgt"}) {
    const auto field = status_field(status, key);
    if (!field) return true;
    const std::string_view mask = *field;
    std::uint64_t bits = 0;
    const auto [end, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), bits, 16);
    if (ec != std::errc() || end != mask.data() + mask.size()) return true;
    if (bits & (std::uint64_t{1} << (SIGCHLD - 1))) return true;
  }
  return false;
}

// The pid is the caller's and is not checked against the text. A parent of 0 is accepted, and a
// missing state counts as not a zombie.
std::optional<ProcessEntry> parse_proc_stat(pid_t pid, std::string_view text) {
  const auto fields = ProcStat::parse(text);
  const auto parent = fields ? fields->unsigned_field(ProcStat::kParent) : std::nullopt;
  if (!parent) return std::nullopt;
  return ProcessEntry{pid, static_cast<pid_t>(*parent), fields->state() == 'Z'};
}

std::optional<ProcessEntry> ProcessTree::entry(pid_t pid) const {
  return parse_proc_stat(pid, read_small_file(proc_path(root_, pid, "stat")));
}

std::vector<ProcessEntry> ProcessTree::table() const {
  std::vector<ProcessEntry> entries;
  // A process that ended after the listing has no stat text left to parse and is passed over.
  for (pid_t pid : numbered_entries(root_))
    if (auto e = entry(pid)) entries.push_back(*e);
  return entries;
}

std::vector<ProcessEntry> ProcessTree::descendants(pid_t ancestor) const {
  std::multimap<pid_t, ProcessEntry> by_parent;
  for (const ProcessEntry& e : table()) by_parent.emplace(e.parent, e);
  std::vector<ProcessEntry> found;
  std::vector<pid_t> parents{ancestor};
  // Goes by index because `parents` grows inside the loop, which would invalidate iterators. If 10
  // has children 11 and 12, and 11 has 13, `parents` becomes 10, 11, 12, 13 and the result is 11,
  // 12, 13.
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
  // The kernel lists a child under the thread that is its parent, so reading the main thread's
  // file alone would miss children started by others.
  for (pid_t tid : numbered_entries(proc_path(root_, pid, "task"))) {
    std::string text = read_small_file(task_path(root_, pid, tid, "children"));
    std::string_view rest(text);
    while (!rest.empty()) {
      auto space = rest.find_first_of(" \n");
      const std::string_view word = rest.substr(0, space);
      pid_t child = 0;
      const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), child);
      // Two separators in a row give an empty word, which fails to parse and is skipped like any
      // other word that is not a positive number.
      if (ec == std::errc() && end == word.data() + word.size() && child > 0) found.push_back(child);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return found;
}

void ProcessTree::sample_descendants(pid_t ancestor, std::set<pid_t>& into) const {
  // Kept apart from `into`: a pid known from an earlier sample must still be walked, or its new
  // children would be missed. It also stops a pid met twice from being walked twice.
  std::set<pid_t> visited;
  std::vector<pid_t> work{ancestor};
  while (!work.empty()) {
    pid_t p = work.back();
    work.pop_back();
    for (pid_t c : children(p))
      if (visited.insert(c).second) work.push_back(c);
  }
  // Earlier pids stay in `into`, so repeated samples collect processes that have ended since.
  into.insert(visited.begin(), visited.end());
}

}  // namespace derodu
