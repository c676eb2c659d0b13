// A context read from a live process: for a trace without a context file
// whose process still runs, the same facts that `derodu run` would have
// recorded, read from /proc at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/proc_files.hpp"
#include "context/run_context.hpp"

namespace derodu {

// For a trace without context whose process is alive, has the trace open and
// may be examined for it (trace_author.hpp): its maps (with the build-ids of the files as it maps them),
// thread names, program, command line and parent straight from /proc; its
// `path` is "/proc/PID", which the JSON shows as "context". nullopt
// otherwise.
std::optional<RunContext> context_from_live_process(const std::string& trace_path,
                                                    std::string_view proc_root = kProcRoot);

}  // namespace derodu
