// What /proc says about a running process and its threads, as the context
// file records it: program, command line, a task's process and name and start
// time, and the file-backed mappings with each file's ELF build-id. Every
// read tolerates a process that vanishes half way: it only means "not there".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/proc_maps.hpp"
#include "sys/process_tree.hpp"

namespace derodu {

// The Tgid of a /proc/TID/status text.
std::optional<pid_t> parse_status_tgid(std::string_view status);
// Field 22 of a /proc/.../stat text (start time, clock ticks since boot).
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat);
// NUL-separated words of a /proc/PID/cmdline text.
std::vector<std::string> parse_cmdline(std::string_view text);
// Clock ticks since boot as real-time ns, through the offset between
// CLOCK_REALTIME and CLOCK_BOOTTIME when first called.
std::int64_t boot_ticks_to_realtime_ns(std::uint64_t ticks);

struct TaskFacts {
  pid_t tgid = 0;
  std::string name;           // comm
  std::int64_t start_ns = 0;  // real-time clock
};

// A reusable ELF build-id lookup, cached per device and inode.
// The GNU build-id (lowercase hex) of the ELF file open at `fd`.
std::optional<std::string> build_id_of_fd(int fd);

class BuildIds {
 public:
  // The build-id of the file that `m` maps in the process at `proc_dir`
  // (/proc/PID): read through its map_files/ entry, else from the file at
  // the mapping's path when that is still the mapped one (same device and
  // inode). Only a regular file is read, and none ever waited for.
  std::optional<std::string> of(const std::string& proc_dir, const Mapping& m);

 private:
  std::map<std::pair<std::string, std::uint64_t>, std::optional<std::string>> cache_;
};

class ProcFacts {
 public:
  explicit ProcFacts(std::string root = std::string(kProcRoot)) : root_(std::move(root)) {}

  std::optional<ProcessEntry> entry(pid_t pid) const { return ProcessTree(root_).entry(pid); }
  std::optional<std::string> program(pid_t pid) const;  // /proc/PID/exe
  std::optional<std::vector<std::string>> command_line(pid_t pid) const;
  // How the library writes the process's trace, as its environment chose at
  // its start (DERODU_WRITER): "mapped" or "flushed"; nullopt when unreadable.
  std::optional<std::string> trace_writer(pid_t pid) const;
  // The task's process, name and start; nullopt when it has ended.
  std::optional<TaskFacts> task(pid_t tid) const;
  // Only the start and name: cheaper, for a thread whose process is known.
  std::optional<TaskFacts> task_of(pid_t tgid, pid_t tid) const;
  // The file-backed mappings, each with its build-id; empty when gone.
  std::vector<Mapping> file_mappings(pid_t pid, BuildIds& ids) const;
  // A parent chain from `pid` reaches `ancestor`.
  enum class Lineage { descendant, foreign, vanished };
  Lineage lineage(pid_t pid, pid_t ancestor) const;

 private:
  std::string root_;
};

}  // namespace derodu
