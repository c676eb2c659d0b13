/*
 * Formats numbers, bytes and foreign text for a terminal and lays out tables. Column widths are
 * counted in code points by display_width(), and the header's colour codes are added after the
 * padding so that they shift nothing. Table collects rows first and measures them in render(),
 * since a column's width depends on its longest cell.
 */
#include "base/text_style.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace derodu {

std::string format_duration(std::uint64_t ns) {
  if (ns == 0) return "0";
  if (ns < 1000) return fmt::format("{} ns", ns);
  static constexpr const char* kUnits[] = {"µs", "ms", "s"};
  double value = static_cast<double>(ns) / 1000.0;
  std::size_t unit = 0;
  // Round first, then move up a unit when rounding reached 1000 ("1000 µs" reads as "1.00 ms").
  for (;;) {
    // The limits lie where rounding would add a digit: 9.994 gives "9.99", while 9.995 drops a
    // decimal and gives "10.0", so three digits remain.
    int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // 999,600 ns is 999.6 µs, which rounds to "1000"; it goes round once more as 0.9996 ms and
    // prints as "1.00 ms". Seconds have no larger unit and may pass 1000.
    if (std::strtod(text.c_str(), nullptr) < 1000.0 || unit == 2)
      return fmt::format("{} {}", text, kUnits[unit]);
    value /= 1000.0;
    ++unit;
  }
}

std::string format_address(std::uint64_t address) { return fmt::format("0x{:x}", address); }

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return std::string(one);
  if (many.empty()) return fmt::format("{}s", one);
  return std::string(many);
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, plural(n, one, many));
}

std::string hex_bytes(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) (text += kDigits[bytes[i] >> 4]) += kDigits[bytes[i] & 0xf];
  return text;
}

bool colour_wanted(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty does not turn colour off.
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

std::string Style::wrap(std::string_view code, std::string_view s) const {
  if (!colour) return std::string(s);
  // The closing code 0 resets every attribute, so a styled piece put inside another ends the outer
  // style as well.
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}

namespace {
// The length of the UTF-8 sequence at the front of `text` (shortest form, no
// surrogate, at most U+10FFFF); 0 when it is none.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  // C0 and C1 could only begin overlong forms, and a lead above F4 would pass U+10FFFF. They keep
  // length 0, as does a stray continuation byte.
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // A second byte below A0 would make an overlong form here; after ED, one above 9F would make a
    // surrogate.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  // The size is tested before byte(1) is read, so a sequence cut off at the end of the text is not
  // read past.
  if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 0;
  return length;
}
}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {  // C0 or DEL
      out += fmt::format("\\x{:02x}", c);
      text.remove_prefix(1);
      continue;
    }
    const auto length = utf8_sequence(text);
    // Only one byte is dropped, so that the scan resumes right after it: the bytes E2 41 come out
    // as \xe2 followed by A.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      text.remove_prefix(1);
    } else if (c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {  // C1: U+0080 to U+009F
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[1]));  // C2 xx is U+00xx
      text.remove_prefix(2);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++width;
  return width;
}

// `aligns` needs one entry per header, as render() indexes it by column.
Table::Table(std::vector<std::string> headers, std::vector<Align> aligns)
    : headers_(std::move(headers)), aligns_(std::move(aligns)) {}

// A row may be shorter or longer than the headers: missing cells are drawn blank and extra ones
// are left out.
void Table::add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

void Table::render(std::string& out, const Style& style, std::string_view indent) const {
  std::vector<std::size_t> width(headers_.size(), 0);
  for (std::size_t c = 0; c < headers_.size(); ++c) width[c] = display_width(headers_[c]);
  for (const auto& row : rows_)
    for (std::size_t c = 0; c < row.size() && c < width.size(); ++c)
      width[c] = std::max(width[c], display_width(row[c]));

  auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string text(indent);
    for (std::size_t c = 0; c < headers_.size(); ++c) {
      const std::string& cell = c < cells.size() ? cells[c] : std::string();
      std::string pad(width[c] - display_width(cell), ' ');
      bool last = c + 1 == headers_.size();
      if (aligns_[c] == Align::right)
        text += pad + cell;
      else
        text += last ? cell : cell + pad;
      if (!last) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += header ? style.bold(text) : text;
    out += '\n';
  };
  line(headers_, true);
  for (const auto& row : rows_) line(row, false);
}

}  // namespace derodu
