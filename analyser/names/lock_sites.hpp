// What a trace's call sites give the names of its process: the sites that
// every output may show (to be named once each), and each lock's sites,
// which stand for a lock that has no name.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/findings.hpp"
#include "model/lock_model.hpp"
#include "model/site_stats.hpp"

namespace derodu {

// Every distinct site in the figures, the lock-order evidence and the end
// state, sorted; 0 left out.
std::vector<std::uint64_t> sites_used(const SiteStats& stats, const CheckFindings& findings);

// Per lock address, its request sites worst first (ProcessNames::lock_sites).
std::map<std::uint64_t, std::vector<std::uint64_t>> sites_by_lock(const LockModel& model, const SiteStats& stats);

}  // namespace derodu
