// The one reader of the kernel's files under /proc: small text files and the
// numbered entries of a folder (processes, tasks, descriptors), each under a
// proc root that tests replace with a folder of their own. A process may end
// half way through any read: that only means "not there".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace derodu {

// Where procfs is mounted; a test gives a folder of its own.
inline constexpr std::string_view kProcRoot = "/proc";

// ROOT/PID, or ROOT/PID/FILE.
std::string proc_path(std::string_view root, pid_t pid, std::string_view file = {});
// ROOT/PID/task/TID, or ROOT/PID/task/TID/FILE.
std::string task_path(std::string_view root, pid_t pid, pid_t tid, std::string_view file = {});

// The whole of a small file, or the errno that stopped the read (0 when it
// was read to its end). Plain read(2): a C++ stream would throw from its
// buffer when the process goes away mid-read.
struct SmallFile {
  std::string text;
  int error = 0;
};
SmallFile read_small_file_or_error(const std::string& path);
// Its text; empty when it cannot be read.
std::string read_small_file(const std::string& path);
// The decimal number a file holds (/proc/sys/...); nullopt when it holds none.
std::optional<long> read_number_file(const std::string& path);

// The entries of a folder whose names are decimal numbers (pids, tids,
// descriptors), sorted; empty when it cannot be read.
std::vector<pid_t> numbered_entries(const std::string& folder);

}  // namespace derodu
