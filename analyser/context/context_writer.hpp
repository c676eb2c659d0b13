// The writing half of the context file (run_context.hpp): facts appended
// one line and one write(2) each while `derodu run` learns them. Owned and
// used by one thread, the recorder's (the wait loop's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/run_context.hpp"

namespace derodu {

// Appends facts to a new context file. Created with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 (it records the process's memory
// layout); a stale file of that name is first removed only when it is a
// regular file owned by this user.
class ContextWriter {
 public:
  // nullopt when the file cannot be made safely; `why` then holds one line
  // for the user ("... is a symbolic link: no context for this trace").
  static std::optional<ContextWriter> create(const std::string& trace_path, std::string& why);
  ContextWriter(ContextWriter&& other) noexcept;
  ContextWriter& operator=(ContextWriter&& other) noexcept;
  ContextWriter(const ContextWriter&) = delete;
  ContextWriter& operator=(const ContextWriter&) = delete;
  ~ContextWriter();

  void process(std::int32_t pid, std::optional<std::int32_t> parent_pid, const std::optional<std::string>& program,
               const std::optional<std::vector<std::string>>& command_line, const std::optional<std::string>& writer,
               std::int64_t seen_ns);
  void exec(const std::optional<std::string>& program, const std::optional<std::vector<std::string>>& command_line,
            const std::optional<std::string>& writer, std::int64_t seen_ns);
  void thread(const ThreadFact& fact);
  void rename(std::int32_t tid, std::int64_t start_ns, const std::string& name, std::int64_t seen_ns);
  void child(const ForkedChild& fact);
  void mappings(std::int32_t pid, std::int64_t seen_ns, const std::vector<Mapping>& mappings);
  void lock_kind(std::int32_t pid, std::uint64_t address, LockKind kind, std::int64_t seen_ns);
  void lock_owner(std::int32_t pid, std::uint64_t address, const LockOwnerFact& fact);
  void ended(const ProcessEndFact& fact);
  void writer_cost(const WriterCostFact& fact);
  // "wait_stack" when the fact carries a stack, else "wait_seen".
  void wait_stack(const WaitStackFact& fact);
  void deadlock(const DeadlockFact& fact);

  const std::string& path() const { return path_; }
  // Why the file stopped growing, one line for the user; empty while every
  // write succeeded. After the first failed write nothing more is tried.
  const std::string& failure() const { return failure_; }

 private:
  ContextWriter(int fd, std::string path, std::string trace_path)
      : fd_(fd), path_(std::move(path)), trace_path_(std::move(trace_path)) {}
  void write_line(const std::string& json);
  int fd_ = -1;
  std::string path_;
  std::string trace_path_;
  std::string failure_;
};

}  // namespace derodu
