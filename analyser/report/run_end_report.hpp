// How the run ended, as the trace's context recorded it: the program's exit
// status or signal, derodu's timeout or kill, and the deadlocks the kernel
// confirmed, each at its time from the trace's first line. Told by report,
// check and the run's own report alike.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "model/lock_model.hpp"
#include "names/process_names.hpp"

namespace derodu {

// "  run: the kernel confirmed a deadlock on ... at +716 ms; derodu killed
// the program (SIGKILL) at +719 ms (from the trace's first line)\n"; empty
// when the context recorded neither (none at all without context).
std::string run_end_text(const LockModel& model, const ProcessNames& names);
// {"ended", "exit_code", "signal", "killed_by", "ns", "from_first_line_ns",
//  "confirmed_deadlocks": [{"threads", "locks", "ns", "from_first_line_ns"}]}, or null as above.
nlohmann::ordered_json run_end_json(const LockModel& model, const ProcessNames& names);

}  // namespace derodu
