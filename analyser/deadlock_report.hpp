// The deadlock report: lock-order cycles that can deadlock, and the state in
// which the trace ended, with any deadlock the process stood in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "end_state.hpp"
#include "lock_order.hpp"
#include "process_names.hpp"
#include "text_style.hpp"
#include "trace_analysis.hpp"

namespace derodu {

struct CheckFindings {
  LockOrderFindings order;
  EndState end;
  // What counts for `check`'s exit status: one-thread inversions do not.
  bool found_deadlock() const {
    return !order.potential_deadlocks.empty() || !end.deadlocks.empty() || !end.self_deadlocks.empty();
  }
};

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
