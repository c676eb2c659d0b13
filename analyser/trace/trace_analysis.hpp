// What every report says about a trace file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trace/trace_reader.hpp"

namespace derodu {

struct TraceInfo {
  std::string file;
  std::optional<int> pid;  // from a name "lock.info.N"
  ReadStats read;
  std::uint64_t events = 0;
  std::uint64_t threads = 0;
  std::uint64_t locks = 0;
  std::uint64_t span = 0;  // largest timestamp minus smallest, ns
};

// The pid in a trace file name "lock.info.N" (any directory), if there is one.
std::optional<int> pid_from_path(const std::string& path);

// The mapped writer's call sites beside a trace: TRACE + ".sites".
inline constexpr std::string_view kSitesSuffix = ".sites";
std::string sites_path_for(const std::string& trace_path);

}  // namespace derodu
