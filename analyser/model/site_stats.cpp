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

}  // namespace

SiteFigures& SiteStats::find_entry(LockId lock, std::uint64_t site) {
  bool inserted = false;
  const std::uint64_t site_id =
      site_ids_.find_or_insert(site, static_cast<std::uint32_t>(site_ids_.size()), inserted);
  const std::uint32_t id = entry_ids_.find_or_insert(site_id << 32 | lock,
                                                      static_cast<std::uint32_t>(entries_.size()), inserted);
  if (inserted) {
    entries_.push_back(SiteFigures{.site = site});
    entry_lock_.push_back(lock);
  }
  last_lock_ = lock;
  last_site_ = site;
  last_entry_ = id;
  return entries_[id];
}

void SiteStats::on_acquire(const AcquisitionSeen& a) {
  SiteFigures& e = entry(a.lock, a.site);
  if (a.overtaken_idle) [[unlikely]] {
    ++e.cond_sleeps;
    add_duration(e.cond_sleep_total, e.cond_sleep_max, a.wait());
    return;
  }
  ++e.waits;
  add_duration(e.wait_total, e.wait_max, a.wait());
}

void SiteStats::note_hold(const ReleaseSeen& r) {
  SiteFigures& e = entry(r.lock, r.hold_site);
  ++e.holds;
  add_duration(e.hold_total, e.hold_max, r.hold());
}

void SiteStats::finish(const EndState& end, const ContentionStats& stats) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    SiteFigures& e = entries_[i];
    if (e.cond_sleeps == 0 || stats.lock(entry_lock_[i]).condvar_mutex) continue;
    // The lock's were waits after all: so are its sites'.
    e.waits += e.cond_sleeps;
    e.wait_total = saturating_add(e.wait_total, e.cond_sleep_total);
    e.wait_max = std::max(e.wait_max, e.cond_sleep_max);
    e.cond_sleeps = e.cond_sleep_total = e.cond_sleep_max = 0;
  }
  for (const ThreadEnd& te : end.threads) {
    if (!te.waiting_for) continue;
    SiteFigures& e = entry(*te.waiting_for, te.request_site);
    ++e.waits;
    ++e.open_waits;
    add_duration(e.wait_total, e.wait_max, te.waited);
  }
  index_by_lock();
}

// Entries grouped by lock, each group worst first.
void SiteStats::index_by_lock() {
  by_lock_.assign(entries_.size(), 0);
  LockId locks = 0;
  for (LockId l : entry_lock_) locks = std::max(locks, l + 1);
  lock_first_.assign(locks + 1, 0);
  for (LockId l : entry_lock_) ++lock_first_[l + 1];
  for (LockId l = 0; l < locks; ++l) lock_first_[l + 1] += lock_first_[l];
  std::vector<std::uint32_t> next(lock_first_.begin(), lock_first_.end() - 1);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) by_lock_[next[entry_lock_[i]]++] = i;
  for (LockId l = 0; l < locks; ++l)
    std::sort(by_lock_.begin() + lock_first_[l], by_lock_.begin() + lock_first_[l + 1],
              [&](std::uint32_t x, std::uint32_t y) {
                const SiteFigures &a = entries_[x], &b = entries_[y];
                return std::tuple(b.wait_total, b.hold_total, b.requests, a.site) <
                       std::tuple(a.wait_total, a.hold_total, a.requests, b.site);
              });
  finished_ = true;
}

std::vector<SiteFigures> SiteStats::sites_of(LockId id) const {
  assert(finished_ || entries_.empty());  // the index is finish()'s
  std::vector<SiteFigures> sites;
  if (id + std::size_t{1} >= lock_first_.size()) return sites;
  for (std::uint32_t i = lock_first_[id]; i < lock_first_[id + 1]; ++i) sites.push_back(entries_[by_lock_[i]]);
  return sites;
}

std::vector<std::uint64_t> SiteStats::addresses() const {
  std::vector<std::uint64_t> sites;
  for (const SiteFigures& e : entries_)
    if (e.site != 0) sites.push_back(e.site);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}

}  // namespace derodu
