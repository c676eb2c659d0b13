// Files that a trace, a context or /proc names. Such a path may be another
// user's choice: a FIFO would hang the reader at its open, a device answer
// it with side effects, a link lead anywhere. So each is opened without
// waiting and without following a link at its end, and used only when it is
// a regular file; and the files a context of another user names are opened
// with that user's access, never root's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace derodu {

// Whether the path's last component may be a symbolic link. Only for the
// kernel's own links (/proc/PID/map_files/..., /dev/stdin, /dev/fd/N), whose
// target the kernel resolves to an open file, not a path.
enum class LastLink { refuse, follow };

// O_RDONLY, without waiting at the open (a FIFO, a device), never becoming
// the controlling terminal, close-on-exec; -1 with errno otherwise.
int open_without_waiting(const std::string& path, LastLink link = LastLink::refuse);

// Reads on `fd` wait for data again (after open_without_waiting).
bool wait_on_reads(int fd);

// The regular file at `path`, ready for blocking reads; -1 with errno set
// otherwise (ELOOP: a link, EINVAL: no regular file, or one of /proc or
// /sys).
int open_regular_file(const std::string& path, LastLink link = LastLink::refuse);

// While it lives, the calling thread (only that one: the file system ids are
// per thread) opens files with the access of `uid` (its group, none of root's
// groups, none of root's capabilities over files) when the process is root
// and `uid` another user. Nothing changes for any other caller: a user's
// process already has only that user's access.
class FileAccessOf {
 public:
  explicit FileAccessOf(std::optional<uid_t> uid);
  FileAccessOf(const FileAccessOf&) = delete;
  FileAccessOf& operator=(const FileAccessOf&) = delete;
  ~FileAccessOf();

  // False when the switch was needed and failed: open nothing then.
  bool ok() const { return ok_; }

 private:
  bool switched_ = false;
  bool ok_ = true;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

}  // namespace derodu
