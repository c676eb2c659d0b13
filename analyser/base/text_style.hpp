// Shared pieces of the text output: human units, addresses, colour, tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace derodu {

// "0" for 0, else 3 significant digits in ns, µs, ms or s: "850 ns", "12.3 µs", "1.20 s".
std::string format_duration(std::uint64_t ns);
// "0x" and lowercase hex, as in the JSON output.
std::string format_address(std::uint64_t address);
// "1 lock", "2 locks"; `many` for a plural that is not `one` + "s" ("processes").
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many = {});
// The word alone, as count_of would put it after `n`: "lock", "locks"; "is", "are".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many = {});
// Bytes as lowercase hex, two digits each (a build-id).
std::string hex_bytes(const unsigned char* bytes, std::size_t length);
// "1", "1 and 2", "1, 2 and 3".
std::string join_words(const std::vector<std::string>& words);

// Colour is used only on a terminal, and never when NO_COLOR is set (or TERM is dumb).
bool colour_wanted(int fd);

struct Style {
  bool colour = false;
  std::string bold(std::string_view s) const { return wrap("1", s); }
  std::string red(std::string_view s) const { return wrap("1;31", s); }
  std::string yellow(std::string_view s) const { return wrap("33", s); }
  std::string green(std::string_view s) const { return wrap("32", s); }
  std::string dim(std::string_view s) const { return wrap("2", s); }

 private:
  std::string wrap(std::string_view code, std::string_view s) const;
};

enum class Align { left, right };

// Aligned columns, two spaces apart, header in bold, every line indented.
class Table {
 public:
  Table(std::vector<std::string> headers, std::vector<Align> aligns);
  void add_row(std::vector<std::string> cells);
  std::size_t rows() const { return rows_.size(); }
  void render(std::string& out, const Style& style, std::string_view indent = "  ") const;

 private:
  std::vector<std::string> headers_;
  std::vector<Align> aligns_;
  std::vector<std::vector<std::string>> rows_;
};

// Free text that another user or program chose (a thread's, lock's or
// program's name, a path, a command line) as text output shows it: control
// characters (C0 and DEL as "\x1b", C1 as "\u009b") and bytes that are not
// UTF-8 ("\xff") escaped, so that none reaches a terminal raw. The JSON
// outputs escape by themselves and keep the text exact.
std::string printable(std::string_view text);

// Columns a UTF-8 string takes on a terminal (code points; no wide characters here).
std::size_t display_width(std::string_view s);

}  // namespace derodu
