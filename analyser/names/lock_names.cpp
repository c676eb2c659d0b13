#include "names/lock_names.hpp"

#include <elfutils/libdwfl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unistd.h>

#include "base/named_files.hpp"
#include "base/paths.hpp"
#include "base/text_style.hpp"
#include "names/dwarf_variables.hpp"
#include "names/elf_symbols.hpp"
#include "sys/debuginfo_lookup.hpp"
#include "sys/dwfl_session.hpp"

namespace derodu {
namespace {

// Every module comes with the file derodu opened itself: libdwfl never looks
// one up.
int no_elf_lookup(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; }

// Debug information found the standard way: in the file, by build-id under
// /usr/lib/debug, or through .gnu_debuglink; each file opened safely.
const Dwfl_Callbacks find_standard_debuginfo = {
    .find_elf = no_elf_lookup,
    .find_debuginfo = find_debuginfo_safely,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// One ELF file mapped at one place, and what has been learnt of it.
}  // namespace

struct Module {
  Dwfl_Module* handle = nullptr;
  std::string path;
  bool usable = true;
  // Both built at the first lock in the module.
  std::unique_ptr<ElfSymbols> symbols;
  std::unique_ptr<DwarfVariables> variables;  // none without debug information
};

class LockNamer::Impl {
 public:
  // Indexes the module that holds `address`, if any.
  void prepare(std::uint64_t address) {
    FileAccessOf access(owner_);
    if (!access.ok()) return;
    Dwfl_Module* handle = dwfl_ ? dwfl_addrmodule(dwfl_.get(), address) : nullptr;
    const auto module = module_index_.find(handle);
    if (module != module_index_.end() && modules_[module->second].usable) index(modules_[module->second]);
  }

  Impl(const std::vector<Mapping>& mappings, std::optional<uid_t> owner)
      : dwfl_(begin_dwfl(find_standard_debuginfo)), mappings_(mappings), owner_(owner) {
    if (!dwfl_) return;
    FileAccessOf access(owner_);
    if (!access.ok()) {
      warnings_.push_back(fmt::format("cannot open files with the access of uid {}: no lock names", *owner_));
      dwfl_.reset();
      return;
    }
    report_dwfl_modules(dwfl_.get(), [&] { report_modules(); });
    check_build_ids();
  }

  void name(std::uint64_t address, LockNames& into) {
    FileAccessOf access(owner_);
    if (!access.ok()) return;
    Dwfl_Module* handle = dwfl_ ? dwfl_addrmodule(dwfl_.get(), address) : nullptr;
    const auto module = module_index_.find(handle);
    if (module == module_index_.end()) return warn_if_unread(address);
    if (modules_[module->second].usable) into.names.emplace(address, name_in(modules_[module->second], address));
  }

  std::vector<std::string> take_warnings() { return std::move(warnings_); }

 private:
  // Each file from its program headers where its first page is mapped: the
  // mappings alone would miss the tail of .bss, which is anonymous memory.
  void report_modules() {
    std::set<std::pair<std::string, std::uint64_t>> reported;
    for (const auto& mapping : mappings_) {
      if (!mapping.file_backed() || mapping.file_offset != 0 || !reported.emplace(mapping.path, mapping.start).second)
        continue;
      // libdwfl keeps the descriptor of a module it took, and leaves a refused one to its caller.
      const int fd = open_regular_file(mapping.path);
      Dwfl_Module* handle =
          fd < 0 ? nullptr
                 : dwfl_report_elf(dwfl_.get(), mapping.path.c_str(), mapping.path.c_str(), fd, mapping.start, false);
      if (handle == nullptr) {
        if (fd >= 0) ::close(fd);
        unread_.insert(mapping.path);
        continue;
      }
      module_index_.emplace(handle, modules_.size());
      Module& module = modules_.emplace_back();
      module.handle = handle;
      module.path = mapping.path;
    }
  }

  void check_build_ids() {
    for (auto& module : modules_) {
      const auto expected = expected_build_id(module.path);
      if (!expected) continue;
      const unsigned char* bits = nullptr;
      GElf_Addr where = 0;
      const int length = dwfl_module_build_id(module.handle, &bits, &where);
      const std::string actual = length > 0 ? hex_bytes(bits, static_cast<std::size_t>(length)) : "";
      if (actual == *expected) continue;
      module.usable = false;
      if (warned_.insert(module.path).second)
        warnings_.push_back(fmt::format("{}: build-id {} differs from the traced program's {}: no lock names from it",
                                        module.path, actual.empty() ? "(none)" : actual, *expected));
    }
  }

  std::optional<std::string> expected_build_id(const std::string& path) const {
    for (const auto& mapping : mappings_)
      if (mapping.path == path && mapping.build_id) return mapping.build_id;
    return std::nullopt;
  }

  // A file that is mapped but could not be read (gone, not an ELF file)
  // matters only when a lock lies in it.
  void warn_if_unread(std::uint64_t address) {
    for (const auto& mapping : mappings_) {
      if (address < mapping.start || address >= mapping.end || !unread_.count(mapping.path)) continue;
      if (warned_.insert(mapping.path).second)
        warnings_.push_back(fmt::format("{}: cannot be read as an ELF file: no lock names from it", mapping.path));
      return;
    }
  }

  // What the module's addresses are offset by from its ELF file's. Each
  // module was reported with its file, so libdwfl has its ELF; should it
  // fail to, the module's start stands in, as for a stack's frame: an
  // offset from where the file is mapped, still the same in every run.
  static Dwarf_Addr load_bias(const Module& module) {
    Dwarf_Addr bias = 0;
    if (dwfl_module_getelf(module.handle, &bias) != nullptr) return bias;
    Dwarf_Addr start = 0;
    dwfl_module_info(module.handle, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    return start;
  }

  LockName name_in(Module& module, std::uint64_t address) {
    LockName lock;
    lock.module = module.path;
    const Dwarf_Addr bias = load_bias(module);
    index(module);
    if (auto symbol = module.symbols->find(address)) {
      lock.symbol = std::move(symbol->name);
      lock.offset = symbol->offset;
    } else {
      lock.offset = address - bias;
    }
    if (auto variable = module.variables ? module.variables->name_of(address) : std::nullopt) {
      lock.name = std::move(variable->name);
      lock.declared_at = std::move(variable->declared_at);
    } else if (lock.symbol) {
      lock.name = lock.offset == 0 ? *lock.symbol : fmt::format("{}+{}", *lock.symbol, lock.offset);
    } else {
      lock.name = fmt::format("{}+{:#x}", base_name(module.path), lock.offset);
    }
    return lock;
  }

  static void index(Module& module) {
    if (module.symbols) return;
    module.symbols = std::make_unique<ElfSymbols>(module.handle);
    Dwarf_Addr bias = 0;
    if (Dwarf* dwarf = dwfl_module_getdwarf(module.handle, &bias))
      module.variables = std::make_unique<DwarfVariables>(dwarf, bias);
  }

  DwflSession dwfl_;
  const std::vector<Mapping>& mappings_;
  const std::optional<uid_t> owner_;  // whose access opens the files
  std::vector<Module> modules_;  // in the order of the mappings, for the order of the warnings
  std::map<Dwfl_Module*, std::size_t> module_index_;
  std::set<std::string> unread_;
  std::set<std::string> warned_;
  std::vector<std::string> warnings_;
};

LockNamer::LockNamer(std::vector<Mapping> mappings, std::optional<uid_t> owner)
    : mappings_(std::move(mappings)), impl_(std::make_unique<Impl>(mappings_, owner)) {}

LockNamer::~LockNamer() = default;

void LockNamer::prepare(std::uint64_t address) { impl_->prepare(address); }

LockNames LockNamer::name(const std::vector<std::uint64_t>& locks) {
  LockNames result;
  for (const auto address : locks) impl_->name(address, result);
  result.warnings = impl_->take_warnings();
  return result;
}

LockNames name_locks(const std::vector<Mapping>& mappings, const std::vector<std::uint64_t>& locks,
                     std::optional<uid_t> owner) {
  return LockNamer(mappings, owner).name(locks);
}

}  // namespace derodu
