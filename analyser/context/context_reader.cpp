#include "context/run_context.hpp"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text_style.hpp"
#include "trace/trace_analysis.hpp"

// The reading half of run_context.hpp: the facts of a context text, and a
// context file read within its limits after the checks that make it trusted.
namespace derodu {
namespace {

using Json = nlohmann::json;

// A number of a fact as T: an integer in T's range, else the fact is
// unreadable. Never converted out of range (a double beyond int64_t, which
// the JSON parser makes of a 21-digit number, would be undefined).
template <typename T>
T integer_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (!value.is_number()) {
    throw std::invalid_argument("not a number");
  }
  throw std::out_of_range("not an integer in its field's range");
}

std::uint64_t address_value(const Json& value) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    std::size_t used = 0;
    const auto number = std::stoull(text, &used, 0);
    if (used != text.size()) throw std::invalid_argument("not a number");
    return number;
  }
  return integer_value<std::uint64_t>(value);
}

template <typename T>
std::optional<T> optional_field(const Json& fact, const char* key) {
  const auto found = fact.find(key);
  if (found == fact.end() || found->is_null()) return std::nullopt;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
    return integer_value<T>(*found);
  else
    return found->get<T>();
}

// A pid or tid the kernel could have given: 1 up to kPidLimit (0 too for a
// parent, which is 0 when it lies outside the process's pid namespace).
std::int32_t kernel_id(const Json& value, std::int32_t lowest = 1) {
  const auto id = integer_value<std::int32_t>(value);
  if (id < lowest || id >= kPidLimit) throw std::out_of_range("not a pid");
  return id;
}

std::optional<std::int32_t> optional_kernel_id(const Json& fact, const char* key, std::int32_t lowest = 1) {
  const auto found = fact.find(key);
  if (found == fact.end() || found->is_null()) return std::nullopt;
  return kernel_id(*found, lowest);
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
  RunContext finish() {
    context_.wait_stacks = wait_stacks_.take();
    return std::move(context_);
  }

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
    else if (kind == "lock") lock(body);
    else if (kind == "writer_cost") writer_cost(body);
    else if (kind == "wait_stack" || kind == "wait_seen") wait_stack(body);
    else if (kind == "deadlock") deadlock(body);
    else if (kind == "owner") owner(body);
    // Other facts come from a newer writer: skipped.
  }

  void process(const Json& body) {
    context_.pid = kernel_id(body.at("pid"));
    context_.parent_pid = optional_kernel_id(body, "parent_pid", 0);
    context_.program = optional_field<std::string>(body, "program");
    context_.command_line = optional_field<std::vector<std::string>>(body, "command_line");
    context_.writer = optional_field<std::string>(body, "writer");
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
    auto writer = optional_field<std::string>(body, "writer");
    // The library starts the trace anew at an exec: what was known of the
    // old image no longer describes the file.
    ++context_.execs;
    context_.threads.clear();
    context_.children.clear();
    context_.mappings.clear();
    latest_thread_.clear();
    child_pids_.clear();
    seen_mappings_.clear();
    context_.lock_kinds.clear();
    wait_stacks_ = {};
    context_.deadlocks.clear();
    context_.lock_owners.clear();
    context_.program = std::move(program);
    context_.command_line = std::move(command_line);
    context_.writer = std::move(writer);
  }

  void thread(const Json& body) {
    ThreadFact fact;
    fact.tid = kernel_id(body.at("tid"));
    fact.pid = optional_kernel_id(body, "pid").value_or(context_.pid);
    fact.name = field_or<std::string>(body, "name", "");
    fact.start_ns = field_or<std::int64_t>(body, "start_ns", 0);
    fact.seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
    // The same thread told again (same tid, same start) is one thread.
    if (auto* known = find_thread(fact.tid, fact.start_ns)) {
      if (!fact.name.empty()) known->name = fact.name;
      return;
    }
    latest_thread_[fact.tid] = context_.threads.size();
    context_.threads.push_back(std::move(fact));
  }

  void rename(const Json& body) {
    const auto tid = kernel_id(body.at("tid"));
    const auto start_ns = field_or<std::int64_t>(body, "start_ns", 0);
    auto name = body.at("name").get<std::string>();
    if (auto* known = find_thread(tid, start_ns)) known->name = std::move(name);
  }

  void child(const Json& body) {
    ForkedChild fact;
    fact.pid = kernel_id(body.at("pid"));
    fact.parent_pid = optional_kernel_id(body, "parent_pid", 0).value_or(context_.pid);
    fact.seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
    if (child_pids_.insert(fact.pid).second) context_.children.push_back(fact);
  }

  void maps(const Json& body) {
    const auto pid = optional_kernel_id(body, "pid").value_or(context_.pid);
    std::vector<Mapping> snapshot;
    for (const auto& entry : body.at("mappings")) snapshot.push_back(mapping_from(entry));
    auto& known = context_.mappings[pid];
    auto& seen = seen_mappings_[pid];
    for (auto& mapping : snapshot) {
      if (seen.insert(MappingKey(mapping_key(mapping))).second) known.push_back(std::move(mapping));
    }
  }

  void lock(const Json& body) {
    const auto address = address_value(body.at("address"));
    // A kind of a newer writer's is no reason to drop the line's neighbours.
    if (auto kind = lock_kind_named(body.at("kind").get<std::string>())) context_.lock_kinds[address] = *kind;
  }

  void wait_stack(const Json& body) {
    WaitStackFact fact;
    fact.pid = kernel_id(body.at("pid"));
    fact.tid = kernel_id(body.at("tid"));
    fact.lock = address_value(body.at("lock"));
    fact.since_ns = integer_value<std::int64_t>(body.at("since_ns"));
    fact.wait_ns = integer_value<std::uint64_t>(body.at("wait_ns"));
    fact.seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
    fact.frames = frames_of(body);
    if (const auto holder = body.find("holder"); holder != body.end() && holder->is_object()) {
      fact.holder_tid = kernel_id(holder->at("tid"));
      fact.holder_frames = frames_of(*holder);
    }
    wait_stacks_.add(fact);
  }

  static std::vector<StackFrame> frames_of(const Json& body) {
    std::vector<StackFrame> frames;
    if (const auto found = body.find("frames"); found != body.end())
      for (const Json& frame : found->get_ref<const Json::array_t&>()) frames.push_back(stack_frame_from_json(frame));
    return frames;
}

  void owner(const Json& body) {
    const auto address = address_value(body.at("address"));
    LockOwnerFact fact;
    fact.tid = optional_kernel_id(body, "tid").value_or(0);
    fact.seen_ns = integer_value<std::int64_t>(body.at("seen_ns"));
    context_.lock_owners[address] = fact;
  }

  void end(const Json& body) {
    ProcessEndFact fact;
    fact.exit_code = optional_field<int>(body, "exit_code");
    fact.signal = optional_field<int>(body, "signal");
    fact.killed_by = optional_field<std::string>(body, "killed_by");
    fact.ns = field_or<std::int64_t>(body, "ns", 0);
    fact.trace_bytes = optional_field<std::uint64_t>(body, "trace_bytes");
    fact.file_size_limit = optional_field<std::uint64_t>(body, "file_size_limit");
    fact.free_bytes = optional_field<std::uint64_t>(body, "free_bytes");
    fact.unplaced_are_threads = field_or<bool>(body, "unplaced_are_threads", false);
    context_.end = std::move(fact);
  }

  void writer_cost(const Json& body) {
    WriterCostFact fact;
    fact.writer = field_or<std::string>(body, "writer", "");
    fact.ns_per_line = field_or<std::uint64_t>(body, "ns_per_line", 0);
    fact.lines = field_or<std::uint64_t>(body, "lines", 0);
    fact.seen_ns = field_or<std::int64_t>(body, "seen_ns", 0);
    if (fact.ns_per_line > 0) context_.writer_cost = std::move(fact);  // no cost is no measure
}

  void deadlock(const Json& body) {
    DeadlockFact fact;
    fact.pid = optional_kernel_id(body, "pid").value_or(context_.pid);
    for (const auto& tid : body.at("threads")) fact.threads.push_back(kernel_id(tid));
    for (const auto& lock : body.at("locks")) fact.locks.push_back(address_value(lock));
    fact.ns = field_or<std::int64_t>(body, "ns", 0);
    if (fact.threads.empty() || fact.threads.size() != fact.locks.size())
      throw std::invalid_argument("each thread of a deadlock waits for one lock");
    context_.deadlocks.push_back(std::move(fact));
  }

  // The latest thread of `tid` with that start; an unknown start (0) on
  // either side matches the tid's latest thread.
  ThreadFact* find_thread(std::int32_t tid, std::int64_t start_ns) {
    const auto latest = latest_thread_.find(tid);
    if (latest == latest_thread_.end()) return nullptr;
    ThreadFact& known = context_.threads[latest->second];
    assert(known.tid == tid);
    if (start_ns == 0 || known.start_ns == 0 || known.start_ns == start_ns) return &known;
    return nullptr;  // the tid's latest thread started at another time: a new thread
  }

  using MappingKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::string,
                                std::string, std::string>;
  RunContext context_;
  // Indexes into context_, cleared with it at an exec: a context may hold
  // many thousands of threads and children.
  std::unordered_map<std::int32_t, std::size_t> latest_thread_;  // tid -> its latest in threads
  std::unordered_set<std::int32_t> child_pids_;
  std::map<std::int32_t, std::set<MappingKey>> seen_mappings_;
  WaitStackTally wait_stacks_;
};

// Cuts a context into lines for the parser as it is read, within `limits`:
// a line over max_line is skipped as it passes, never held, and nothing past
// max_bytes is looked at.
class ContextLines {
 public:
  explicit ContextLines(const ContextLimits& limits) : limits_(limits) {}

  // false once max_bytes are read: the caller stops reading.
  bool feed(std::string_view chunk) {
    const auto room = limits_.max_bytes - read_;
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      size_limited_ = true;
    }
    read_ += chunk.size();
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      if (end == std::string_view::npos) {
        hold(chunk);
        break;
      }
      complete(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
    }
    return !size_limited_;
  }

  RunContext finish() {
    auto context = parser_.finish();
    context.long_lines = long_lines_ + (skipping_ ? 1 : 0);
    // A line cut by the size limit is not the writer's cut line.
    context.cut_short = !size_limited_ && !skipping_ && in_line_;
    context.size_limited = size_limited_;
    return context;
  }

 private:
  bool too_long(std::string_view piece) const { return line_.size() + piece.size() > limits_.max_line; }

  // The start of a line that goes on in the next chunk.
  void hold(std::string_view piece) {
    in_line_ = true;
    if (skipping_) return;
    if (too_long(piece)) {
      skipping_ = true;
      std::string().swap(line_);
      return;
    }
    line_.append(piece);
  }

  // `piece`: the line's end, up to its line feed.
  void complete(std::string_view piece) {
    if (skipping_ || too_long(piece)) {
      ++long_lines_;
      // Its start may be held (the end took it over the limit): never the next line's.
      std::string().swap(line_);
    } else if (line_.empty()) {
      parser_.line(piece);  // whole within the chunk: parsed where it lies
    } else {
      line_.append(piece);
      parser_.line(line_);
      line_.clear();
    }
    skipping_ = false;
    in_line_ = false;
  }

  ContextLimits limits_;
  ContextParser parser_;
  std::string line_;  // a line begun in an earlier chunk
  std::uint64_t read_ = 0;
  std::uint64_t long_lines_ = 0;
  bool in_line_ = false;   // bytes since the last line feed
  bool skipping_ = false;  // in a line over max_line
  bool size_limited_ = false;
};

// Reads `fd` through `lines` until its end or the size limit; false on a read error.
bool read_lines(int fd, ContextLines& lines) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return true;
  }
}

std::optional<uid_t> owner_of(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

}  // namespace

RunContext parse_context(std::string_view text, const ContextLimits& limits, std::size_t chunk) {
  assert(chunk > 0);
  ContextLines lines(limits);
  for (std::size_t at = 0; at < text.size(); at += chunk)
    if (!lines.feed(text.substr(at, chunk))) break;
  return lines.finish();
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

namespace {
// What the reader left out, one line each.
void warn_of_limits(const RunContext& context, const ContextLimits& limits, std::vector<std::string>& warnings) {
  if (context.size_limited)
    warnings.push_back(fmt::format("{}: larger than {} MiB: only its first {} MiB are used", context.path,
                                   limits.max_bytes >> 20, limits.max_bytes >> 20));
  if (context.long_lines > 0)
    warnings.push_back(fmt::format("{}: {} longer than {} KiB skipped", context.path,
                                   count_of(context.long_lines, "line"), limits.max_line >> 10));
}
}  // namespace

ContextLoad load_context(const std::string& trace_path, const ContextLimits& limits) {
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
  ContextLines lines(limits);
  if (refusal.empty() && !read_lines(fd, lines))
    refusal = fmt::format("cannot read {}: {}: ignored", path, std::strerror(errno));
  ::close(fd);
  if (!refusal.empty()) {
    load.warnings.push_back(std::move(refusal));
    return load;
  }
  auto context = lines.finish();
  context.path = path;
  context.owner = status.st_uid;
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
    load.warnings.push_back(
        fmt::format("{}: {} skipped", path, count_of(context.unreadable_lines, "unreadable line")));
  warn_of_limits(context, limits, load.warnings);
  load.context = std::move(context);
  return load;
}

}  // namespace derodu
