/*
 * Reads a trace in one full pass, either into a lock model whose totals are then copied out, or
 * just for its minimum timestamp.
 */
#include "trace_analysis.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace derodu {

std::optional<int> pid_from_path(const std::string& path) {
  std::string_view name(path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "lock.info.";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // "0" passes but "007" does not; ten digits are enough for the largest int, 2147483647.
  if (name.empty() || name.size() > 10 || (name[0] == '0' && name.size() > 1)) return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Catches ten-digit overflow such as 9999999999, and trailing text: "12.gz" stops at the dot.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

TraceInfo analyse_trace(const std::string& path, LockModel& model) {
  TraceInfo info;
  info.file = path;
  info.pid = pid_from_path(path);
  // Batches arrive on the calling thread even when a second one parses.
  info.read = read_trace_file(path, [&](std::span<const TraceEvent> batch) { model.apply(batch); });
  info.events = model.events();
  info.threads = model.thread_count();
  info.locks = model.lock_count();
  info.span = model.span();
  return info;
}

std::int64_t earliest_timestamp(const std::string& path) {
  // Not returned for a trace without valid events: the read throws first.
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  read_trace_file(path, [&](std::span<const TraceEvent> batch) {
    for (const TraceEvent& e : batch) earliest = std::min(earliest, e.timestamp);
  });
  return earliest;
}

}  // namespace derodu
