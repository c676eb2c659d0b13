#!/bin/sh
# Builds the tracer and runs the bundled example under it: a contended lock,
# then a real deadlock that derodu catches as it happens, confirms with the
# kernel, shows with each thread's stack, and ends.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo
echo "\$ build/derodu run -- build/examples/philosophers"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
build/derodu run -- build/examples/philosophers 2>"$report" || status=$?
cat "$report"
echo
echo "(exit status $status: 137 means derodu killed the program once the kernel confirmed the deadlock)"
for trace in $(sed -n 's/^derodu: trace file: //p' "$report"); do
  echo
  echo "The trace went to $trace; its first lines (event|lock address|ns|thread id):"
  head -n 5 "$trace"
done
