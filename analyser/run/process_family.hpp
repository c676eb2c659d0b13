// Signalling the program and its descendants through pidfds: a pidfd names
// one process for good, where a pid read from /proc can be reused by another
// process between the read and the signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <vector>

#include "sys/process_tree.hpp"

namespace derodu {

class Pidfd {
 public:
  Pidfd() = default;
  // Invalid when the process is gone or the kernel has no pidfds (before 5.3).
  static Pidfd open(pid_t pid);
  Pidfd(Pidfd&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }
  Pidfd& operator=(Pidfd&& other) noexcept;
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd();

  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // True when the kernel took the signal (a zombie takes it too).
  bool send(int signal) const;
  // Not reaped yet: until then the pid still names this very process.
  bool unreaped() const { return send(0); }
  // The process has ended (it may still be a zombie).
  bool exited() const;

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// The program (a child of `self`) and the descendants found in /proc, each
// held by a pidfd. A descendant joins only once its parent, read again after
// its pidfd was opened, is `self` or a member that was still unreaped then.
class ProcessFamily {
 public:
  ProcessFamily(pid_t self, ProcessTree tree) : self_(self), tree_(std::move(tree)) {}
  void add(Pidfd member);
  // Sends `signal` once to every member that has not ended, looking again in
  // /proc until no new descendant shows up (one may fork meanwhile). Returns
  // the pids signalled, ascending.
  std::vector<pid_t> signal_all(int signal);
  // Waits at most `limit` for every member to end.
  void wait_for_all(std::chrono::milliseconds limit) const;
  std::size_t size() const { return members_.size(); }

 private:
  void adopt_descendants();
  bool confirmed_descendant(const Pidfd& candidate) const;
  pid_t self_;
  ProcessTree tree_;
  std::map<pid_t, Pidfd> members_;
};

}  // namespace derodu
