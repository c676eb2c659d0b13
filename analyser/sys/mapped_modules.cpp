#include "sys/mapped_modules.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "base/text_style.hpp"
#include "sys/debuginfo_lookup.hpp"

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

}  // namespace

MappedModules::MappedModules(const std::vector<Mapping>& mappings, std::optional<uid_t> owner, std::string lost)
    : dwfl_(begin_dwfl(find_standard_debuginfo)), mappings_(mappings), owner_(owner), lost_(std::move(lost)) {
  if (!dwfl_) return;
  FileAccessOf access(owner_);
  if (!access.ok()) {
    warnings_.push_back(fmt::format("cannot open files with the access of uid {}: no {}", *owner_, lost_));
    dwfl_.reset();
    return;
  }
  report_dwfl_modules(dwfl_.get(), [&] { report_modules(); });
  check_build_ids();
}

std::optional<std::size_t> MappedModules::module_at(std::uint64_t address) {
  Dwfl_Module* handle = dwfl_ ? dwfl_addrmodule(dwfl_.get(), address) : nullptr;
  const auto module = module_index_.find(handle);
  if (module == module_index_.end()) {
    warn_if_unread(address);
    return std::nullopt;
  }
  if (!modules_[module->second].usable) return std::nullopt;
  return module->second;
}

// Each file from its program headers where its first page is mapped: the
// mappings alone would miss the tail of .bss, which is anonymous memory.
void MappedModules::report_modules() {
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
    modules_.push_back(Module{handle, mapping.path, true});
  }
}

void MappedModules::check_build_ids() {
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
      warnings_.push_back(fmt::format("{}: build-id {} differs from the traced program's {}: no {} from it",
                                      module.path, actual.empty() ? "(none)" : actual, *expected, lost_));
  }
}

std::optional<std::string> MappedModules::expected_build_id(const std::string& path) const {
  for (const auto& mapping : mappings_)
    if (mapping.path == path && mapping.build_id) return mapping.build_id;
  return std::nullopt;
}

// A file that is mapped but could not be read (gone, not an ELF file)
// matters only when an address asked for lies in it.
void MappedModules::warn_if_unread(std::uint64_t address) {
  for (const auto& mapping : mappings_) {
    if (address < mapping.start || address >= mapping.end || !unread_.count(mapping.path)) continue;
    if (warned_.insert(mapping.path).second)
      warnings_.push_back(fmt::format("{}: cannot be read as an ELF file: no {} from it", mapping.path, lost_));
    return;
  }
}

// Each module was reported with its file, so libdwfl has its ELF; should it
// fail to, the module's start stands in, as for a stack's frame: an offset
// from where the file is mapped, still the same in every run.
Dwarf_Addr MappedModules::load_bias(Dwfl_Module* module) {
  Dwarf_Addr bias = 0;
  if (dwfl_module_getelf(module, &bias) != nullptr) return bias;
  Dwarf_Addr start = 0;
  dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  return start;
}

}  // namespace derodu
