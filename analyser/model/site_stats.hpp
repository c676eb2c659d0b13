// The figures of each lock per call site, for a trace with sites: requests
// at the site that made them, waits charged to the requesting site, holds
// to the site that took the lock. The same figures as LockStats, split:
// a lock's sites add up to its own figures (a line without a site counts at
// site 0).
#pragma once

#include <cstdint>
#include <vector>

#include "base/id_map.hpp"
#include "model/contention_stats.hpp"
#include "model/end_state.hpp"
#include "model/lock_model.hpp"

namespace derodu {

struct SiteFigures {
  std::uint64_t site = 0;  // the return address; 0 for lines without one
  std::uint64_t requests = 0;
  // As LockStats counts them: acquisitions (condition sleeps apart on a
  // condition-variable mutex) and the waits still open at the end.
  std::uint64_t waits = 0;
  std::uint64_t wait_total = 0, wait_max = 0;
  std::uint64_t holds = 0, hold_total = 0, hold_max = 0;
  std::uint64_t open_waits = 0;  // the wait figures are then lower bounds
  std::uint64_t open_holds = 0;  // holds still open at the end, in the hold figures to the end
  std::uint64_t cond_sleeps = 0, cond_sleep_total = 0, cond_sleep_max = 0;

  std::uint64_t wait_mean() const { return waits ? wait_total / waits : 0; }
  std::uint64_t hold_mean() const { return holds + open_holds ? hold_total / (holds + open_holds) : 0; }
  bool wait_at_least() const { return open_waits > 0; }
  bool hold_at_least() const { return open_holds > 0; }
};

class SiteStats final : public ModelListener {
 public:
  void on_request(const RequestSeen& r) override {
    const std::uint32_t e = entry_id(r.lock, r.site);
    ++hot_[e].requests;
    thread_cache(r.thread).requested = {e, r.lock, r.site};
  }
  void on_acquire(const AcquisitionSeen& a) override;
  void on_release(const ReleaseSeen& r) override {
    if (r.kind == ReleaseKind::final || r.kind == ReleaseKind::refused_relock) [[likely]]
      note_hold(r);
  }
  // After the last event, with the lock figures finished: the condition
  // sleeps go where the lock's went, and the waits still open are added.
  void finish(const LockModel& model, const EndState& end, const ContentionStats& stats);

  // The sites of lock `id`, worst first: by waits, then holds, then requests.
  std::vector<SiteFigures> sites_of(LockId id) const;
  // Every distinct site seen (0 left out), sorted.
  std::vector<std::uint64_t> addresses() const;
  bool empty() const { return hot_.empty(); }

 private:
  // What every event may touch, in one cache line per (lock, site).
  struct alignas(64) Hot {
    std::uint64_t site = 0;
    std::uint64_t requests = 0, waits = 0, wait_total = 0, wait_max = 0, holds = 0, hold_total = 0, hold_max = 0;
  };
  // What few events touch.
  struct Rare {
    LockId lock = 0;
    std::uint64_t open_waits = 0, open_holds = 0, cond_sleeps = 0, cond_sleep_total = 0, cond_sleep_max = 0;
  };
  // The entry that a thread's next event most likely needs, with its key:
  // an acquisition is of its last request, a release mostly of its last take.
  struct Cached {
    std::uint32_t entry = kNoEntry;
    LockId lock = 0;
    std::uint64_t site = 0;
    bool is(LockId l, std::uint64_t s) const { return entry != kNoEntry && lock == l && site == s; }
  };
  struct ThreadCache {
    Cached requested, taken;
  };
  static constexpr std::uint32_t kNoEntry = ~std::uint32_t{0};
  // A lock's first few sites, in one cache line: most locks have no more,
  // and the hashes are for the rest.
  struct alignas(64) LockSites {
    static constexpr std::size_t kInline = 4;
    std::uint64_t sites[kInline];
    std::uint32_t entries[kInline];
    std::uint32_t count = 0;
  };

  ThreadCache& thread_cache(ThreadId t) {
    if (t >= threads_.size()) [[unlikely]]
      threads_.resize(t + 1);
    return threads_[t];
  }
  std::uint32_t entry_id(LockId lock, std::uint64_t site) {
    if (lock < lock_sites_.size()) [[likely]] {
      const LockSites& l = lock_sites_[lock];
      for (std::uint32_t i = 0; i < l.count; ++i)
        if (l.sites[i] == site) return l.entries[i];
    }
    return find_entry(lock, site);
  }
  std::uint32_t find_entry(LockId lock, std::uint64_t site);
  std::uint32_t cached_or_found(const Cached& c, LockId lock, std::uint64_t site) {
    return c.is(lock, site) ? c.entry : entry_id(lock, site);
  }
  void note_hold(const ReleaseSeen& r);
  SiteFigures figures(std::uint32_t e) const;
  void index_by_lock();
  void add_open_holds(const LockModel& model, const EndState& end, const ContentionStats& stats);
  static std::uint64_t taking_site(const ThreadState& th, LockId lock);

  std::vector<Hot> hot_;  // per entry
  std::vector<Rare> rare_;
  std::vector<LockSites> lock_sites_;  // per lock id
  // (lock, site) -> entry: one key of both when they fit in 64 bits (a user
  // space address on x86-64 has 47), else the site's dense id with the lock.
  IdMap entry_ids_;
  IdMap site_ids_;        // site -> dense id, for the keys that do not fit
  IdMap wide_entry_ids_;  // site id << 32 | lock -> entry
  std::vector<ThreadCache> threads_;
  // Made by finish(): entries by lock, lock l's at [lock_first_[l], lock_first_[l + 1]).
  std::vector<std::uint32_t> by_lock_;
  std::vector<std::uint32_t> lock_first_;
  bool finished_ = false;
};

}  // namespace derodu
