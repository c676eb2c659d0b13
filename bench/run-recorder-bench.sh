#!/usr/bin/env bash
# What recording the context costs while `derodu run` waits: a lock-heavy
# program run under this build's derodu (which follows every trace as it
# grows) and under another build's (e.g. one from before the recorder).
# Reports the program's ns per lock/unlock pair and the run's total CPU
# seconds (derodu and the program together: the difference is derodu's).
#
#   bench/run-recorder-bench.sh [BUILD_DIR] [OTHER_BUILD_DIR] [SECONDS]
set -euo pipefail

build=${1:-./build}
other=${2:-}
seconds=${3:-3}
bench=$build/bench/lock_bench
[[ -x $bench && -x $build/derodu ]] || { echo "build $build first" >&2; exit 1; }

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

measure() { # measure DERODU THREADS MODE
    local out pid cpu
    out=$( { TIMEFORMAT='cpu=%U+%S'; time "$1" run --no-report -- "$bench" --threads "$2" --mode "$3" \
        --seconds "$seconds" --max-pairs $((3000000 / $2)); } 2>&1 )
    pid=$(sed -n 's/.*trace file: \/tmp\/lock\.info\.\([0-9]*\).*/\1/p' <<<"$out")
    [[ -n $pid ]] && rm -f "/tmp/lock.info.$pid" "/tmp/lock.info.$pid.context"
    cpu=$(awk -F'[=+]' '/^cpu=/ { printf "%.2f", $2 + $3 }' <<<"$out")
    printf '%14s %10s' "$(field ns_per_pair "$out")" "$cpu"
}

printf '%-22s %14s %10s' case 'ns/pair' 'cpu s'
[[ -n $other ]] && printf ' %14s %10s' 'other ns/pair' 'other cpu s'
echo
for c in "private 1" "private 4" "shared 4"; do
    read -r mode threads <<<"$c"
    printf '%-22s ' "$mode mutex, $threads thr"
    measure "$build/derodu" "$threads" "$mode"
    [[ -n $other ]] && { printf ' '; measure "$other/derodu" "$threads" "$mode"; }
    echo
done
