// The one clock module: readings in nanoseconds, as the trace's timestamps
// are, and the one conversion between them and a timespec. The library
// stamps each trace line with CLOCK_REALTIME, so every time that a file
// records beside the trace is read on it too; intervals and deadlines are
// measured on CLOCK_MONOTONIC, which no change of the system's time moves.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace derodu {

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

constexpr std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

// A file's birth time (statx(2)) on the same scale.
constexpr std::int64_t ns_of(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

// A wait of `ns` (none when negative) as ppoll(2) and its kin take it.
constexpr timespec timespec_of(std::int64_t ns) {
  ns = std::max<std::int64_t>(ns, 0);
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

inline std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ns_of(ts);
}

// CLOCK_MONOTONIC as a std::chrono clock, for deadlines kept as time points.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(clock_ns(CLOCK_MONOTONIC))); }
};

}  // namespace derodu
