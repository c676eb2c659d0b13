#include "trace_reader.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__) && !defined(DERODU_PORTABLE_PARSER)
#include <emmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace derodu {
namespace {

constexpr unsigned char kNotHex = 0xff;

constexpr std::array<unsigned char, 256> make_hex_table() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
  return table;
}
constexpr auto kHex = make_hex_table();

constexpr std::size_t kBatchSize = 1 << 10;  // 32 KiB of events: stays in cache until the model reads them
constexpr std::size_t kReadBlock = 1 << 16;  // small enough to stay in the second-level cache while parsed

// --- the careful parser: bounds-checked, names the failing field -------------

bool parse_address(std::string_view f, std::uint64_t& out) {
  if (f.empty() || f.size() > 16 || (f[0] == '0' && f.size() > 1)) return false;
  std::uint64_t v = 0;
  for (char c : f) {
    unsigned h = kHex[static_cast<unsigned char>(c)];
    if (h == kNotHex) return false;
    v = (v << 4) | h;
  }
  out = v;
  return true;
}

// A signed decimal as printf writes it: optional '-', no leading zeros, no "-0",
// within [-(max+1), max].
bool parse_signed(std::string_view f, std::uint64_t max, std::size_t max_digits,
                  std::int64_t& out) {
  bool negative = !f.empty() && f[0] == '-';
  if (negative) f.remove_prefix(1);
  if (f.empty() || f.size() > max_digits || (f[0] == '0' && (f.size() > 1 || negative)))
    return false;
  std::uint64_t v = 0;
  for (char c : f) {
    unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9) return false;
    v = v * 10 + d;  // cannot overflow: max_digits <= 19
  }
  if (v > max + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// --- the fast parser: the hot path over a block that surely holds a '\n' -----
// It must accept exactly what parse_line accepts (the fuzz harness checks).

// Eight ASCII digits to their value, most significant first, in three
// multiplications instead of a chain of eight.
inline std::uint64_t eight_digits(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  v = ((v & 0x0f0f0f0f0f0f0f0full) * 2561) >> 8;
  v = ((v & 0x00ff00ff00ff00ffull) * 6553601) >> 16;
  return ((v & 0x0000ffff0000ffffull) * 42949672960001ull) >> 32;
}

constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of the n digits at p (n <= 19, so it cannot overflow). Wide may
// read the 8 bytes at the last digits, past the field's end.
template <bool Wide>
inline std::uint64_t decimal_value(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (; n >= 8; n -= 8, p += 8) v = v * 100000000 + eight_digits(p);
  if constexpr (Wide) {
    if (n == 0) return v;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x <<= 8 * (8 - n);  // the n digits into the top bytes; zero bytes below are worth 0
    unsigned char tail[8];
    std::memcpy(tail, &x, 8);
    return v * kPow10[n] + eight_digits(tail);
  } else {
    for (; n > 0; --n, ++p) v = v * 10 + (*p - unsigned{'0'});
    return v;
  }
}

// --- the wide path: where the block has kWindow bytes left to read ahead ----
// One pass over the window at the line start marks which bytes are decimal
// and which lowercase hex digits; the fields are then found by bit scans on
// those masks instead of byte by byte. A valid line of more than 48 bytes
// (a 16-digit address with a 10-digit thread id) is left to the careful parser.

constexpr unsigned kWindow = 48;

struct DigitMasks {
  std::uint64_t digit;  // bit i: p[i] is '0'..'9', for i < kWindow
  std::uint64_t hex;    // bit i: p[i] is '0'..'9' or 'a'..'f', for i < 32 (the address ends by 18)
};

#if defined(__SSE2__) && !defined(DERODU_PORTABLE_PARSER)
inline DigitMasks classify(const unsigned char* p) {
  // Bytes shifted so that the wanted range starts at -128: one signed compare
  // then tests the whole range.
  const __m128i to_digit = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
  const __m128i digit_limit = _mm_set1_epi8(static_cast<char>(-128 + 10));
  const __m128i to_letter = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
  const __m128i letter_limit = _mm_set1_epi8(static_cast<char>(-128 + 6));
  DigitMasks m{0, 0};
  for (unsigned i = 0; i < kWindow / 16; ++i) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i d = _mm_cmplt_epi8(_mm_add_epi8(x, to_digit), digit_limit);
    m.digit |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << (16 * i);
    if (i >= 2) continue;
    __m128i l = _mm_cmplt_epi8(_mm_add_epi8(x, to_letter), letter_limit);
    m.hex |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(d, l)))) << (16 * i);
  }
  return m;
}
#else
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr std::uint64_t bytes_of(unsigned char b) { return 0x0101010101010101ull * b; }

// High bit of each byte of x set when the byte lies in [lo, hi] (ASCII).
inline std::uint64_t in_range(std::uint64_t x, unsigned char lo, unsigned char hi) {
  std::uint64_t y = x & kLow7;  // no carry across bytes below
  std::uint64_t at_least_lo = y + bytes_of(static_cast<unsigned char>(0x80 - lo));
  std::uint64_t above_hi = y + bytes_of(static_cast<unsigned char>(0x7f - hi));
  return at_least_lo & ~above_hi & ~x & kHigh;
}

// The high bits of the eight bytes, gathered into the low eight bits.
inline std::uint64_t gather_high_bits(std::uint64_t m) { return ((m >> 7) * 0x0102040810204080ull) >> 56; }

inline DigitMasks classify(const unsigned char* p) {
  DigitMasks m{0, 0};
  for (unsigned i = 0; i < kWindow / 8; ++i) {
    std::uint64_t x;
    std::memcpy(&x, p + 8 * i, 8);
    std::uint64_t d = in_range(x, '0', '9');
    m.digit |= gather_high_bits(d) << (8 * i);
    if (i < 4) m.hex |= gather_high_bits(d | in_range(x, 'a', 'f')) << (8 * i);
  }
  return m;
}
#endif

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The n (1..8) lowercase hex digits at the start of x, first digit most significant.
inline std::uint64_t hex_value8(std::uint64_t x, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  x <<= 8 * (8 - n);  // the digits into the top bytes, zeros (worth 0) below
  std::uint64_t v = (x & (kOnes * 0x0f)) + 9 * ((x >> 6) & kOnes);
  v = ((v & 0x000f000f000f000full) << 4) | ((v & 0x0f000f000f000f00ull) >> 8);
  v = ((v & 0x000000ff000000ffull) << 8) | ((v & 0x00ff000000ff0000ull) >> 16);
  return ((v & 0x000000000000ffffull) << 16) | ((v & 0x0000ffff00000000ull) >> 32);
}

// Index of the first set bit of `bits` at or above `from` (64 when none).
inline unsigned first_from(std::uint64_t bits, unsigned from) {
  std::uint64_t above = bits & (~std::uint64_t{0} << from);
  return above ? static_cast<unsigned>(__builtin_ctzll(above)) : 64;
}

#if defined(__SSE2__) && !defined(DERODU_PORTABLE_PARSER)
// The vector steps below turn 16 digit bytes into a value in about a dozen
// instructions, where byte or word loops take ten times as many.

// The value of the 16 decimal digits at p, of which only the last `keep` count
// (the bytes before them may be anything).
inline std::uint64_t sixteen_digits(const unsigned char* p, std::size_t keep) {
  alignas(16) static constexpr unsigned char kKeepLast[32] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + keep)));
  // Pairs of digits (the first one in the low byte) to 0..99 in 16-bit lanes.
  __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(d, _mm_set1_epi16(0xff)), _mm_set1_epi16(10)),
                                _mm_srli_epi16(d, 8));
  __m128i quads = _mm_madd_epi16(pairs, _mm_set_epi16(1, 100, 1, 100, 1, 100, 1, 100));  // 0..9999
  __m128i octets = _mm_madd_epi16(_mm_packs_epi32(quads, quads), _mm_set_epi16(1, 10000, 1, 10000, 1, 10000, 1, 10000));
  auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(octets));
  return (both & 0xffffffffu) * 100000000 + (both >> 32);
}

// The n (1..19) decimal digits at p[start..]; p is the line start, and the
// vector steps read only between it and the field's end.
inline std::uint64_t decimal_field(const unsigned char* p, unsigned start, std::size_t n) {
  if (start + n < 16) return decimal_value<true>(p + start, n);
  const unsigned char* last16 = p + start + n - 16;
  if (n <= 16) return sixteen_digits(last16, n);
  std::uint64_t top = 0;  // the first 1..3 digits
  if (start + n >= 32) {
    top = sixteen_digits(last16 - 16, n - 16);
  } else {
    for (const unsigned char* q = p + start; q < last16; ++q) top = top * 10 + (*q - unsigned{'0'});
  }
  return top * 10000000000000000ull + sixteen_digits(last16, 16);
}

// The n (1..16) lowercase hex digits at q, followed by at least 16 - n readable bytes.
inline std::uint64_t hex_field(const unsigned char* q, std::size_t n) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  // Masked again after the add: a byte past the field must not spill into its neighbour.
  __m128i nibbles = _mm_and_si128(_mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)),
                                               _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('9')), _mm_set1_epi8(9))),
                                  _mm_set1_epi8(0x0f));
  // Pairs of nibbles (the first one in the low byte) to one byte each.
  __m128i bytes = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)),
                                _mm_set1_epi16(0xff));
  auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(bytes, bytes)));
  return __builtin_bswap64(packed) >> (4 * (16 - n));  // first digit most significant; the rest dropped
}
#else
inline std::uint64_t decimal_field(const unsigned char* p, unsigned start, std::size_t n) {
  return decimal_value<true>(p + start, n);
}

inline std::uint64_t hex_field(const unsigned char* q, std::size_t n) {
  return n > 8 ? hex_value8(load8(q), 8) << (4 * (n - 8)) | hex_value8(load8(q + 8), n - 8) : hex_value8(load8(q), n);
}
#endif

// A signed decimal field at p[at..], ended by `end`, of at most max_digits
// digits, no leading zeros, no "-0", within [-max - 1, max]. On success `at`
// is the index just past the terminator.
inline bool wide_signed(const unsigned char* p, std::uint64_t not_digit, unsigned& at, std::size_t max_digits,
                        std::uint64_t max, unsigned char end, std::int64_t& value) {
  bool negative = p[at] == '-';
  unsigned start = at + negative;
  unsigned stop = first_from(not_digit, start);
  std::size_t n = stop - start;
  if (n == 0 || n > max_digits || stop >= kWindow || p[stop] != end || (p[start] == '0' && (n > 1 || negative)))
    return false;
  std::uint64_t magnitude = decimal_field(p, start, n);
  if (magnitude > max + negative) return false;
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  at = stop + 1;
  return true;
}

inline bool wide_parse(const char*& cursor, TraceEvent& ev) {
  const auto* p = reinterpret_cast<const unsigned char*>(cursor);
  unsigned event = p[0] - unsigned{'0'};
  if (event > 1 || p[1] != '|') return false;
  DigitMasks m = classify(p);

  unsigned bar = first_from(~m.hex, 2);
  std::size_t n = bar - 2;
  if (n == 0 || n > 16 || p[bar] != '|' || (p[2] == '0' && n > 1)) return false;
  std::uint64_t address = hex_field(p + 2, n);

  unsigned at = bar + 1;
  std::int64_t ts, tid;
  if (!wide_signed(p, ~m.digit, at, 19, std::numeric_limits<std::int64_t>::max(), '|', ts)) return false;
  if (!wide_signed(p, ~m.digit, at, 10, std::numeric_limits<std::int32_t>::max(), '\n', tid)) return false;

  ev.kind = static_cast<EventKind>(event);
  ev.address = address;
  ev.timestamp = ts;
  ev.tid = static_cast<std::int32_t>(tid);
  cursor += at;
  return true;
}

// --- the narrow path: byte by byte, for the last lines of a block -----------

// A signed decimal field as wide_signed checks it; p moves past the terminator.
inline bool narrow_signed(const unsigned char*& p, std::size_t max_digits, std::uint64_t max, unsigned char end,
                          std::int64_t& value) {
  bool negative = *p == '-';
  p += negative;
  const unsigned char* start = p;
  while (*p - unsigned{'0'} <= 9) ++p;
  std::size_t n = static_cast<std::size_t>(p - start);
  if (n == 0 || n > max_digits || (*start == '0' && (n > 1 || negative)) || *p != end) return false;
  std::uint64_t magnitude = decimal_value<false>(start, n);
  if (magnitude > max + negative) return false;
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  ++p;
  return true;
}

// Reads no further than the line's '\n', which the block surely holds.
inline bool narrow_parse(const char*& cursor, TraceEvent& ev) {
  const auto* p = reinterpret_cast<const unsigned char*>(cursor);
  unsigned event = p[0] - unsigned{'0'};
  if (event > 1 || p[1] != '|') return false;
  p += 2;
  const unsigned char* start = p;
  std::uint64_t address = 0;
  for (unsigned h; (h = kHex[*p]) != kNotHex; ++p) address = (address << 4) | h;
  std::size_t n = static_cast<std::size_t>(p - start);
  if (n == 0 || n > 16 || (*start == '0' && n > 1) || *p != '|') return false;
  ++p;
  std::int64_t ts, tid;
  if (!narrow_signed(p, 19, std::numeric_limits<std::int64_t>::max(), '|', ts)) return false;
  if (!narrow_signed(p, 10, std::numeric_limits<std::int32_t>::max(), '\n', tid)) return false;
  ev.kind = static_cast<EventKind>(event);
  ev.address = address;
  ev.timestamp = ts;
  ev.tid = static_cast<std::int32_t>(tid);
  cursor = reinterpret_cast<const char*>(p);
  return true;
}

std::string describe_first_malformed(const ReadStats& stats) {
  if (stats.first_malformed.empty()) return {};
  const MalformedLine& m = stats.first_malformed.front();
  return "line " + std::to_string(m.line) + ": " + std::string(describe(m.error));
}

}  // namespace

std::string_view describe(LineError error) {
  switch (error) {
    case LineError::none: return "valid";
    case LineError::field_count: return "not four fields separated by '|'";
    case LineError::bad_event: return "event field is not 0 or 1";
    case LineError::bad_address: return "address field is not lowercase hex without leading zeros";
    case LineError::bad_timestamp: return "timestamp field is not a signed 64-bit decimal";
    case LineError::bad_tid: return "thread id field is not a signed 32-bit decimal";
    case LineError::too_long: return "line too long";
  }
  return "malformed";
}

LineError parse_line(std::string_view line, TraceEvent& event) {
  if (line.size() > kMaxLineLength) return LineError::too_long;
  std::string_view fields[4];
  std::size_t count = 0;
  for (std::size_t begin = 0;;) {
    std::size_t bar = line.find('|', begin);
    if (count == 4) return LineError::field_count;
    fields[count++] = line.substr(begin, bar == std::string_view::npos ? bar : bar - begin);
    if (bar == std::string_view::npos) break;
    begin = bar + 1;
  }
  if (count != 4) return LineError::field_count;

  if (fields[0] != "0" && fields[0] != "1") return LineError::bad_event;
  std::uint64_t address = 0;
  if (!parse_address(fields[1], address)) return LineError::bad_address;
  std::int64_t ts = 0;
  if (!parse_signed(fields[2], std::numeric_limits<std::int64_t>::max(), 19, ts))
    return LineError::bad_timestamp;
  std::int64_t tid = 0;
  if (!parse_signed(fields[3], std::numeric_limits<std::int32_t>::max(), 10, tid))
    return LineError::bad_tid;

  event.kind = fields[0] == "1" ? EventKind::request : EventKind::release;
  event.address = address;
  event.timestamp = ts;
  event.tid = static_cast<std::int32_t>(tid);
  return LineError::none;
}

LineSplitter::LineSplitter(EventBatchSink sink) : sink_(std::move(sink)) {
  batch_.resize(kBatchSize);
}

void LineSplitter::feed(const char* data, std::size_t size) {
  stats_.bytes += size;
  const char* end = data + size;
  if (!partial_.empty() || skipping_long_) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    if (nl == nullptr) {
      if (!skipping_long_) {
        partial_.append(data, size);
        if (partial_.size() > kMaxLineLength) {
          skipping_long_ = true;
          partial_.clear();
        }
      }
      return;
    }
    ++stats_.lines;
    if (skipping_long_) {
      note_malformed(LineError::too_long);
      skipping_long_ = false;
    } else {
      partial_.append(data, nl);
      parse_one(partial_);
      partial_.clear();
    }
    data = nl + 1;
  }
  const char* last_nl =
      static_cast<const char*>(memrchr(data, '\n', static_cast<std::size_t>(end - data)));
  if (last_nl != nullptr) data = parse_complete_lines(data, last_nl + 1);
  std::size_t tail = static_cast<std::size_t>(end - data);
  if (tail > kMaxLineLength)
    skipping_long_ = true;
  else
    partial_.assign(data, tail);
  flush_batch();
}

void LineSplitter::finish() {
  if (!partial_.empty() || skipping_long_) {
    stats_.cut_short = true;
    stats_.cut_short_line = stats_.lines + 1;
    partial_.clear();
    skipping_long_ = false;
  }
  flush_batch();
}

const char* LineSplitter::parse_complete_lines(const char* p, const char* end) {
  std::uint64_t line = stats_.lines;
  while (p < end) {
    if (batch_size_ == kBatchSize) {
      stats_.lines = line;
      flush_batch();
    }
    ++line;
    TraceEvent& ev = batch_[batch_size_];
    if (end - p >= std::ptrdiff_t{kWindow} ? wide_parse(p, ev) : narrow_parse(p, ev)) {
      ev.line = line;
      ++batch_size_;
      continue;
    }
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    stats_.lines = line;
    parse_one(std::string_view(p, static_cast<std::size_t>(nl - p)));
    p = nl + 1;
  }
  stats_.lines = line;
  return p;
}

void LineSplitter::parse_one(std::string_view text) {
  TraceEvent ev;
  LineError error = parse_line(text, ev);
  if (error != LineError::none) {
    note_malformed(error);
    return;
  }
  ev.line = stats_.lines;
  if (batch_size_ == kBatchSize) flush_batch();
  batch_[batch_size_++] = ev;
}

void LineSplitter::note_malformed(LineError error) {
  ++stats_.malformed;
  if (stats_.first_malformed.size() < ReadStats::kMalformedKept)
    stats_.first_malformed.push_back({stats_.lines, error});
}

void LineSplitter::flush_batch() {
  if (batch_size_ == 0) return;
  stats_.events += batch_size_;
  sink_(std::span<const TraceEvent>(batch_.data(), batch_size_));
  batch_size_ = 0;
}

namespace {

// Reads the file from `fd` into `splitter` until its end.
void read_all(int fd, const std::string& path, LineSplitter& splitter) {
  std::vector<char> buffer(kReadBlock);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw TraceError(path + ": cannot read: " + std::strerror(errno));
    if (got == 0) break;
    splitter.feed(buffer.data(), static_cast<std::size_t>(got));
  }
  splitter.finish();
}

bool second_cpu_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// Blocks of events from the reading thread to the caller's, in order, with
// a bounded number in flight (so memory stays bounded too).
class EventQueue {
 public:
  static constexpr std::size_t kBlockEvents = 1 << 15;
  static constexpr std::size_t kMaxBlocks = 8;

  // Reading side.
  void add(std::span<const TraceEvent> events) {
    while (!events.empty()) {
      std::size_t n = std::min(events.size(), kBlockEvents - filling_.size());
      filling_.insert(filling_.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
      events = events.subspan(n);
      if (filling_.size() == kBlockEvents) push();
    }
  }
  void close(std::exception_ptr error) {
    if (!filling_.empty()) push();
    std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = error;
    changed_.notify_all();
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Taking side: false at the end; rethrows the reading side's error.
  bool take(std::vector<TraceEvent>& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !full_.empty() || closed_; });
    if (!block.empty() || block.capacity() > 0) {
      block.clear();
      spare_.push_back(std::move(block));
    }
    if (full_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    block = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return true;
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  void push() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return full_.size() < kMaxBlocks || cancelled_; });
    full_.push_back(std::move(filling_));
    changed_.notify_all();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = {};
      filling_.reserve(kBlockEvents);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<TraceEvent>> full_;
  std::vector<std::vector<TraceEvent>> spare_;
  std::vector<TraceEvent> filling_;  // reading side only
  bool closed_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
};

struct CancelledRead {};

ReadStats read_in_parallel(int fd, const std::string& path, const EventBatchSink& sink) {
  EventQueue queue;
  ReadStats stats;
  std::thread reader([&] {
    std::exception_ptr error;
    try {
      LineSplitter splitter([&](std::span<const TraceEvent> batch) {
        if (queue.cancelled()) throw CancelledRead{};
        queue.add(batch);
      });
      read_all(fd, path, splitter);
      stats = splitter.stats();
    } catch (const CancelledRead&) {
    } catch (...) {
      error = std::current_exception();
    }
    queue.close(error);
  });
  try {
    std::vector<TraceEvent> block;
    while (queue.take(block)) sink(block);
  } catch (...) {
    queue.cancel();
    reader.join();
    throw;
  }
  reader.join();
  return stats;
}

}  // namespace

ReadStats read_trace_file(const std::string& path, const EventBatchSink& sink, const ReadOptions& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TraceError(path + ": cannot open: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) throw TraceError(path + ": is a directory, not a trace file");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  ReadStats stats;
  bool parallel = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= options.parallel_from_bytes &&
                  second_cpu_available();
  if (parallel) {
    stats = read_in_parallel(fd, path, sink);
  } else {
    LineSplitter splitter(sink);
    read_all(fd, path, splitter);
    stats = splitter.stats();
  }

  if (stats.bytes == 0) throw TraceError(path + ": empty trace file (no lock events)");
  if (stats.events == 0) {
    if (stats.malformed > 0)
      throw TraceError(path + ": " + describe_first_malformed(stats) + "; no valid trace line (" +
                       std::to_string(stats.malformed) + " malformed)");
    throw TraceError(path + ": line " + std::to_string(stats.cut_short_line) +
                     ": cut short (no line feed); no valid trace line");
  }
  return stats;
}

}  // namespace derodu
