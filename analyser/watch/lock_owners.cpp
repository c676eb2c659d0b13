#include "watch/lock_owners.hpp"

#include <algorithm>
#include <map>

#include "sys/glibc_mutex.hpp"

namespace derodu {

std::vector<UnsettledLock> unsettled_locks(const LockModel& model) {
  std::map<LockId, UnsettledLock> found;  // a thousand idle threads may ask for as many locks
  for (ThreadId t = 0; t < model.thread_count(); ++t) {
    const ThreadState& th = model.thread(t);
    if (!th.open || th.open->recursive || model.lock(th.open->lock).holders > 0) continue;
    const OpenRequest& r = *th.open;
    auto [it, fresh] = found.try_emplace(r.lock, UnsettledLock{r.lock, th.tid, r.ts, r.ts});
    it->second.oldest_request_ts = std::min(it->second.oldest_request_ts, r.ts);
    it->second.newest_request_ts = std::max(it->second.newest_request_ts, r.ts);
  }
  std::vector<UnsettledLock> locks;
  for (const auto& [id, u] : found) locks.push_back(u);
  return locks;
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
