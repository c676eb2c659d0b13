/*
 * Estimates how much of the threads' time went into writing the trace, and picks out the locks
 * whose contention may come from that. tracer_share does the work, from the measured cost per line
 * and each lock's figures; the text and the JSON both call it and differ in what they show.
 * Without a measure there is no estimate: the text adds nothing and the JSON is null. Sums and
 * products stop at the largest value instead of wrapping.
 */
#include "report/tracer_share_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "base/text_style.hpp"

namespace derodu {
namespace {

constexpr std::size_t kLocksNamed = 5;  // in the text; the JSON lists them all

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // The division tells of an overflow before it happens, and b is tested first so that it never
  // divides by 0. If the largest value were 10, 4 × 3 would be caught, as 4 > 10 / 3 = 3, while 3
  // × 3 would pass.
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

bool of_tracer_order(const LockStats& s, std::uint64_t ns_per_line) {
  const std::uint64_t bound = saturating_product(kTracerOrderLines, ns_per_line);
  if (s.wait_total == 0) return false;  // no contention to blame on anyone
  // Either mean is enough, and each counts only with something behind it. At 200 ns per line the
  // bound is 2000 ns: a mean hold of 1500 ns qualifies, and so does one of 5000 ns if the mean
  // wait is 1800 ns.
  return (s.holds > 0 && s.hold_mean() <= bound) || (s.acquisitions > 0 && s.wait_mean() <= bound);
}

}  // namespace

std::optional<TracerShare> tracer_share(const LockModel& model, const ContentionStats& stats,
                                        const ProcessNames& names) {
  if (!names.tracer_ns_per_line) return std::nullopt;
  TracerShare share;
  share.ns_per_line = *names.tracer_ns_per_line;
  assert(share.ns_per_line > 0);  // the context reader keeps no measure of 0
  for (LockId id = 0; id < model.lock_count(); ++id) {
    const LockStats s = stats.lock(id);
    // A lock with 3 requests and 3 releases adds 6 lines; acquisitions are not added.
    share.lines = saturating_add(share.lines, saturating_add(s.requests, s.releases));
    if (of_tracer_order(s, share.ns_per_line)) share.locks.push_back(id);
  }
  share.estimated_ns = saturating_product(share.lines, share.ns_per_line);
  // Stable, so locks with equal waits stay in the order of their ids and the same trace gives the
  // same report.
  std::stable_sort(share.locks.begin(), share.locks.end(),
                   [&](LockId a, LockId b) { return stats.lock(a).wait_total > stats.lock(b).wait_total; });
  return share;
}

void render_tracer_share(std::string& out, const LockModel& model, const ContentionStats& stats,
                         const ProcessNames& names) {
  const std::optional<TracerShare> share = tracer_share(model, stats, names);
  // A measure with no lock lines gives no text, though the JSON still gives its object, with
  // "lines" at 0.
  if (!share || share->lines == 0) return;
  out += fmt::format("  tracer: its own {} at {} each (as this run measured its writer) took about {} of the "
                     "threads' time\n",
                     count_of(share->lines, "line"), format_duration(share->ns_per_line),
                     format_duration(share->estimated_ns));
  const std::size_t named = std::min(share->locks.size(), kLocksNamed);
  for (std::size_t i = 0; i < named; ++i) {
    const LockStats s = stats.lock(share->locks[i]);
    out += fmt::format("    {}: holds of {} on average, waits of {}: these holds are at the tracer's own cost "
                       "per line; the contention may be the tracer's\n",
                       names.lock_label(model.address(share->locks[i])), format_duration(s.hold_mean()),
                       format_duration(s.wait_mean()));
  }
  if (share->locks.size() > named)
    out += fmt::format("    ({} more such {})\n", share->locks.size() - named, plural(share->locks.size() - named, "lock"));
}

nlohmann::ordered_json tracer_share_json(const LockModel& model, const ContentionStats& stats,
                                         const ProcessNames& names) {
  const std::optional<TracerShare> share = tracer_share(model, stats, names);
  if (!share) return nullptr;
  nlohmann::ordered_json j;
  j["ns_per_line"] = share->ns_per_line;
  j["lines"] = share->lines;
  j["estimated_ns"] = share->estimated_ns;
  nlohmann::ordered_json locks = nlohmann::ordered_json::array();
  for (LockId id : share->locks) locks.push_back(format_address(model.address(id)));
  j["locks_at_tracer_cost"] = std::move(locks);
  return j;
}

}  // namespace derodu
