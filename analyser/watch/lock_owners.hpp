// Who holds a lock that no line shows held. A thread whose last line
// requests a mutex that no thread holds on record has either got it or waits
// for it (its lock call writes the line before it locks, and a holder that
// went to sleep wrote nothing since); the mutex's own memory names its owner
// and so tells which, for the watch of `derodu run` and for a live `check`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "model/lock_model.hpp"

namespace derodu {

// A lock that some thread's last line requests (not a relock) while no
// thread holds it on record.
struct UnsettledLock {
  LockId lock = 0;
  std::int32_t requester = 0;  // the tid of one of those threads: its process's memory holds the lock
  std::int64_t oldest_request_ts = 0;
  std::int64_t newest_request_ts = 0;
};

// By the model's lock ids.
std::vector<UnsettledLock> unsettled_locks(const LockModel& model);

// The owner of the mutex at `lock` in the memory of process `pid`: its tid,
// 0 when nobody holds it, nullopt when the memory cannot be read or does not
// read as a glibc mutex of its own (a spin lock, another traced lock within
// its bytes).
std::optional<pid_t> mutex_owner_in_memory(pid_t pid, std::uint64_t lock, const std::set<std::uint64_t>& traced_locks);

// Every lock address of the model, as the memory readers take them.
std::set<std::uint64_t> traced_locks_of(const LockModel& model);

}  // namespace derodu
