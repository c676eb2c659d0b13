// Reading trace files: one line per lock request or release, exactly as the
// tracing library writes it ("%d|%lx|%lld|%d\n"). Anything else is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace derodu {

enum class EventKind : std::uint8_t { release = 0, request = 1 };

struct TraceEvent {
  std::uint64_t address = 0;
  std::int64_t timestamp = 0;
  std::uint64_t line = 0;  // 1-based line number in the file
  std::int32_t tid = 0;
  EventKind kind = EventKind::release;
};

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

// Parses one line given without its line feed. On success fills `event`
// (all but its line number) and returns LineError::none.
LineError parse_line(std::string_view line, TraceEvent& event);

struct MalformedLine {
  std::uint64_t line = 0;
  LineError error = LineError::none;
};

struct ReadStats {
  std::uint64_t lines = 0;  // complete lines, valid or not
  std::uint64_t events = 0;
  std::uint64_t malformed = 0;
  std::vector<MalformedLine> first_malformed;  // at most kMalformedKept
  bool cut_short = false;  // the last line had no line feed and was not used
  std::uint64_t cut_short_line = 0;
  std::uint64_t bytes = 0;
  static constexpr std::size_t kMalformedKept = 5;
};

using EventBatchSink = std::function<void(std::span<const TraceEvent>)>;

// Turns a byte stream, fed in chunks of any size, into batches of events.
// Memory is bounded by the chunk size, never by the length of the stream.
class LineSplitter {
 public:
  explicit LineSplitter(EventBatchSink sink);

  void feed(const char* data, std::size_t size);
  // Call once at the end of the stream: deals with a last line without a line feed.
  void finish();
  const ReadStats& stats() const { return stats_; }

 private:
  const char* parse_complete_lines(const char* begin, const char* end);
  void parse_one(std::string_view line);
  void note_malformed(LineError error);
  void flush_batch();

  EventBatchSink sink_;
  ReadStats stats_;
  std::vector<TraceEvent> batch_;  // fixed size; the first batch_size_ are filled
  std::size_t batch_size_ = 0;
  std::string partial_;         // an incomplete line carried to the next chunk
  bool skipping_long_ = false;  // inside a line already known to be too long
};

// A trace file that cannot be used at all: the message names the file.
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReadOptions {
  // From this size on, and with a second CPU to run on, one thread reads and
  // parses while the caller's thread takes the events: the same events in the
  // same order, in about half the time.
  std::uint64_t parallel_from_bytes = 8ull << 20;
};

// Reads the whole file through `sink`, always on the calling thread. Throws
// TraceError when the file cannot be opened or read, is empty, or holds no
// valid line.
ReadStats read_trace_file(const std::string& path, const EventBatchSink& sink, const ReadOptions& options = {});

}  // namespace derodu
