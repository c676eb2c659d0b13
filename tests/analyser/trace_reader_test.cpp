// Reading trace lines: only what "%d|%lx|%lld|%d\n" can write is valid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "trace_analysis.hpp"
#include "trace_reader.hpp"

namespace derodu {
namespace {

// Tests reading from single lines up to whole files. A table of lines with their expected outcome
// is run twice, once through parse_line and once through LineSplitter with valid lines around each
// entry, so both ways of parsing are held to the same answers. Further splitter tests use `split`
// to vary where the text is cut into blocks and look at line numbers and counters. The last group
// writes traces to a temporary directory and checks read_trace_file: its error messages, its
// serial and parallel modes, and a consumer that throws.
struct LineCase {
  const char* line;
  LineError error;
  // The defaults let a row for a bad line give just the text and the error; the tests do not
  // compare the values from here on for such rows.
  EventKind kind = EventKind::release;
  std::uint64_t address = 0;
  std::int64_t ts = 0;
  std::int32_t tid = 0;
};

// Rows sit on both sides of each limit, such as 2147483647 and 2147483648 for the thread id. The
// longest valid line has 51 characters (1 + 16 + 20 + 11 and three bars); the last row has 54 and
// is expected to fail for its length, not for its thread id.
const LineCase kLines[] = {
    {"1|1000|5|42", LineError::none, EventKind::request, 0x1000, 5, 42},
    {"0|0|0|0", LineError::none, EventKind::release, 0, 0, 0},
    {"1|abcdef|-5|-1", LineError::none, EventKind::request, 0xabcdef, -5, -1},
    {"1|ffffffffffffffff|9223372036854775807|2147483647", LineError::none, EventKind::request,
     0xffffffffffffffffull, INT64_MAX, INT32_MAX},
    {"0|1|-9223372036854775808|-2147483648", LineError::none, EventKind::release, 1, INT64_MIN, INT32_MIN},
    // field lengths around the fast path's 8- and 16-digit steps, and a typical line
    {"1|55d0c3b0e0e8|1726000712633995472|41247", LineError::none, EventKind::request, 0x55d0c3b0e0e8,
     1726000712633995472, 41247},
    {"0|12345678|123456789012|12345678", LineError::none, EventKind::release, 0x12345678, 123456789012, 12345678},
    {"1|123456789|1234567890123456|123456789", LineError::none, EventKind::request, 0x123456789, 1234567890123456,
     123456789},
    {"1|fedcba987654321|12345678901234567|-1234567890", LineError::none, EventKind::request, 0xfedcba987654321,
     12345678901234567, -1234567890},
    {"0|a0a0a0a0a0a0a0a0|-123456789012345678|1000000000", LineError::none, EventKind::release,
     0xa0a0a0a0a0a0a0a0ull, -123456789012345678, 1000000000},
    {"1|100|1000000000000000000|10", LineError::none, EventKind::request, 0x100, 1000000000000000000, 10},
    // event
    {"2|a|1|1", LineError::bad_event},
    {"01|a|1|1", LineError::bad_event},
    {"-1|a|1|1", LineError::bad_event},
    {" 1|a|1|1", LineError::bad_event},
    {"|a|1|1", LineError::bad_event},
    // address: lowercase hex, no prefix, no leading zeros, at most 64 bits
    {"1|0a|1|1", LineError::bad_address},
    {"1|00|1|1", LineError::bad_address},
    {"1|A|1|1", LineError::bad_address},
    {"1|aBc|1|1", LineError::bad_address},
    {"1|0x1|1|1", LineError::bad_address},
    {"1||1|1", LineError::bad_address},
    {"1|g|1|1", LineError::bad_address},
    {"1|10000000000000000|1|1", LineError::bad_address},
    // timestamp: signed 64-bit decimal as printf writes it
    {"1|a|01|1", LineError::bad_timestamp},
    {"1|a|-0|1", LineError::bad_timestamp},
    {"1|a|+5|1", LineError::bad_timestamp},
    {"1|a|9223372036854775808|1", LineError::bad_timestamp},
    {"1|a|-9223372036854775809|1", LineError::bad_timestamp},
    {"1|a|99999999999999999999|1", LineError::bad_timestamp},
    {"1|a||1", LineError::bad_timestamp},
    {"1|a|1 |1", LineError::bad_timestamp},
    {"1|a|-|1", LineError::bad_timestamp},
    // thread id: signed 32-bit decimal, nothing after it
    {"1|a|1|2147483648", LineError::bad_tid},
    {"1|a|1|-2147483649", LineError::bad_tid},
    {"1|a|1|01", LineError::bad_tid},
    {"1|a|1|-0", LineError::bad_tid},
    {"1|a|1|1x", LineError::bad_tid},
    {"1|a|1|1\r", LineError::bad_tid},
    {"1|a|1|", LineError::bad_tid},
    // shape
    {"1|a|1|1|", LineError::field_count},
    {"1|a|1", LineError::field_count},
    {"", LineError::field_count},
    {"garbage", LineError::field_count},
    {"1|aaaaaaaaaaaaaaaa|-9223372036854775808|-2147483648000", LineError::too_long},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. A failing row is then shown as its trace line instead of as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class LineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCases, CarefulParser) {
  const LineCase& c = GetParam();
  TraceEvent ev;
  // The second parse_line call is evaluated only if the assertion fails, to put the actual error
  // into words.
  ASSERT_EQ(parse_line(c.line, ev), c.error) << describe(parse_line(c.line, ev));
  // A rejected line has no expected fields, so the contents of ev are not looked at.
  if (c.error != LineError::none) return;
  EXPECT_EQ(ev.kind, c.kind);
  EXPECT_EQ(ev.address, c.address);
  EXPECT_EQ(ev.timestamp, c.ts);
  EXPECT_EQ(ev.tid, c.tid);
}

// The hot path parses whole blocks on its own; it must agree with the careful parser.
// It reads ahead where the block has room, so each line is tried near the end
// of the block and again with a long tail of lines after it.
TEST_P(LineCases, FastPathAgrees) {
  const LineCase& c = GetParam();
  // One line leaves 8 bytes after the tested line, twelve leave 96.
  for (std::size_t tail_lines : {1, 12}) {
    SCOPED_TRACE(tail_lines);
    std::vector<TraceEvent> events;
    LineSplitter splitter([&](std::span<const TraceEvent> b) { events.insert(events.end(), b.begin(), b.end()); });
    std::string text = std::string("1|5|5|5\n") + c.line + "\n";
    for (std::size_t i = 0; i < tail_lines; ++i) text += "1|6|6|6\n";
    splitter.feed(text.data(), text.size());
    splitter.finish();
    bool valid = c.error == LineError::none;
    // With twelve tail lines, a valid row gives 14 events and a bad one 13. Fatal on a mismatch,
    // since events[1] is read below.
    ASSERT_EQ(events.size(), (valid ? 2u : 1u) + tail_lines);
    EXPECT_EQ(splitter.stats().malformed, valid ? 0u : 1u);
    if (valid) {
      EXPECT_EQ(events[1].address, c.address);
      EXPECT_EQ(events[1].timestamp, c.ts);
      EXPECT_EQ(events[1].tid, c.tid);
      EXPECT_EQ(events[1].line, 2u);
    } else {
      // at() throws if no malformed line was recorded, so the test fails instead of reading past
      // the end of the list.
      EXPECT_EQ(splitter.stats().first_malformed.at(0).line, 2u);
      EXPECT_EQ(splitter.stats().first_malformed.at(0).error, c.error);
    }
    // A malformed line still takes up a number, so the last event has the same line number for
    // valid and bad rows.
    EXPECT_EQ(events.back().line, 2u + tail_lines);
  }
}

// Runs both TEST_P bodies once for each row of kLines; a row added to the table needs no other
// change.
INSTANTIATE_TEST_SUITE_P(Table, LineCases, ::testing::ValuesIn(kLines));

struct Collected {
  std::vector<TraceEvent> events;
  ReadStats stats;
};

// Hands the text to one splitter in pieces of `chunk` bytes, which must be greater than 0 for the
// loop to advance. The events are copied out of each batch, so the result does not show how they
// were grouped.
Collected split(std::string_view text, std::size_t chunk) {
  Collected c;
  LineSplitter s([&](std::span<const TraceEvent> b) { c.events.insert(c.events.end(), b.begin(), b.end()); });
  for (std::size_t i = 0; i < text.size(); i += chunk) s.feed(text.data() + i, std::min(chunk, text.size() - i));
  // Ends the input; the check for an unfinished last line depends on it, so the statistics are
  // read afterwards.
  s.finish();
  c.stats = s.stats();
  return c;
}

TEST(LineSplitter, CountsMalformedLinesAndNamesTheFirstByNumber) {
  std::string text = "1|a|1|1\ngarbage\n0|a|2|1\n1|A|3|1\n";
  for (int i = 0; i < 10; ++i) text += "x\n";
  text += "0|b|9|2\n";
  auto c = split(text, text.size());
  EXPECT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.stats.malformed, 12u);
  ASSERT_EQ(c.stats.first_malformed.size(), ReadStats::kMalformedKept);
  EXPECT_EQ(c.stats.first_malformed[0].line, 2u);
  EXPECT_EQ(c.stats.first_malformed[1].line, 4u);
  EXPECT_EQ(c.stats.first_malformed[1].error, LineError::bad_address);
  EXPECT_EQ(c.events.back().line, 15u);
  EXPECT_FALSE(c.stats.cut_short);
}

TEST(LineSplitter, CutOffLastLineIsReportedAndNotUsed) {
  auto c = split("1|a|1|1\n0|a|2|1", 4);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_TRUE(c.stats.cut_short);
  EXPECT_EQ(c.stats.cut_short_line, 2u);
  EXPECT_EQ(c.stats.malformed, 0u);
}

TEST(LineSplitter, ChunkBoundariesDoNotChangeTheResult) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += (i % 7 == 3 ? "bad|line\n" : "1|" + std::to_string(100 + i) + "|" + std::to_string(i) + "|7\n");
  // The text fed in one piece is the reference for the cuts below, which go down to one byte at a
  // time.
  auto whole = split(text, text.size());
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    auto c = split(text, chunk);
    ASSERT_EQ(c.events.size(), whole.events.size()) << chunk;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(c.events[i].line, whole.events[i].line);
      EXPECT_EQ(c.events[i].address, whole.events[i].address);
      EXPECT_EQ(c.events[i].timestamp, whole.events[i].timestamp);
    }
    EXPECT_EQ(c.stats.malformed, whole.stats.malformed);
    // Counts malformed lines as well as valid ones.
    EXPECT_EQ(c.stats.lines, 300u);
  }
}

TEST(LineSplitter, HugeFieldIsOneMalformedLineAndReadingGoesOn) {
  std::string text = "1|a|1|1\n1|" + std::string(3'000'000, 'a') + "|1|1\n0|a|2|1\n";
  for (std::size_t chunk : {4096u, 1u << 20}) {
    auto c = split(text, chunk);
    EXPECT_EQ(c.events.size(), 2u);
    EXPECT_EQ(c.stats.malformed, 1u);
    ASSERT_FALSE(c.stats.first_malformed.empty());
    EXPECT_EQ(c.stats.first_malformed[0].line, 2u);
    EXPECT_EQ(c.stats.first_malformed[0].error, LineError::too_long);
    EXPECT_EQ(c.events.back().line, 3u);
  }
  auto unterminated = split("1|a|1|1\n" + std::string(100'000, '7'), 4096);
  EXPECT_TRUE(unterminated.stats.cut_short);
  EXPECT_EQ(unterminated.stats.cut_short_line, 2u);
}

class TraceFile : public ::testing::Test {
 protected:
  // Gives each test a directory of its own. If it cannot be made, the fatal assertion keeps the
  // test body from running.
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place;
    // dir_ takes the finished name afterwards.
    char tmpl[] = "/tmp/derodu-reader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Also runs after a failed assertion in the test body, so the large traces do not pile up in
  // /tmp.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before the path is handed back.
    std::ofstream(path) << text;
    return path;
  }
  // Reads with a consumer that ignores the events, since only the message matters. "no error"
  // contains neither the path nor an expected phrase, so a read that succeeds by mistake fails the
  // checks.
  std::string error_of(const std::string& path) {
    try {
      read_trace_file(path, [](std::span<const TraceEvent>) {});
    } catch (const TraceError& e) {
      return e.what();
    }
    return "no error";
  }
  std::string dir_;
};

TEST_F(TraceFile, UnusableFilesAreOneLineErrorsNamingTheFile) {
  std::string empty = write("lock.info.1", "");
  std::string bad = write("lock.info.2", "nonsense\n1|A|1|1\n");
  std::string cut = write("lock.info.3", "1|a|1|1");
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {{empty, "empty"},
               {bad, "line 1:"},
               {cut, "line 1: cut short"},
               {dir_ + "/missing", "cannot open"},
               {dir_, "is a directory"}};
  for (const Case& c : cases) {
    std::string e = error_of(c.path);
    EXPECT_NE(e.find(c.path + ":"), std::string::npos) << e;
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos) << e;
  }
}

TEST_F(TraceFile, ReadsEveryEventOfALargeFileThroughSmallBatches) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += (i % 2 ? "0|" : "1|") + std::string("deadbeef|") + std::to_string(i) + "|3\n";
  std::string path = write("lock.info.4", text);
  std::uint64_t count = 0, last = 0;
  ReadStats stats = read_trace_file(path, [&](std::span<const TraceEvent> b) {
    // The sum shows that no event is lost or delivered twice between batches, and the last line
    // number that the numbering carries on across them.
    count += b.size();
    last = b.back().line;
  });
  EXPECT_EQ(count, 200000u);
  EXPECT_EQ(last, 200000u);
  EXPECT_EQ(stats.events, 200000u);
}

TEST_F(TraceFile, ParallelReadingGivesTheSameEventsInTheSameOrder) {
  std::string text;
  for (int i = 0; i < 300000; ++i) {
    text += (i % 2 ? "0|" : "1|") + std::to_string(1000 + i % 977) + "|" + std::to_string(i * 3) + "|" +
            std::to_string(i % 13) + "\n";
    // Six times, for i = 7 up to 250007. These lines shift the numbers of those after them, so
    // both readers must number alike for the comparison of `line` to hold.
    if (i % 50000 == 7) text += "malformed\n";
  }
  text += "1|a|1";  // cut short
  std::string path = write("lock.info.5", text);
  // Reads the same file with a given parallel limit: UINT64_MAX for the serial reader, 0 for the
  // parallel one.
  auto collect = [&](std::uint64_t parallel_from) {
    std::vector<TraceEvent> events;
    ReadStats stats = read_trace_file(
        path, [&](std::span<const TraceEvent> b) { events.insert(events.end(), b.begin(), b.end()); },
        ReadOptions{parallel_from});
    return std::pair{events, stats};
  };
  auto [serial, serial_stats] = collect(UINT64_MAX);
  auto [parallel, parallel_stats] = collect(0);
  // Fatal on a mismatch, as the loop uses the serial size to index both vectors.
  ASSERT_EQ(parallel.size(), serial.size());
  for (std::size_t i = 0; i < serial.size(); ++i) {
    ASSERT_EQ(parallel[i].line, serial[i].line);
    ASSERT_EQ(parallel[i].address, serial[i].address);
    ASSERT_EQ(parallel[i].timestamp, serial[i].timestamp);
    ASSERT_EQ(parallel[i].tid, serial[i].tid);
  }
  EXPECT_EQ(parallel_stats.malformed, 6u);
  EXPECT_EQ(parallel_stats.malformed, serial_stats.malformed);
  EXPECT_EQ(parallel_stats.first_malformed[0].line, serial_stats.first_malformed[0].line);
  EXPECT_TRUE(parallel_stats.cut_short);
  EXPECT_EQ(parallel_stats.cut_short_line, serial_stats.cut_short_line);
}

TEST_F(TraceFile, AFailingConsumerStopsTheParallelReader) {
  std::string text;
  for (int i = 0; i < 400000; ++i) text += "1|abc|" + std::to_string(i) + "|1\n";
  std::string path = write("lock.info.6", text);
  std::size_t seen = 0;
  EXPECT_THROW(read_trace_file(
                   path,
                   [&](std::span<const TraceEvent> b) {
                     seen += b.size();
                     // Gives up after a little over 50000 of 400000 events. The caller must
                     // receive this same exception type, not a TraceError or a normal return.
                     if (seen > 50000) throw std::runtime_error("consumer gave up");
                   },
                   ReadOptions{0}),
               std::runtime_error);
}

// The number is taken from the file name alone, so a matching directory, as in the last case, does
// not count. "0123" and "12a" are refused as a whole, not read as 123 or 12.
TEST(TraceName, PidComesFromTheFileName) {
  EXPECT_EQ(pid_from_path("/tmp/lock.info.123"), 123);
  EXPECT_EQ(pid_from_path("lock.info.7"), 7);
  EXPECT_EQ(pid_from_path("/x/lock.info.0123"), std::nullopt);
  EXPECT_EQ(pid_from_path("/x/lock.info."), std::nullopt);
  EXPECT_EQ(pid_from_path("/x/lock.info.12a"), std::nullopt);
  EXPECT_EQ(pid_from_path("/x/trace.txt"), std::nullopt);
  EXPECT_EQ(pid_from_path("/lock.info.3/trace"), std::nullopt);
}

}  // namespace
}  // namespace derodu
