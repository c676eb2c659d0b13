// Names a call site, the return address that the library recorded for a
// line, as a person reads code: the function (demangled; when inlined, the
// innermost inlined function and the function it was inlined into), the
// source file and line, the module; module and offset without debug
// information. Resolved through the mappings that the run's context recorded,
// each distinct address once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/proc_maps.hpp"

namespace derodu {

struct SiteName {
  std::optional<std::string> function;     // demangled; the innermost inlined one
  std::optional<std::string> inlined_into;  // the function that `function` was inlined into
  std::optional<std::string> file;          // base name
  std::optional<int> line;
  std::optional<std::string> module;        // the ELF file's absolute path
  // The address in the module's own (link-time) addresses, as addr2line
  // takes it: the same from run to run; only with `module`.
  std::uint64_t module_offset = 0;
};

// One phrase for a person: "Cache::get (cache.cc:42)", "Cache::get in
// libcache.so" without a line, "server+0x11c9" without a function; empty
// when nothing is known (the caller shows the address).
std::string site_label(const SiteName& site);

// The sites at `addresses` that `mappings` place in a module; an address in
// no file-backed mapping is left out. The files are opened with the access
// of `owner` (see FileAccessOf).
std::map<std::uint64_t, SiteName> name_sites(const std::vector<Mapping>& mappings,
                                             const std::vector<std::uint64_t>& addresses,
                                             std::optional<uid_t> owner = std::nullopt);

}  // namespace derodu
