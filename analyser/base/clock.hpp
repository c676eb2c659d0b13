// A clock's reading in nanoseconds, as the trace's timestamps are.
#pragma once

#include <time.h>

#include <cstdint>

namespace derodu {

inline std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace derodu
