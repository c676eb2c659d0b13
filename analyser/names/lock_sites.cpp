/*
 * Both results come from SiteStats and leave out site 0: the flat list by sorting, the per-lock
 * map by a filter that keeps the order of sites_of().
 */
#include "names/lock_sites.hpp"

#include <algorithm>

namespace derodu {

std::vector<std::uint64_t> sites_used(const SiteStats& stats, const CheckFindings& findings) {
  std::vector<std::uint64_t> sites = stats.addresses();
  auto of_cycles = [&](const std::vector<LockCycle>& cycles) {
    for (const LockCycle& c : cycles)
      for (const EdgeEvidence& e : c.edges) sites.insert(sites.end(), {e.site, e.held_site});
  };
  of_cycles(findings.order.potential_deadlocks);
  of_cycles(findings.order.one_thread_inversions);
  for (const ThreadEnd& te : findings.end.threads) sites.push_back(te.request_site);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  // Sorting and unique leave at most one 0, at the front: {7, 0, 9, 0} has become {0, 7, 9} and
  // ends as {7, 9}.
  if (!sites.empty() && sites.front() == 0) sites.erase(sites.begin());
  return sites;
}

std::map<std::uint64_t, std::vector<std::uint64_t>> sites_by_lock(const LockModel& model, const SiteStats& stats) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_lock;
  for (LockId l = 0; l < model.lock_count(); ++l) {
    std::vector<std::uint64_t> sites;
    for (const SiteFigures& f : stats.sites_of(l))
      if (f.site != 0) sites.push_back(f.site);
    // A lock whose sites are all 0 gets no entry.
    if (!sites.empty()) by_lock.emplace(model.address(l), std::move(sites));
  }
  return by_lock;
}

}  // namespace derodu
