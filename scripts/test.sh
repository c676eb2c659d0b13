#!/bin/sh
# Builds everything and runs the whole test suite: the library and end-to-end
# tests in a normal build, then the analyser's unit tests again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, with
# the few end-to-end cases that stand for the rest there (tests/CMakeLists.txt).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

run_suite() {
  build=$1; shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error
}

run_suite build
run_suite build-asan -DDERODU_SANITIZE=address,undefined
run_suite build-tsan -DDERODU_SANITIZE=thread
echo "all test suites passed"
