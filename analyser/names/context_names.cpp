/*
 * Gathers what a run context records about one process and, through the mappings found for it,
 * names its locks and call sites. The context is only read, and each lookup filters or searches it
 * by pid. Names for locks are laid over the plain facts last, so a process without mappings still
 * gets its facts.
 */
#include "names/context_names.hpp"

#include <fmt/format.h>

#include <tuple>

#include "base/text_style.hpp"

namespace derodu {

std::map<std::int32_t, ThreadName> thread_names_by_tid(const RunContext& context, std::int32_t pid) {
  std::map<std::int32_t, ThreadName> threads;
  // Facts are taken in recorded order and a later one overwrites an earlier one: two facts for tid
  // 7 leave the second name.
  for (const ThreadFact& t : context.threads)
    if (t.pid == pid) threads[t.tid] = ThreadName{t.tid, t.name, 1};
  return threads;
}

const std::vector<Mapping>* mappings_of(const RunContext& context, std::int32_t pid) {
  // A child's mappings are its parent's at the fork unless it was seen apart.
  auto maps = context.mappings.find(pid);
  // The result points into `context` and is valid only while that map entry lives.
  if (maps == context.mappings.end()) maps = context.mappings.find(context.pid);
  return maps == context.mappings.end() ? nullptr : &maps->second;
}

ProcessNames process_facts(const RunContext& context, std::int32_t pid, std::map<std::int32_t, ThreadName> threads) {
  ProcessNames names;
  names.context = context.path;
  names.threads = std::move(threads);
  if (context.writer_cost) names.tracer_ns_per_line = context.writer_cost->ns_per_line;
  // Only the file's own process gets the command line and the run's end; for a child both keep
  // their defaults.
  if (pid == context.pid) {
    names.program = context.program;
    names.command_line = context.command_line;
    names.parent_pid = context.parent_pid;
    names.run_end = context.end;
  } else {
    // A forked child runs its parent's program until it execs, and then it
    // writes a trace of its own.
    names.program = context.program;
    names.parent_pid = context.pid;
    names.forked_from = context.pid;
    // The file's process stands as parent unless a record says otherwise: if 100 forks 101 and 101
    // forks 102, then 102 gets parent 101 but stays forked from 100.
    for (const ForkedChild& c : context.children)
      if (c.pid == pid) names.parent_pid = c.parent_pid;
  }
  if (auto stacks = context.wait_stacks.find(pid); stacks != context.wait_stacks.end()) names.wait_stacks = stacks->second;
  for (const DeadlockFact& d : context.deadlocks)
    if (d.pid == pid) names.confirmed_deadlocks.push_back(d);
  return names;
}

SiteNames sites_from_context(const RunContext& context, std::int32_t pid, const std::vector<std::uint64_t>& addresses) {
  const std::vector<Mapping>* mappings = mappings_of(context, pid);
  if (mappings == nullptr || addresses.empty()) return {};
  return name_sites_with_warnings(*mappings, addresses, context.owner);
}

ProcessNames names_from_context(const RunContext& context, std::int32_t pid, const LockModel& model,
                                std::map<std::int32_t, ThreadName> threads) {
  ProcessNames names = process_facts(context, pid, std::move(threads));
  const std::vector<Mapping>* mappings = mappings_of(context, pid);
  if (mappings == nullptr) return names;
  LockNames found = name_locks(*mappings, lock_addresses(model), context.owner);
  names.locks = std::move(found.names);
  names.warnings = std::move(found.warnings);
  return names;
}

}  // namespace derodu
