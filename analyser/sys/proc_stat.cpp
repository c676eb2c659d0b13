/*
 * Cuts a stat text into views and finds the value of one line in a status text, copying neither.
 * parse() splits all fields at once; state() and unsigned_field() interpret one only when asked. A
 * text that ends early still parses, and the accessors report the fields it lacks.
 */
#include "sys/proc_stat.hpp"

#include <cassert>
#include <charconv>

namespace derodu {

std::optional<ProcStat> ProcStat::parse(std::string_view text) {
  const auto open = text.find('(');
  // "7 (a) b) S 1" gives the name "a) b", and the fields then start at "S".
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  stat.comm_ = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  for (std::string_view& field : stat.fields_) {
    // Once the text is used up, both searches find nothing and the remaining fields become empty
    // views.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \n"), rest.size()));
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  return stat;
}

char ProcStat::state() const {
  const std::string_view field = fields_[kState - kFirst];
  return field.size() == 1 ? field[0] : '?';
}

std::optional<std::uint64_t> ProcStat::unsigned_field(int number) const {
  assert(number > kState && number <= kLast);
  // The array starts at field 3, so the start time, field 22, is at index 19.
  const std::string_view field = fields_[static_cast<std::size_t>(number - kFirst)];
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // A negative number gives nullopt, since from_chars() takes no minus sign for an unsigned type.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
  // Starts at the first line feed, which is what passes over the Name line.
  for (std::size_t at = status.find('\n'); at != std::string_view::npos; at = status.find('\n', at + 1)) {
    std::string_view line = status.substr(at + 1);
    line = line.substr(0, line.find('\n'));
    // The colon must follow the key at once, so "Sig" does not match "SigIgn:"; the size test
    // keeps that index inside the line.
    if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return line;
  }
  return std::nullopt;
}

}  // namespace derodu
