/*
 * Translates lock kinds to names and back, with to_string() as the one table behind both
 * directions.
 */
#include "base/lock_kind.hpp"

namespace derodu {

std::string_view to_string(LockKind kind) {
  switch (kind) {
    case LockKind::normal: return "normal";
    case LockKind::recursive: return "recursive";
    case LockKind::error_check: return "errorcheck";
    case LockKind::adaptive: return "adaptive";
    case LockKind::unknown: break;
  }
  return "unknown";
}

std::optional<LockKind> lock_kind_named(std::string_view name) {
  // A kind added to the enum must join this list as well, or its name will not be recognised.
  for (LockKind kind : {LockKind::normal, LockKind::recursive, LockKind::error_check, LockKind::adaptive})
    if (name == to_string(kind)) return kind;
  return std::nullopt;
}

}  // namespace derodu
