// The ELF files that a process had mapped, as recorded (a context's
// mappings, a process's /proc/PID/maps), in one offline libdwfl session: each
// file opened by derodu itself (never through a link, never a FIFO), with
// the access of the user whose process mapped it, its debug information
// looked up on this machine only (build-id under /usr/lib/debug,
// .gnu_debuglink), and refused when its build-id is no longer the one that
// was mapped. What the lock names and the call-site names both read.
#pragma once

#include <elfutils/libdwfl.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/named_files.hpp"
#include "sys/dwfl_session.hpp"
#include "sys/proc_maps.hpp"

namespace derodu {

class MappedModules {
 public:
  struct Module {
    Dwfl_Module* handle = nullptr;
    std::string path;
    bool usable = true;  // false: its build-id changed since it was mapped
  };

  // `lost` says what a refused file costs, for the warnings: "lock names".
  MappedModules(const std::vector<Mapping>& mappings, std::optional<uid_t> owner, std::string lost);
  MappedModules(const MappedModules&) = delete;
  MappedModules& operator=(const MappedModules&) = delete;

  // Every file read while this lives is read with the owner's access: the
  // debug information is opened lazily, at its first use.
  FileAccessOf access() const { return FileAccessOf(owner_); }

  // The index (into modules()) of the usable module that holds `address`;
  // none for an address in no file, in a refused file, or in a file that
  // could not be read (which warns once).
  std::optional<std::size_t> module_at(std::uint64_t address);
  const std::vector<Module>& modules() const { return modules_; }

  std::vector<std::string> take_warnings() { return std::move(warnings_); }

  // What the module's addresses are offset by from its ELF file's: its
  // file's link-time addresses are `address - load_bias`.
  static Dwarf_Addr load_bias(Dwfl_Module* module);

 private:
  void report_modules();
  void check_build_ids();
  std::optional<std::string> expected_build_id(const std::string& path) const;
  void warn_if_unread(std::uint64_t address);

  DwflSession dwfl_;
  const std::vector<Mapping>& mappings_;  // the caller's, outliving this
  const std::optional<uid_t> owner_;      // whose access opens the files
  const std::string lost_;
  std::vector<Module> modules_;  // in the order of the mappings, for the order of the warnings
  std::map<Dwfl_Module*, std::size_t> module_index_;
  std::set<std::string> unread_;
  std::set<std::string> warned_;
  std::vector<std::string> warnings_;
};

}  // namespace derodu
