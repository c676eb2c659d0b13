/*
 * Signals a process and its descendants through pidfds and waits for them to end. signal_all
 * adopts descendants from the process tree, signals the members not yet reached, and repeats until
 * a round reaches nobody new. Ended members stay in the map, so both loops skip them by asking
 * their pidfds.
 */
#include "run/process_family.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>

#include "base/clock.hpp"

namespace derodu {
namespace {

// Through syscall(): Debian 12's <sys/pidfd.h> (glibc 2.36) declares its
// wrappers without C linkage, so C++ cannot link them.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfd_send_signal(int fd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u)); }

}  // namespace

Pidfd Pidfd::open(pid_t pid) {
  Pidfd p;
  p.fd_ = pidfd_open(pid);  // the kernel makes it close-on-exec
  p.pid_ = pid;
  return p;
}

Pidfd& Pidfd::operator=(Pidfd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

Pidfd::~Pidfd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Pidfd::send(int signal) const { return fd_ >= 0 && pidfd_send_signal(fd_, signal) == 0; }

bool Pidfd::exited() const {
  // Without a descriptor there is nothing to signal or wait for, so callers pass over it.
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void ProcessFamily::add(Pidfd member) {
  if (member.valid()) members_[member.pid()] = std::move(member);
}

bool ProcessFamily::confirmed_descendant(const Pidfd& candidate) const {
  auto now = tree_.entry(candidate.pid());
  if (!now || now->zombie) return false;
  bool parent_ours = now->parent == self_;
  // A parent that is a member must be unreaped too, or its pid may by now name a stranger.
  if (auto it = members_.find(now->parent); it != members_.end()) parent_ours = it->second.unreaped();
  // Both still unreaped after the read: the entry read was theirs.
  return parent_ours && candidate.unreaped();
}

void ProcessFamily::adopt_descendants() {
  for (const ProcessEntry& e : tree_.descendants(self_)) {  // parents first
    if (e.zombie) continue;
    auto known = members_.find(e.pid);
    // A known pid whose member was reaped has been reused, so it is opened and confirmed afresh.
    if (known != members_.end() && known->second.unreaped()) continue;
    Pidfd candidate = Pidfd::open(e.pid);
    if (candidate.valid() && confirmed_descendant(candidate)) members_[e.pid] = std::move(candidate);
  }
}

std::vector<pid_t> ProcessFamily::signal_all(int signal) {
  std::set<pid_t> signalled;
  // The bound ends the loop even if the program keeps forking. Example: round 1 signals 100, which
  // has just forked 101; round 2 adopts and signals 101; round 3 finds nobody fresh and stops.
  for (int round = 0; round < 50; ++round) {
    adopt_descendants();
    bool fresh = false;
    for (const auto& [pid, member] : members_) {
      if (signalled.count(pid) || member.exited()) continue;
      if (!member.send(signal)) continue;
      signalled.insert(pid);
      fresh = true;
    }
    if (!fresh) break;
  }
  return {signalled.begin(), signalled.end()};
}

void ProcessFamily::wait_for_all(std::chrono::milliseconds limit) const {
  auto deadline = MonotonicClock::now() + limit;
  for (;;) {
    std::vector<pollfd> running;
    for (const auto& [pid, member] : members_)
      if (!member.exited()) running.push_back({member.fd(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonotonicClock::now());
    // poll returns as soon as one member ends, so the list and the time left are worked out again:
    // with a limit of 200 ms and an end after 50, the next poll gets at most 150.
    if (running.empty() || left.count() <= 0) return;
    ::poll(running.data(), running.size(), static_cast<int>(left.count()));
  }
}

}  // namespace derodu
