#include "sys/open_files.hpp"

#include <sys/stat.h>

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

}  // namespace derodu
