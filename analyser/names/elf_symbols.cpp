/*
 * Builds a table of one module's symbols, sorted by start address with one entry per start, and
 * answers address lookups from it. The constructor filters, sorts, drops aliases and demangles in
 * that order; lookups then only read the table.
 */
#include "names/elf_symbols.hpp"

#include "base/address_index.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace derodu {

std::string demangled(std::string_view symbol) {
  const std::string mangled(symbol);  // the demangler wants it ended by a NUL
  int status = 0;
  // The demangler returns a malloc'd buffer, hence the free deleter. It fails on plain C names,
  // which are then returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : mangled;
}

// Without an '@', find gives npos and substr keeps the whole symbol.
std::string demangled_unversioned(std::string_view symbol) { return demangled(symbol.substr(0, symbol.find('@'))); }

namespace {

// A thread-local symbol's value is no address.
bool is_kind(const GElf_Sym& symbol, GElf_Word section, SymbolKind kind) {
  const auto type = GELF_ST_TYPE(symbol.st_info);
  // A symbol of size zero covers no address, and an undefined one lives in another module.
  if (symbol.st_size == 0 || section == SHN_UNDEF) return false;
  if (kind == SymbolKind::code) return type == STT_FUNC || type == STT_GNU_IFUNC;
  return type == STT_OBJECT || type == STT_COMMON || type == STT_NOTYPE;
}

}  // namespace

ElfSymbols::ElfSymbols(Dwfl_Module* module, SymbolKind kind) {
  const int count = dwfl_module_getsymtab(module);
  // Entry 0 of an ELF symbol table is the reserved null symbol. A failed read gives a negative
  // count, so the table stays empty.
  for (int index = 1; index < count; ++index) {
    GElf_Sym symbol;
    GElf_Addr address = 0;
    GElf_Word section = SHN_UNDEF;
    const char* name = dwfl_module_getsym_info(module, index, &symbol, &address, &section, nullptr, nullptr);
    if (name == nullptr || *name == '\0' || !is_kind(symbol, section, kind)) continue;
    symbols_.push_back({address, symbol.st_size, GELF_ST_BIND(symbol.st_info) != STB_LOCAL, name});
  }
  // One symbol per address, the same whatever the table's order: aliases
  // (a local and a global, .symtab and an auxiliary table) give the global.
  std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) {
    // unique keeps the first entry of each address, so this order picks the survivor: global
    // before local, then the larger, then the name that sorts first.
    if (a.start != b.start) return a.start < b.start;
    if (a.global != b.global) return a.global;
    return a.size != b.size ? a.size > b.size : a.name < b.name;
  });
  symbols_.erase(std::unique(symbols_.begin(), symbols_.end(),
                             [](const Symbol& a, const Symbol& b) { return a.start == b.start; }),
                 symbols_.end());
  // Demangling waits until the aliases are gone, so no work is spent on dropped names.
  for (auto& symbol : symbols_)
    symbol.name = kind == SymbolKind::code ? demangled_unversioned(symbol.name) : demangled(symbol.name);
}

std::optional<SymbolHit> ElfSymbols::find(std::uint64_t address) const {
  const Symbol* symbol = entry_holding(symbols_, address);
  if (symbol == nullptr) return std::nullopt;
  return SymbolHit{symbol->name, address - symbol->start};
}

}  // namespace derodu
