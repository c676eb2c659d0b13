/*
 * Copies the head of a mutex out of another process in a single call, then decodes the copy
 * without touching that process again. The kind bits steer the decoding, including which field
 * names the owner.
 */
#include "sys/glibc_mutex.hpp"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace derodu {
namespace {

// glibc's __kind bits (pthreadP.h).
constexpr std::int32_t kind_type_mask = 0x3;  // normal, recursive, errorcheck, adaptive
constexpr std::int32_t kind_robust = 0x10;
constexpr std::int32_t kind_priority_inherit = 0x20;
constexpr std::int32_t kind_priority_protect = 0x40;
constexpr std::int32_t kind_process_shared = 0x80;
constexpr std::int32_t kind_elision = 0x100;
constexpr std::int32_t kind_no_elision = 0x200;

}  // namespace

bool GlibcMutex::priority_inherit() const { return (kind & kind_priority_inherit) != 0; }
LockKind GlibcMutex::type() const {
  constexpr LockKind types[] = {LockKind::normal, LockKind::recursive, LockKind::error_check, LockKind::adaptive};
  // The mask leaves 0 to 3, so the index stays inside the table, whose order must follow those
  // values: kind 0x21 gives 1, recursive.
  return types[kind & kind_type_mask];
}

bool GlibcMutex::robust() const { return (kind & kind_robust) != 0; }

bool GlibcMutex::plausible() const {
  constexpr std::int32_t known = kind_type_mask | kind_robust | kind_priority_inherit | kind_priority_protect |
                                 kind_process_shared | kind_elision | kind_no_elision;
  if ((kind & ~known) != 0) return false;
  // The two priority protocols exclude each other, so 0x60 is refused though both bits are known.
  return !((kind & kind_priority_inherit) && (kind & kind_priority_protect));
}

std::optional<pid_t> GlibcMutex::owner() const {
  // The futex word also carries flag bits, which must be masked off: 0x800004d2 gives tid 1234.
  const pid_t tid = priority_inherit() || robust() ? futex_word_tid(lock_word) : owner_field;
  if (tid <= 0) return std::nullopt;
  return tid;
}

MutexRead read_glibc_mutex(pid_t pid, std::uint64_t address) {
  // Ends just after the kind field, at 16 + 4.
  unsigned char bytes[20];
  iovec local{bytes, sizeof bytes};
  iovec remote{reinterpret_cast<void*>(address), sizeof bytes};
  const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  // A short read sets no errno, so EFAULT stands in for it.
  if (got != static_cast<ssize_t>(sizeof bytes)) return {std::nullopt, got < 0 ? errno : EFAULT};
  GlibcMutex mutex;
  std::memcpy(&mutex.lock_word, bytes + 0, 4);
  std::memcpy(&mutex.count, bytes + 4, 4);
  std::memcpy(&mutex.owner_field, bytes + 8, 4);
  std::memcpy(&mutex.users, bytes + 12, 4);
  std::memcpy(&mutex.kind, bytes + 16, 4);
  return {mutex, 0};
}

}  // namespace derodu
