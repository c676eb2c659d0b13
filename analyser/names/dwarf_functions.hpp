// A function as its DWARF describes it, for naming code: a stack's frames
// and the call sites of a trace.
#pragma once

#include <elfutils/libdw.h>

#include <optional>
#include <string>
#include <string_view>

namespace derodu {

// A function's name as DWARF gives it (an inlined one has no symbol of its
// own): the linkage name demangled, else the plain name.
std::optional<std::string> die_function_name(Dwarf_Die* die);

struct SourcePlace {
  std::optional<std::string> file;  // base name
  std::optional<int> line;
  std::string path;  // the file as DWARF names it; empty when unknown
};

// A header of the compiler's or the system's (/usr/include, GCC's own), not
// the program's own source.
bool system_header(std::string_view path);

// Where an inlined function was called from, in the function it was inlined
// into: its DW_AT_call_file and DW_AT_call_line, within compile unit `unit`.
SourcePlace inlined_call_place(Dwarf_Die* inlined, Dwarf_Die* unit);

}  // namespace derodu
