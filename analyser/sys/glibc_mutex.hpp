// A glibc pthread_mutex_t of a live process on x86-64, read from its memory
// with process_vm_readv: who owns it, and of which kind it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "base/lock_kind.hpp"

namespace derodu {

// glibc's layout (struct __pthread_mutex_s), 40 bytes.
inline constexpr std::uint64_t glibc_mutex_size = 40;

struct GlibcMutex {
  std::uint32_t lock_word = 0;  // offset 0: the futex word
  std::uint32_t count = 0;      // offset 4: a recursive mutex's depth
  std::int32_t owner_field = 0; // offset 8: __owner, the owner's tid
  std::uint32_t users = 0;      // offset 12
  std::int32_t kind = 0;        // offset 16: __kind

  bool priority_inherit() const;
  // Normal, recursive, error-checking or adaptive (the low bits of __kind).
  LockKind type() const;
  bool robust() const;
  // Only the bits glibc sets: anything else is not a mutex (a spin lock and
  // whatever lies after it, or memory reused for something else).
  bool plausible() const;
  // A PI or robust mutex keeps its owner's tid in the futex word (the
  // kernel hands it over there); the others in __owner. None when unlocked.
  std::optional<pid_t> owner() const;
};

struct MutexRead {
  std::optional<GlibcMutex> mutex;
  int error = 0;  // errno when the memory could not be read (EPERM, ESRCH, EFAULT)
};

MutexRead read_glibc_mutex(pid_t pid, std::uint64_t address);

// The tid held in a PI or robust futex word (FUTEX_TID_MASK).
inline pid_t futex_word_tid(std::uint32_t word) { return static_cast<pid_t>(word & 0x3fffffffu); }

}  // namespace derodu
