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
# or, without clang, with the normal build's build/tests/fuzz/fuzz_corpus_replay
# (which the test fuzz.corpus_replay runs on fuzz/corpus/).
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${2:-$top/build-fuzz}
mkdir -p "$build/corpus"

# Every analyser source but the command's main(): a list kept by hand went
# stale whenever a file was added or split.
objects=()
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$top/analyser")
for source in "$top"/analyser/*.cpp; do
    s=$(basename "$source" .cpp)
    [[ $s == main ]] && continue
    obj=$build/$s.o
    if [[ ! -f $obj || $source -nt $obj || -n $(find "$top/analyser" -name '*.hpp' -newer "$obj") ]]; then
        clang++ "${flags[@]}" -c "$source" -o "$obj"
    fi
    objects+=("$obj")
done
clang++ "${flags[@]}" -fsanitize=fuzzer "$here/trace_fuzzer.cpp" "${objects[@]}" -lfmt -o "$build/trace_fuzzer"

cd "$build"
./trace_fuzzer -max_total_time="$seconds" -max_len=4096 -dict="$here/trace.dict" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/" corpus "$here/corpus"
