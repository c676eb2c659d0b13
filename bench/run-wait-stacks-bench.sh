#!/usr/bin/env bash
# What sampling the stacks of long waits costs a run of `derodu run`: the
# lock benchmark run under derodu with no sampling (--no-wait-stacks) and
# with every wait the watch sees sampled (--wait-stacks-after 0, the most
# that the 1% limit lets through), the figures set side by side:
#  - the benchmark's own seconds (its threads' elapsed time) and ns per pair;
#  - the sampler's own account from --json-file: stacks taken and time spent,
#    as a share of the run's wall time (the goal: at most about 1%).
# Cases: 4 threads on one mutex with 20 µs sections (waits of tens of µs,
# most of which end before a look reaches them) and with 2 ms sections
# (waits of several ms, each one that the watch sees asleep a candidate). Medians of RUNS runs; the goal is
# printed beside them, never checked (machines are shared, timings noisy).
# Off and on runs alternate.
#
#   bench/run-wait-stacks-bench.sh [BUILD_DIR] [SECONDS] [RUNS]
#
# BUILD_DIR defaults to ./build (derodu, libderodu_dodidod.so, bench/lock_bench);
# SECONDS (default 5) is each run's length, RUNS defaults to 3. Traces go to
# a scratch folder under /tmp, removed at the end.
set -euo pipefail

build=${1:-./build}
seconds=${2:-5}
runs=${3:-3}
derodu=$build/derodu
bench=$build/bench/lock_bench
lib=$(realpath "$build/libderodu_dodidod.so" 2>/dev/null || true)
[[ -f $lib && -x $derodu && -x $bench ]] || { echo "build the project first ($build)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/wait-stacks-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# one SAMPLING [BENCH OPTION...]: one run; prints "seconds ns_per_pair taken spent_ns wall_ns".
one() {
    local sampling=$1 out start end
    shift
    rm -rf "$scratch/run"
    local options=(--no-wait-stacks)
    [[ $sampling == on ]] && options=(--wait-stacks-after 0)
    start=$(date +%s%N)
    out=$("$derodu" run --lib "$lib" --no-report --output "$scratch/run" --json-file "$scratch/run.json" \
        "${options[@]}" -- "$bench" --threads 4 --mode shared --seconds "$seconds" --max-pairs 1000000 "$@" \
        2>/dev/null)
    end=$(date +%s%N)
    python3 - "$scratch/run.json" "$(field seconds "$out")" "$(field ns_per_pair "$out")" $((end - start)) <<'PY'
import json, sys
w = json.load(open(sys.argv[1]))["run"]["wait_stacks"] or {"taken": 0, "spent_ns": 0}
print(sys.argv[2], sys.argv[3], w["taken"], w["spent_ns"], sys.argv[4])
PY
}

echo "machine: $(nproc) CPUs, kernel $(uname -r), load $(cut -d' ' -f1 /proc/loadavg); runs of $seconds s, median of $runs"
printf '%-26s %-8s %10s %12s %8s %12s %8s\n' case sampling seconds ns/pair stacks spent "share"
for c in "20 µs sections" "2 ms sections"; do
    extra=(--hold-ns 20000)
    [[ $c == "2 ms sections" ]] && extra=(--hold-ns 2000000)
    # Off and on in turn, so that a change of the machine's load falls on both.
    : >"$scratch/runs.off"
    : >"$scratch/runs.on"
    for _ in $(seq "$runs"); do
        for sampling in off on; do one "$sampling" "${extra[@]}" >>"$scratch/runs.$sampling"; done
    done
    for sampling in off on; do
        runs_of=$scratch/runs.$sampling
        secs=$(cut -d' ' -f1 "$runs_of" | median)
        pair=$(cut -d' ' -f2 "$runs_of" | median)
        taken=$(cut -d' ' -f3 "$runs_of" | median)
        spent=$(cut -d' ' -f4 "$runs_of" | median)
        share=$(awk '{ print $4 / $5 * 100 }' "$runs_of" | median)
        printf '%-26s %-8s %10s %12s %8s %10.1fms %7.2f%%\n' "4 thr, 1 mutex, $c" "$sampling" "$secs" "$pair" \
            "$taken" "$(awk -v n="$spent" 'BEGIN { print n / 1e6 }')" "$share"
    done
done
echo "goal: sampling on costs at most about 1% of the run (seconds on vs off; the sampler's share of the wall time)"
