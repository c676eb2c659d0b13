/*
 * Cuts a maps text into lines and each line into its fields, from left to right. parse_line()
 * takes the fields through next_field(), which removes what it returns from the view it is given,
 * so the order of those calls is the order of the columns. A line that does not fit gives nullopt,
 * and parse_proc_maps() goes on with the next.
 */
#include "sys/proc_maps.hpp"

#include <charconv>

namespace derodu {
namespace {

// At the end of the line the field is empty, which parse_line() refuses wherever a field is
// required.
std::string_view next_field(std::string_view& rest) {
  const auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const auto end = std::min(rest.find(' '), rest.size());
  const auto field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

bool parse_number(std::string_view text, int base, std::uint64_t& into) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into, base);
  // The whole text must be digits of the base: "12x" fails, and so does "0x12" in base 16, as
  // from_chars() takes no prefix.
  return error == std::errc{} && end == text.data() + text.size();
}

// "00400000-00452000 r-xp 00001000 fd:01 1735 /opt/a b" gives start 0x400000, end 0x452000, offset
// 0x1000, inode 1735 and the path "/opt/a b".
std::optional<Mapping> parse_line(std::string_view line) {
  Mapping mapping;
  const auto range = next_field(line);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos || !parse_number(range.substr(0, dash), 16, mapping.start) ||
      !parse_number(range.substr(dash + 1), 16, mapping.end))
    return std::nullopt;
  mapping.permissions = next_field(line);
  if (mapping.permissions.size() != 4 || !parse_number(next_field(line), 16, mapping.file_offset))
    return std::nullopt;
  mapping.device = next_field(line);
  if (mapping.device.empty() || !parse_number(next_field(line), 10, mapping.inode)) return std::nullopt;
  // The path is the rest of the line and may hold spaces of its own.
  const auto path_begin = line.find_first_not_of(' ');
  // An anonymous mapping has no path; it is still well formed and keeps an empty one.
  if (path_begin != std::string_view::npos) mapping.path = line.substr(path_begin);
  return mapping;
}

}  // namespace

std::vector<Mapping> parse_proc_maps(std::string_view text) {
  std::vector<Mapping> mappings;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    if (auto mapping = parse_line(text.substr(0, end))) mappings.push_back(std::move(*mapping));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return mappings;
}

}  // namespace derodu
