// Drives one trace file through the lock model and its listeners, and holds
// what every report says about the file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lock_model.hpp"
#include "trace_reader.hpp"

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

// Reads `path` into `model` (whose listeners see every event). Throws TraceError.
TraceInfo analyse_trace(const std::string& path, LockModel& model);

// The smallest timestamp in a trace, for exports that need an origin before
// they stream. Throws TraceError.
std::int64_t earliest_timestamp(const std::string& path);

}  // namespace derodu
