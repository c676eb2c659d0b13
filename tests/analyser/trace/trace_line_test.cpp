// The trace line grammar: only what "%d|%lx|%lld|%d\n" can write is valid,
// and the fast parser agrees with the careful one wherever a line lies.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "trace/trace_line.hpp"
#include "trace/trace_reader.hpp"

namespace derodu {
namespace {

struct LineCase {
  const char* line;
  LineError error;
  EventKind kind = EventKind::release;
  std::uint64_t address = 0;
  std::int64_t ts = 0;
  std::int32_t tid = 0;
};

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

void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class LineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCases, CarefulParser) {
  const LineCase& c = GetParam();
  TraceEvent ev;
  ASSERT_EQ(parse_line(c.line, ev), c.error) << describe(parse_line(c.line, ev));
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
  for (std::size_t tail_lines : {1, 12}) {
    SCOPED_TRACE(tail_lines);
    std::vector<TraceEvent> events;
    LineSplitter splitter([&](std::span<const TraceEvent> b) { events.insert(events.end(), b.begin(), b.end()); });
    std::string text = std::string("1|5|5|5\n") + c.line + "\n";
    for (std::size_t i = 0; i < tail_lines; ++i) text += "1|6|6|6\n";
    splitter.feed(text.data(), text.size());
    splitter.finish();
    bool valid = c.error == LineError::none;
    ASSERT_EQ(events.size(), (valid ? 2u : 1u) + tail_lines);
    EXPECT_EQ(splitter.stats().malformed, valid ? 0u : 1u);
    if (valid) {
      EXPECT_EQ(events[1].address, c.address);
      EXPECT_EQ(events[1].timestamp, c.ts);
      EXPECT_EQ(events[1].tid, c.tid);
      EXPECT_EQ(events[1].line, 2u);
    } else {
      EXPECT_EQ(splitter.stats().first_malformed.at(0).line, 2u);
      EXPECT_EQ(splitter.stats().first_malformed.at(0).error, c.error);
    }
    EXPECT_EQ(events.back().line, 2u + tail_lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LineCases, ::testing::ValuesIn(kLines));


// Text laid out so that its last byte is the last readable one: a read past
// it faults instead of passing unseen.
class GuardedText {
 public:
  explicit GuardedText(std::string_view text) {
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (text.size() / page + 2) * page;
    void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(base);
    char* guard = base_ + size_ - page;
    if (::mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = guard - text.size();
    std::memcpy(data_, text.data(), text.size());
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  ~GuardedText() { ::munmap(base_, size_); }
  const char* data() const { return data_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The fast parser reads ahead of a line start; at the end of a block there is
// nothing readable after the last '\n'. Every field length, as the last line
// of a block and as the one before a last short line, read from a block that
// ends where readable memory does.
TEST(FastParser, ReadsNothingPastTheEndOfTheBlock) {
  const char* addresses[] = {"0", "a", "12345678", "123456789", "fedcba987654321", "ffffffffffffffff"};
  const char* timestamps[] = {"0",  "-1", "12345678", "1234567890123456", "12345678901234567",
                              "-9223372036854775808", "9223372036854775807"};
  const char* tids[] = {"0", "-214748", "1234567", "-1234567", "12345678", "1234567890", "-2147483648"};
  for (const char* address : addresses)
    for (const char* ts : timestamps)
      for (const char* tid : tids)
        for (const char* after : {"", "0|0|0|0\n"}) {
          std::string line = std::string("1|") + address + "|" + ts + "|" + tid;
          SCOPED_TRACE(line + "\\n" + after);
          TraceEvent want;
          ASSERT_EQ(parse_line(line, want), LineError::none);
          std::string text = "1|5|5|5\n" + line + "\n" + after;
          GuardedText block(text);
          TraceEvent events[3];
          const char* cursor = block.data();
          std::size_t parsed = parse_lines_fast(cursor, block.data() + text.size(), 1, events);
          if (parsed < 2) {
            // Too long for the look-ahead: left to the careful parser, untouched.
            EXPECT_GT(line.size() + 1, 48u);
            EXPECT_EQ(parsed, 1u);
            EXPECT_EQ(cursor, block.data() + 8);
            continue;
          }
          EXPECT_EQ(parsed, *after ? 3u : 2u);
          EXPECT_EQ(cursor, block.data() + text.size());
          EXPECT_EQ(events[1].address, want.address);
          EXPECT_EQ(events[1].timestamp, want.timestamp);
          EXPECT_EQ(events[1].tid, want.tid);
          EXPECT_EQ(events[1].line, 2u);
        }
}

// The splitter relies on where the fast parser stops: after the last line
// that fits in the room it was given, or at the start of the line it leaves
// to the careful parser.
TEST(FastParser, StopsWhenFullOrAtALineItLeaves) {
  std::string text = "1|a|1|1\n0|a|2|1\n1|A|3|1\n0|b|4|2\n";
  const char* end = text.data() + text.size();
  TraceEvent events[4];
  const char* cursor = text.data();
  EXPECT_EQ(parse_lines_fast(cursor, end, 10, std::span(events, 1)), 1u);
  EXPECT_EQ(cursor, text.data() + 8);
  EXPECT_EQ(events[0].line, 10u);
  EXPECT_EQ(parse_lines_fast(cursor, end, 11, events), 1u);
  EXPECT_EQ(events[0].line, 11u);
  EXPECT_EQ(events[0].timestamp, 2);
  EXPECT_EQ(cursor, text.data() + 16);  // "1|A|3|1": an upper-case address
  EXPECT_EQ(parse_lines_fast(cursor, end, 12, events), 0u);
  EXPECT_EQ(cursor, text.data() + 16);
}

}  // namespace
}  // namespace derodu
