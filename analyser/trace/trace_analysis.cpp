/*
 * Works on names alone, without touching the disk: the pid in a trace's file name, and the path of
 * its sites file.
 */
#include "trace/trace_analysis.hpp"

#include <charconv>

#include "base/paths.hpp"

namespace derodu {

std::optional<int> pid_from_path(const std::string& path) {
  std::string_view name = base_name(path);
  constexpr std::string_view kPrefix = "lock.info.";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // A lone "0" passes but "007" does not; ten digits may still exceed an int, which from_chars
  // then reports.
  if (name.empty() || name.size() > 10 || (name[0] == '0' && name.size() > 1)) return std::nullopt;
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

std::string sites_path_for(const std::string& trace_path) { return trace_path + std::string(kSitesSuffix); }

}  // namespace derodu
