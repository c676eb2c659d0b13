/*
 * Reports what each call site did to a lock: requests, waits and holds, as JSON or as a table per
 * lock. Both take the figures from SiteStats in the order it gives them, and the names from
 * ProcessNames. Site 0 stands for a line without a site, and becomes a null address or "?". The
 * JSON lists every site, while the text stops at a few locks and a few sites of each.
 */
#include "report/site_report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace derodu {
namespace {

using nlohmann::ordered_json;

// The block stays compact: the worst few locks, their worst few sites.
constexpr std::size_t kLocksShown = 5;
constexpr std::size_t kSitesShown = 5;

ordered_json duration_json(std::uint64_t total, std::uint64_t mean, std::uint64_t max) {
  ordered_json j;
  j["total"] = total;
  j["mean"] = mean;
  j["max"] = max;
  return j;
}

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  // Tests presence, not the value, so a present 0 stays 0 and does not turn into null.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The mark says that the figure is a lower bound; callers pass the flag that belongs to the wait
// or to the hold.
std::string wait_cell(bool bound, std::uint64_t ns) { return (bound ? "≥" : "") + format_duration(ns); }

}  // namespace

ordered_json site_json(std::uint64_t site, const ProcessNames& names) {
  ordered_json j;
  j["address"] = site != 0 ? ordered_json(format_address(site)) : ordered_json(nullptr);
  auto it = names.sites.find(site);
  const SiteName none;
  // A site without a name reads from the empty SiteName, so its fields come out null by the same
  // path. It needs to be a named object that lives as long as the reference.
  const SiteName& n = it == names.sites.end() ? none : it->second;
  j["function"] = or_null(n.function);
  j["file"] = or_null(n.file);
  j["line"] = or_null(n.line);
  j["module"] = or_null(n.module);
  // Code inlined into another function (std::mutex::lock into Cache::get):
  // that function, and the line in it that called the inlined code.
  if (n.inlined_into) {
    j["inlined_into"] = *n.inlined_into;
    j["call_file"] = or_null(n.call_file);
    j["call_line"] = or_null(n.call_line);
  }
  return j;
}

ordered_json lock_sites_json(const SiteStats& stats, LockId lock, const ProcessNames& names) {
  ordered_json list = ordered_json::array();
  for (const SiteFigures& f : stats.sites_of(lock)) {
    ordered_json j = site_json(f.site, names);
    j["requests"] = f.requests;
    j["wait_ns"] = duration_json(f.wait_total, f.wait_mean(), f.wait_max);
    j["hold_ns"] = duration_json(f.hold_total, f.hold_mean(), f.hold_max);
    // Figures with a wait or hold still open at the end are lower bounds.
    j["wait_at_least"] = f.wait_at_least();
    j["hold_at_least"] = f.hold_at_least();
    list.push_back(std::move(j));
  }
  return list;
}

std::string site_cell(std::uint64_t site, const ProcessNames& names) {
  return site == 0 ? "?" : names.site_text(site);
}

void render_site_block(std::string& out, const LockModel& model, const SiteStats& stats,
                       const std::vector<LockId>& locks, const Style& style, const ProcessNames& names) {
  // Built aside, so that the heading is written only once some lock has a table; otherwise out is
  // left untouched.
  std::string block;
  std::size_t shown = 0;
  for (LockId l : locks) {
    if (shown == kLocksShown) break;
    std::vector<SiteFigures> sites = stats.sites_of(l);
    // Nothing to tell apart when the lock has no sites, or just the one entry without a site. This
    // comes before the count, so a skipped lock takes none of the five places. An unknown site
    // beside a known one keeps its row, as "?".
    if (sites.empty() || (sites.size() == 1 && sites.front().site == 0)) continue;
    ++shown;
    const LockName* name = names.lock_name(model.address(l));
    block += fmt::format("    {}\n", name != nullptr ? names.lock_label(model.address(l))
                                                     : format_address(model.address(l)));
    Table table({"SITE", "REQUESTS", "WAIT TOTAL", "MAX", "HOLD TOTAL", "MAX"},
                {Align::left, Align::right, Align::right, Align::right, Align::right, Align::right});
    for (std::size_t i = 0; i < std::min(sites.size(), kSitesShown); ++i) {
      const SiteFigures& f = sites[i];
      // Kept apart: a wait still open marks both wait columns but leaves the hold columns exact,
      // and the other way round.
      const bool b = f.wait_at_least(), h = f.hold_at_least();
      table.add_row({site_cell(f.site, names), std::to_string(f.requests), wait_cell(b, f.wait_total),
                     wait_cell(b, f.wait_max), wait_cell(h, f.hold_total), wait_cell(h, f.hold_max)});
    }
    table.render(block, style, "      ");
    // With 8 sites, five rows are followed by "(3 more sites)".
    if (sites.size() > kSitesShown)
      block += fmt::format("      ({} more {})\n", sites.size() - kSitesShown, plural(sites.size() - kSitesShown, "site"));
  }
  if (shown == 0) return;
  out += fmt::format("\n  {} (waits charged to the site that requested the lock, holds to the site that took it):\n",
                     style.bold("Call sites"));
  out += block;
}

}  // namespace derodu
