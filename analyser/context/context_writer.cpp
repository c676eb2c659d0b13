/*
 * Writes the context of a trace as text, one JSON object to a line, in the form that parse_context
 * reads back. A writer is had from create(), which puts a header line in a new file; after that
 * each fact is built as JSON, wrapped by fact_line and appended by write_line. The methods share
 * one descriptor: once a write fails it is closed, failure_ keeps the reason and later facts are
 * dropped silently. Order matters to the reader, since an exec fact makes it forget the threads,
 * children, mappings and lock facts told before it.
 */
#include "context/context_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/text_style.hpp"

namespace derodu {
namespace {

using Json = nlohmann::json;

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // The reader takes null as an absent field, so an unknown value stays distinct from 0 or an
  // empty string.
  return value ? Json(*value) : Json(nullptr);
}

Json mapping_json(const Mapping& mapping) {
  // Addresses go out as text, which the reader parses with the base taken from the prefix; offset
  // and inode stay plain numbers.
  return Json{{"start", format_address(mapping.start)}, {"end", format_address(mapping.end)},
              {"offset", mapping.file_offset},          {"perms", mapping.permissions},
              {"dev", mapping.device},                  {"inode", mapping.inode},
              {"path", mapping.path},                   {"build_id", optional_json(mapping.build_id)}};
}

// On failure the result is negative and errno is still that of open, which create() relies on.
// Mode 0600 also keeps the file acceptable to load_context, which ignores one writable by others.
int open_new(const std::string& path) {
  // O_EXCL with O_CREAT never follows a symbolic link at the path: it fails
  // with EEXIST as for any other file; O_NOFOLLOW says so once more.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Why a file already at `path` may not be replaced; empty when it may (a
// regular file of this user, left by an earlier run with the same pid).
std::string why_not_replaceable(const std::string& path) {
  struct stat status{};
  // lstat judges a link itself, not its target. Any failure here counts as replaceable; the unlink
  // and second open in create() then report what is really wrong.
  if (::lstat(path.c_str(), &status) != 0) return {};  // gone meanwhile: try again
  if (S_ISLNK(status.st_mode)) return fmt::format("{} is a symbolic link: no context for this trace", path);
  if (!S_ISREG(status.st_mode)) return fmt::format("{} is not a regular file: no context for this trace", path);
  if (status.st_uid != ::geteuid())
    return fmt::format("{} belongs to another user: no context for this trace", path);
  return {};
}

// The trace's device, inode and birth, when it can be seen.
void add_trace_file(Json& into, const std::string& trace_path) {
  auto id = trace_file_id(trace_path);
  // Without device and inode the reader cannot tell that the trace was replaced, and accepts the
  // context as it is.
  if (!id) return;
  into["trace_device"] = id->device;
  into["trace_inode"] = id->inode;
  if (id->birth_ns) into["trace_birth_ns"] = *id->birth_ns;
}
}  // namespace

// Returns nothing, with the reason in `why`, when no file could be made. A failed header write
// still returns a writer, one that drops its facts.
std::optional<ContextWriter> ContextWriter::create(const std::string& trace_path, std::string& why) {
  const auto path = context_path_for(trace_path);
  int fd = open_new(path);
  // Only an existing file leads to a replacement, and only once: if another appears between unlink
  // and the second open, that open fails and is reported below.
  if (fd < 0 && errno == EEXIST) {
    why = why_not_replaceable(path);
    if (!why.empty()) return std::nullopt;
    // Removing by name after the check leaves a window in which another user
    // could plant a file; in a sticky /tmp they cannot remove ours, and O_EXCL
    // below refuses whatever is there by then.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      why = fmt::format("cannot remove the stale {}: {}: no context for this trace", path, std::strerror(errno));
      return std::nullopt;
    }
    fd = open_new(path);
  }
  if (fd < 0) {
    why = fmt::format("cannot create {}: {}: no context for this trace", path, std::strerror(errno));
    return std::nullopt;
  }
  ContextWriter writer(fd, path, trace_path);
  // The reader compares this path with the resolved path of the trace, so its check for a reused
  // name only works when trace_path is already absolute and free of links.
  Json header{{"derodu_context", kContextVersion}, {"trace", trace_path}};
  add_trace_file(header, trace_path);
  writer.write_line(json_text(header));
  return writer;
}

// The source is left with -1, so its destructor closes nothing and its write_line does nothing.
ContextWriter::ContextWriter(ContextWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      trace_path_(std::move(other.trace_path_)),
      failure_(std::move(other.failure_)) {}

ContextWriter& ContextWriter::operator=(ContextWriter&& other) noexcept {
  // Without this test a self-assignment would close the file and keep the closed descriptor's
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    trace_path_ = std::move(other.trace_path_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

ContextWriter::~ContextWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void ContextWriter::write_line(const std::string& json) {
  if (fd_ < 0) return;
  const auto line = json + "\n";
  // write may take only part of a line: if 60 of 100 bytes go out, the next call starts at byte 60
  // with the 40 left.
  std::size_t done = 0;
  while (done < line.size()) {
    const auto wrote = ::write(fd_, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A full disk or the file-size limit: the facts written so far stay
      // readable (a reader drops the cut line), and nothing more is tried.
      const int error = wrote < 0 ? errno : ENOSPC;
      failure_ = fmt::format("cannot write {}: {}: the context stops there; the run goes on without the rest",
                             path_, std::strerror(error));
      ::close(fd_);
      // Stops later facts from being joined to the cut line, and the destructor from closing the
      // descriptor twice.
      fd_ = -1;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

namespace {
// The reader takes an object's first member as the fact's kind, so a line holds exactly one.
std::string fact_line(const char* kind, Json body) {
  Json line;
  line[kind] = std::move(body);
  return json_text(line);
}
}  // namespace

void ContextWriter::process(std::int32_t pid, std::optional<std::int32_t> parent_pid,
                            const std::optional<std::string>& program,
                            const std::optional<std::vector<std::string>>& command_line,
                            const std::optional<std::string>& writer, std::int64_t seen_ns) {
  write_line(fact_line("process", {{"pid", pid},
                                   {"parent_pid", optional_json(parent_pid)},
                                   {"program", optional_json(program)},
                                   {"command_line", optional_json(command_line)},
                                   {"writer", optional_json(writer)},
                                   {"seen_ns", seen_ns}}));
}

void ContextWriter::exec(const std::optional<std::string>& program,
                         const std::optional<std::vector<std::string>>& command_line,
                         const std::optional<std::string>& writer, std::int64_t seen_ns) {
  // The library starts a new file at an exec: the context now describes that one.
  Json body{{"program", optional_json(program)},
            {"command_line", optional_json(command_line)},
            {"writer", optional_json(writer)},
            {"seen_ns", seen_ns}};
  // The identity is looked up now, so the new trace must already be at trace_path_; the old one's
  // identity would make load_context ignore the context.
  add_trace_file(body, trace_path_);
  write_line(fact_line("exec", std::move(body)));
}

// The reader knows a thread by tid and start: tid 70 with starts 500 and 900 is two threads, while
// a start of 0 matches the tid's latest thread.
void ContextWriter::thread(const ThreadFact& fact) {
  write_line(fact_line("thread", {{"tid", fact.tid},
                                  {"pid", fact.pid},
                                  {"name", fact.name},
                                  {"start_ns", fact.start_ns},
                                  {"seen_ns", fact.seen_ns}}));
}

// Has effect only after the thread's own fact; the reader skips a rename of a thread it does not
// know.
void ContextWriter::rename(std::int32_t tid, std::int64_t start_ns, const std::string& name, std::int64_t seen_ns) {
  write_line(fact_line("rename", {{"tid", tid}, {"start_ns", start_ns}, {"name", name}, {"seen_ns", seen_ns}}));
}

void ContextWriter::child(const ForkedChild& fact) {
  write_line(fact_line("child", {{"pid", fact.pid}, {"parent_pid", fact.parent_pid}, {"seen_ns", fact.seen_ns}}));
}

// The reader merges snapshots per pid: A, B followed by B, C gives A, B, C, so an unmapped region
// stays known.
void ContextWriter::mappings(std::int32_t pid, std::int64_t seen_ns, const std::vector<Mapping>& mappings) {
  Json list = Json::array();
  for (const auto& mapping : mappings) list.push_back(mapping_json(mapping));
  write_line(fact_line("maps", {{"pid", pid}, {"seen_ns", seen_ns}, {"mappings", std::move(list)}}));
}

// For one address the last kind written wins.
void ContextWriter::lock_kind(std::int32_t pid, std::uint64_t address, LockKind kind, std::int64_t seen_ns) {
  write_line(
      fact_line("lock", {{"pid", pid}, {"address", format_address(address)}, {"kind", to_string(kind)}, {"seen_ns", seen_ns}}));
}

namespace {
Json frames_json(const std::vector<StackFrame>& frames) {
  // An explicit array, since a holder without frames must give [] and not null, which would make
  // the reader reject the whole fact.
  Json list = Json::array();
  for (const StackFrame& frame : frames) list.push_back(Json(nlohmann::ordered_json(frame)));
  return list;
}
}  // namespace

void ContextWriter::wait_stack(const WaitStackFact& fact) {
  Json body{{"pid", fact.pid},         {"tid", fact.tid},         {"lock", format_address(fact.lock)},
            {"since_ns", fact.since_ns}, {"wait_ns", fact.wait_ns}, {"seen_ns", fact.seen_ns}};
  // A wait without frames gets the short form, which leaves out the holder too, even when it is
  // known.
  if (fact.frames.empty()) {
    write_line(fact_line("wait_seen", body));
    return;
  }
  body["frames"] = frames_json(fact.frames);
  body["holder"] = fact.holder_tid ? Json{{"tid", *fact.holder_tid}, {"frames", frames_json(fact.holder_frames)}}
                                   : Json(nullptr);
  write_line(fact_line("wait_stack", body));
}

void ContextWriter::lock_owner(std::int32_t pid, std::uint64_t address, const LockOwnerFact& fact) {
  // An owner tid of 0 is written as null: the reader refuses 0 as a tid and would lose the line,
  // but reads null back as 0.
  write_line(fact_line("owner", {{"pid", pid}, {"address", format_address(address)},
                                 {"tid", fact.tid != 0 ? Json(fact.tid) : Json()}, {"seen_ns", fact.seen_ns}}));
}

void ContextWriter::ended(const ProcessEndFact& fact) {
  write_line(fact_line("end", {{"exit_code", optional_json(fact.exit_code)},
                               {"signal", optional_json(fact.signal)},
                               {"killed_by", optional_json(fact.killed_by)},
                               {"ns", fact.ns},
                               {"trace_bytes", optional_json(fact.trace_bytes)},
                               {"file_size_limit", optional_json(fact.file_size_limit)},
                               {"free_bytes", optional_json(fact.free_bytes)},
                               {"unplaced_are_threads", fact.unplaced_are_threads}}));
}

// The reader ignores a cost of 0 ns per line and otherwise keeps the last one written.
void ContextWriter::writer_cost(const WriterCostFact& fact) {
  write_line(fact_line("writer_cost", {{"writer", fact.writer},
                                       {"ns_per_line", fact.ns_per_line},
                                       {"lines", fact.lines},
                                       {"seen_ns", fact.seen_ns}}));
}

// threads[i] waits for locks[i]; the reader rejects the fact when the lists are empty or differ in
// length.
void ContextWriter::deadlock(const DeadlockFact& fact) {
  Json locks = Json::array();
  for (std::uint64_t lock : fact.locks) locks.push_back(format_address(lock));
  write_line(fact_line("deadlock", {{"pid", fact.pid}, {"threads", fact.threads}, {"locks", std::move(locks)},
                                    {"ns", fact.ns}}));
}

}  // namespace derodu
