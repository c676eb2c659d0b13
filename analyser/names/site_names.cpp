#include "names/site_names.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/paths.hpp"
#include "names/dwarf_functions.hpp"
#include "names/elf_symbols.hpp"
#include "sys/mapped_modules.hpp"

namespace derodu {

std::string site_label(const SiteName& site) {
  const auto module_name = [&] { return std::string(base_name(*site.module)); };
  if (site.inlined_into && site.in_system_header) {
    if (site.call_file && site.call_line)
      return fmt::format("{} ({}:{})", *site.inlined_into, *site.call_file, *site.call_line);
    if (site.module) return fmt::format("{} in {}", *site.inlined_into, module_name());
  }
  if (site.function && site.file && site.line) return fmt::format("{} ({}:{})", *site.function, *site.file, *site.line);
  if (site.function && site.module) return fmt::format("{} in {}", *site.function, module_name());
  if (site.function) return *site.function;
  if (site.module) return fmt::format("{}+{:#x}", module_name(), site.module_offset);
  return {};
}

namespace {

// A site being named: the recorded return address and where its call is.
struct Wanted {
  std::uint64_t address = 0;
  Dwarf_Addr call = 0;  // the byte before the return address: in the call instruction
  SiteName* name = nullptr;
};

// The functions whose code holds a compile unit's sites, found in one walk
// of the unit's tree that enters an inlined call only when it holds one.
class UnitScopes {
 public:
  // `calls` in the unit's own addresses, sorted.
  UnitScopes(Dwarf_Die unit, const std::vector<Dwarf_Addr>& calls) : calls_(calls), innermost_(calls.size(), -1) {
    walk(unit);
  }

  struct Chain {
    std::vector<Dwarf_Die*> inlined;  // the inlined calls holding the call, innermost first
    Dwarf_Die* function = nullptr;    // the function whose code it is: not inlined
  };

  // None of either when the call lies in no function the unit describes.
  Chain chain(std::size_t call) {
    Chain chain;
    for (int at = innermost_[call]; at >= 0; at = scopes_[static_cast<std::size_t>(at)].enclosing) {
      Scope& scope = scopes_[static_cast<std::size_t>(at)];
      if (!scope.inlined) {
        chain.function = &scope.die;
        break;
      }
      chain.inlined.push_back(&scope.die);
    }
    return chain;
  }

 private:
  struct Scope {
    Dwarf_Die die;
    int enclosing = -1;  // the scope this one is in, by index; -1 for none
    bool inlined = false;
  };

  // Which of the calls lie in the die's address ranges: their indexes, in
  // `hits`. A die with no ranges holds none.
  void calls_in(Dwarf_Die* die, std::vector<std::size_t>& hits) const {
    hits.clear();
    Dwarf_Addr base = 0, start = 0, end = 0;
    for (ptrdiff_t offset = 0; (offset = dwarf_ranges(die, offset, &base, &start, &end)) > 0;) {
      auto first = std::lower_bound(calls_.begin(), calls_.end(), start);
      for (auto at = first; at != calls_.end() && *at < end; ++at) hits.push_back(static_cast<std::size_t>(at - calls_.begin()));
    }
  }

  // Depth first, with a stack of its own (a unit may nest blocks thousands
  // deep): each die is visited after the scope it is in, so a call's last
  // scope is its innermost.
  void walk(Dwarf_Die unit) {
    std::vector<std::pair<Dwarf_Die, int>> pending;  // a die, and the scope it is in
    const auto push_children = [&](Dwarf_Die* parent, int enclosing) {
      Dwarf_Die child;
      if (dwarf_child(parent, &child) != 0) return;
      do pending.emplace_back(child, enclosing);
      while (dwarf_siblingof(&child, &child) == 0);
    };
    push_children(&unit, -1);
    std::vector<std::size_t> hits;
    while (!pending.empty()) {
      auto [die, enclosing] = pending.back();
      pending.pop_back();
      switch (dwarf_tag(&die)) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine: {
          calls_in(&die, hits);
          if (hits.empty()) {
            // An inlined call's code lies in its ranges; a function's tree
            // (even an abstract one) may hold the code of a local class's
            // or a lambda's function, with ranges of their own.
            if (dwarf_tag(&die) == DW_TAG_subprogram) push_children(&die, enclosing);
            break;
          }
          const int index = static_cast<int>(scopes_.size());
          scopes_.push_back(Scope{die, enclosing, dwarf_tag(&die) == DW_TAG_inlined_subroutine});
          for (std::size_t call : hits) innermost_[call] = index;
          push_children(&die, index);
          break;
        }
        case DW_TAG_lexical_block:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
        case DW_TAG_namespace:
        case DW_TAG_module:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
          push_children(&die, enclosing);
          break;
        default:
          break;  // types, variables, parameters: no code of their own
      }
    }
  }

  const std::vector<Dwarf_Addr>& calls_;
  std::vector<Scope> scopes_;
  std::vector<int> innermost_;  // per call, the index of its innermost scope; -1 for none
};

// One module's sites, named from its DWARF (each unit walked once, with
// all its sites) and else from its function symbols.
class ModuleSites {
 public:
  explicit ModuleSites(const MappedModules::Module& module) : module_(module) {}

  void name(std::vector<Wanted>& sites) {
    const Dwarf_Addr bias = MappedModules::load_bias(module_.handle);
    for (Wanted& site : sites) {
      site.name->module = module_.path;
      site.name->module_offset = site.address - bias;
    }
    Dwarf_Addr dwarf_bias = 0;
    if (dwfl_module_getdwarf(module_.handle, &dwarf_bias) != nullptr) name_from_dwarf(sites);
    for (Wanted& site : sites)
      if (!site.name->function) name_from_symbols(site);
  }

 private:
  void name_from_dwarf(std::vector<Wanted>& sites) {
    // The sites by unit, in address order within each.
    std::map<Dwarf_Off, std::pair<Dwarf_Die, std::vector<Wanted*>>> units;
    Dwarf_Addr unit_bias = 0;
    for (Wanted& site : sites) {
      Dwarf_Die* unit = dwfl_module_addrdie(module_.handle, site.call, &unit_bias);
      if (unit == nullptr) continue;
      auto& entry = units.try_emplace(dwarf_dieoffset(unit), *unit, std::vector<Wanted*>{}).first->second;
      entry.second.push_back(&site);
    }
    for (auto& [offset, unit] : units) name_in_unit(unit.first, unit.second, unit_bias);
  }

  void name_in_unit(Dwarf_Die unit, const std::vector<Wanted*>& sites, Dwarf_Addr bias) {
    std::vector<Dwarf_Addr> calls;
    calls.reserve(sites.size());
    for (const Wanted* site : sites) calls.push_back(site->call - bias);
    assert(std::is_sorted(calls.begin(), calls.end()));
    UnitScopes scopes(unit, calls);
    for (std::size_t i = 0; i < sites.size(); ++i) {
      SiteName& name = *sites[i]->name;
      if (Dwarf_Line* line = dwarf_getsrc_die(&unit, calls[i])) {
        int number = 0;
        if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) {
          name.file = std::string(base_name(file));
          name.in_system_header = system_header(file);
        }
        if (dwarf_lineno(line, &number) == 0 && number > 0) name.line = number;
      }
      const auto chain = scopes.chain(i);
      if (chain.inlined.empty()) {
        if (chain.function != nullptr) name.function = compiled_function_name(chain.function, sites[i]->call);
        continue;
      }
      name.function = function_name(chain.inlined.front());
      name_caller(chain, unit, sites[i]->call, name);
    }
  }

  // The function that inlined code was inlined into, in the program's own
  // source: out from the innermost, the first whose call of the inlined
  // code lies outside the system's headers (std::mutex::lock and the
  // lock_guard that calls it are inlined into Cache::get, whose line takes
  // the lock); the function whose code it is when every call is in them.
  // Code of the program's own (a wrapper of its own, inlined) is inlined
  // into the function that called it.
  void name_caller(const UnitScopes::Chain& chain, Dwarf_Die unit, Dwarf_Addr call, SiteName& name) {
    const std::size_t depth = chain.inlined.size();
    std::size_t level = 0;  // the inlined call whose caller is named
    SourcePlace place = inlined_call_place(chain.inlined[0], &unit);
    if (name.in_system_header)
      while (system_header(place.path) && level + 1 < depth)
        place = inlined_call_place(chain.inlined[++level], &unit);
    name.inlined_into = level + 1 < depth ? function_name(chain.inlined[level + 1])
                                          : compiled_function_name(chain.function, call);
    name.call_file = std::move(place.file);
    name.call_line = place.line;
  }

  // Many sites lie in one function: its name is made once.
  const std::optional<std::string>& function_name(Dwarf_Die* die) {
    const Dwarf_Off offset = dwarf_dieoffset(die);
    const auto known = function_names_.find(offset);
    if (known != function_names_.end()) return known->second;
    return function_names_.emplace(offset, die_function_name(die)).first->second;
  }

  // The function whose code holds `call` (not inlined): by its DWARF
  // linkage name, else its symbol (which, unlike DWARF's plain name, has its
  // namespace and class), else DWARF's plain name.
  std::optional<std::string> compiled_function_name(Dwarf_Die* die, Dwarf_Addr call) {
    Dwarf_Attribute attribute;
    if (die != nullptr && dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute) != nullptr)
      return function_name(die);
    if (auto symbol = symbol_at(call)) return symbol;
    return die != nullptr ? function_name(die) : std::nullopt;
  }

  // The compiler's copies of a function (its cold part, a specialised
  // clone) are the function to a person: "f(int) [clone .cold]" is f(int),
  // and C's "f.part.0" f.
  static std::string without_clone_suffix(std::string symbol) {
    if (const auto clone = symbol.find(" [clone "); clone != std::string::npos) return symbol.substr(0, clone);
    const auto dot = symbol.find('.');
    if (dot != std::string::npos && dot > 0 && symbol.find_first_of("(<:") == std::string::npos) symbol.resize(dot);
    return symbol;
  }

  std::optional<std::string> symbol_at(Dwarf_Addr call) {
    if (!symbols_) symbols_ = std::make_unique<ElfSymbols>(module_.handle, SymbolKind::code);
    auto hit = symbols_->find(call);
    return hit ? std::optional<std::string>(without_clone_suffix(std::move(hit->name))) : std::nullopt;
  }

  void name_from_symbols(Wanted& site) { site.name->function = symbol_at(site.call); }

  const MappedModules::Module& module_;
  std::unique_ptr<ElfSymbols> symbols_;  // built at the first site without DWARF
  std::unordered_map<Dwarf_Off, std::optional<std::string>> function_names_;
};

// The mapped files, and what has been learnt of each that held a site.
class SiteResolver {
 public:
  SiteResolver(const std::vector<Mapping>& mappings, std::optional<uid_t> owner)
      : modules_(mappings, owner, "site names") {}

  // Names into `into` each of `addresses` (sorted, distinct, none 0) that
  // lies in a usable module.
  void resolve(const std::vector<std::uint64_t>& addresses, std::map<std::uint64_t, SiteName>& into) {
    assert(std::is_sorted(addresses.begin(), addresses.end()));
    const FileAccessOf access = modules_.access();
    if (!access.ok()) return;
    std::map<std::size_t, std::vector<Wanted>> by_module;  // in address order within each
    for (std::uint64_t address : addresses) {
      const auto module = modules_.module_at(address - 1);
      if (module) by_module[*module].push_back(Wanted{address, address - 1, &into[address]});
    }
    for (auto& [module, sites] : by_module)
      module_sites_.try_emplace(module, modules_.modules()[module]).first->second.name(sites);
  }

  std::vector<std::string> take_warnings() { return modules_.take_warnings(); }

 private:
  MappedModules modules_;
  std::map<std::size_t, ModuleSites> module_sites_;  // by module index, once it holds a site
};

// Sorted, distinct, without 0 (a site not stored).
std::vector<std::uint64_t> distinct_sites(std::vector<std::uint64_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  if (!addresses.empty() && addresses.front() == 0) addresses.erase(addresses.begin());
  return addresses;
}

}  // namespace

class SiteNamer::Impl {
 public:
  Impl(const std::vector<Mapping>& mappings, std::optional<uid_t> owner) : resolver_(mappings, owner) {}

  SiteNames name(const std::vector<std::uint64_t>& addresses) {
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t address : distinct_sites(addresses))
      if (looked_up_.insert(address).second) fresh.push_back(address);
    resolver_.resolve(fresh, named_);
    SiteNames result;
    for (std::uint64_t address : addresses)
      if (const auto known = named_.find(address); known != named_.end()) result.sites.emplace(*known);
    result.warnings = resolver_.take_warnings();
    return result;
  }

 private:
  SiteResolver resolver_;
  std::set<std::uint64_t> looked_up_;  // named or in no usable module
  std::map<std::uint64_t, SiteName> named_;
};

SiteNamer::SiteNamer(std::vector<Mapping> mappings, std::optional<uid_t> owner)
    : mappings_(std::move(mappings)), impl_(std::make_unique<Impl>(mappings_, owner)) {}

SiteNamer::~SiteNamer() = default;

SiteNames SiteNamer::name(const std::vector<std::uint64_t>& addresses) { return impl_->name(addresses); }

SiteNames name_sites_with_warnings(const std::vector<Mapping>& mappings, const std::vector<std::uint64_t>& addresses,
                                   std::optional<uid_t> owner) {
  SiteNames named;
  SiteResolver resolver(mappings, owner);
  resolver.resolve(distinct_sites(addresses), named.sites);
  named.warnings = resolver.take_warnings();
  return named;
}

std::map<std::uint64_t, SiteName> name_sites(const std::vector<Mapping>& mappings,
                                             const std::vector<std::uint64_t>& addresses,
                                             std::optional<uid_t> owner) {
  return name_sites_with_warnings(mappings, addresses, owner).sites;
}

}  // namespace derodu
