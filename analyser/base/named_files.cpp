#include "base/named_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace derodu {
namespace {

constexpr gid_t kNoGroup = 65534;  // the kernel's overflow group

gid_t primary_group_of(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  return ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr ? entry.pw_gid : kNoGroup;
}

// The raw system call changes this thread's groups alone; glibc's
// setgroups() would change every thread's.
bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid() returns the previous id whatever happens: an id it cannot take
// (-1) reads the current one back.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// /proc and /sys show "regular files" that are no files: /proc/kcore is the
// machine's memory, and reading an attribute can act on a device. Links from
// /proc/PID/map_files lead to the mapped file on its own file system.
bool on_pseudo_file_system(int fd) {
  struct statfs where {};
  return ::fstatfs(fd, &where) != 0 || where.f_type == PROC_SUPER_MAGIC || where.f_type == SYSFS_MAGIC;
}

}  // namespace

int open_without_waiting(const std::string& path, LastLink link) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link == LastLink::refuse ? O_NOFOLLOW : 0);
  return ::open(path.c_str(), flags);
}

bool wait_on_reads(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int open_regular_file(const std::string& path, LastLink link) {
  const int fd = open_without_waiting(path, link);
  if (fd < 0) return -1;
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && !on_pseudo_file_system(fd);
  if (!regular || !wait_on_reads(fd)) {
    const int error = regular ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

FileAccessOf::FileAccessOf(std::optional<uid_t> uid) {
  if (!uid || ::geteuid() != 0 || *uid == 0) return;
  const int count = ::getgroups(0, nullptr);
  groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count < 0 || ::getgroups(count, groups_.data()) != count) {
    ok_ = false;
    return;
  }
  gid_ = current_fsgid();
  switched_ = true;
  const gid_t group = primary_group_of(*uid);
  ::setfsgid(group);
  ::setfsuid(*uid);
  ok_ = set_thread_groups({}) && current_fsuid() == *uid && current_fsgid() == group;
}

FileAccessOf::~FileAccessOf() {
  if (!switched_) return;
  // Back to root's ids restores the capabilities over files too.
  ::setfsuid(0);
  ::setfsgid(gid_);
  [[maybe_unused]] const bool restored = set_thread_groups(groups_);
  assert(restored && current_fsuid() == 0);
}

}  // namespace derodu
