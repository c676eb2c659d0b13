#include "sys/task_state.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "sys/proc_stat.hpp"

namespace derodu {
namespace {

// A task that ended between two reads answers ESRCH (or ENOENT); a refusal EACCES or EPERM.
bool means_gone(int error) { return error == ENOENT || error == ESRCH; }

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
bool task_lives_on(std::string_view proc_root, pid_t pid, pid_t tid) {
  const SmallFile stat = read_small_file_or_error(task_path(proc_root, pid, tid, "stat"));
  const auto fields = ProcStat::parse(stat.text);
  if (stat.error != 0 || !fields) return false;
  if (fields->state() == 'Z' || fields->state() == 'X') return false;
  if ((fields->unsigned_field(ProcStat::kFlags).value_or(0) & task_exiting_flag) != 0) return false;
  const SmallFile status = read_small_file_or_error(task_path(proc_root, pid, tid, "status"));
  // "SigPnd:\t0000000000000100": the signals pending for this thread alone.
  const std::string_view pending = status_field(status.text, "SigPnd").value_or("");
  std::uint64_t signals = 0;
  std::from_chars(pending.data(), pending.data() + pending.size(), signals, 16);
  return (signals & sigkill_bit) == 0;
}

}  // namespace

TaskSnapshot read_task(pid_t pid, pid_t tid, std::string_view proc_root) {
  TaskSnapshot task;
  const SmallFile stat = read_small_file_or_error(task_path(proc_root, pid, tid, "stat"));
  if (stat.error != 0) {
    task.activity = means_gone(stat.error) ? TaskActivity::gone : TaskActivity::unreadable;
    task.error = stat.error;
    return task;
  }
  const auto fields = ProcStat::parse(stat.text);
  task.run_state = fields ? fields->state() : '?';
  if (task.run_state == 'Z' || task.run_state == 'X') return task;  // gone
  const SmallFile syscall = read_small_file_or_error(task_path(proc_root, pid, tid, "syscall"));
  if (syscall.error != 0 || syscall.text.empty()) {
    task.activity = syscall.error == 0 || means_gone(syscall.error) ? TaskActivity::gone : TaskActivity::unreadable;
    task.error = syscall.error;
    return task;
  }
  parse_syscall_line(syscall.text, task);
  return task;
}

bool process_alive(pid_t pid, std::string_view proc_root) {
  for (const pid_t tid : numbered_entries(proc_path(proc_root, pid, "task")))
    if (task_lives_on(proc_root, pid, tid)) return true;
  return false;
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
