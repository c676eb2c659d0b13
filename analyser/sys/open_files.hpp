// "Does process P have file F open?", answered by the file itself (device
// and inode), never by the path a descriptor's link shows: that is the name
// the file was opened by, which another name of it (a hard link, a folder
// reached through a symbolic link) does not match, and which a file renamed
// since no longer has.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/proc_files.hpp"

namespace derodu {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file at `path`, after every link; nullopt when there is none.
std::optional<FileIdentity> identity_of(const std::string& path);

// One of the descriptors of process `pid` (ROOT/PID/fd/*) is that file.
bool has_file_open(pid_t pid, FileIdentity file, std::string_view proc_root = kProcRoot);
// One of the mappings of process `pid` (ROOT/PID/maps) is of that file: a
// process writes a mapped file without a descriptor.
bool has_file_mapped(pid_t pid, FileIdentity file, std::string_view proc_root = kProcRoot);

}  // namespace derodu
