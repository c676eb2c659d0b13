/*
 * Gives readable names to the threads and locks of one process. names_from_context starts from
 * process_facts, which records the program and the parent, then passes the process's mappings and
 * the model's lock addresses to name_locks and keeps the names and warnings it finds. The label
 * and lookup methods read the resulting maps by model thread id or lock address. An id or address
 * without an entry falls back to its bare form, so a ProcessNames with empty maps still gives
 * labels.
 */
#include "process_names.hpp"

#include <fmt/format.h>

#include <tuple>

#include "text_style.hpp"

namespace derodu {

// Element i of the result is the address of lock from + i. The min keeps the unsigned subtraction
// from wrapping when from lies past the end: with 3 locks and from = 5 it reserves 3 - 3 = 0 and
// the loop does not run.
std::vector<std::uint64_t> lock_addresses(const LockModel& model, LockId from) {
  std::vector<std::uint64_t> addresses;
  addresses.reserve(model.lock_count() - std::min<std::size_t>(from, model.lock_count()));
  for (LockId l = from; l < model.lock_count(); ++l) addresses.push_back(model.address(l));
  return addresses;
}

const LockName* ProcessNames::lock_name(std::uint64_t address) const {
  auto it = locks.find(address);
  return it == locks.end() ? nullptr : &it->second;
}

std::string ProcessNames::lock_label(std::uint64_t address) const {
  const LockName* n = lock_name(address);
  if (n == nullptr) return format_address(address);
  return fmt::format("{} ({})", printable(n->name), format_address(address));
}

std::string thread_id_text(const ThreadName& thread) {
  // Only a second or later instance of a tid carries a suffix: instance 1 of 4311 prints as
  // "4311", instance 2 as "4311#2".
  return thread.instance > 1 ? fmt::format("{}#{}", thread.tid, thread.instance) : std::to_string(thread.tid);
}

std::string ProcessNames::thread_label(std::int32_t model_tid) const {
  auto it = threads.find(model_tid);
  if (it == threads.end()) return std::to_string(model_tid);
  const ThreadName& t = it->second;
  return t.name.empty() ? thread_id_text(t) : fmt::format("{} ({})", printable(t.name), thread_id_text(t));
}

bool ProcessNames::thread_named(std::int32_t model_tid) const {
  auto it = threads.find(model_tid);
  return it != threads.end() && !it->second.name.empty();
}

// The model's id for a thread is the map key and may differ from the tid stored in the entry;
// without an entry the two are taken to be equal.
std::int32_t ProcessNames::real_tid(std::int32_t model_tid) const {
  auto it = threads.find(model_tid);
  return it == threads.end() ? model_tid : it->second.tid;
}

std::uint32_t ProcessNames::instance(std::int32_t model_tid) const {
  auto it = threads.find(model_tid);
  return it == threads.end() ? 1 : it->second.instance;
}

bool ProcessNames::thread_before(std::int32_t model_a, std::int32_t model_b) const {
  // The model id comes last as a tie-break, so two different model ids never compare equal and a
  // sort by this order has one result.
  return std::tuple(real_tid(model_a), instance(model_a), model_a) <
         std::tuple(real_tid(model_b), instance(model_b), model_b);
}

std::map<std::int32_t, ThreadName> thread_names_by_tid(const RunContext& context, std::int32_t pid) {
  std::map<std::int32_t, ThreadName> threads;
  // The map key equals the tid here and each entry is instance 1. If a pid lists the same tid
  // twice, the later fact replaces the earlier one.
  for (const ThreadFact& t : context.threads)
    if (t.pid == pid) threads[t.tid] = ThreadName{t.tid, t.name, 1};
  return threads;
}

const std::vector<Mapping>* mappings_of(const RunContext& context, std::int32_t pid) {
  // A child's mappings are its parent's at the fork unless it was seen apart.
  auto maps = context.mappings.find(pid);
  if (maps == context.mappings.end()) maps = context.mappings.find(context.pid);
  // The pointer reaches into the context, so it must not outlive it. Null means that neither this
  // pid nor the traced process has mappings.
  return maps == context.mappings.end() ? nullptr : &maps->second;
}

ProcessNames process_facts(const RunContext& context, std::int32_t pid, std::map<std::int32_t, ThreadName> threads) {
  ProcessNames names;
  names.context = context.path;
  names.threads = std::move(threads);
  if (pid == context.pid) {
    names.program = context.program;
    names.command_line = context.command_line;
    names.parent_pid = context.parent_pid;
  } else {
    // A forked child runs its parent's program until it execs, and then it
    // writes a trace of its own.
    names.program = context.program;
    names.parent_pid = context.pid;
    names.forked_from = context.pid;
    // The traced process is only the default parent. A child listed with another parent, such as a
    // grandchild, gets that one, while forked_from keeps naming the traced process.
    for (const ForkedChild& c : context.children)
      if (c.pid == pid) names.parent_pid = c.parent_pid;
  }
  return names;
}

ProcessNames names_from_context(const RunContext& context, std::int32_t pid, const LockModel& model,
                                std::map<std::int32_t, ThreadName> threads) {
  ProcessNames names = process_facts(context, pid, std::move(threads));
  const std::vector<Mapping>* mappings = mappings_of(context, pid);
  // Without mappings no lock gets a name, but the thread names and process facts already gathered
  // are still returned.
  if (mappings == nullptr) return names;
  LockNames found = name_locks(*mappings, lock_addresses(model), context.owner);
  names.locks = std::move(found.names);
  names.warnings = std::move(found.warnings);
  return names;
}

}  // namespace derodu
