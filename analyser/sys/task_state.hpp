// What the kernel says one thread of a live process is doing at one moment:
// /proc/PID/task/TID/syscall (the system call it is blocked in, with its
// arguments) and /proc/PID/task/TID/stat (its run state). x86-64 only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/proc_files.hpp"

namespace derodu {

enum class TaskActivity {
  running,     // on a CPU or ready for one (a spinning thread)
  in_syscall,  // blocked in the system call `syscall`
  blocked,     // blocked outside a system call (stopped, or a page fault)
  gone,        // no such task, or one that has exited (a zombie)
  unreadable,  // the files exist but may not be read (another user, no ptrace rights)
};

struct TaskSnapshot {
  TaskActivity activity = TaskActivity::gone;
  char run_state = '?';  // the stat file's state letter: R, S, D, T, t, Z, ...
  long syscall = -1;
  std::array<std::uint64_t, 6> arguments{};
  std::uint64_t stack_pointer = 0;
  int error = 0;  // errno behind `unreadable`
};

TaskSnapshot read_task(pid_t pid, pid_t tid, std::string_view proc_root = kProcRoot);

// False once no thread of the process lives on: /proc/PID gone, or every task
// a zombie or exiting (the process is ending).
bool process_alive(pid_t pid, std::string_view proc_root = kProcRoot);

// A thread asleep in futex(2) until another thread changes or hands over the word.
struct FutexWait {
  std::uint64_t address = 0;
  std::uint32_t expected = 0;  // FUTEX_WAIT's value: for a robust mutex, its owner's tid with flags
  int command = 0;             // FUTEX_WAIT, FUTEX_WAIT_BITSET, FUTEX_LOCK_PI, ...
};

// Only the commands that sleep on their first argument's word; a wake, a
// requeue or any other system call is no futex wait.
std::optional<FutexWait> futex_wait_of(const TaskSnapshot& task);

}  // namespace derodu
