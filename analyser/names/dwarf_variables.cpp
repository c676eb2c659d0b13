#include "names/dwarf_variables.hpp"

#include "base/address_index.hpp"
#include "base/paths.hpp"

#include <dwarf.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace derodu {
namespace {

const char* attribute_string(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute attribute;
  return dwarf_formstring(dwarf_attr_integrate(die, name, &attribute));
}

std::optional<Dwarf_Die> referenced_die(Dwarf_Die* die, unsigned name, bool integrate) {
  Dwarf_Attribute attribute;
  Dwarf_Attribute* found = integrate ? dwarf_attr_integrate(die, name, &attribute) : dwarf_attr(die, name, &attribute);
  Dwarf_Die target;
  if (found == nullptr || dwarf_formref_die(found, &target) == nullptr) return std::nullopt;
  return target;
}

std::optional<Dwarf_Die> type_of(Dwarf_Die* die) { return referenced_die(die, DW_AT_type, true); }

std::optional<std::uint64_t> unsigned_attribute(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute attribute;
  Dwarf_Word value;
  if (dwarf_formudata(dwarf_attr(die, name, &attribute), &value) != 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> size_of(Dwarf_Die* type) {
  Dwarf_Word size;
  if (dwarf_aggregate_size(type, &size) != 0) return std::nullopt;
  return size;
}

std::optional<std::uint64_t> static_address(Dwarf_Die* variable) {
  Dwarf_Attribute attribute;
  Dwarf_Op* ops;
  std::size_t count;
  if (dwarf_attr(variable, DW_AT_location, &attribute) == nullptr ||
      dwarf_getlocation(&attribute, &ops, &count) != 0 || count != 1 || ops[0].atom != DW_OP_addr)
    return std::nullopt;
  return ops[0].number;
}

std::optional<std::string> declaration_place(Dwarf_Die* die) {
  const char* file = dwarf_decl_file(die);
  int line = 0;
  if (file == nullptr || dwarf_decl_line(die, &line) != 0) return std::nullopt;
  return std::string(base_name(file)) + ":" + std::to_string(line);
}

bool is_scope(int tag) {
  return tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
         tag == DW_TAG_union_type;
}

// null for an unnamed struct or union, which names leave out
const char* scope_name(Dwarf_Die* scope) {
  const char* name = attribute_string(scope, DW_AT_name);
  if (name != nullptr) return name;
  return dwarf_tag(scope) == DW_TAG_namespace ? "(anonymous namespace)" : nullptr;
}

// DWARF's attribute 0x47: a definition outside its class (a C++ static
// member, say) points through it at its declaration, which has the name and
// the scope.
constexpr unsigned kAttributeDeclaration = 0x47;

// The walk of every unit, which knows the enclosing namespaces, classes and
// function of each entry, so that a definition outside its class takes the
// name its declaration has. Names are strings only for what has a static
// address: a C++ unit has far more scopes, functions and declarations than
// static variables, and building a name for each was most of the walk.
class VariableCollector {
 public:
  explicit VariableCollector(std::uint64_t bias) : bias_(bias) {}

  // Depth first with a stack of its own: DWARF may nest entries (lexical
  // blocks, say) many thousands deep, far more than a frame each allows.
  void walk(Dwarf_Die* unit) {
    assert(levels_.empty() && scope_ == kNoScope && functions_.empty());
    enter(unit, Leave::nothing, kNoScope);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.done) {
        leave(level);
        levels_.pop_back();
        continue;
      }
      Dwarf_Die entry = level.entry;
      level.done = dwarf_siblingof(&level.entry, &level.entry) != 0;
      visit(&entry);  // may enter it: `level` is not used after this
    }
  }

  std::vector<DwarfVariables::Variable> take() { return std::move(variables_); }

 private:
  // One enclosing namespace or class; `parent` is the index of the next one out.
  struct Scope {
    std::size_t parent;
    const char* name;  // null or empty: unnamed, left out of names
  };
  static constexpr std::size_t kNoScope = SIZE_MAX;

  struct Declaration {
    std::size_t scope;
    const char* name;
  };

  struct Function {
    Dwarf_Die die;
    std::size_t scope;
    std::optional<std::string> name;  // " in f()", made for its first static
  };

  // What leaving an entry's children undoes.
  enum class Leave { nothing, scope, function };
  // One entry being walked: its next child to visit.
  struct Level {
    Dwarf_Die entry;
    Leave leave;
    std::size_t outer_scope;  // scope_ to restore on leaving a scope
    bool done = false;        // `entry` was the last child
  };

  // Walks the children of `die` next; false when it has none (nothing to undo then).
  bool enter(Dwarf_Die* die, Leave leave, std::size_t outer_scope) {
    Dwarf_Die child;
    if (dwarf_child(die, &child) != 0) return false;
    levels_.push_back({child, leave, outer_scope});
    return true;
  }

  void leave(const Level& level) {
    if (level.leave == Leave::scope) scope_ = level.outer_scope;
    if (level.leave == Leave::function) functions_.pop_back();
  }

  void visit(Dwarf_Die* die) {
    const int tag = dwarf_tag(die);
    if (tag == DW_TAG_variable || tag == DW_TAG_member) {
      // A static member's declaration, which its definition outside the class names.
      if (dwarf_hasattr(die, DW_AT_declaration)) remember_declaration(die);
      if (tag == DW_TAG_variable) add_variable(die);
    } else if (is_scope(tag)) {
      scopes_.push_back({scope_, scope_name(die)});
      const std::size_t outer = scope_;
      scope_ = scopes_.size() - 1;
      if (!enter(die, Leave::scope, outer)) scope_ = outer;
    } else if (tag == DW_TAG_subprogram) {
      if (dwarf_hasattr(die, DW_AT_declaration)) {
        // No body, so no static of its own; a definition outside its class
        // names it. Known here, its scopes need no search from the unit down
        // (libdw's, which recurses per level).
        remember_declaration(die);
        return;
      }
      functions_.push_back({*die, scope_, std::nullopt});
      if (!enter(die, Leave::function, scope_)) functions_.pop_back();
    } else if (tag == DW_TAG_lexical_block) {
      enter(die, Leave::nothing, scope_);
    }
  }

  std::string prefix(std::size_t scope) const {
    std::vector<const char*> names;
    for (; scope != kNoScope; scope = scopes_[scope].parent)
      if (scopes_[scope].name != nullptr && *scopes_[scope].name != '\0') names.push_back(scopes_[scope].name);
    std::string joined;
    for (auto it = names.rbegin(); it != names.rend(); ++it) joined.append(*it).append("::");
    return joined;
  }

  void remember_declaration(Dwarf_Die* die) {
    if (const char* name = attribute_string(die, DW_AT_name)) declared_[dwarf_dieoffset(die)] = {scope_, name};
  }

  std::string qualified_name(Dwarf_Die* die, std::size_t scope) {
    if (auto declaration = referenced_die(die, kAttributeDeclaration, false)) {
      const auto known = declared_.find(dwarf_dieoffset(&*declaration));
      if (known != declared_.end()) return prefix(known->second.scope) + known->second.name;
      return qualified_by_scopes(&*declaration);
    }
    const char* name = attribute_string(die, DW_AT_name);
    return name != nullptr ? prefix(scope) + name : "";
  }

  // A declaration not seen yet (another unit, or a function's): its scopes
  // found from its unit.
  static std::string qualified_by_scopes(Dwarf_Die* declaration) {
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes_die(declaration, &scopes);
    std::string name;
    for (int i = count - 1; i >= 1; --i) {
      if (!is_scope(dwarf_tag(&scopes[i]))) continue;
      const char* scope = scope_name(&scopes[i]);
      if (scope != nullptr && *scope != '\0') name.append(scope).append("::");
    }
    free(scopes);
    const char* own = attribute_string(declaration, DW_AT_name);
    return own != nullptr ? name + own : "";
  }

  const std::string& function_context() {
    Function& f = functions_.back();
    if (!f.name) f.name = " in " + qualified_name(&f.die, f.scope) + "()";
    return *f.name;
  }

  void add_variable(Dwarf_Die* die) {
    const auto address = static_address(die);
    if (!address) return;
    auto type = type_of(die);
    if (!type) return;
    const auto size = size_of(&*type);
    if (!size || *size == 0) return;
    auto name = qualified_name(die, scope_);
    if (name.empty()) return;
    variables_.push_back({*address + bias_, *size, std::move(name), functions_.empty() ? "" : function_context(),
                          *type, *die});
  }

  std::uint64_t bias_;
  std::vector<Scope> scopes_;
  std::size_t scope_ = kNoScope;
  std::vector<Function> functions_;  // the enclosing ones, innermost last
  std::vector<Level> levels_;        // the walk's path from the unit down, innermost last
  std::unordered_map<Dwarf_Off, Declaration> declared_;
  std::vector<DwarfVariables::Variable> variables_;
};

constexpr std::array lock_sizes{sizeof(pthread_mutex_t), sizeof(pthread_spinlock_t)};

bool is_lock_typedef(Dwarf_Die* type) {
  if (dwarf_tag(type) != DW_TAG_typedef) return false;
  const char* raw = attribute_string(type, DW_AT_name);
  const std::string_view name = raw != nullptr ? raw : "";
  return name == "pthread_mutex_t" || name == "pthread_spinlock_t";
}

bool is_qualifier(int tag) {
  return tag == DW_TAG_typedef || tag == DW_TAG_const_type || tag == DW_TAG_volatile_type ||
         tag == DW_TAG_restrict_type || tag == DW_TAG_atomic_type;
}

// One element count per dimension; 0 where it is not known.
std::vector<std::uint64_t> array_dimensions(Dwarf_Die* array) {
  std::vector<std::uint64_t> dimensions;
  Dwarf_Die subrange;
  if (dwarf_child(array, &subrange) != 0) return dimensions;
  do {
    if (dwarf_tag(&subrange) != DW_TAG_subrange_type) continue;
    auto count = unsigned_attribute(&subrange, DW_AT_count);
    if (!count) {
      const auto upper = unsigned_attribute(&subrange, DW_AT_upper_bound);
      const auto lower = unsigned_attribute(&subrange, DW_AT_lower_bound).value_or(0);
      count = upper && *upper >= lower ? *upper - lower + 1 : 0;
    }
    dimensions.push_back(*count);
  } while (dwarf_siblingof(&subrange, &subrange) == 0);
  return dimensions;
}

// Moves into the element at `offset`, appending its index for each dimension.
bool descend_array(Dwarf_Die& type, std::uint64_t& offset, std::string& path) {
  auto element = type_of(&type);
  const auto element_size = element ? size_of(&*element) : std::nullopt;
  const auto dimensions = array_dimensions(&type);
  if (!element_size || *element_size == 0 || dimensions.empty()) return false;
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    std::uint64_t stride = *element_size;
    for (std::size_t inner = i + 1; inner < dimensions.size(); ++inner) {
      if (dimensions[inner] == 0) return false;
      stride *= dimensions[inner];
    }
    path += "[" + std::to_string(offset / stride) + "]";
    offset %= stride;
  }
  type = *element;
  return true;
}

// Moves into the member (or base class) at `offset`, appending its name.
bool descend_member(Dwarf_Die& type, std::uint64_t& offset, std::string& path) {
  Dwarf_Die member;
  if (dwarf_child(&type, &member) != 0) return false;
  do {
    const int tag = dwarf_tag(&member);
    if ((tag != DW_TAG_member && tag != DW_TAG_inheritance) || dwarf_hasattr(&member, DW_AT_declaration) ||
        dwarf_hasattr(&member, DW_AT_bit_size))
      continue;
    const auto location = dwarf_hasattr(&member, DW_AT_data_member_location)
                              ? unsigned_attribute(&member, DW_AT_data_member_location)
                              : std::optional<std::uint64_t>(0);  // a union's members
    auto member_type = type_of(&member);
    const auto size = member_type ? size_of(&*member_type) : std::nullopt;
    if (!location || !size || offset < *location || offset >= *location + *size) continue;
    offset -= *location;
    const char* name = attribute_string(&member, DW_AT_name);
    if (tag == DW_TAG_member && name != nullptr) path += std::string(".") + name;
    type = *member_type;
    return true;
  } while (dwarf_siblingof(&member, &member) == 0);
  return false;
}

// The access path from a variable of type `type` to the lock `offset` bytes
// into it: stops at a lock type, or at an object of a lock's size where the
// lock starts (a std::mutex, whose pthread_mutex_t is an implementation detail).
std::string access_path(Dwarf_Die type, std::uint64_t offset) {
  std::string path;
  for (int depth = 0; depth < 64 && !is_lock_typedef(&type); ++depth) {
    const int tag = dwarf_tag(&type);
    if (is_qualifier(tag)) {
      auto inner = type_of(&type);
      if (!inner) break;
      type = *inner;
      continue;
    }
    const auto size = size_of(&type);
    if (offset == 0 && size && std::find(lock_sizes.begin(), lock_sizes.end(), *size) != lock_sizes.end()) break;
    const bool moved = tag == DW_TAG_array_type ? descend_array(type, offset, path)
                       : is_scope(tag)          ? descend_member(type, offset, path)
                                                : false;
    if (!moved) break;
  }
  if (offset != 0) path += "+" + std::to_string(offset);
  return path;
}

}  // namespace

DwarfVariables::DwarfVariables(Dwarf* dwarf, std::uint64_t bias) {
  VariableCollector collector(bias);
  Dwarf_CU* unit = nullptr;
  Dwarf_Die unit_die;
  while (dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, &unit_die, nullptr) == 0) collector.walk(&unit_die);
  variables_ = collector.take();
  // One definition per address: an inline or template variable is defined in
  // every unit that uses it.
  std::sort(variables_.begin(), variables_.end(), [](const Variable& a, const Variable& b) {
    return a.start != b.start ? a.start < b.start : a.size != b.size ? a.size > b.size : a.name < b.name;
  });
  variables_.erase(std::unique(variables_.begin(), variables_.end(),
                               [](const Variable& a, const Variable& b) { return a.start == b.start; }),
                   variables_.end());
}

std::optional<VariableName> DwarfVariables::name_of(std::uint64_t address) const {
  const Variable* variable = entry_holding(variables_, address);
  if (variable == nullptr) return std::nullopt;
  Dwarf_Die die = variable->die;
  return VariableName{variable->name + access_path(variable->type, address - variable->start) + variable->context,
                      declaration_place(&die)};
}

}  // namespace derodu
