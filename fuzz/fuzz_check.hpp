// What a fuzz harness says when the code under test breaks a property it
// checks: one line, then abort(), which libFuzzer and the replay both catch.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}
