// The tracer's own share of a report's figures. Every line cost the thread
// that wrote it what `derodu run` measured for the writer (the context's
// writer_cost), and every hold on record holds at least its release's line:
// where a lock's holds or waits are of that order, its contention may be
// the tracer's own. Nothing without a measure (no context, or none taken).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/contention_stats.hpp"
#include "model/lock_model.hpp"
#include "names/process_names.hpp"

namespace derodu {

// A hold or wait of at most this many lines' cost is of the tracer's order:
// a tenth of it at least is the tracer's own write (a hold holds its release's
// line), and more where threads contend for the writer's end offset, whose
// cost the measure, taken by one thread, does not show.
inline constexpr std::uint64_t kTracerOrderLines = 10;

struct TracerShare {
  std::uint64_t ns_per_line = 0;
  std::uint64_t lines = 0;         // the trace's lock lines
  std::uint64_t estimated_ns = 0;  // lines × ns_per_line: the threads' time in the tracer's writes
  // Locks waited for whose mean hold or mean wait is of the tracer's order, worst wait first.
  std::vector<LockId> locks;
};

std::optional<TracerShare> tracer_share(const LockModel& model, const ContentionStats& stats,
                                        const ProcessNames& names);
// The note under the tables; nothing without a measure.
void render_tracer_share(std::string& out, const LockModel& model, const ContentionStats& stats,
                         const ProcessNames& names);
// {"ns_per_line", "lines", "estimated_ns", "locks_at_tracer_cost": ["0x..."]}, or null without a measure.
nlohmann::ordered_json tracer_share_json(const LockModel& model, const ContentionStats& stats,
                                         const ProcessNames& names);

}  // namespace derodu
