#!/bin/sh
# Builds the tracer and runs the bundled example under it: a contended lock,
# then a real deadlock that derodu diagnoses after killing the program.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo
echo "\$ build/derodu run --timeout 3 -- build/examples/philosophers"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
build/derodu run --timeout 3 -- build/examples/philosophers 2>"$report" || status=$?
cat "$report"
echo
echo "(exit status $status: 143 means derodu stopped the program with SIGTERM while it was deadlocked)"
for trace in $(sed -n 's/^derodu: trace file: //p' "$report"); do
  echo
  echo "The trace went to $trace; its first lines (event|lock address|ns|thread id):"
  head -n 5 "$trace"
done
