// What a lock's own memory says it is: one of glibc's four mutex types. The
// trace cannot tell (a mutex and a spin lock write the same lines); the live
// watch reads it from the process, and the run records it in the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace derodu {

enum class LockKind : std::uint8_t { unknown, normal, recursive, error_check, adaptive };

// "normal", "recursive", "errorcheck", "adaptive" (as PTHREAD_MUTEX_* names them); "unknown".
std::string_view to_string(LockKind kind);
// The names above; nullopt for any other text (and for "unknown").
std::optional<LockKind> lock_kind_named(std::string_view name);

// Locking it again while holding it returns at once: a recursive mutex
// counts up, an error-checking one refuses with EDEADLK. Neither blocks.
constexpr bool relock_returns(LockKind kind) { return kind == LockKind::recursive || kind == LockKind::error_check; }

}  // namespace derodu
