// The trace line grammar: one line per lock request or release, exactly as the
// tracing library writes it ("%d|%lx|%lld|%d\n"). Anything else is malformed.
// Two parsers accept the same lines: the careful one names what is wrong with
// a line; the fast one takes whole blocks of valid lines at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "trace/trace_event.hpp"

namespace derodu {

enum class LineError : std::uint8_t {
  none,
  field_count,
  bad_event,
  bad_address,
  bad_timestamp,
  bad_tid,
  too_long,
};

// Short human text for a parse failure, e.g. "bad address field".
std::string_view describe(LineError error);

// Longest line the library can write: "1|" + 16 hex digits + "|" + 20 chars of
// int64 + "|" + 11 chars of int32. Longer lines are malformed without a look.
inline constexpr std::size_t kMaxLineLength = 2 + 16 + 1 + 20 + 1 + 11;

// The careful parser: one line given without its line feed. On success fills
// `event` (all but its line number) and returns LineError::none.
LineError parse_line(std::string_view line, TraceEvent& event);

// The length of the one line that parse_line accepts for `event`, its line
// feed included: a valid line has no other spelling.
std::size_t line_length(const TraceEvent& event);

// The fast parser, for the lines of [cursor, end), where `end` is just past a
// '\n'. Fills `out` with the events of the lines it accepts, numbered from
// `first_line`, and stops when `out` is full or at the first line it leaves to
// the careful parser (malformed, or valid but too long for its look-ahead);
// `cursor` is left at the start of the line after the last one parsed. It
// accepts a line only when parse_line accepts it, with the same event.
// Returns the number of events written.
std::size_t parse_lines_fast(const char*& cursor, const char* end, std::uint64_t first_line,
                             std::span<TraceEvent> out);

}  // namespace derodu
