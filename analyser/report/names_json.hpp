// The naming fields of a process entry in the JSON output, and how a thread
// is written where an entry names one.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "names/process_names.hpp"

namespace derodu {

// Adds "program", "command_line", "parent_pid", "forked_from", "context"
// (null without context), "thread_names" and "lock_names" ({} without).
void add_naming_fields(nlohmann::ordered_json& entry, const ProcessNames& names);

// Sets entry["tid"] to the kernel's tid, and "instance" after it when the
// kernel reused the tid during the run (the 2nd, 3rd... thread with it).
void add_tid(nlohmann::ordered_json& entry, const ProcessNames& names, std::int32_t model_tid);

}  // namespace derodu
