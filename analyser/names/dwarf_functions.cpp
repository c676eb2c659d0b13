/*
 * Reads a function's name and the place of an inlined call from DWARF entries, and tells system
 * headers by their path. Missing attributes leave results empty.
 */
#include "names/dwarf_functions.hpp"

#include <dwarf.h>

#include "base/paths.hpp"
#include "names/elf_symbols.hpp"

namespace derodu {

std::optional<std::string> die_function_name(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  // The integrating lookup follows an inlined instance to its abstract origin, where the name is
  // kept.
  if (const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute)))
    return demangled_unversioned(linkage);
  if (const char* name = dwarf_diename(die)) return std::string(name);
  return std::nullopt;
}

SourcePlace inlined_call_place(Dwarf_Die* inlined, Dwarf_Die* unit) {
  SourcePlace place;
  Dwarf_Attribute attribute;
  Dwarf_Word file_index = 0, line = 0;
  Dwarf_Files* files = nullptr;
  std::size_t file_count = 0;
  // File and line are read independently, so either can be known alone; the bound keeps a bad
  // index out of the table.
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file_index) == 0 &&
      dwarf_getsrcfiles(unit, &files, &file_count) == 0 && file_index < file_count)
    if (const char* file = dwarf_filesrc(files, file_index, nullptr, nullptr)) {
      place.path = file;
      place.file = std::string(base_name(file));
    }
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) == 0 && line > 0)
    place.line = static_cast<int>(line);
  return place;
}

bool system_header(std::string_view path) {
  return path.starts_with("/usr/include/") || path.starts_with("/usr/lib/gcc/") ||
         path.starts_with("/usr/local/include/");
}

}  // namespace derodu
