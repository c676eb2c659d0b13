/*
 * Turns addresses and the model's thread ids into display text through map lookups that change
 * nothing; a key missing from its map falls back to the bare address or id. Lock labels are built
 * in layers: lock_label tries lock_name, then lock_sites_phrase, which words its first site
 * through site_text. Thread ordering uses the same fallbacks, so threads without an entry still
 * have a place.
 */
#include "names/process_names.hpp"

#include <fmt/format.h>

#include <tuple>

#include "base/text_style.hpp"

namespace derodu {

std::vector<std::uint64_t> lock_addresses(const LockModel& model, LockId from) {
  std::vector<std::uint64_t> addresses;
  // Capping `from` at the count keeps the subtraction from wrapping: with 3 locks and from = 5 it
  // reserves 0, and the loop adds nothing.
  addresses.reserve(model.lock_count() - std::min<std::size_t>(from, model.lock_count()));
  for (LockId l = from; l < model.lock_count(); ++l) addresses.push_back(model.address(l));
  return addresses;
}

const LockName* ProcessNames::lock_name(std::uint64_t address) const {
  auto it = locks.find(address);
  return it == locks.end() ? nullptr : &it->second;
}

std::string ProcessNames::site_text(std::uint64_t site) const {
  auto it = sites.find(site);
  std::string label = it == sites.end() ? std::string() : site_label(it->second);
  return label.empty() ? format_address(site) : printable(label);
}

std::string ProcessNames::lock_sites_phrase(std::uint64_t address) const {
  auto it = lock_sites.find(address);
  if (it == lock_sites.end() || it->second.empty()) return {};
  const std::vector<std::uint64_t>& list = it->second;
  // Only the first site is spelled out. One absent from `sites` shows as a bare address, hence
  // "at"; a list of 3 ends in "and 2 other places".
  const bool named = sites.contains(list.front());
  std::string text = fmt::format("the lock taken {} {}", named ? "in" : "at", site_text(list.front()));
  if (list.size() > 1) text += fmt::format(" and {} other {}", list.size() - 1, plural(list.size() - 1, "place"));
  return text;
}

std::string ProcessNames::lock_label(std::uint64_t address) const {
  const LockName* n = lock_name(address);
  if (n == nullptr) {
    // A lock on the heap or the stack has no name: its sites say which it is.
    std::string phrase = lock_sites_phrase(address);
    if (phrase.empty()) return format_address(address);
    return fmt::format("{} ({})", format_address(address), phrase);
  }
  return fmt::format("{} ({})", printable(n->name), format_address(address));
}

std::string thread_id_text(const ThreadName& thread) {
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

std::int32_t ProcessNames::real_tid(std::int32_t model_tid) const {
  auto it = threads.find(model_tid);
  return it == threads.end() ? model_tid : it->second.tid;
}

std::uint32_t ProcessNames::instance(std::int32_t model_tid) const {
  auto it = threads.find(model_tid);
  return it == threads.end() ? 1 : it->second.instance;
}

bool ProcessNames::thread_before(std::int32_t model_a, std::int32_t model_b) const {
  // Compared left to right, so tid 4311 instance 1 comes before instance 2. The model id breaks
  // remaining ties: two different keys never count as equal.
  return std::tuple(real_tid(model_a), instance(model_a), model_a) <
         std::tuple(real_tid(model_b), instance(model_b), model_b);
}

}  // namespace derodu
