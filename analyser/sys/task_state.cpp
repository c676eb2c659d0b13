#include "sys/task_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace derodu {
namespace {

// The whole of a small /proc file, or the errno that stopped the read.
struct SmallFile {
  std::string text;
  int error = 0;
};

SmallFile read_small_file(const std::string& path) {
  SmallFile file;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  char buffer[512];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) file.error = errno;
    if (got <= 0) break;
    file.text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return file;
}

std::string task_path(pid_t pid, pid_t tid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file;
}

// A task that ended between two reads answers ESRCH (or ENOENT); a refusal EACCES or EPERM.
bool means_gone(int error) { return error == ENOENT || error == ESRCH; }

// The state letter after the command name, which may itself hold ')' or spaces.
char run_state_of(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

std::string_view next_word(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  const auto end = text.find_first_of(" \n");
  const auto word = text.substr(0, end);
  text.remove_prefix(word.size());
  return word;
}

template <typename Number>
bool parse_number(std::string_view word, Number& into) {
  int base = 10;
  if (word.starts_with("0x")) {
    word.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), into, base);
  return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

// "202 0x55d0 0x80 0x2 0x0 0x0 0x0 0x7ffc 0x7f31" (number, six arguments,
// stack pointer, program counter), "-1 SP PC" outside a system call, or "running".
void parse_syscall_line(std::string_view text, TaskSnapshot& into) {
  if (text.starts_with("running")) {
    into.activity = TaskActivity::running;
    return;
  }
  std::string_view rest = text;
  if (!parse_number(next_word(rest), into.syscall)) {
    into.activity = TaskActivity::blocked;
    return;
  }
  if (into.syscall < 0) {
    into.activity = TaskActivity::blocked;
    parse_number(next_word(rest), into.stack_pointer);
    return;
  }
  into.activity = TaskActivity::in_syscall;
  for (auto& argument : into.arguments) parse_number(next_word(rest), argument);
  parse_number(next_word(rest), into.stack_pointer);
}

constexpr unsigned long task_exiting_flag = 0x4;  // PF_EXITING
constexpr std::uint64_t sigkill_bit = 1ull << (9 - 1);

// Neither a zombie, nor on its way out: exit_group() marks every other
// thread with a pending SIGKILL and itself as exiting, so a process whose
// threads vanish one by one is told from one that lost a thread.
bool task_lives_on(pid_t pid, pid_t tid) {
  const SmallFile stat = read_small_file(task_path(pid, tid, "stat"));
  if (stat.error != 0) return false;
  std::string_view fields = std::string_view(stat.text).substr(std::min(stat.text.size(), stat.text.rfind(')') + 1));
  const std::string_view state = next_word(fields);
  if (state == "Z" || state == "X") return false;
  for (int skipped = 0; skipped < 5; ++skipped) next_word(fields);  // ppid, pgrp, session, tty, tpgid
  unsigned long flags = 0;
  if (parse_number(next_word(fields), flags) && (flags & task_exiting_flag) != 0) return false;
  const SmallFile status = read_small_file(task_path(pid, tid, "status"));
  const auto pending = status.text.find("\nSigPnd:");
  std::uint64_t signals = 0;
  if (pending != std::string::npos) {
    std::string_view rest = std::string_view(status.text).substr(pending + 8);
    const std::string_view word = next_word(rest);
    std::from_chars(word.data(), word.data() + word.size(), signals, 16);
  }
  return (signals & sigkill_bit) == 0;
}

}  // namespace

TaskSnapshot read_task(pid_t pid, pid_t tid) {
  TaskSnapshot task;
  const SmallFile stat = read_small_file(task_path(pid, tid, "stat"));
  if (stat.error != 0) {
    task.activity = means_gone(stat.error) ? TaskActivity::gone : TaskActivity::unreadable;
    task.error = stat.error;
    return task;
  }
  task.run_state = run_state_of(stat.text);
  if (task.run_state == 'Z' || task.run_state == 'X') return task;  // gone
  const SmallFile syscall = read_small_file(task_path(pid, tid, "syscall"));
  if (syscall.error != 0 || syscall.text.empty()) {
    task.activity = syscall.error == 0 || means_gone(syscall.error) ? TaskActivity::gone : TaskActivity::unreadable;
    task.error = syscall.error;
    return task;
  }
  parse_syscall_line(syscall.text, task);
  return task;
}

bool process_alive(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return false;
  bool alive = false;
  while (const dirent* entry = readdir(directory)) {
    pid_t tid = 0;
    if (parse_number(std::string_view(entry->d_name), tid) && task_lives_on(pid, tid)) {
      alive = true;
      break;
    }
  }
  closedir(directory);
  return alive;
}

std::optional<FutexWait> futex_wait_of(const TaskSnapshot& task) {
  if (task.activity != TaskActivity::in_syscall || task.syscall != SYS_futex) return std::nullopt;
  const int command = static_cast<int>(task.arguments[1]) & FUTEX_CMD_MASK;
  switch (command) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_LOCK_PI2:
    case FUTEX_WAIT_REQUEUE_PI:
      return FutexWait{task.arguments[0], static_cast<std::uint32_t>(task.arguments[2]), command};
    default:
      return std::nullopt;
  }
}

}  // namespace derodu
