// The deadlock report: lock-order cycles that can deadlock, and the state in
// which the trace ended, with any deadlock the process stood in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/text_style.hpp"
#include "model/end_state.hpp"
#include "model/findings.hpp"
#include "model/lock_order.hpp"
#include "names/process_names.hpp"
#include "trace/trace_analysis.hpp"

namespace derodu {

nlohmann::ordered_json deadlock_json(const TraceInfo& info, const LockModel& model, const CheckFindings& f,
                                   const ProcessNames& names = {});

// The one-line finding: "DEADLOCK: ...", "POTENTIAL DEADLOCK: ..." or "no deadlock found".
std::string deadlock_summary(const LockModel& model, const CheckFindings& f, const Style& style,
                             const ProcessNames& names = {});
// The details below the summary line (no info line).
void render_deadlock_details(std::string& out, const LockModel& model, const CheckFindings& f,
                             const Style& style, const ProcessNames& names = {});
std::string deadlock_text(const TraceInfo& info, const LockModel& model, const CheckFindings& f,
                          const Style& style, const ProcessNames& names = {});

}  // namespace derodu
