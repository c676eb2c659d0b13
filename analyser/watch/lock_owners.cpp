#include "watch/lock_owners.hpp"

#include <algorithm>

#include "sys/glibc_mutex.hpp"

namespace derodu {

std::vector<UnsettledLock> unsettled_locks(const LockModel& model) {
  std::vector<UnsettledLock> found;
  for (ThreadId t = 0; t < model.thread_count(); ++t) {
    const ThreadState& th = model.thread(t);
    if (!th.open || th.open->recursive || model.lock(th.open->lock).holders > 0) continue;
    const OpenRequest& r = *th.open;
    auto known = std::find_if(found.begin(), found.end(), [&](const UnsettledLock& u) { return u.lock == r.lock; });
    if (known == found.end()) {
      found.push_back(UnsettledLock{r.lock, th.tid, r.ts, r.ts});
      continue;
    }
    known->oldest_request_ts = std::min(known->oldest_request_ts, r.ts);
    known->newest_request_ts = std::max(known->newest_request_ts, r.ts);
  }
  std::sort(found.begin(), found.end(), [](const UnsettledLock& a, const UnsettledLock& b) { return a.lock < b.lock; });
  return found;
}

std::optional<pid_t> mutex_owner_in_memory(pid_t pid, std::uint64_t lock, const std::set<std::uint64_t>& traced_locks) {
  // A later traced lock within its 40 bytes makes it a spin lock, whatever the bytes say.
  const auto next = traced_locks.upper_bound(lock);
  if (next != traced_locks.end() && *next < lock + glibc_mutex_size) return std::nullopt;
  const MutexRead read = read_glibc_mutex(pid, lock);
  if (!read.mutex || !read.mutex->plausible()) return std::nullopt;
  if (read.mutex->lock_word == 0) return 0;
  // Taken, but by no thread it names: a spin lock's word, or a mutex mid-handover.
  return read.mutex->owner();
}

std::set<std::uint64_t> traced_locks_of(const LockModel& model) {
  std::set<std::uint64_t> traced;
  for (LockId l = 0; l < model.lock_count(); ++l) traced.insert(model.address(l));
  return traced;
}

}  // namespace derodu
