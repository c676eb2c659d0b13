#include "sys/open_files.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>

#include "sys/proc_maps.hpp"

namespace derodu {

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool has_file_open(pid_t pid, FileIdentity file, std::string_view proc_root) {
  const std::string fds = proc_path(proc_root, pid, "fd");
  // stat(2) through a descriptor's link asks the kernel about the open file
  // itself: nothing is opened, so no FIFO, device or file of the process's
  // is touched by the question.
  for (const pid_t fd : numbered_entries(fds))
    if (identity_of(fds + "/" + std::to_string(fd)) == file) return true;
  return false;
}

namespace {

// A maps line's device, "MAJOR:MINOR" in hexadecimal.
std::optional<dev_t> device_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  unsigned major = 0, minor = 0;
  if (colon == std::string_view::npos) return std::nullopt;
  auto [major_end, major_error] = std::from_chars(text.data(), text.data() + colon, major, 16);
  auto [minor_end, minor_error] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor, 16);
  if (major_error != std::errc() || minor_error != std::errc() || minor_end != text.data() + text.size())
    return std::nullopt;
  return makedev(major, minor);
}

}  // namespace

bool has_file_mapped(pid_t pid, FileIdentity file, std::string_view proc_root) {
  for (const Mapping& m : parse_proc_maps(read_small_file(proc_path(proc_root, pid, "maps"))))
    if (m.inode == file.inode && device_of(m.device) == file.device) return true;
  return false;
}

}  // namespace derodu
