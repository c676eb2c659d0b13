/*
 * Keeps one entry per pair of lock and call site, stored under the same index in hot_ and rare_.
 * Events reach their entry through the thread's cache, then the lock's inline sites, then the hash
 * maps. finish() must run once, after the last event: it settles the condition sleeps, adds what
 * is still open and builds the index that sites_of() reads.
 */
#include "model/site_stats.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

namespace derodu {
namespace {

void add_duration(std::uint64_t& total, std::uint64_t& max, std::uint64_t ns) {
  total = saturating_add(total, ns);
  max = std::max(max, ns);
}

constexpr unsigned kSiteBits = 47;

}  // namespace

std::uint32_t SiteStats::find_entry(LockId lock, std::uint64_t site) {
  bool inserted = false;
  const auto next = static_cast<std::uint32_t>(hot_.size());
  std::uint32_t id;
  // The site takes the low 47 bits and the lock the 17 above, so the lock must be below 131072 for
  // the two not to overlap.
  if (site >> kSiteBits == 0 && lock < (1u << (64 - kSiteBits))) [[likely]] {
    id = entry_ids_.find_or_insert(static_cast<std::uint64_t>(lock) << kSiteBits | site, next, inserted);
  } else {
    // A dense 32-bit id stands in for the site, so that it fits in one key beside the lock. These
    // keys have their own map because they could equal a packed key of another pair.
    const std::uint64_t site_id =
        site_ids_.find_or_insert(site, static_cast<std::uint32_t>(site_ids_.size()), inserted);
    id = wide_entry_ids_.find_or_insert(site_id << 32 | lock, next, inserted);
  }
  if (!inserted) return id;
  // The new id was the old size of hot_, so both vectors must grow together.
  hot_.push_back(Hot{.site = site});
  rare_.push_back(Rare{.lock = lock});
  if (lock >= lock_sites_.size()) lock_sites_.resize(lock + 1);
  LockSites& l = lock_sites_[lock];
  // Only a lock's first four sites are stored inline; later ones are found through the maps each
  // time the cache misses.
  if (l.count < LockSites::kInline) {
    l.sites[l.count] = site;
    l.entries[l.count++] = id;
  }
  return id;
}

void SiteStats::on_acquire(const AcquisitionSeen& a) {
  ThreadCache& t = thread_cache(a.thread);
  const std::uint32_t id = cached_or_found(t.requested, a.lock, a.site);
  // Set before the early return, so that the release finds its entry after a condition sleep too.
  t.taken = {id, a.lock, a.site};
  // Kept apart for now, as only finish() knows whether the lock counts as a condition-variable
  // mutex.
  if (a.overtaken_idle) [[unlikely]] {
    Rare& r = rare_[id];
    ++r.cond_sleeps;
    add_duration(r.cond_sleep_total, r.cond_sleep_max, a.wait());
    return;
  }
  Hot& e = hot_[id];
  ++e.waits;
  add_duration(e.wait_total, e.wait_max, a.wait());
}

// Charged to the site that took the lock, not to the one that released it.
void SiteStats::note_hold(const ReleaseSeen& r) {
  Hot& e = hot_[cached_or_found(thread_cache(r.thread).taken, r.lock, r.hold_site)];
  ++e.holds;
  add_duration(e.hold_total, e.hold_max, r.hold());
}

void SiteStats::finish(const LockModel& model, const EndState& end, const ContentionStats& stats) {
  for (std::size_t i = 0; i < hot_.size(); ++i) {
    Hot& e = hot_[i];
    Rare& r = rare_[i];
    if (r.cond_sleeps == 0 || stats.lock(r.lock).condvar_mutex) continue;
    // The lock's were waits after all: so are its sites'.
    e.waits += r.cond_sleeps;
    e.wait_total = saturating_add(e.wait_total, r.cond_sleep_total);
    e.wait_max = std::max(e.wait_max, r.cond_sleep_max);
    // Cleared once moved, so the same sleeps do not show up in both sets of figures.
    r.cond_sleeps = r.cond_sleep_total = r.cond_sleep_max = 0;
  }
  for (const ThreadEnd& te : end.threads) {
    if (!te.waiting_for) continue;
    // May create an entry and reallocate both vectors, so the lines below index afresh instead of
    // holding references.
    const std::uint32_t id = entry_id(*te.waiting_for, te.request_site);
    ++hot_[id].waits;
    ++rare_[id].open_waits;
    add_duration(hot_[id].wait_total, hot_[id].wait_max, te.waited);
  }
  add_open_holds(model, end, stats);
  // Comes last because the steps above can still add entries.
  index_by_lock();
}

// As the lock figures count them: each hold open at the end, to the end,
// charged to the site that took the lock.
void SiteStats::add_open_holds(const LockModel& model, const EndState& end, const ContentionStats& stats) {
  for (const ThreadEnd& te : end.threads) {
    const ThreadState& th = model.thread(te.thread);
    for (std::size_t i = 0; i < te.held.size(); ++i) {
      const LockId lock = te.held[i];
      if (stats.lock(lock).condvar_mutex) continue;
      const std::uint32_t id = entry_id(lock, taking_site(th, lock));
      // `holds` stays as it is; hold_mean() divides by holds plus open_holds to match this total.
      ++rare_[id].open_holds;
      add_duration(hot_[id].hold_total, hot_[id].hold_max, te.held_for[i]);
    }
  }
}

// The site of the request that took `lock`: a hold on record, or the open
// request that the lock's memory settled.
std::uint64_t SiteStats::taking_site(const ThreadState& th, LockId lock) {
  // Falls back to site 0 when neither a recorded hold nor the open request matches.
  for (const HeldLock& h : th.held)
    if (h.lock == lock) return h.site;
  return th.open && th.open->lock == lock ? th.open->site : 0;
}

SiteFigures SiteStats::figures(std::uint32_t e) const {
  const Hot& h = hot_[e];
  const Rare& r = rare_[e];
  return SiteFigures{h.site,       h.requests,     h.waits,         h.wait_total,     h.wait_max,
                     h.holds,      h.hold_total,   h.hold_max,      r.open_waits,     r.open_holds, r.cond_sleeps,
                     r.cond_sleep_total, r.cond_sleep_max};
}

// Entries grouped by lock, each group worst first.
void SiteStats::index_by_lock() {
  // A counting sort by lock. Entries of locks 0, 2, 0 give the counts [0,2,0,1] and, summed, the
  // bounds [0,2,2,3], so lock 1 has an empty range.
  by_lock_.assign(hot_.size(), 0);
  LockId locks = 0;
  for (const Rare& r : rare_) locks = std::max(locks, r.lock + 1);
  lock_first_.assign(locks + std::size_t{1}, 0);
  for (const Rare& r : rare_) ++lock_first_[r.lock + 1];
  for (LockId l = 0; l < locks; ++l) lock_first_[l + 1] += lock_first_[l];
  // A copy serves as the write cursors, leaving the bounds in lock_first_ intact.
  std::vector<std::uint32_t> next(lock_first_.begin(), lock_first_.end() - 1);
  for (std::uint32_t i = 0; i < hot_.size(); ++i) by_lock_[next[rare_[i].lock]++] = i;
  for (LockId l = 0; l < locks; ++l)
    std::sort(by_lock_.begin() + lock_first_[l], by_lock_.begin() + lock_first_[l + 1],
              [&](std::uint32_t x, std::uint32_t y) {
                const Hot &a = hot_[x], &b = hot_[y];
                // Swapping a and b sorts the figures in descending order; the site is not swapped,
                // so ties go by ascending address.
                return std::tuple(b.wait_total, b.hold_total, b.requests, a.site) <
                       std::tuple(a.wait_total, a.hold_total, a.requests, b.site);
              });
  finished_ = true;
}

std::vector<SiteFigures> SiteStats::sites_of(LockId id) const {
  assert(finished_ || hot_.empty());  // the index is finish()'s
  std::vector<SiteFigures> sites;
  // Covers locks without entries past the last indexed one, and an index never built.
  if (id + std::size_t{1} >= lock_first_.size()) return sites;
  for (std::uint32_t i = lock_first_[id]; i < lock_first_[id + 1]; ++i) sites.push_back(figures(by_lock_[i]));
  return sites;
}

std::vector<std::uint64_t> SiteStats::addresses() const {
  std::vector<std::uint64_t> sites;
  for (const Hot& e : hot_)
    if (e.site != 0) sites.push_back(e.site);
  std::sort(sites.begin(), sites.end());
  // One site can have entries under several locks.
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}

}  // namespace derodu
