#!/usr/bin/env bash
# What the tracing library costs a host: nanoseconds per pthread_mutex_lock +
# pthread_mutex_unlock pair, without the library and with it preloaded.
#
#   bench/run-lock-bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to ./build (it must hold libderodu_dodidod.so and
# bench/lock_bench); SECONDS (default 3) is the length of each run. Cases:
# one private mutex per thread with 1 and 4 threads, and one mutex shared by
# 4 threads. A traced run writes two flushed lines per pair to
# /tmp/lock.info.<pid>; the pair count per traced run is capped so that file
# stays around 250 MB, and it is deleted as soon as it has been measured.
set -euo pipefail

build=${1:-./build}
seconds=${2:-3}
lib=$(realpath "$build/libderodu_dodidod.so" 2>/dev/null || true)
bench=$build/bench/lock_bench
[[ -f $lib ]] || { echo "no tracing library in $build (build the project first)" >&2; exit 1; }
[[ -x $bench ]] || { echo "no $bench (build the project first)" >&2; exit 1; }

# About 84 bytes of trace per pair: 3 million pairs per run is ~250 MB.
traced_pairs_total=3000000

work=$(mktemp -d)
trace=
cleanup() {
    [[ -n $trace ]] && rm -f "$trace"
    rm -rf "$work"
}
trap cleanup EXIT

field() { # field NAME LINE
    sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"
}

printf '%-22s %14s %14s %8s %12s %10s\n' case 'plain ns/pair' 'traced ns/pair' ratio 'trace lines' 'trace MB'
for c in "private 1" "private 4" "shared 4"; do
    read -r mode threads <<<"$c"
    plain=$("$bench" --threads "$threads" --mode "$mode" --seconds "$seconds")

    # exec keeps the pid, so the wrapper's pid names the benchmark's trace file.
    traced=$(LD_PRELOAD="$lib${LD_PRELOAD:+ $LD_PRELOAD}" sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" \
        "$bench" --threads "$threads" --mode "$mode" --seconds "$seconds" \
        --max-pairs $((traced_pairs_total / threads)))
    trace=/tmp/lock.info.$(cat "$work/pid")
    lines=0 bytes=0
    if [[ -f $trace ]]; then
        lines=$(wc -l <"$trace")
        bytes=$(stat -c %s "$trace")
        rm -f "$trace"
    fi
    trace=

    p=$(field ns_per_pair "$plain")
    t=$(field ns_per_pair "$traced")
    pairs=$(field pairs "$traced")
    printf '%-22s %14s %14s %8s %12s %10s\n' "$mode mutex, $threads thr" "$p" "$t" \
        "$(awk -v a="$t" -v b="$p" 'BEGIN { printf "%.1fx", a / b }')" "$lines" \
        "$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }')"
    # A preload that interposed nothing would look free: say so instead.
    if (( lines < 2 * pairs )); then
        echo "  warning: $lines trace lines for $pairs pairs: the lock calls were not all traced" >&2
    fi
    echo "  plain:  $plain"
    echo "  traced: $traced"
done
