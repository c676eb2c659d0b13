#include "run/run_traces.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "context/run_context.hpp"
#include "sys/open_files.hpp"
#include "sys/process_tree.hpp"
#include "trace/trace_analysis.hpp"
#include "trace/trace_content.hpp"

namespace derodu {
namespace {

// Empty, at its path or, when that was removed meanwhile, in the file the run holds.
bool empty_trace(const RecordedTrace& t) {
  struct stat st {};
  if (::lstat(t.path.c_str(), &st) == 0) return S_ISREG(st.st_mode) && st.st_size == 0;
  return t.descriptor >= 0 && ::fstat(t.descriptor, &st) == 0 && st.st_size == 0;
}

// Removes `path` when it is there; an error line otherwise.
void remove_file(const std::string& path, std::vector<std::string>& errors) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    errors.push_back(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
}

// A copy that never replaces a file at `to`, then the removal of `from`.
bool copy_then_remove(const std::string& from, const std::string& to, std::string& error) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    error = std::strerror(errno);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[1 << 16];
  for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && ::write(out, buf, static_cast<std::size_t>(n)) == n;
  }
  if (!ok) error = std::strerror(errno);
  ::close(in);
  if (out >= 0 && ::close(out) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok && out >= 0 && ::unlink(to.c_str()) != 0)
    error += fmt::format("; the partial copy {} could not be removed: {}", to, std::strerror(errno));
  // The copy is whole: the move is done even when the original stays, which `error` then says.
  if (ok && ::unlink(from.c_str()) != 0) error = fmt::format("cannot remove {}: {}", from, std::strerror(errno));
  return ok;
}

// Moves `from` to `to`, never over a file already at `to`. True once `to`
// holds it all; `error` then says what was left behind, if anything.
bool move_file(const std::string& from, const std::string& to, std::string& error) {
  error.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV || errno == EINVAL) return copy_then_remove(from, to, error);
  error = errno == EEXIST ? "a file of that name is already there" : std::strerror(errno);
  return false;
}

}  // namespace

namespace {

bool in_live_process(FileIdentity file, pid_t ancestor) {
  for (const ProcessEntry& e : ProcessTree{}.descendants(ancestor))
    if (!e.zombie && (has_file_open(e.pid, file) || has_file_mapped(e.pid, file))) return true;
  return false;
}

// What became of a file to be cut to its content.
enum class Trim {
  not_the_runs,  // not the file expected, or held by a live process of the run: left as it is
  as_it_was,     // the run's, and nothing past its content
  cut,
  failed,
};

// Cuts the file at `path` to what `content_bytes` finds in it, when it is a
// regular file of this user (`expected` when given) that no live process of
// the run holds.
Trim trim_file(const std::string& path, const std::optional<FileIdentity>& expected, pid_t ancestor,
               const std::function<std::optional<std::uint64_t>(int)>& content_bytes, std::vector<std::string>& errors) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Trim::not_the_runs;
  struct stat st {};
  Trim result = Trim::not_the_runs;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (!expected || *expected == FileIdentity{st.st_dev, st.st_ino}) &&
      !in_live_process(FileIdentity{st.st_dev, st.st_ino}, ancestor)) {
    result = Trim::as_it_was;
    if (const std::optional<std::uint64_t> content = content_bytes(fd)) {
      result = ::ftruncate(fd, static_cast<off_t>(*content)) == 0 ? Trim::cut : Trim::failed;
      if (result == Trim::failed)
        errors.push_back(fmt::format("cannot cut the zero tail off {}: {}", path, std::strerror(errno)));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

bool open_in_live_process(const std::string& path, pid_t ancestor) {
  const std::optional<FileIdentity> file = identity_of(path);
  return file && in_live_process(*file, ancestor);
}

TrimResult trim_zero_tails(const std::vector<RecordedTrace>& traces, pid_t ancestor) {
  TrimResult result;
  for (const RecordedTrace& t : traces) {
    if (!t.file) continue;  // not known to be the file the run followed
    const Trim trace = trim_file(t.path, t.file, ancestor, trace_content_bytes, result.errors);
    if (trace == Trim::cut) ++result.trimmed;
    // Its sites are written by the trace's writers, who are gone when the trace is the run's to cut.
    auto sites_of_the_trace = [&](int fd) { return sites_content_bytes(fd, t.file->device, t.file->inode); };
    if (trace != Trim::not_the_runs &&
        trim_file(sites_path_for(t.path), std::nullopt, ancestor, sites_of_the_trace, result.errors) == Trim::cut)
      ++result.trimmed;
  }
  return result;
}

TidyResult remove_empty_traces(std::vector<RecordedTrace> traces, pid_t ancestor) {
  TidyResult result;
  for (RecordedTrace& t : traces) {
    if (!empty_trace(t) || open_in_live_process(t.path, ancestor)) {
      result.kept.push_back(std::move(t));
      continue;
    }
    remove_file(t.path, result.errors);
    if (t.context) remove_file(*t.context, result.errors);
    remove_file(sites_path_for(t.path), result.errors);
    ++result.removed;
  }
  return result;
}

namespace {

// The library's path buffer, less what it adds to the folder.
constexpr std::size_t kMaxRunDirLength = 4096 - sizeof "/lock.info.4294967295";

// Why another user could plant files in `dir`, or nothing when none can.
std::optional<std::string> not_private(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != ::geteuid())
    return fmt::format("owned by uid {}, not by this user: its owner could plant files in it", st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fmt::format("writable by others (mode {:04o}): they could plant files in it; chmod go-w it",
                       st.st_mode & 07777);
  return std::nullopt;
}

std::string what_is_at(const struct stat& st) {
  std::string what = S_ISDIR(st.st_mode)   ? "a folder"
                     : S_ISREG(st.st_mode) ? "a file"
                     : S_ISLNK(st.st_mode) ? "a symbolic link"
                                           : "a special file";
  return st.st_uid == ::geteuid() ? what : fmt::format("{} of uid {}", what, st.st_uid);
}

}  // namespace

RunDir prepare_run_dir(const std::string& dir) {
  if (dir.empty()) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "derodu-run.XXXXXX").string();
    if (ec) pattern = "/tmp/derodu-run.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw CommandError(fmt::format("run: cannot make a folder for the traces ({}): {}", pattern, std::strerror(errno)));
    return RunDir{pattern, true};
  }
  auto error = [&](const std::string& why) { return CommandError(fmt::format("run: --output {}: {}", dir, why)); };
  std::filesystem::path wanted = std::filesystem::absolute(dir);
  std::error_code ec;
  if (wanted.has_parent_path()) std::filesystem::create_directories(wanted.parent_path(), ec);
  if (ec) throw error("cannot make it: " + ec.message());
  if (::mkdir(wanted.c_str(), 0700) != 0 && errno != EEXIST) throw error(std::string("cannot make it: ") + std::strerror(errno));
  char real[PATH_MAX];
  if (::realpath(wanted.c_str(), real) == nullptr) throw error(std::strerror(errno));
  if (auto why = not_private(real)) throw error(*why);
  if (::access(real, W_OK | X_OK) != 0) throw error(std::strerror(errno));
  if (std::strlen(real) > kMaxRunDirLength) throw error("too long a path for the library");
  return RunDir{real, false};
}

void remove_run_dir_if_empty(const RunDir& dir) {
  if (dir.made_by_run) ::rmdir(dir.path.c_str());  // fails, as it should, when anything is left
}

std::vector<std::string> blocked_trace_slots(const std::string& dir, const std::vector<pid_t>& pids) {
  std::vector<std::string> lines;
  for (pid_t pid : pids) {
    std::string slot = fmt::format("{}/lock.info.{}", dir, pid);
    struct stat st {};
    if (::lstat(slot.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())) continue;
    lines.push_back(fmt::format("{} is {}, which the library does not remove: had pid {} of the run written there "
                                "(a program that clears its environment does), its lines went to its standard "
                                "error instead",
                                slot, what_is_at(st), pid));
  }
  return lines;
}

GatherResult gather_traces(std::vector<RecordedTrace>& traces, const std::string& dir, pid_t ancestor) {
  GatherResult result;
  for (RecordedTrace& t : traces) {
    if (std::filesystem::path(t.path).parent_path() == dir) continue;  // written there
    if (!identity_of(t.path)) continue;  // removed meanwhile: the report reads the file the run holds
    if (open_in_live_process(t.path, ancestor)) {
      result.left_open.push_back(t.path);
      continue;
    }
    std::string to = dir + "/" + std::string(base_name(t.path)), error;
    if (!move_file(t.path, to, error)) {
      result.errors.push_back(fmt::format("cannot move {} to {}: {}; it stays where it is", t.path, to, error));
      continue;
    }
    if (!error.empty()) result.errors.push_back(fmt::format("moved {} to {}, but {}", t.path, to, error));
    const std::string sites_from = sites_path_for(t.path), sites_to = sites_path_for(to);
    if (struct stat st {}; ::lstat(sites_from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (!move_file(sites_from, sites_to, error))
        result.errors.push_back(fmt::format("cannot move {} to {}: {}", sites_from, sites_to, error));
      else if (!error.empty())
        result.errors.push_back(fmt::format("moved {} to {}, but {}", sites_from, sites_to, error));
    }
    t.path = to;
    if (!t.context) continue;
    std::string context_to = context_path_for(to);
    if (move_file(*t.context, context_to, error)) {
      if (!error.empty()) result.errors.push_back(fmt::format("moved {} to {}, but {}", *t.context, context_to, error));
      t.context = context_to;
    } else {
      result.errors.push_back(fmt::format("cannot move {} to {}: {}", *t.context, context_to, error));
    }
  }
  return result;
}

}  // namespace derodu
