// The errors that end a command, and its exit statuses.
#pragma once

#include <stdexcept>

namespace derodu {

inline constexpr int kExitFound = 1;
inline constexpr int kExitBadInput = 2;

// An error that ends the command with exit status 2; its text is one line.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace derodu
