// The stacks of long waits in the report: per lock, the stacks that its
// sampled long waits stood in (and, with --holder-stacks, where the holder
// stood meanwhile), worst first, as text under the contention tables and as
// each lock's "wait_stacks" and "holder_stacks" in JSON. They come from the
// context (ProcessNames::wait_stacks), so the run's report and a later
// `derodu report` of the same trace show the same.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "model/contention_stats.hpp"
#include "model/lock_model.hpp"
#include "names/process_names.hpp"

namespace derodu {

// [{"frames": [frame, ...], "samples": N, "wait_ns": N}, ...], worst first;
// frames innermost first, in the shape of a deadlock's stack frames.
nlohmann::ordered_json wait_stacks_json(const ProcessNames& names, std::uint64_t lock);
nlohmann::ordered_json holder_stacks_json(const ProcessNames& names, std::uint64_t lock);

// The top stacks of the locks waited for most that have any; nothing when none has.
void render_wait_stacks(std::string& out, const LockModel& model, const ContentionStats& stats,
                        const ProcessNames& names);

}  // namespace derodu
