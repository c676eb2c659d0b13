// The call sites in the reports: each lock's sites with their figures (a
// block under the lock table, "sites" in JSON), and one site where an output
// names where something was done (an edge of the lock order, a thread's last
// request). Nothing of it for a trace without sites.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text_style.hpp"
#include "model/lock_model.hpp"
#include "model/site_stats.hpp"
#include "names/process_names.hpp"

namespace derodu {

// {"address", "function", "file", "line", "module"}: null where unknown (the
// address too, for a line without a site); with "inlined_into", "call_file"
// and "call_line" after them for code inlined into another function.
nlohmann::ordered_json site_json(std::uint64_t site, const ProcessNames& names);

// The lock's sites worst first, each with "requests", "wait_ns" and
// "hold_ns" as the lock's own figures have them.
nlohmann::ordered_json lock_sites_json(const SiteStats& stats, LockId lock, const ProcessNames& names);

// Where a thing was done, for text: the site's label, "?" for none.
std::string site_cell(std::uint64_t site, const ProcessNames& names);

// The top sites of the first locks of `locks` (the lock table's order),
// worst first, with their requests, waits and holds.
void render_site_block(std::string& out, const LockModel& model, const SiteStats& stats,
                       const std::vector<LockId>& locks, const Style& style, const ProcessNames& names);

}  // namespace derodu
