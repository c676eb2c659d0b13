// The process tree as /proc shows it: who is whose parent, which processes
// are zombies, and the descendants of a process. Every read tolerates a
// process that vanishes half way: it only means "not there".
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_files.hpp"

namespace derodu {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  bool zombie = false;
};

// The parent and state fields of a /proc/PID/stat text (whose command name may
// hold spaces and parentheses); nullopt when the text is not one.
std::optional<ProcessEntry> parse_proc_stat(pid_t pid, std::string_view text);

// From a process's /proc/PID/stat and status texts, read while it is a zombie
// (its counts are then final): whether a child of it may have ended unseen.
// A child it waited for adds its page faults and times to the process's
// children's counts (a forked child faults at its first write, on the page
// copied for it); one reaped unwaited (SIGCHLD ignored, or caught with
// SA_NOCLDWAIT, which /proc does not show) adds nothing, so either
// disposition counts as "may". Unreadable texts: may.
bool may_have_reaped_a_child(std::string_view stat, std::string_view status);

class ProcessTree {
 public:
  // `root`: where procfs is mounted (a test gives a directory of its own).
  explicit ProcessTree(std::string root = std::string(kProcRoot)) : root_(std::move(root)) {}

  std::optional<ProcessEntry> entry(pid_t pid) const;
  // Every descendant of `ancestor`, zombies included, each after its parent,
  // from one scan of the whole table (a process reparented to `ancestor` as
  // its subreaper counts: it is then its child).
  std::vector<ProcessEntry> descendants(pid_t ancestor) const;
  // Descendants that are not zombies.
  std::size_t live_descendant_count(pid_t ancestor) const;
  // Children of `pid` and of all its threads, from ROOT/PID/task/*/children.
  std::vector<pid_t> children(pid_t pid) const;
  // Adds the descendants of `ancestor` found through children(): cheap enough
  // to sample every few milliseconds, unlike a scan of the whole table.
  void sample_descendants(pid_t ancestor, std::set<pid_t>& into) const;

 private:
  std::vector<ProcessEntry> table() const;
  std::string root_;
};

}  // namespace derodu
