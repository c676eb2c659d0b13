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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/proc_maps.hpp"

namespace derodu {

struct SiteName {
  std::optional<std::string> function;  // demangled; the innermost inlined one
  std::optional<std::string> file;      // base name; of the address, in `function`
  std::optional<int> line;
  bool in_system_header = false;        // `file` is the compiler's or the system's header, not the program's
  // When `function` was inlined: the function it was inlined into, as the
  // program's own source has it. Out from the innermost, the first function
  // whose call of the inlined code lies outside the system's headers
  // (std::mutex::lock, inlined through std::lock_guard into Cache::get, is
  // in Cache::get); the function whose compiled code it is when every call
  // is in them. The program's own inlined code (a wrapper of its own) is in
  // the function that called it.
  std::optional<std::string> inlined_into;
  // Where in `inlined_into` that call is: a line of the caller's code.
  std::optional<std::string> call_file;
  std::optional<int> call_line;
  std::optional<std::string> module;        // the ELF file's absolute path
  // The address in the module's own (link-time) addresses, as addr2line
  // takes it: the same from run to run; only with `module`.
  std::uint64_t module_offset = 0;
};

// One phrase for a person: "Cache::get (cache.cc:42)", "Cache::get in
// libcache.so" without a line, "server+0x11c9" without a function; empty
// when nothing is known (the caller shows the address). A system header's
// code inlined into the program's (std::mutex::lock in Cache::get) is told
// by the program's function and its line that called the inlined code.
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

// The same, for a caller that learns its sites over time (a live watch):
// each address is resolved at its first call only, each module indexed
// once for all the calls. One thread at a time.
class SiteNamer {
 public:
  explicit SiteNamer(std::vector<Mapping> mappings, std::optional<uid_t> owner = std::nullopt);
  SiteNamer(const SiteNamer&) = delete;
  SiteNamer& operator=(const SiteNamer&) = delete;
  ~SiteNamer();

  // The names of those of `addresses` in a usable module; the warnings
  // that arose since the last call.
  SiteNames name(const std::vector<std::uint64_t>& addresses);

 private:
  class Impl;
  std::vector<Mapping> mappings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace derodu
