#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in their own
# build directory (CMake, -DDERODU_FUZZ=ON) and runs each for a while:
#
#   fuzz/run.sh [SECONDS] [BUILD_DIR] [TARGET...]
#
# SECONDS (per target) defaults to 60, BUILD_DIR to build-fuzz at the top of
# the tree, TARGET to both: trace_fuzzer (seeds fuzz/corpus/) and
# context_fuzzer (seeds fuzz/context_corpus/). The committed seeds are read,
# never written: new inputs go to BUILD_DIR/corpus/TARGET, crashes to
# BUILD_DIR/TARGET-crash-*. Replay one with
#   BUILD_DIR/fuzz/TARGET BUILD_DIR/TARGET-crash-...
# or, without clang, with the normal build's build/tests/fuzz/fuzz_trace_replay
# or fuzz_context_replay (which the tests fuzz.corpus_replay and
# fuzz.context_corpus_replay run on the committed seeds).
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${2:-$top/build-fuzz}
shift $(($# < 2 ? $# : 2))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(trace_fuzzer context_fuzzer)

declare -A seeds=([trace_fuzzer]=corpus [context_fuzzer]=context_corpus)
declare -A dicts=([trace_fuzzer]=trace.dict [context_fuzzer]=context.dict)

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DDERODU_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${DERODU_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

for target in "${targets[@]}"; do
    [[ -n ${seeds[$target]:-} ]] || { echo "fuzz/run.sh: no fuzz target $target" >&2; exit 2; }
    mkdir -p "$build/corpus/$target"
    echo "fuzz/run.sh: $target for ${seconds}s"
    (cd "$build" && "./fuzz/$target" -max_total_time="$seconds" -max_len=4096 -dict="$here/${dicts[$target]}" \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$build/$target-" \
        "corpus/$target" "$here/${seeds[$target]}")
done
