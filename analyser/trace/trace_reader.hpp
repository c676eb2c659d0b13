// Reading trace files: blocks of bytes cut into lines (their grammar is in
// trace_line.hpp), line numbers and the count of malformed lines, and a
// reading thread for large files.
//
// A trace's content ends at its first zero byte: the mapped writer's file is
// its lines then zero bytes up to its size, until a normal end truncates it,
// and a line stands whole once its first byte is stored. So a process that
// ended without its finaliser leaves a zero tail, which is not malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trace/site_join.hpp"
#include "trace/trace_line.hpp"

namespace derodu {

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
  std::uint64_t bytes = 0;  // of the content: up to the first zero byte
  // From the first zero byte to the end: what a process that did not end
  // normally left unwritten (and, past a line it never stored, any later lines).
  std::uint64_t zero_tail_bytes = 0;
  static constexpr std::size_t kMalformedKept = 5;
};

using EventBatchSink = std::function<void(std::span<const TraceEvent>)>;

// Turns a byte stream, fed in chunks of any size, into batches of events.
// Memory is bounded by the chunk size, never by the length of the stream.
class LineSplitter {
 public:
  explicit LineSplitter(EventBatchSink sink);

  // A finished file: bytes from its first zero byte on are its zero tail.
  void feed(const char* data, std::size_t size);
  // A file still written: takes the bytes up to the first zero byte (a line
  // not stored yet) and returns how many it took; the caller offers the rest
  // again later.
  std::size_t feed_content(const char* data, std::size_t size);
  // Call once at the end of the stream: deals with a last line without a line feed.
  void finish();
  const ReadStats& stats() const { return stats_; }
  // Each event's site from `sites` (not owned; it outlives the splitter),
  // fed from the first byte of the stream on. Without, sites stay 0.
  void join_sites(SiteJoin* sites) { sites_ = sites; }

 private:
  const char* parse_complete_lines(const char* begin, const char* end);
  void parse_one(std::string_view line, std::uint64_t offset);
  void join_fast_lines(std::span<TraceEvent> events, std::uint64_t offset);
  std::uint64_t offset_of(const char* p) const {
    return chunk_offset_ + static_cast<std::uint64_t>(p - chunk_data_);
  }
  void note_malformed(LineError error);
  void flush_batch();

  EventBatchSink sink_;
  ReadStats stats_;
  std::vector<TraceEvent> batch_;  // fixed size; the first batch_size_ are filled
  std::size_t batch_size_ = 0;
  std::string partial_;         // an incomplete line carried to the next chunk
  bool skipping_long_ = false;  // inside a line already known to be too long
  bool in_zero_tail_ = false;   // feed() met the first zero byte
  SiteJoin* sites_ = nullptr;
  // The chunk being parsed: where it starts in the stream, and in memory.
  std::uint64_t chunk_offset_ = 0;
  const char* chunk_data_ = nullptr;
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
  // A descriptor of the trace that the caller holds: its file is read (opened
  // anew, from its start), whatever `path` holds now; `path` names it in messages.
  int descriptor = -1;
};

// The sites file beside the trace (TRACE.sites), joined to its lines when
// its header names the trace, or `original`: the file a copy was made from.
struct SitesWanted {
  std::optional<TraceIdentity> original;
  std::function<void()> found;  // called before the first event when the trace has sites
  bool wanted = true;           // false: the trace is read without its sites
};

// Reads the whole file through `sink`, always on the calling thread. Throws
// TraceError when the file cannot be opened or read, is empty, or holds no
// valid line.
ReadStats read_trace_file(const std::string& path, const EventBatchSink& sink, const ReadOptions& options = {},
                          const SitesWanted& sites = {});

}  // namespace derodu
