#include "names/site_names.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace derodu {

std::string site_label(const SiteName& site) {
  auto base_name = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  if (site.function && site.file && site.line) return fmt::format("{} ({}:{})", *site.function, *site.file, *site.line);
  if (site.function && site.module) return fmt::format("{} in {}", *site.function, base_name(*site.module));
  if (site.function) return *site.function;
  if (site.module) return fmt::format("{}+{:#x}", base_name(*site.module), site.module_offset);
  return {};
}

std::map<std::uint64_t, SiteName> name_sites(const std::vector<Mapping>& mappings,
                                             const std::vector<std::uint64_t>& addresses,
                                             std::optional<uid_t> owner) {
  (void)owner;
  std::map<std::uint64_t, SiteName> named;
  for (std::uint64_t address : addresses) {
    auto in = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
      return m.file_backed() && m.start <= address && address < m.end;
    });
    if (in == mappings.end()) continue;
    SiteName& site = named[address];
    site.module = in->path;
    site.module_offset = address - in->start + in->file_offset;
  }
  return named;
}

}  // namespace derodu
