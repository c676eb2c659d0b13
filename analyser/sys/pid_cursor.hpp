// Where the kernel's pid allocator stands (its pid namespace's ns_last_pid),
// followed across looks. Pids are handed out in turn, up to pid_max and round
// again, so the allocator gives a pid anew only after its cursor has gone
// past every other: between two looks, only the pids the cursor passed can
// have changed hands. Looks must come often enough that the cursor never goes
// all the way round between two of them (derodu run looks every few ms).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/proc_files.hpp"

namespace derodu {

class PidCursor {
 public:
  explicit PidCursor(std::string proc_root = std::string(kProcRoot));
  // The cursor now, unwrapped (it only grows: each round adds pid_max);
  // nullopt when the kernel does not say where it stands.
  std::optional<std::uint64_t> look();
  // How many times the cursor handed out `pid` after `from` and up to `to`
  // (two looks, from <= to).
  std::uint64_t handed_out(pid_t pid, std::uint64_t from, std::uint64_t to) const;

 private:
  std::string root_;
  std::uint64_t pid_max_ = 0;  // 0: unknown, and the cursor with it
  std::uint64_t last_ = 0;     // the last look, wrapped
  std::uint64_t rounds_ = 0;
};

}  // namespace derodu
