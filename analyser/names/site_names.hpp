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
  std::optional<std::string> file;          // base name; of the address, in `function`
  std::optional<int> line;
  // With `inlined_into`: where in it the inlined code was called (by the
  // outermost of the inlined calls), a line of the caller's own code.
  std::optional<std::string> call_file;
  std::optional<int> call_line;
  std::optional<std::string> module;        // the ELF file's absolute path
  // The address in the module's own (link-time) addresses, as addr2line
  // takes it: the same from run to run; only with `module`.
  std::uint64_t module_offset = 0;
};

// One phrase for a person: "Cache::get (cache.cc:42)", "Cache::get in
// libcache.so" without a line, "server+0x11c9" without a function; empty
// when nothing is known (the caller shows the address). Code inlined into a
// function (std::mutex::lock in Cache::get) is told by that function and the
// line in it that called the inlined code: the place in the caller's source.
std::string site_label(const SiteName& site);

// The sites at `addresses` that `mappings` place in a module; an address in
// no file-backed mapping, or in a file that is no longer the one mapped (its
// build-id changed) or cannot be read, is left out. The files are opened
// with the access of `owner` (see FileAccessOf). A return address lies just
// after its call: its function and line are those of the byte before it.
std::map<std::uint64_t, SiteName> name_sites(const std::vector<Mapping>& mappings,
                                             const std::vector<std::uint64_t>& addresses,
                                             std::optional<uid_t> owner = std::nullopt);

struct SiteNames {
  std::map<std::uint64_t, SiteName> sites;
  // One line per file that could not be used (its build-id changed; or
  // unreadable, when an address lies in it), for the caller to show.
  std::vector<std::string> warnings;
};

// The same, with the warnings. Each module is indexed once, and only when
// it holds one of the addresses; each address is resolved once.
SiteNames name_sites_with_warnings(const std::vector<Mapping>& mappings, const std::vector<std::uint64_t>& addresses,
                                   std::optional<uid_t> owner = std::nullopt);

}  // namespace derodu
