// One line of a trace as the lock model takes it: a request or a release of a
// lock by a thread at a time, and the code that called, when the trace has
// its sites. The model needs this and nothing of the reader.
#pragma once

#include <cstdint>

namespace derodu {

enum class EventKind : std::uint8_t { release = 0, request = 1 };

struct TraceEvent {
  std::uint64_t address = 0;
  std::int64_t timestamp = 0;
  std::uint64_t line = 0;  // 1-based line number in the file
  std::int32_t tid = 0;
  EventKind kind = EventKind::release;
  std::uint64_t site = 0;  // the address the lock call returns to (TRACE.sites); 0: unknown
};

}  // namespace derodu
