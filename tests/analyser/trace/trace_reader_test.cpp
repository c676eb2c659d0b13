// Reading traces: blocks cut into lines, malformed and cut-short lines counted
// and named, whole files read serially or by a reading thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "trace/trace_analysis.hpp"
#include "trace/trace_reader.hpp"
#include "scratch_dir.hpp"

namespace derodu {
namespace {

// Checks trace reading at two levels: LineSplitter on text held in memory, and read_trace_file on
// files in a scratch directory. The splitter tests mostly go through `split`, which cuts the text
// into pieces of a chosen size and gathers the events and statistics, so that one text can be
// tried with different block borders. The file tests write a trace, read it with a consumer
// callback and, where it matters, run the serial and the threaded reader on the same file.
// Expected line numbers count from 1 and include malformed lines.
struct Collected {
  std::vector<TraceEvent> events;
  ReadStats stats;
};

// Feeds the text in pieces of `chunk` bytes, the last one shorter if need be: 15 bytes with a
// chunk of 4 go in as 4, 4, 4 and 3. The chunk must not be 0, or the loop would never advance.
Collected split(std::string_view text, std::size_t chunk) {
  Collected c;
  LineSplitter s([&](std::span<const TraceEvent> b) { c.events.insert(c.events.end(), b.begin(), b.end()); });
  for (std::size_t i = 0; i < text.size(); i += chunk) s.feed(text.data() + i, std::min(chunk, text.size() - i));
  // Has to come before the statistics are taken: only here does the splitter learn that a last
  // line without a line feed will not be completed.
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
  // The last line would parse as it stands, but without its line feed nobody can tell whether more
  // digits were to follow, so it yields no event and is not counted as malformed either.
  auto c = split("1|a|1|1\n0|a|2|1", 4);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_TRUE(c.stats.cut_short);
  EXPECT_EQ(c.stats.cut_short_line, 2u);
  EXPECT_EQ(c.stats.malformed, 0u);
}

TEST(LineSplitter, ChunkBoundariesDoNotChangeTheResult) {
  std::string text;
  // Every seventh line is bad, starting with i = 3, which makes 43 malformed lines and 257 events
  // out of 300.
  for (int i = 0; i < 300; ++i) text += (i % 7 == 3 ? "bad|line\n" : "1|" + std::to_string(100 + i) + "|" + std::to_string(i) + "|7\n");
  auto whole = split(text, text.size());
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    auto c = split(text, chunk);
    // Fatal on a mismatch, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(c.events.size(), whole.events.size()) << chunk;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(c.events[i].line, whole.events[i].line);
      EXPECT_EQ(c.events[i].address, whole.events[i].address);
      EXPECT_EQ(c.events[i].timestamp, whole.events[i].timestamp);
    }
    EXPECT_EQ(c.stats.malformed, whole.stats.malformed);
    EXPECT_EQ(c.stats.lines, 300u);
  }
}

TEST(LineSplitter, HugeFieldIsOneMalformedLineAndReadingGoesOn) {
  // The address is longer than either chunk size, so the line is spread over several feeds and
  // never seen in one piece. It must still count as one line, with the next one numbered 3.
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

// A process that did not end normally leaves the mapped writer's file as its
// lines then zero bytes: the content ends at the first zero byte, whatever
// follows it (a line reserved but never stored leaves a gap before later ones).
TEST(LineSplitter, TheFirstZeroByteEndsTheContent) {
  const std::string zeros(1000, '\0');
  const std::string gap(16, '\0');
  // In the gap case the 8-byte line after the gap belongs to the tail too: 16 + 8 + 1000 bytes. A
  // torn line directly before the zeros counts as cut short, whereas zeros at a line start are a
  // normal end.
  struct Case {
    const char* what;
    std::string text;
    std::size_t events;
    bool cut_short;
    std::uint64_t zero_tail_bytes;
  } cases[] = {
      {"zero tail", "1|a|1|1\n0|a|2|1\n" + zeros, 2, false, 1000},
      {"a gap then more lines", "1|a|1|1\n" + gap + "0|a|2|1\n" + zeros, 1, false, 16 + 8 + 1000},
      {"a torn last line then zeros", "1|a|1|1\n0|a|2" + zeros, 1, true, 1000},
      {"zeros only", zeros, 0, false, 1000},
      {"no zero", "1|a|1|1\n", 1, false, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 3u, 64u, 1u << 20}) {
      auto got = split(c.text, chunk);
      EXPECT_EQ(got.events.size(), c.events) << c.what << ", chunk " << chunk;
      EXPECT_EQ(got.stats.malformed, 0u) << c.what << ", chunk " << chunk;
      EXPECT_EQ(got.stats.cut_short, c.cut_short) << c.what << ", chunk " << chunk;
      EXPECT_EQ(got.stats.zero_tail_bytes, c.zero_tail_bytes) << c.what << ", chunk " << chunk;
      // Each byte is counted once, as content or as tail: the gap case gives 8 + 1024 = 1032, the
      // length of its text.
      EXPECT_EQ(got.stats.bytes + got.stats.zero_tail_bytes, c.text.size()) << c.what << ", chunk " << chunk;
    }
  }
}

TEST(LineSplitter, ContentStopsBeforeAZeroByteForTheCallerToOfferAgain) {
  std::vector<TraceEvent> events;
  LineSplitter s([&](std::span<const TraceEvent> b) { events.insert(events.end(), b.begin(), b.end()); });
  const std::string stored = std::string("1|a|1|1\n") + std::string(8, '\0');
  // Unlike feed, feed_content does not take a zero byte as the final end. It returns how many
  // bytes it took, here the 8 of the first line, and the caller offers the rest again from there.
  EXPECT_EQ(s.feed_content(stored.data(), stored.size()), 8u);
  EXPECT_EQ(s.feed_content(stored.data() + 8, 8), 0u);
  const std::string later = "0|a|2|1\n";
  EXPECT_EQ(s.feed_content(later.data(), later.size()), 8u);
  s.finish();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].line, 2u);
  EXPECT_EQ(s.stats().zero_tail_bytes, 0u);
}

class TraceFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Gives the message of the TraceError, or "no error" if reading succeeds, which then fails the
  // caller's search for the path. Other exception types are not caught and fail the test
  // themselves.
  std::string error_of(const std::string& path) {
    try {
      read_trace_file(path, [](std::span<const TraceEvent>) {});
    } catch (const TraceError& e) {
      return e.what();
    }
    return "no error";
  }
  ScratchDir scratch_{"reader"};
  // Must stay declared after scratch_: members are initialised in order of declaration, and this
  // one reads the path of the other.
  std::string dir_ = scratch_.path();
};

TEST_F(TraceFile, UnusableFilesAreOneLineErrorsNamingTheFile) {
  std::string empty = write("lock.info.1", "");
  // Neither line is valid, so the file has no usable event, and the message is expected to point
  // at the first bad line.
  std::string bad = write("lock.info.2", "nonsense\n1|A|1|1\n");
  std::string cut = write("lock.info.3", "1|a|1|1");
  std::string zeros = write("lock.info.9", std::string(4096, '\0'));
  struct Case {
    std::string path;
    std::string says;
  } cases[] = {{empty, "empty"},
               {bad, "line 1:"},
               {cut, "line 1: cut short"},
               {zeros, "empty"},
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
    count += b.size();
    // Line i + 1 holds timestamp i and no line is bad, so the last event must carry line number
    // 200000.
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
    if (i % 50000 == 7) text += "malformed\n";
  }
  text += "1|a|1";  // cut short
  std::string path = write("lock.info.5", text);
  auto collect = [&](std::uint64_t parallel_from) {
    std::vector<TraceEvent> events;
    ReadStats stats = read_trace_file(
        path, [&](std::span<const TraceEvent> b) { events.insert(events.end(), b.begin(), b.end()); },
        ReadOptions{parallel_from});
    return std::pair{events, stats};
  };
  // The argument is the limit from which a file is read in parallel: UINT64_MAX keeps this one
  // serial, 0 brings in the reading thread.
  auto [serial, serial_stats] = collect(UINT64_MAX);
  auto [parallel, parallel_stats] = collect(0);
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

TEST_F(TraceFile, AZeroTailIsReadAsTheEndByEitherReader) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "1|abc|" + std::to_string(i) + "|1\n";
  // The 3 MiB of zeros must show up only in zero_tail_bytes. The text before them ends with a line
  // feed, so the last line is not cut short.
  std::string path = write("lock.info.10", text + std::string(3 << 20, '\0'));
  for (std::uint64_t parallel_from : {UINT64_MAX, std::uint64_t{0}}) {
    std::uint64_t count = 0;
    ReadStats stats = read_trace_file(path, [&](std::span<const TraceEvent> b) { count += b.size(); },
                                      ReadOptions{parallel_from});
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(stats.malformed, 0u);
    EXPECT_FALSE(stats.cut_short);
    EXPECT_EQ(stats.bytes, text.size());
    EXPECT_EQ(stats.zero_tail_bytes, 3u << 20);
  }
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
                     // Thrown with most of the 400000 events still to come, so the exception has
                     // to get out of read_trace_file while there is file left to read.
                     if (seen > 50000) throw std::runtime_error("consumer gave up");
                   },
                   ReadOptions{0}),
               std::runtime_error);
}

// Only the last path component counts, and what follows "lock.info." must be a plain decimal
// number: not empty, without a leading zero and with nothing after it.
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
