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
  std::uint64_t open_waits = 0;  // the wait figures are then lower bounds
  std::uint64_t holds = 0, hold_total = 0, hold_max = 0;
  std::uint64_t cond_sleeps = 0, cond_sleep_total = 0, cond_sleep_max = 0;

  std::uint64_t wait_mean() const { return waits ? wait_total / waits : 0; }
  std::uint64_t hold_mean() const { return holds ? hold_total / holds : 0; }
  bool wait_at_least() const { return open_waits > 0; }
};

class SiteStats final : public ModelListener {
 public:
  void on_request(const RequestSeen& r) override { ++entry(r.lock, r.site).requests; }
  void on_acquire(const AcquisitionSeen& a) override;
  void on_release(const ReleaseSeen& r) override {
    if (r.kind == ReleaseKind::final || r.kind == ReleaseKind::refused_relock) [[likely]]
      note_hold(r);
  }
  // After the last event, with the lock figures finished: the condition
  // sleeps go where the lock's went, and the waits still open are added.
  void finish(const EndState& end, const ContentionStats& stats);

  // The sites of lock `id`, worst first: by waits, then holds, then requests.
  std::vector<SiteFigures> sites_of(LockId id) const;
  // Every distinct site seen (0 left out), in no order.
  std::vector<std::uint64_t> addresses() const;
  bool empty() const { return entries_.empty(); }

 private:
  SiteFigures& entry(LockId lock, std::uint64_t site) {
    if (lock == last_lock_ && site == last_site_) [[likely]]
      return entries_[last_entry_];
    return find_entry(lock, site);
  }
  SiteFigures& find_entry(LockId lock, std::uint64_t site);
  void note_hold(const ReleaseSeen& r);
  void index_by_lock();

  std::vector<SiteFigures> entries_;
  std::vector<LockId> entry_lock_;  // per entry
  IdMap site_ids_;                  // site -> dense id
  IdMap entry_ids_;                 // site id << 32 | lock -> entry
  // A thread mostly repeats its lock and site: the last lookup, kept.
  LockId last_lock_ = ~LockId{0};
  std::uint64_t last_site_ = 0;
  std::uint32_t last_entry_ = 0;
  // Made by finish(): entries by lock, lock l's at [lock_first_[l], lock_first_[l + 1]).
  std::vector<std::uint32_t> by_lock_;
  std::vector<std::uint32_t> lock_first_;
  bool finished_ = false;
};

}  // namespace derodu
