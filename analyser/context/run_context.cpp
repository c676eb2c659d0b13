/*
 * Names the context file that goes with a trace, and identifies the file at a path so that a
 * reused name can be told from the same file.
 */
#include "context/run_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/clock.hpp"

namespace derodu {

std::string context_path_for(const std::string& trace_path) { return trace_path + std::string(kContextSuffix); }

bool is_context_path(const std::string& path) {
  return path.size() > kContextSuffix.size() &&
         std::string_view(path).substr(path.size() - kContextSuffix.size()) == kContextSuffix;
}

std::optional<TraceFileId> trace_file_id(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  TraceFileId id{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, std::nullopt};
  // The call can succeed without a creation time; birth_ns then stays unset and same_file() goes
  // by device and inode alone.
  if (st.stx_mask & STATX_BTIME)
    id.birth_ns = ns_of(st.stx_btime);
  return id;
}

}  // namespace derodu
