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
status=0
build/derodu run --timeout 3 -- build/examples/philosophers || status=$?
echo
echo "(the program's exit status was $status: 137 means it was killed while deadlocked)"
