/*
 * Names lock addresses by finding the module that holds each one and looking it up in that
 * module's symbols and debug information. A module is indexed on first need, by prepare or by
 * name, and the index is kept for later locks. A variable's access path is preferred, then a
 * symbol, then the module's file name with an offset.
 */
#include "names/lock_names.hpp"

#include <elfutils/libdwfl.h>
#include <fmt/format.h>

#include <memory>

#include "base/named_files.hpp"
#include "base/paths.hpp"
#include "names/dwarf_variables.hpp"
#include "names/elf_symbols.hpp"
#include "sys/mapped_modules.hpp"

namespace derodu {
namespace {

// What has been learnt of one module: both built at the first lock in it.
struct ModuleIndex {
  std::unique_ptr<ElfSymbols> symbols;
  std::unique_ptr<DwarfVariables> variables;  // none without debug information
};

}  // namespace

class LockNamer::Impl {
 public:
  // indexed_ is sized from modules_, which must therefore be declared, and so built, first.
  Impl(const std::vector<Mapping>& mappings, std::optional<uid_t> owner)
      : modules_(mappings, owner, "lock names"), indexed_(modules_.modules().size()) {}

  // Indexes the module that holds `address`, if any.
  void prepare(std::uint64_t address) {
    // The access object stays in scope while the module's files are read; if it is not ok, nothing
    // is indexed.
    const FileAccessOf access = modules_.access();
    if (!access.ok()) return;
    if (const auto module = modules_.module_at(address)) index(*module);
  }

  void name(std::uint64_t address, LockNames& into) {
    const FileAccessOf access = modules_.access();
    if (!access.ok()) return;
    if (const auto module = modules_.module_at(address)) into.names.emplace(address, name_in(*module, address));
  }

  std::vector<std::string> take_warnings() { return modules_.take_warnings(); }

 private:
  LockName name_in(std::size_t index_of_module, std::uint64_t address) {
    const MappedModules::Module& mapped = modules_.modules()[index_of_module];
    LockName lock;
    lock.module = mapped.path;
    const Dwarf_Addr bias = MappedModules::load_bias(mapped.handle);
    const ModuleIndex& module = index(index_of_module);
    if (auto symbol = module.symbols->find(address)) {
      lock.symbol = std::move(symbol->name);
      lock.offset = symbol->offset;
    } else {
      // With no symbol, the offset counts from the load bias: address 0x7f0000004040 under bias
      // 0x7f0000000000 gives 0x4040.
      lock.offset = address - bias;
    }
    if (auto variable = module.variables ? module.variables->name_of(address) : std::nullopt) {
      lock.name = std::move(variable->name);
      lock.declared_at = std::move(variable->declared_at);
    } else if (lock.symbol) {
      // A symbol's offset is printed in decimal, as in "table+40"; the module fallback below
      // prints hexadecimal.
      lock.name = lock.offset == 0 ? *lock.symbol : fmt::format("{}+{}", *lock.symbol, lock.offset);
    } else {
      lock.name = fmt::format("{}+{:#x}", base_name(mapped.path), lock.offset);
    }
    return lock;
  }

  const ModuleIndex& index(std::size_t index_of_module) {
    ModuleIndex& module = indexed_[index_of_module];
    // symbols marks a module as done, since variables stays null when there is no debug
    // information. The returned reference holds because indexed_ is never resized.
    if (module.symbols) return module;
    Dwfl_Module* handle = modules_.modules()[index_of_module].handle;
    module.symbols = std::make_unique<ElfSymbols>(handle);
    Dwarf_Addr bias = 0;
    if (Dwarf* dwarf = dwfl_module_getdwarf(handle, &bias))
      module.variables = std::make_unique<DwarfVariables>(dwarf, bias);
    return module;
  }

  MappedModules modules_;
  std::vector<ModuleIndex> indexed_;  // by the index of modules_.modules()
};

// Impl is built from the member, because the parameter has already been moved from.
LockNamer::LockNamer(std::vector<Mapping> mappings, std::optional<uid_t> owner)
    : mappings_(std::move(mappings)), impl_(std::make_unique<Impl>(mappings_, owner)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
LockNamer::~LockNamer() = default;

void LockNamer::prepare(std::uint64_t address) { impl_->prepare(address); }

LockNames LockNamer::name(const std::vector<std::uint64_t>& locks) {
  LockNames result;
  for (const auto address : locks) impl_->name(address, result);
  // Taken after the loop, so that warnings raised while indexing for these locks are included.
  result.warnings = impl_->take_warnings();
  return result;
}

LockNames name_locks(const std::vector<Mapping>& mappings, const std::vector<std::uint64_t>& locks,
                     std::optional<uid_t> owner) {
  // The temporary namer and its indexes go away on return, so repeated calls index the modules
  // again; keep a LockNamer to reuse them.
  return LockNamer(mappings, owner).name(locks);
}

}  // namespace derodu
