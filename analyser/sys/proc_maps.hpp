// The mappings of a process as /proc/PID/maps lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace derodu {

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string permissions;  // "r-xp"
  std::uint64_t file_offset = 0;
  std::string device;       // "fd:01"
  std::uint64_t inode = 0;
  std::string path;         // absolute for a file; "[heap]", "[stack]" or empty otherwise
  // The file's ELF build-id (lowercase hex) as seen while the process ran;
  // when set, a file whose build-id now differs is not used.
  std::optional<std::string> build_id;

  bool file_backed() const { return !path.empty() && path.front() == '/'; }
};

// Every well-formed line of a /proc/PID/maps text; other lines are skipped.
std::vector<Mapping> parse_proc_maps(std::string_view text);

}  // namespace derodu
