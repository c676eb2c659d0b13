#include "run_context.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "trace_analysis.hpp"

namespace derodu {
namespace {

using Json = nlohmann::json;

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// ---- writing --------------------------------------------------------------

Json mapping_json(const Mapping& mapping) {
  return Json{{"start", hex(mapping.start)},      {"end", hex(mapping.end)},
              {"offset", mapping.file_offset},    {"perms", mapping.permissions},
              {"dev", mapping.device},            {"inode", mapping.inode},
              {"path", mapping.path},             {"build_id", optional_json(mapping.build_id)}};
}

int open_new(const std::string& path) {
  // O_EXCL with O_CREAT never follows a symbolic link at the path: it fails
  // with EEXIST as for any other file; O_NOFOLLOW says so once more.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Why a file already at `path` may not be replaced; empty when it may (a
// regular file of this user, left by an earlier run with the same pid).
std::string why_not_replaceable(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return {};  // gone meanwhile: try again
  if (S_ISLNK(status.st_mode)) return fmt::format("{} is a symbolic link: no context for this trace", path);
  if (!S_ISREG(status.st_mode)) return fmt::format("{} is not a regular file: no context for this trace", path);
  if (status.st_uid != ::geteuid())
    return fmt::format("{} belongs to another user: no context for this trace", path);
  return {};
}

// ---- reading --------------------------------------------------------------

std::uint64_t address_value(const Json& value) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    std::size_t used = 0;
    const auto number = std::stoull(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument("not a number");
    return number;
  }
  return value.get<std::uint64_t>();
}

template <typename T>
std::optional<T> optional_field(const Json& fact, const char* key) {
  const auto found = fact.find(key);
  if (found == fact.end() || found->is_null()) return std::nullopt;
  return found->get<T>();
}

template <typename T>
T field_or(const Json& fact, const char* key, T fallback) {
  return optional_field<T>(fact, key).value_or(fallback);
}

Mapping mapping_from(const Json& json) {
  Mapping mapping;
  mapping.start = address_value(json.at("start"));
  mapping.end = address_value(json.at("end"));
  mapping.file_offset = json.contains("offset") ? address_value(json.at("offset")) : 0;
  mapping.permissions = field_or<std::string>(json, "perms", "");
  mapping.device = field_or<std::string>(json, "dev", "");
  mapping.inode = field_or<std::uint64_t>(json, "inode", 0);
  mapping.path = field_or<std::string>(json, "path", "");
  mapping.build_id = optional_field<std::string>(json, "build_id");
  return mapping;
}

auto mapping_key(const Mapping& m) {
  return std::tie(m.start, m.end, m.file_offset, m.inode, m.device, m.path, m.permissions);
}

// Builds a RunContext fact by fact; one owner of the parse's state.
class ContextParser {
 public:
  RunContext finish() { return std::move(context_); }

  void line(std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.empty()) {
      ++context_.unreadable_lines;
      return;
    }
    try {
      fact(json);
    } catch (const std::exception&) {  // a known fact with fields of the wrong kind
      ++context_.unreadable_lines;
    }
  }

 private:
  void fact(const Json& json) {
    if (json.contains("derodu_context")) {
      header(json);
      return;
    }
    const auto first = json.begin();  // the fact's one member
    const std::string& kind = first.key();
    const Json& body = first.value();
    if (!body.is_object()) throw std::invalid_argument("a fact is an object");
    if (kind == "process") process(body);
    else if (kind == "exec") exec(body);
    else if (kind == "thread") thread(body);
    else if (kind == "rename") rename(body);
    else if (kind == "child") child(body);
    else if (kind == "maps") maps(body);
    else if (kind == "end") end(body);
    // Other facts come from a newer writer: skipped.
  }

  void process(const Json& body) {
    context_.pid = body.at("pid").get<std::int32_t>();
    context_.parent_pid = optional_field<std::int32_t>(body, "parent_pid");
    context_.program = optional_field<std::string>(body, "program");
    context_.command_line = optional_field<std::vector<std::string>>(body, "command_line");
    if (context_.first_seen_ns == 0) context_.first_seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
  }

  void header(const Json& json) {
    context_.trace = field_or<std::string>(json, "trace", "");
    context_.trace_file = trace_file_of(json);
  }

  static std::optional<TraceFileId> trace_file_of(const Json& json) {
    auto device = optional_field<std::uint64_t>(json, "trace_device");
    auto inode = optional_field<std::uint64_t>(json, "trace_inode");
    if (!device || !inode) return std::nullopt;
    return TraceFileId{*device, *inode, optional_field<std::int64_t>(json, "trace_birth_ns")};
  }

  void exec(const Json& body) {
    context_.trace_file = trace_file_of(body);
    auto program = optional_field<std::string>(body, "program");
    auto command_line = optional_field<std::vector<std::string>>(body, "command_line");
    // The library starts the trace anew at an exec: what was known of the
    // old image no longer describes the file.
    ++context_.execs;
    context_.threads.clear();
    context_.children.clear();
    context_.mappings.clear();
    seen_mappings_.clear();
    context_.program = std::move(program);
    context_.command_line = std::move(command_line);
  }

  void thread(const Json& body) {
    ThreadFact fact;
    fact.tid = body.at("tid").get<std::int32_t>();
    fact.pid = field_or<std::int32_t>(body, "pid", context_.pid);
    fact.name = field_or<std::string>(body, "name", "");
    fact.start_ns = field_or<std::int64_t>(body, "start_ns", 0);
    fact.seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
    // The same thread told again (same tid, same start) is one thread.
    if (auto* known = find_thread(fact.tid, fact.start_ns)) {
      if (!fact.name.empty()) known->name = fact.name;
      return;
    }
    context_.threads.push_back(std::move(fact));
  }

  void rename(const Json& body) {
    const auto tid = body.at("tid").get<std::int32_t>();
    const auto start_ns = field_or<std::int64_t>(body, "start_ns", 0);
    auto name = body.at("name").get<std::string>();
    if (auto* known = find_thread(tid, start_ns)) known->name = std::move(name);
  }

  void child(const Json& body) {
    ForkedChild fact;
    fact.pid = body.at("pid").get<std::int32_t>();
    fact.parent_pid = field_or<std::int32_t>(body, "parent_pid", context_.pid);
    fact.seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
    for (const auto& known : context_.children)
      if (known.pid == fact.pid) return;
    context_.children.push_back(fact);
  }

  void maps(const Json& body) {
    const auto pid = field_or<std::int32_t>(body, "pid", context_.pid);
    std::vector<Mapping> snapshot;
    for (const auto& entry : body.at("mappings")) snapshot.push_back(mapping_from(entry));
    auto& known = context_.mappings[pid];
    auto& seen = seen_mappings_[pid];
    for (auto& mapping : snapshot) {
      if (seen.insert(MappingKey(mapping_key(mapping))).second) known.push_back(std::move(mapping));
    }
  }

  void end(const Json& body) {
    ProcessEndFact fact;
    fact.exit_code = optional_field<int>(body, "exit_code");
    fact.signal = optional_field<int>(body, "signal");
    fact.killed_by = optional_field<std::string>(body, "killed_by");
    fact.ns = field_or<std::int64_t>(body, "ns", 0);
    fact.unplaced_are_threads = field_or<bool>(body, "unplaced_are_threads", false);
    context_.end = std::move(fact);
  }

  // The latest thread of `tid` with that start; an unknown start (0) on
  // either side matches the tid's latest thread.
  ThreadFact* find_thread(std::int32_t tid, std::int64_t start_ns) {
    for (auto it = context_.threads.rbegin(); it != context_.threads.rend(); ++it) {
      if (it->tid != tid) continue;
      if (start_ns == 0 || it->start_ns == 0 || it->start_ns == start_ns) return &*it;
      return nullptr;  // the tid's latest thread started at another time: a new thread
    }
    return nullptr;
  }

  using MappingKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string,
                                std::string, std::string>;
  RunContext context_;
  std::map<std::int32_t, std::set<MappingKey>> seen_mappings_;
};

bool read_all(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<uid_t> owner_of(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

}  // namespace

std::string context_path_for(const std::string& trace_path) { return trace_path + std::string(kContextSuffix); }

bool is_context_path(const std::string& path) {
  return path.size() > kContextSuffix.size() &&
         std::string_view(path).substr(path.size() - kContextSuffix.size()) == kContextSuffix;
}

std::optional<TraceFileId> trace_file_id(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  TraceFileId id{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, std::nullopt};
  if (st.stx_mask & STATX_BTIME)
    id.birth_ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec;
  return id;
}

namespace {
// The trace's device, inode and birth, when it can be seen.
void add_trace_file(Json& into, const std::string& trace_path) {
  auto id = trace_file_id(trace_path);
  if (!id) return;
  into["trace_device"] = id->device;
  into["trace_inode"] = id->inode;
  if (id->birth_ns) into["trace_birth_ns"] = *id->birth_ns;
}
}  // namespace

std::optional<ContextWriter> ContextWriter::create(const std::string& trace_path, std::string& why) {
  const auto path = context_path_for(trace_path);
  int fd = open_new(path);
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
  Json header{{"derodu_context", kContextVersion}, {"trace", trace_path}};
  add_trace_file(header, trace_path);
  writer.write_line(header.dump(-1, ' ', false, Json::error_handler_t::replace));
  return writer;
}

ContextWriter::ContextWriter(ContextWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), trace_path_(std::move(other.trace_path_)) {}

ContextWriter& ContextWriter::operator=(ContextWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    trace_path_ = std::move(other.trace_path_);
  }
  return *this;
}

ContextWriter::~ContextWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void ContextWriter::write_line(const std::string& json) {
  if (fd_ < 0) return;
  const auto line = json + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const auto wrote = ::write(fd_, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A full disk or a vanished file: the facts written so far stay
      // readable (a reader drops the cut line), and nothing more is tried.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

namespace {
// Facts never hold anything the writer could not print: text that is not
// UTF-8 (a comm, a path) is replaced rather than thrown on.
std::string fact_line(const char* kind, Json body) {
  Json line;
  line[kind] = std::move(body);
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

void ContextWriter::process(std::int32_t pid, std::optional<std::int32_t> parent_pid,
                            const std::optional<std::string>& program,
                            const std::optional<std::vector<std::string>>& command_line, std::int64_t seen_ns) {
  write_line(fact_line("process", {{"pid", pid},
                                   {"parent_pid", optional_json(parent_pid)},
                                   {"program", optional_json(program)},
                                   {"command_line", optional_json(command_line)},
                                   {"seen_ns", seen_ns}}));
}

void ContextWriter::exec(const std::optional<std::string>& program,
                         const std::optional<std::vector<std::string>>& command_line, std::int64_t seen_ns) {
  // The library starts a new file at an exec: the context now describes that one.
  Json body{{"program", optional_json(program)}, {"command_line", optional_json(command_line)}, {"seen_ns", seen_ns}};
  add_trace_file(body, trace_path_);
  write_line(fact_line("exec", std::move(body)));
}

void ContextWriter::thread(const ThreadFact& fact) {
  write_line(fact_line("thread", {{"tid", fact.tid},
                                  {"pid", fact.pid},
                                  {"name", fact.name},
                                  {"start_ns", fact.start_ns},
                                  {"seen_ns", fact.seen_ns}}));
}

void ContextWriter::rename(std::int32_t tid, std::int64_t start_ns, const std::string& name, std::int64_t seen_ns) {
  write_line(fact_line("rename", {{"tid", tid}, {"start_ns", start_ns}, {"name", name}, {"seen_ns", seen_ns}}));
}

void ContextWriter::child(const ForkedChild& fact) {
  write_line(fact_line("child", {{"pid", fact.pid}, {"parent_pid", fact.parent_pid}, {"seen_ns", fact.seen_ns}}));
}

void ContextWriter::mappings(std::int32_t pid, std::int64_t seen_ns, const std::vector<Mapping>& mappings) {
  Json list = Json::array();
  for (const auto& mapping : mappings) list.push_back(mapping_json(mapping));
  write_line(fact_line("maps", {{"pid", pid}, {"seen_ns", seen_ns}, {"mappings", std::move(list)}}));
}

void ContextWriter::ended(const ProcessEndFact& fact) {
  write_line(fact_line("end", {{"exit_code", optional_json(fact.exit_code)},
                               {"signal", optional_json(fact.signal)},
                               {"killed_by", optional_json(fact.killed_by)},
                               {"ns", fact.ns},
                               {"unplaced_are_threads", fact.unplaced_are_threads}}));
}

RunContext parse_context(std::string_view text) {
  ContextParser parser;
  bool cut_short = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      cut_short = true;  // the writer was stopped in the middle of a line
      break;
    }
    parser.line(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  auto context = parser.finish();
  context.cut_short = cut_short;
  return context;
}

namespace {
// The context names the file at the trace's own path, and that path now
// holds another file. A trace moved or copied elsewhere (with --output, or by
// hand) is another path, and keeps its context.
bool written_for_an_earlier_file(const RunContext& context, const std::string& trace_path) {
  if (!context.trace_file || context.trace.empty()) return false;
  char resolved[PATH_MAX];
  if (::realpath(trace_path.c_str(), resolved) == nullptr || context.trace != resolved) return false;
  auto now = trace_file_id(resolved);
  return now && !now->same_file(*context.trace_file);
}
}  // namespace

ContextLoad load_context(const std::string& trace_path) {
  ContextLoad load;
  const auto path = context_path_for(trace_path);
  // O_NONBLOCK: a FIFO planted at the path must not hang the reader before
  // fstat tells it is no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return load;
    if (errno == ELOOP)
      load.warnings.push_back(fmt::format("{} is a symbolic link: ignored", path));
    else
      load.warnings.push_back(fmt::format("cannot open {}: {}: ignored", path, std::strerror(errno)));
    return load;
  }
  struct stat status{};
  std::string refusal;
  const auto trace_owner = owner_of(trace_path).value_or(::geteuid());
  if (::fstat(fd, &status) != 0)
    refusal = fmt::format("cannot read {}: {}: ignored", path, std::strerror(errno));
  else if (!S_ISREG(status.st_mode))
    refusal = fmt::format("{} is not a regular file: ignored", path);
  else if (status.st_uid != trace_owner)
    refusal = fmt::format("{} belongs to another user than its trace: ignored", path);
  else if (status.st_mode & S_IWOTH)
    refusal = fmt::format("{} is writable by others: ignored", path);
  std::string text;
  if (refusal.empty() && !read_all(fd, text))
    refusal = fmt::format("cannot read {}: {}: ignored", path, std::strerror(errno));
  ::close(fd);
  if (!refusal.empty()) {
    load.warnings.push_back(std::move(refusal));
    return load;
  }
  auto context = parse_context(text);
  context.path = path;
  if (written_for_an_earlier_file(context, trace_path)) {
    load.warnings.push_back(
        fmt::format("{} was written for an earlier trace of that name (its pid was reused): ignored", path));
    return load;
  }
  // Without its process fact (cut before it), the file's name still says
  // whose trace it is.
  if (context.pid == 0) context.pid = pid_from_path(trace_path).value_or(0);
  if (context.cut_short)
    load.warnings.push_back(fmt::format("{}: the last line is cut short; the complete lines are used", path));
  if (context.unreadable_lines > 0)
    load.warnings.push_back(fmt::format("{}: {} unreadable line{} skipped", path, context.unreadable_lines,
                                        context.unreadable_lines == 1 ? "" : "s"));
  load.context = std::move(context);
  return load;
}

}  // namespace derodu
