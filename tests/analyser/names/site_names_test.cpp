// Naming call sites from the ELF and DWARF of the mapped files: the sites of
// a fixture library loaded into this test (as built and stripped), and of
// this test's own code, each checked against the line that made it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/sites_plugin.h"
#include "names/site_names.hpp"
#include "scratch_dir.hpp"
#include "sys/proc_facts.hpp"
#include "sys/process_tree.hpp"

namespace sites_test {

// A C++ member function: its site is named demangled.
struct Cache {
  __attribute__((noinline)) std::uint64_t get(int key);
};

__attribute__((noinline)) std::uint64_t return_address() {
  return reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
}

std::uint64_t Cache::get(int key) {
  const std::uint64_t site = return_address();
  asm volatile("" ::: "memory");  // the call stays a call, not a jump
  return site + static_cast<std::uint64_t>(key) * 0;
}

}  // namespace sites_test

namespace derodu {
namespace {

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A fixture library loaded into this process, and the sites it hands back.
class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ == nullptr) return;
    auto* sites = reinterpret_cast<decltype(&sites_plugin_sites)>(dlsym(handle_, "sites_plugin_sites"));
    sites(sites_);
    link_map* map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    load_bias_ = map->l_addr;
  }
  ~LoadedPlugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const fixture_site& plain() const { return sites_[0]; }
  const fixture_site& inlined() const { return sites_[1]; }
  const fixture_site& hidden() const { return sites_[2]; }
  const fixture_site& exported() const { return sites_[3]; }
  // The link-time address of a site, as addr2line takes it.
  std::uint64_t link_time(const fixture_site& site) const { return site.address - load_bias_; }

 private:
  void* handle_;
  fixture_site sites_[4] = {};
  std::uint64_t load_bias_ = 0;
};

std::vector<Mapping> own_mappings() { return parse_proc_maps(read_small_file("/proc/self/maps")); }

TEST(SiteNames, NamesFunctionFileLineAndModuleOfACallSite) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const auto& site = plugin.plain();
  const auto named = name_sites(own_mappings(), {site.address});
  ASSERT_EQ(named.count(site.address), 1u);
  const SiteName& name = named.at(site.address);
  EXPECT_EQ(name.function, "sites_plain");
  EXPECT_EQ(name.file, "sites_plugin.c");
  EXPECT_EQ(name.line, site.line);
  EXPECT_EQ(name.module, canonical(SITES_PLUGIN));
  EXPECT_EQ(name.module_offset, plugin.link_time(site));
  EXPECT_EQ(name.inlined_into, std::nullopt);
  EXPECT_EQ(site_label(name), "sites_plain (sites_plugin.c:" + std::to_string(site.line) + ")");
}

TEST(SiteNames, InlinedCodeNamesItsFunctionAndTheLineOfTheCallerThatInlinedIt) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const auto& site = plugin.inlined();
  const SiteName name = name_sites(own_mappings(), {site.address}).at(site.address);
  EXPECT_EQ(name.function, "sites_inline_helper");
  EXPECT_EQ(name.file, "sites_plugin.c");
  EXPECT_EQ(name.line, site.line);
  EXPECT_EQ(name.inlined_into, "sites_inlined_into");
  EXPECT_EQ(name.call_file, "sites_plugin.c");
  EXPECT_EQ(name.call_line, site.call_line);
  EXPECT_EQ(site_label(name), "sites_inlined_into (sites_plugin.c:" + std::to_string(site.call_line) + ")");
}

TEST(SiteNames, StrippedCopyGivesDynamicSymbolsElseModuleAndLinkTimeOffset) {
  const LoadedPlugin plugin(SITES_PLUGIN_STRIPPED);
  const std::string module = canonical(SITES_PLUGIN_STRIPPED);
  const auto named = name_sites(own_mappings(), {plugin.hidden().address, plugin.exported().address});
  const SiteName& hidden = named.at(plugin.hidden().address);
  EXPECT_EQ(hidden.function, std::nullopt);
  EXPECT_EQ(hidden.line, std::nullopt);
  EXPECT_EQ(hidden.module, module);
  EXPECT_EQ(hidden.module_offset, plugin.link_time(plugin.hidden()));
  char label[128];
  std::snprintf(label, sizeof label, "libsites_plugin_stripped.so+%#llx",
                static_cast<unsigned long long>(plugin.link_time(plugin.hidden())));
  EXPECT_EQ(site_label(hidden), label);
  const SiteName& exported = named.at(plugin.exported().address);
  EXPECT_EQ(exported.function, "sites_exported");
  EXPECT_EQ(exported.file, std::nullopt);
  EXPECT_EQ(site_label(exported), "sites_exported in libsites_plugin_stripped.so");
}

TEST(SiteNames, CppFunctionIsDemangled) {
  const std::uint64_t site = sites_test::Cache().get(1);
  const SiteName name = name_sites(own_mappings(), {site}).at(site);
  EXPECT_EQ(name.function, "sites_test::Cache::get(int)");
  EXPECT_EQ(name.module, canonical("/proc/self/exe"));
}

TEST(SiteNames, AddressesInNoFileAreLeftOutAndEachAddressIsNamedOnce) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const auto heap = std::make_unique<int>(0);
  const std::uint64_t on_heap = reinterpret_cast<std::uint64_t>(heap.get());
  const std::uint64_t site = plugin.plain().address;
  const auto named = name_sites(own_mappings(), {on_heap, 0, 0x10, site, site});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named.begin()->first, site);
}

// The library at the mapped path was rebuilt since it was mapped: its
// functions and lines now are another file's, and none of them is given.
TEST(SiteNames, RebuiltFileIsRefusedWithAWarningAndNothingNamedFromIt) {
  const ScratchDir dir("sites");
  const std::string copy = dir.path() + "/libsites_copy.so";
  std::filesystem::copy_file(SITES_PLUGIN, copy);
  const LoadedPlugin original(SITES_PLUGIN);
  const LoadedPlugin rebuilt(copy);
  auto mappings = own_mappings();
  BuildIds ids;
  for (auto& mapping : mappings) mapping.build_id = ids.of("/proc/self", mapping);
  // Another library in its place, as a rebuild leaves it.
  std::filesystem::copy_file(NAMES_PLUGIN, copy + ".new");
  std::filesystem::rename(copy + ".new", copy);

  const auto named = name_sites_with_warnings(mappings, {rebuilt.plain().address, original.plain().address});
  EXPECT_EQ(named.sites.count(rebuilt.plain().address), 0u);
  ASSERT_EQ(named.sites.count(original.plain().address), 1u);
  EXPECT_EQ(named.sites.at(original.plain().address).function, "sites_plain");
  ASSERT_EQ(named.warnings.size(), 1u);
  EXPECT_NE(named.warnings[0].find(copy), std::string::npos) << named.warnings[0];
}

TEST(SiteNames, LabelsInEachFormOfWhatIsKnown) {
  const std::string module = "/usr/lib/libcache.so";
  const struct {
    SiteName site;
    std::string label;
  } cases[] = {
      {{"Cache::get(int)", std::nullopt, "cache.cc", 42, std::nullopt, std::nullopt, module, 0x11c9},
       "Cache::get(int) (cache.cc:42)"},
      {{"std::mutex::lock()", "Cache::get(int)", "std_mutex.h", 100, "cache.cc", 42, module, 0x11c9},
       "Cache::get(int) (cache.cc:42)"},
      {{"Cache::get(int)", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, module, 0x11c9},
       "Cache::get(int) in libcache.so"},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, module, 0x11c9},
       "libcache.so+0x11c9"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(site_label(c.site), c.label);
}

}  // namespace
}  // namespace derodu
