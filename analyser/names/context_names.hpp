// The names of a process as its context file gives them: the bridge from
// the run's record to what every output shows (process_names.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "context/run_context.hpp"
#include "model/lock_model.hpp"
#include "names/process_names.hpp"

namespace derodu {

// The mappings that name the locks of process `pid` of `context`: its own,
// else (a forked child seen only through its parent's) the file process's;
// null when none were recorded.
const std::vector<Mapping>* mappings_of(const RunContext& context, std::int32_t pid);

// What the context says of process `pid` (the trace's process or a forked
// child), its lock names left out.
ProcessNames process_facts(const RunContext& context, std::int32_t pid, std::map<std::int32_t, ThreadName> threads);

// The names of process `pid` of `context` (the trace's process or a forked
// child), for the locks that `model` saw. `threads`: the model's thread keys
// with their names, as the reading of the trace with its context found them.
ProcessNames names_from_context(const RunContext& context, std::int32_t pid, const LockModel& model,
                                std::map<std::int32_t, ThreadName> threads);

// The call sites at `addresses` in process `pid` of `context`, named through
// its mappings (see name_sites); none when no mappings were recorded.
SiteNames sites_from_context(const RunContext& context, std::int32_t pid, const std::vector<std::uint64_t>& addresses);

// The threads of process `pid` of `context` keyed by their kernel tid, each
// with the name it had last: for a reading that tells no reused tid apart
// (the live-process path, where only the running threads are known).
std::map<std::int32_t, ThreadName> thread_names_by_tid(const RunContext& context, std::int32_t pid);


}  // namespace derodu
