/*
 * Writes the naming context of a process as JSON fields, and gives other reports one way to write
 * a thread. Values that are not known become null, while the thread and lock tables become empty
 * objects, so the keys are there either way.
 */
#include "report/names_json.hpp"

#include <algorithm>

#include "base/text_style.hpp"

namespace derodu {
namespace {

using nlohmann::ordered_json;

// Keeps an unknown value apart from an empty one: no program is null, an empty string stays "".
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json thread_names_json(const ProcessNames& names) {
  // By kernel tid, then instance, as the thread table lists them.
  std::vector<const ThreadName*> threads;
  // Threads without a name are skipped, so absence from the object does not mean that a thread did
  // not exist.
  for (const auto& [key, thread] : names.threads)
    if (!thread.name.empty()) threads.push_back(&thread);
  std::sort(threads.begin(), threads.end(), [](const ThreadName* a, const ThreadName* b) {
    return std::pair(a->tid, a->instance) < std::pair(b->tid, b->instance);
  });
  // Made an object up front, since a value without entries would otherwise be null.
  ordered_json j = ordered_json::object();
  for (const ThreadName* t : threads) j[thread_id_text(*t)] = t->name;
  return j;
}

ordered_json lock_names_json(const ProcessNames& names) {
  ordered_json j = ordered_json::object();
  for (const auto& [address, lock] : names.locks) {
    ordered_json l;
    l["name"] = lock.name;
    l["symbol"] = or_null(lock.symbol);
    l["offset"] = lock.offset;
    l["module"] = lock.module;
    l["declared_at"] = or_null(lock.declared_at);
    j[format_address(address)] = std::move(l);
  }
  return j;
}

}  // namespace

void add_naming_fields(ordered_json& entry, const ProcessNames& names) {
  entry["program"] = or_null(names.program);
  entry["command_line"] = or_null(names.command_line);
  entry["parent_pid"] = or_null(names.parent_pid);
  entry["forked_from"] = or_null(names.forked_from);
  entry["unplaced_tid"] = or_null(names.unplaced_tid);
  entry["context"] = or_null(names.context);
  entry["thread_names"] = thread_names_json(names);
  entry["lock_names"] = lock_names_json(names);
}

// Takes the model's tid, from which both the kernel's tid and the instance are derived; passing a
// kernel tid could lose the instance.
void add_tid(ordered_json& entry, const ProcessNames& names, std::int32_t model_tid) {
  entry["tid"] = names.real_tid(model_tid);
  if (std::uint32_t n = names.instance(model_tid); n > 1) entry["instance"] = n;
}

}  // namespace derodu
