#!/usr/bin/env bash
# Builds the trace parser fuzz harness with clang (libFuzzer, ASan, UBSan) in
# its own build directory and runs it for a while.
#
#   fuzz/run.sh [SECONDS] [BUILD_DIR]
#
# SECONDS defaults to 60, BUILD_DIR to build-fuzz at the top of the tree. The
# committed seeds in fuzz/corpus/ are read, never written: new inputs go to
# BUILD_DIR/corpus, crashes to BUILD_DIR/crash-*. Replay one with
#   BUILD_DIR/trace_fuzzer BUILD_DIR/crash-...
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${2:-$top/build-fuzz}
mkdir -p "$build/corpus"

sources=(trace_reader lock_model cycles lock_order end_state trace_analysis pipeline text_style
         contention_stats contention_report deadlock_report chrome_export)
objects=()
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$top/analyser")
for s in "${sources[@]}"; do
    obj=$build/$s.o
    if [[ ! -f $obj || $top/analyser/$s.cpp -nt $obj || -n $(find "$top/analyser" -name '*.hpp' -newer "$obj") ]]; then
        clang++ "${flags[@]}" -c "$top/analyser/$s.cpp" -o "$obj"
    fi
    objects+=("$obj")
done
clang++ "${flags[@]}" -fsanitize=fuzzer "$here/trace_fuzzer.cpp" "${objects[@]}" -lfmt -o "$build/trace_fuzzer"

cd "$build"
./trace_fuzzer -max_total_time="$seconds" -max_len=4096 -dict="$here/trace.dict" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/" corpus "$here/corpus"
