// Why `derodu run` could not start the program, and what it exits with then.
#pragma once

#include <stdexcept>
#include <string>

namespace derodu {

class LaunchError : public std::runtime_error {
 public:
  // `exit_status`: what `derodu run` exits with (127/126 when the program
  // could not be found/executed, as a shell does).
  explicit LaunchError(const std::string& what, int exit_status = 2)
      : std::runtime_error(what), exit_status_(exit_status) {}
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_;
};

}  // namespace derodu
