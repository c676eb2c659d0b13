#!/usr/bin/env bash
# What the live watch of `derodu run` costs and how fast it is:
#  1. lock_bench with 4 threads (private and shared mutexes) in three
#     configurations: the library preloaded by hand, `derodu run --no-watch`,
#     and `derodu run` (watching): the program's ns per lock/unlock pair and
#     wall time, and derodu's peak memory (VmHWM) for two trace lengths, which
#     must not grow with the trace;
#  2. detection latency: a two-thread deadlock under `derodu run
#     --deadlock-after D`, from the cycle's last line to the confirmation.
#
# Each lock_bench run does a fixed number of pairs per thread (SECONDS only
# caps a run), so that its wall time is the figure to compare.
#
#   bench/run-watch-bench.sh [BUILD_DIR] [PAIRS_PER_THREAD] [RUNS]
set -euo pipefail

build=${1:-./build}
pairs_per_thread=${2:-50000}
seconds=600
runs=${3:-5}
bench=$build/bench/lock_bench
host=$build/tests/watch/watch_host
lib=$(realpath "$build/libderodu_dodidod.so")
[[ -x $bench && -x $build/derodu && -x $host ]] || { echo "build $build with tests first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
forget() { rm -f "/tmp/lock.info.$1" "/tmp/lock.info.$1.context"; }

# run CONFIG MODE PAIRS: prints "ns_per_pair wall_s derodu_hwm_kB"
run() {
    local config=$1 mode=$2 pairs=$3 start out pid hwm=0 dpid
    local program=("$bench" --threads 4 --mode "$mode" --seconds "$seconds" --max-pairs "$pairs")
    start=$(date +%s%N)
    case $config in
        preload)
            out=$(LD_PRELOAD=$lib sh -c 'echo "@pid $$"; exec "$@"' sh "${program[@]}") ;;
        *)
            local opt=(); [[ $config == no-watch ]] && opt=(--no-watch)
            "$build/derodu" run --no-report "${opt[@]}" -- sh -c 'echo "@pid $$"; exec "$@"' sh "${program[@]}" \
                >"$work/out" 2>/dev/null &
            dpid=$!
            while kill -0 "$dpid" 2>/dev/null; do
                h=$(awk '/^VmHWM/ { print $2 }' "/proc/$dpid/status" 2>/dev/null || echo 0)
                [[ ${h:-0} -gt $hwm ]] && hwm=$h
                sleep 0.05
            done
            wait "$dpid" || true
            out=$(cat "$work/out") ;;
    esac
    local wall=$(( $(date +%s%N) - start ))
    pid=$(sed -n 's/^@pid //p' <<<"$out")
    [[ -n $pid ]] && forget "$pid"
    echo "$(field ns_per_pair "$out") $(awk -v w="$wall" 'BEGIN { printf "%.2f", w / 1e9 }') $hwm"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "1. lock_bench, 4 threads: median of $runs runs (ns per pair, wall s, derodu peak kB)"
printf '%-9s %-10s %10s %12s %8s %12s\n' mode config pairs 'ns/pair' 'wall s' 'derodu kB'
for mode in private shared; do
    for pairs in "$pairs_per_thread" $((pairs_per_thread * 3)); do
        for config in preload no-watch watch; do
            for _ in $(seq "$runs"); do run "$config" "$mode" "$pairs"; done >"$work/runs"
            printf '%-9s %-10s %10s %12s %8s %12s\n' "$mode" "$config" $((pairs * 4)) \
                "$(cut -d' ' -f1 "$work/runs" | median)" "$(cut -d' ' -f2 "$work/runs" | median)" \
                "$(cut -d' ' -f3 "$work/runs" | median)"
        done
    done
done

echo
echo "2. detection latency: last line of the cycle to the confirmation (median and max of $runs runs)"
printf '%-16s %10s %10s\n' deadlock-after 'median s' 'max s'
for after in 0.5 1 2; do
    for _ in $(seq "$runs"); do
        "$build/derodu" run --no-report --json-file "$work/run.json" --deadlock-after "$after" -- "$host" abba \
            >"$work/out" 2>/dev/null || true
        forget "$(sed -n 's/^@pid //p' "$work/out")"
        # The confirmation's time from the start of the run, less the span of
        # the trace (its first line comes a few ms after the start, so this
        # is an upper bound of the latency).
        python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); p=d["processes"][0]
print((d["run"]["deadlock"]["after_ns"] - p["span_ns"]) / 1e9)' "$work/run.json"
    done >"$work/lat"
    printf '%-16s %10.3f %10.3f\n' "$after" "$(median <"$work/lat")" "$(sort -n "$work/lat" | tail -1)"
done
