#include "trace/trace_line.hpp"

#if defined(__SSE2__) && !defined(DERODU_PORTABLE_PARSER)
#include <emmintrin.h>
#endif

#include <array>
#include <cassert>
#include <cstring>
#include <limits>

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

// --- the wide path: where the block has kLookAhead bytes left to read -------
// One pass over the window at the line start marks which bytes are decimal
// and which lowercase hex digits; the fields are then found by bit scans on
// those masks instead of byte by byte. A valid line of more than 48 bytes
// (a 16-digit address with a 10-digit thread id) is left to the careful parser.
//
// The look-ahead: the wide path reads kWindow bytes at the line start whether
// the line is that long or not, the tid's first byte (which can be p[kWindow]),
// and, in the portable build, the 8-byte word that holds a field's last digits
// (up to 7 bytes past a field that ends inside the window). None of it needs to
// lie inside the line, but all of it must be readable: parse_lines_fast takes
// the wide path only where the block has kLookAhead bytes left from the line
// start, and the narrow path for the last lines of the block.

constexpr unsigned kWindow = 48;
constexpr unsigned kHexWindow = 32;  // the address ends by byte 2 + 16
constexpr std::ptrdiff_t kLookAhead = kWindow + 8;
static_assert(kWindow % 16 == 0 && kWindow <= 64, "classify fills one 64-bit mask from whole 16-byte loads");
static_assert(2 + 16 < kHexWindow && kHexWindow % 16 == 0 && kHexWindow <= kWindow,
              "the hex mask covers the longest address and its '|'");
static_assert(kLookAhead >= kWindow + 7, "the tid's first byte and a field's last word lie inside the look-ahead");

struct DigitMasks {
  std::uint64_t digit;  // bit i: p[i] is '0'..'9', for i < kWindow
  std::uint64_t hex;    // bit i: p[i] is '0'..'9' or 'a'..'f', for i < kHexWindow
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
    if (i >= kHexWindow / 16) continue;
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
    if (i < kHexWindow / 8) m.hex |= gather_high_bits(d | in_range(x, 'a', 'f')) << (8 * i);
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

inline bool wide_parse(const char*& cursor, [[maybe_unused]] const char* end, TraceEvent& ev) {
  assert(end - cursor >= kLookAhead);  // see "The look-ahead" above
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

// Reads no further than the line's '\n', which the block surely holds (it
// ends with one).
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

}  // namespace

std::size_t parse_lines_fast(const char*& cursor, const char* end, std::uint64_t first_line,
                             std::span<TraceEvent> out) {
  // The narrow path stops at a line's '\n' only: the block must end with one.
  assert(cursor == end || (cursor < end && end[-1] == '\n'));
  const char* p = cursor;
  std::size_t n = 0;
  for (; n < out.size() && p < end; ++n) {
    TraceEvent& ev = out[n];
    if (!(end - p >= kLookAhead ? wide_parse(p, end, ev) : narrow_parse(p, ev))) break;
    ev.line = first_line + n;
  }
  cursor = p;
  return n;
}

namespace {

// Without a division: the bit length gives the digit count to within one.
std::size_t decimal_digits(std::uint64_t v) {
  static constexpr std::uint64_t kPowers[] = {1ull,
                                              10ull,
                                              100ull,
                                              1000ull,
                                              10000ull,
                                              100000ull,
                                              1000000ull,
                                              10000000ull,
                                              100000000ull,
                                              1000000000ull,
                                              10000000000ull,
                                              100000000000ull,
                                              1000000000000ull,
                                              10000000000000ull,
                                              100000000000000ull,
                                              1000000000000000ull,
                                              10000000000000000ull,
                                              100000000000000000ull,
                                              1000000000000000000ull,
                                              10000000000000000000ull};
  if (v == 0) return 1;
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v));
  const unsigned guess = (bits * 1233) >> 12;  // floor(log10(2^bits)), at most one short
  return guess + (v >= kPowers[guess]);
}

std::size_t signed_length(std::int64_t v) {
  const bool negative = v < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return negative + decimal_digits(magnitude);
}

}  // namespace

std::size_t line_length(const TraceEvent& event) {
  const std::size_t hex_digits = event.address == 0 ? 1 : (67 - static_cast<std::size_t>(__builtin_clzll(event.address))) / 4;
  return 2 + hex_digits + 1 + signed_length(event.timestamp) + 1 + signed_length(event.tid) + 1;
}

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

}  // namespace derodu
