// Names a lock by its address as the program's source would write it, from
// the ELF files mapped into the traced process: their DWARF debug information
// (in the file or found the standard way: build-id under /usr/lib/debug,
// .gnu_debuglink), else their ELF symbols, else module and offset.
//
// Name forms: `stats_lock`, `slots[5]`, `rows[3].mu`, `grid[2][1]`,
// `net::conn_mutex`, `Logger::mutex_`; a function-local static as
// `counter_lock in next_id()` (`log_lock in Logger::log()`); without debug
// information the demangled symbol and decimal offset, `slots+200`;
// without a symbol the module's file name and hex offset from its link-time
// addresses, `server+0x40a0`, which stays the same from run to run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "sys/proc_maps.hpp"

namespace derodu {

struct LockName {
  std::string name;
  std::optional<std::string> symbol;       // the ELF symbol holding the lock, demangled
  std::uint64_t offset = 0;                // from the symbol; from the module's link-time base without one
  std::string module;                      // the file's absolute path
  std::optional<std::string> declared_at;  // "file.c:12" (the file's base name)
};

struct LockNames {
  // Only addresses in a usable file-backed module: heap, stack and anonymous
  // memory have no static name.
  std::map<std::uint64_t, LockName> names;
  // One line per file that could not be used (build-id changed, unreadable),
  // for the caller to show as it sees fit.
  std::vector<std::string> warnings;
};

// Each module is indexed at most once, and only when it holds one of `locks`.
// The files are opened with the access of `owner` (see FileAccessOf): the
// user whose context named them.
LockNames name_locks(const std::vector<Mapping>& mappings, const std::vector<std::uint64_t>& locks,
                     std::optional<uid_t> owner = std::nullopt);

// The same, in steps: prepare() indexes the module holding a lock as soon as
// the lock is known (indexing a module's debug information is the costly
// part), name() names them all at the end. One thread at a time.
class LockNamer {
 public:
  explicit LockNamer(std::vector<Mapping> mappings, std::optional<uid_t> owner = std::nullopt);
  LockNamer(const LockNamer&) = delete;
  LockNamer& operator=(const LockNamer&) = delete;
  ~LockNamer();

  void prepare(std::uint64_t address);
  LockNames name(const std::vector<std::uint64_t>& locks);

 private:
  class Impl;
  std::vector<Mapping> mappings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace derodu
