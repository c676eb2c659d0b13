// Naming call sites from the ELF and DWARF of the mapped files: the sites of
// a fixture library loaded into this test (as built and stripped), and of
// this test's own code, each checked against the line that made it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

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
  // Kept out of line so that the return address taken inside it belongs to a symbol of its own;
  // inlined into the test body, the site would lie in the test's code instead.
  __attribute__((noinline)) std::uint64_t get(int key);
};

// Gives the address at which its caller resumes, just after the call. It must stay out of line:
// inlined, level 0 would mean the frame of the function it was merged into, and the address would
// be one in that function's caller.
__attribute__((noinline)) std::uint64_t return_address() {
  return reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
}

// The site it returns lies within get() itself, behind the call to return_address(), not in the
// test that calls get().
std::uint64_t Cache::get(int key) {
  const std::uint64_t site = return_address();
  asm volatile("" ::: "memory");  // the call stays a call, not a jump
  // Times 0, the key is used but adds nothing, so get(1) returns the bare site.
  return site + static_cast<std::uint64_t>(key) * 0;
}

}  // namespace sites_test

namespace derodu {
namespace {

// Resolves symbolic links, because the kernel lists mapped files by their resolved path while the
// build may pass another spelling. Throws if the file does not exist.
std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// A fixture library loaded into this process, and the sites it hands back.
class LoadedPlugin {
 public:
  // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded after it. Some
  // tests load two copies that define the same names, and neither may bind to the other's.
  explicit LoadedPlugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
    // EXPECT_NE records the failure but does not leave the constructor. Returning here keeps the
    // null handle from dlsym and dlinfo, and leaves zeroed sites and a bias of 0 for the
    // accessors.
    if (handle_ == nullptr) return;
    // Looked up through this handle, so that this copy's function runs even while another copy is
    // loaded.
    auto* sites = reinterpret_cast<decltype(&sites_plugin_sites)>(dlsym(handle_, "sites_plugin_sites"));
    // Fills the five entries; the accessors below rely on their order.
    sites(sites_);
    link_map* map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    // l_addr is the distance between the addresses in the ELF file and those in memory. With a
    // bias of 0x7f0000000000, a site at 0x7f00000011c9 has the link-time address 0x11c9.
    load_bias_ = map->l_addr;
  }
  // Closing may unmap the library, and its sites then fall in no mapping of it. The mappings are
  // therefore read while the object is alive.
  ~LoadedPlugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // A copy would close the same handle a second time.
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const fixture_site& plain() const { return sites_[0]; }
  const fixture_site& inlined() const { return sites_[1]; }
  const fixture_site& hidden() const { return sites_[2]; }
  const fixture_site& exported() const { return sites_[3]; }
  const fixture_site& through_system_header() const { return sites_[4]; }
  // The link-time address of a site, as addr2line takes it.
  std::uint64_t link_time(const fixture_site& site) const { return site.address - load_bias_; }

 private:
  void* handle_;
  fixture_site sites_[5] = {};
  std::uint64_t load_bias_ = 0;
};

// A snapshot of this moment: a library loaded after the call is not in it, so load first.
std::vector<Mapping> own_mappings() { return parse_proc_maps(read_small_file("/proc/self/maps")); }

TEST(SiteNames, NamesFunctionFileLineAndModuleOfACallSite) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const auto& site = plugin.plain();
  const auto named = name_sites(own_mappings(), {site.address});
  // Fatal, because at() below would throw for an address that was left out.
  ASSERT_EQ(named.count(site.address), 1u);
  const SiteName& name = named.at(site.address);
  EXPECT_EQ(name.function, "sites_plain");
  EXPECT_EQ(name.file, "sites_plugin.c");
  // The line comes from the fixture's own record, so that moving code in the fixture's source does
  // not break the test.
  EXPECT_EQ(name.line, site.line);
  EXPECT_EQ(name.module, canonical(SITES_PLUGIN));
  EXPECT_EQ(name.module_offset, plugin.link_time(site));
  EXPECT_EQ(name.inlined_into, std::nullopt);
  EXPECT_EQ(site_label(name), "sites_plain (sites_plugin.c:" + std::to_string(site.line) + ")");
}

// The program's own inlined code is told as itself; a system header's by the
// program's function and line that called it.
TEST(SiteNames, InlinedCodeNamesItsFunctionAndTheCallerInTheProgramsOwnSource) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const auto& own = plugin.inlined();
  const auto& system = plugin.through_system_header();
  const auto named = name_sites(own_mappings(), {own.address, system.address});
  const struct {
    const fixture_site& site;
    std::string function, file;
    bool in_system_header;
    std::string inlined_into, label;
  } cases[] = {
      {own, "sites_inline_helper", "sites_plugin.c", false, "sites_inlined_into",
       "sites_inline_helper (sites_plugin.c:" + std::to_string(own.line) + ")"},
      {system, "system_lock", "sites_system_header.h", true, "sites_through_system_header",
       "sites_through_system_header (sites_plugin.c:" + std::to_string(system.call_line) + ")"},
  };
  for (const auto& c : cases) {
    const SiteName& name = named.at(c.site.address);
    EXPECT_EQ(name.function, c.function);
    EXPECT_EQ(name.file, c.file);
    EXPECT_EQ(name.line, c.site.line) << c.function;
    EXPECT_EQ(name.in_system_header, c.in_system_header) << c.function;
    EXPECT_EQ(name.inlined_into, c.inlined_into);
    EXPECT_EQ(name.call_file, "sites_plugin.c") << c.function;
    EXPECT_EQ(name.call_line, c.site.call_line) << c.function;
    // Both sites carry a call line, but only the system header's label uses it: the helper is
    // shown with own.line, system_lock with system.call_line and the function around it.
    EXPECT_EQ(site_label(name), c.label);
  }
}

// Stripping drops the debug sections and the full symbol table but leaves the dynamic one, which
// the loader needs. So the exported function keeps its name without a line, and the hidden one has
// neither.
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
  // The # flag writes the 0x itself. The text takes at most 46 characters: 28 up to the plus sign
  // and 18 for a 64-bit number.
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
  // Cache is compiled into the test program, so its module is the running executable, wherever it
  // was built.
  EXPECT_EQ(name.module, canonical("/proc/self/exe"));
}

TEST(SiteNames, AddressesInNoFileAreLeftOutAndEachAddressIsNamedOnce) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const auto heap = std::make_unique<int>(0);
  const std::uint64_t on_heap = reinterpret_cast<std::uint64_t>(heap.get());
  const std::uint64_t site = plugin.plain().address;
  // The heap address lies in a mapping without a file, 0 and 0x10 in no mapping at all, and the
  // site is given twice: five addresses, one entry.
  const auto named = name_sites(own_mappings(), {on_heap, 0, 0x10, site, site});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named.begin()->first, site);
}

// A namer kept across calls (a live watch learns its sites over time) names
// each address it is asked for, new or known, and warns of a file once.
TEST(SiteNames, NamerKeptAcrossCallsNamesOldAndNewSitesAndWarnsOnce) {
  const LoadedPlugin plugin(SITES_PLUGIN);
  const std::string stripped = canonical(SITES_PLUGIN_STRIPPED);
  const LoadedPlugin other(SITES_PLUGIN_STRIPPED);
  auto mappings = own_mappings();
  // A build id that the file does not carry makes it look replaced since it was mapped, without
  // touching the disk. A library has several mappings, so each one with this path is changed.
  for (auto& mapping : mappings)
    if (mapping.path == stripped) mapping.build_id = "00ff";
  SiteNamer namer(mappings);
  const auto first = namer.name({plugin.plain().address, other.plain().address});
  ASSERT_EQ(first.sites.size(), 1u);
  EXPECT_EQ(first.sites.at(plugin.plain().address).function, "sites_plain");
  EXPECT_EQ(first.warnings.size(), 1u);
  // One new address, one known and one of the refused file. The known one must be answered again,
  // hence two sites, while the refusal is not repeated.
  const auto second = namer.name({plugin.inlined().address, plugin.plain().address, other.plain().address});
  ASSERT_EQ(second.sites.size(), 2u);
  EXPECT_EQ(second.sites.at(plugin.plain().address).function, "sites_plain");
  EXPECT_EQ(second.sites.at(plugin.inlined().address).inlined_into, "sites_inlined_into");
  EXPECT_TRUE(second.warnings.empty());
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
  // The ids must be read before the rename below, while the path still leads to the file that was
  // mapped.
  for (auto& mapping : mappings) mapping.build_id = ids.of("/proc/self", mapping);
  // Another library in its place, as a rebuild leaves it.
  std::filesystem::copy_file(NAMES_PLUGIN, copy + ".new");
  // Renaming swaps the directory entry and leaves the mapped file intact. Writing over it in place
  // would change the pages of a library that is loaded.
  std::filesystem::rename(copy + ".new", copy);

  // The original has the same contents as the copy but is unchanged at its path, which shows that
  // the refusal concerns one file and not the whole call.
  const auto named = name_sites_with_warnings(mappings, {rebuilt.plain().address, original.plain().address});
  EXPECT_EQ(named.sites.count(rebuilt.plain().address), 0u);
  ASSERT_EQ(named.sites.count(original.plain().address), 1u);
  EXPECT_EQ(named.sites.at(original.plain().address).function, "sites_plain");
  ASSERT_EQ(named.warnings.size(), 1u);
  EXPECT_NE(named.warnings[0].find(copy), std::string::npos) << named.warnings[0];
}

// The files are read with the access of the user whose process mapped them,
// never with root's.
TEST(SiteNames, FilesAreOpenedWithTheOwnersAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  const ScratchDir dir("sites");  // only root may enter it
  const std::string copy = dir.path() + "/libsites_private.so";
  std::filesystem::copy_file(SITES_PLUGIN, copy);
  const LoadedPlugin plugin(copy);
  const auto mappings = own_mappings();
  const std::uint64_t site = plugin.plain().address;
  constexpr uid_t kNobody = 65534;
  const auto as_nobody = name_sites_with_warnings(mappings, {site}, kNobody);
  EXPECT_TRUE(as_nobody.sites.empty());
  ASSERT_EQ(as_nobody.warnings.size(), 1u);
  EXPECT_NE(as_nobody.warnings[0].find(copy), std::string::npos) << as_nobody.warnings[0];
  // The same mappings and site give a name with uid 0, so the empty result above comes from the
  // access alone.
  EXPECT_EQ(name_sites(mappings, {site}, 0).at(site).function, "sites_plain");
}

TEST(SiteNames, LabelsInEachFormOfWhatIsKnown) {
  SiteName in_source;
  in_source.function = "Cache::get(int)";
  in_source.file = "cache.cc";
  in_source.line = 42;
  in_source.module = "/usr/lib/libcache.so";
  in_source.module_offset = 0x11c9;
  SiteName inlined_from_a_system_header = in_source;
  inlined_from_a_system_header.function = "std::mutex::lock()";
  inlined_from_a_system_header.file = "std_mutex.h";
  inlined_from_a_system_header.line = 100;
  inlined_from_a_system_header.in_system_header = true;
  inlined_from_a_system_header.inlined_into = "Cache::get(int)";
  inlined_from_a_system_header.call_file = "cache.cc";
  inlined_from_a_system_header.call_line = 42;
  // With no call line known, the label falls back to the calling function and the module's file
  // name. The header's own std_mutex.h:100 is not shown in its place.
  SiteName inlined_without_a_line = inlined_from_a_system_header;
  inlined_without_a_line.call_file.reset();
  inlined_without_a_line.call_line.reset();
  SiteName by_symbol = in_source;
  by_symbol.file.reset();
  by_symbol.line.reset();
  SiteName by_offset = by_symbol;
  by_offset.function.reset();
  const struct {
    const SiteName& site;
    std::string label;
  } cases[] = {
      {in_source, "Cache::get(int) (cache.cc:42)"},
      {inlined_from_a_system_header, "Cache::get(int) (cache.cc:42)"},
      {inlined_without_a_line, "Cache::get(int) in libcache.so"},
      {by_symbol, "Cache::get(int) in libcache.so"},
      {by_offset, "libcache.so+0x11c9"},
      {SiteName{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(site_label(c.site), c.label);
}

}  // namespace
}  // namespace derodu
