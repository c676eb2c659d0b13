// The statically allocated variables of one module, from its DWARF: an
// interval index built once, then a binary search per address and a descent
// of the variable's type down to the lock (array index, member).
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace derodu {

struct VariableName {
  std::string name;                        // "rows[3].mu", "counter_lock in next_id()"
  std::optional<std::string> declared_at;  // "file.c:12"
};

class DwarfVariables {
 public:
  // `bias`: what the module's addresses in `dwarf` are moved by in the process.
  // `dwarf` must outlive the index (the index keeps its type entries).
  DwarfVariables(Dwarf* dwarf, std::uint64_t bias);

  std::optional<VariableName> name_of(std::uint64_t address) const;
  std::size_t size() const { return variables_.size(); }

  struct Variable {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string name;     // qualified: "net::conn_mutex", "Logger::mutex_"
    std::string context;  // " in next_id()" for a function-local static, else empty
    Dwarf_Die type{};
    Dwarf_Die die{};  // for its declaration's place, looked up only when named
  };

 private:
  std::vector<Variable> variables_;  // by start address
};

}  // namespace derodu
