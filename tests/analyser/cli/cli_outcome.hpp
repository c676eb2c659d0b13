// The command line run in-process, its standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace derodu {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// `derodu ARGS...`, as main() would run it.
inline Outcome derodu(std::vector<std::string> args) {
  args.insert(args.begin(), "derodu");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = run_cli(static_cast<int>(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

}  // namespace derodu
