// Whether a running process wrote a trace, and may be examined for it (its
// memory read, its threads attached, its /proc read for names). Having the
// file open is not authorship: a user can hold a trace of their own open in a
// shell that then execs a set-user-id program, and write lines with its
// threads' tids. So the trace's owner, the process's real and effective uid
// and the caller must agree (root may examine a user's process for that
// user's trace), and the trace's locks must lie in the process's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_files.hpp"

namespace derodu {

struct TraceAuthor {
  bool writes = false;   // the process runs and has this very file open
  std::string refusal;   // when it writes: why it may not be examined; empty when it may
  uid_t owner = 0;       // the trace's owner
  bool may_examine() const { return writes && refusal.empty(); }
};

// For the process `pid` and the trace at `trace_path`.
TraceAuthor trace_author(pid_t pid, const std::string& trace_path, std::string_view proc_root = kProcRoot);

// The first of `locks` that lies in no mapping of process `pid`, as one line
// ("lock 0x10 lies outside the memory of process 42"); empty when all do.
std::string lock_outside_memory(pid_t pid, const std::vector<std::uint64_t>& locks,
                                std::string_view proc_root = kProcRoot);

// The real and effective uid of a /proc/PID/status text.
std::optional<std::pair<uid_t, uid_t>> parse_status_uids(std::string_view status);

}  // namespace derodu
