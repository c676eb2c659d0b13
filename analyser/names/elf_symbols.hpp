// The data symbols (or the functions) of one module (.symtab, else .dynsym,
// as libdwfl finds them), sorted once for a binary search per address: libdwfl's own address
// lookup scans the whole table each time.
#pragma once

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace derodu {

// A C++ symbol's name as its source writes it; any other symbol as it is.
std::string demangled(std::string_view symbol);

// The same, without the symbol version that the C library's symbol table
// adds ("__pthread_mutex_lock@GLIBC_2.2.5").
std::string demangled_unversioned(std::string_view symbol);

// Objects a lock can live in, or code a call can return to.
enum class SymbolKind { data, code };

struct SymbolHit {
  std::string name;  // demangled
  std::uint64_t offset = 0;
};

class ElfSymbols {
 public:
  explicit ElfSymbols(Dwfl_Module* module, SymbolKind kind = SymbolKind::data);
  std::optional<SymbolHit> find(std::uint64_t address) const;

 private:
  struct Symbol {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    bool global = false;
    std::string name;
  };
  std::vector<Symbol> symbols_;  // by start address
};

}  // namespace derodu
