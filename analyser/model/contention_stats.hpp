// The contention statistics: per lock and per thread, what the model's
// acquisitions and releases add up to. Its rendering is contention_report.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/id_map.hpp"
#include "model/end_state.hpp"
#include "model/lock_model.hpp"

namespace derodu {

struct LockStats {
  std::uint64_t requests = 0;
  std::uint64_t releases = 0;  // every release line, untracked ones included
  std::uint64_t untracked_releases = 0;
  std::uint64_t threads = 0;
  // Acquisitions whose waits are in the wait figures: first-level only (a
  // recursive request acquires nothing), condition sleeps apart.
  std::uint64_t acquisitions = 0;
  std::uint64_t contended = 0;
  std::uint64_t overtaken = 0;
  std::uint64_t wait_total = 0, wait_max = 0;
  std::uint64_t holds = 0;  // measured: both ends on record
  std::uint64_t hold_total = 0, hold_max = 0;

  // Holds that a condition wait ended without a line (proven: another thread
  // acquired the lock while this one held it on record).
  std::uint64_t silent_releases = 0;
  // Holds with an end or a start that no line shows (silent releases, and
  // the holds that the condition wait retook): not in the hold figures.
  std::uint64_t unmeasured_holds = 0;
  // Acquisitions overtaken while the lock was idle (see the model): on a
  // condition-variable mutex, condition sleeps, kept out of the wait figures.
  std::uint64_t cond_sleeps = 0;
  std::uint64_t cond_sleep_total = 0, cond_sleep_max = 0;
  std::uint64_t cond_sleeps_contended = 0;
  std::uint64_t cond_sleeps_idle_since_request = 0;  // the strongest kind (see the model)
  // Decided by finish(): proven silent releases, or several condition sleeps.
  bool condvar_mutex = false;
  // Threads still waiting for it at the end; their waits (to the end) are in
  // the wait figures, which are then lower bounds.
  std::uint64_t open_waits = 0;
  // Holds still open at the end; their time to the end is in the hold
  // figures, which are then lower bounds. None on a condition-variable
  // mutex, whose holds on record a condition wait may have ended.
  std::uint64_t open_holds = 0;

  std::uint64_t wait_mean() const {
    std::uint64_t n = acquisitions + open_waits;
    return n ? wait_total / n : 0;
  }
  std::uint64_t hold_mean() const {
    std::uint64_t n = holds + open_holds;
    return n ? hold_total / n : 0;
  }
  std::uint64_t cond_sleep_mean() const { return cond_sleeps ? cond_sleep_total / cond_sleeps : 0; }
  bool wait_at_least() const { return open_waits > 0; }
  bool hold_at_least() const { return open_holds > 0; }
};

// Without a proven silent release, a lock is a condition-variable mutex only
// on several sleeps of the strong kind, on a lock idle since the request, and
// not when the sleeps are a sliver of its contention. On a machine starved of
// CPU a plain mutex is overtaken idle when a waiter woken by a release runs
// late (a weak sleep, about 1 request in 1,000 of a hot mutex), and, far more
// rarely, when a thread is descheduled between its line and its lock call
// while the whole process stands still (a strong one): hence a floor on the
// strong ones' share of requests too.
constexpr std::uint64_t kCondSleepSamples = 3;  // strong ones
constexpr std::uint64_t kCondSleepShareOfContended = 20;  // at least 1 in 20
constexpr std::uint64_t kStrongCondSleepShareOfRequests = 1000;  // at least 1 in 1,000

struct ThreadStats {
  std::uint64_t requests = 0;
  std::uint64_t wait_total = 0;
  std::uint64_t hold_total = 0;
  std::uint64_t cond_sleep_total = 0;
  bool wait_at_least = false;  // it still waited for a lock at the end
  bool hold_at_least = false;  // it still held a lock at the end (see LockStats::open_holds)
  // The lock of its last request, which the lock's memory said it held at the end.
  std::optional<LockId> held_per_memory;
};

// The distinct threads that used one lock, as a bitset over the model's dense
// thread ids: the first 128 inline (no pointer to chase on the hot path), the
// rest on the heap (at most threads/8 bytes per lock).
class ThreadSet {
 public:
  // True when `t` was not in the set yet.
  bool insert(ThreadId t) {
    std::uint64_t* word;
    if (t < kInlineBits) {
      word = &inline_[t / 64];
    } else {
      std::size_t i = (t - kInlineBits) / 64;
      if (i >= more_.size()) more_.resize(i + 1, 0);
      word = &more_[i];
    }
    std::uint64_t mask = std::uint64_t{1} << (t % 64);
    bool fresh = (*word & mask) == 0;
    *word |= mask;
    return fresh;
  }

 private:
  static constexpr ThreadId kInlineBits = 128;
  std::uint64_t inline_[kInlineBits / 64] = {};
  std::vector<std::uint64_t> more_;
};

class ContentionStats final : public ModelListener {
 public:
  void on_request(const RequestSeen& r) override;
  void on_acquire(const AcquisitionSeen& a) override;
  void on_release(const ReleaseSeen& r) override;
  // After the last event: decides which locks are condition-variable mutexes
  // (their condition sleeps stay apart; elsewhere they are waits after all)
  // and adds the waits and holds still open at the end.
  void finish(const EndState& end);

  // Indexed by the model's ids; a lock or thread never seen has zero stats.
  LockStats lock(LockId id) const { return id < locks_.size() ? locks_[id].stats : LockStats{}; }
  ThreadStats thread(ThreadId id) const { return id < threads_.size() ? threads_[id].stats : ThreadStats{}; }

 private:
  struct LockEntry {
    LockStats stats;
    ThreadId last_user = IdMap::kNone;
    ThreadSet users;
  };
  struct ThreadEntry {
    ThreadStats stats;
    // Condition sleeps by lock, until finish() knows where they belong. Few:
    // only the locks this thread slept on.
    std::vector<std::pair<LockId, std::uint64_t>> cond_sleeps;
  };
  // On every event: the growth, rare, stays out of line.
  LockEntry& lock_entry(LockId id) {
    if (id >= locks_.size()) [[unlikely]]
      grow_locks(id);
    return locks_[id];
  }
  ThreadEntry& thread_entry(ThreadId id) {
    if (id >= threads_.size()) [[unlikely]]
      grow_threads(id);
    return threads_[id];
  }
  [[gnu::noinline]] void grow_locks(LockId id) { locks_.resize(id + 1); }
  [[gnu::noinline]] void grow_threads(ThreadId id) { threads_.resize(id + 1); }
  static void note_user(LockEntry& e, ThreadId thread);
  [[gnu::noinline]] void note_cond_sleep(const AcquisitionSeen& a, LockStats& s);
  [[gnu::noinline]] void note_rare_release(LockEntry& e, const ReleaseSeen& r);
  void note_hold_end(const ReleaseSeen& r, LockStats& s);
  void settle_cond_sleeps();
  void add_open_waits(const EndState& end);
  void add_open_holds(const EndState& end);

  std::vector<LockEntry> locks_;
  std::vector<ThreadEntry> threads_;
};

}  // namespace derodu
