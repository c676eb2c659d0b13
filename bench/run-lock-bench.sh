#!/usr/bin/env bash
# What the tracing library costs a host, under each of its writers:
#  1. nanoseconds per pthread_mutex_lock + pthread_mutex_unlock pair, untraced
#     and preloaded with the mapped writer (DERODU_WRITER=mapped
#     DERODU_SITES=off), the mapped writer with its sites file (the mapped
#     default) and the flushed writer (DERODU_WRITER unset);
#  2. hold inflation: lock_bench --hold-ns spins a known time inside each
#     critical section and measures it there (the TSC); `derodu report --json`
#     on each writer's trace gives the mean hold on record, and the difference
#     is what the writer adds to every hold.
# Figures are medians of RUNS runs; the goals are printed beside them, never
# checked (machines are shared and timings are noisy).
#
#   bench/run-lock-bench.sh [BUILD_DIR] [SECONDS] [RUNS]
#
# BUILD_DIR defaults to ./build (it must hold libderodu_dodidod.so, derodu and
# bench/lock_bench); SECONDS (default 1) caps each run, RUNS defaults to 3.
# Cases: one private mutex per thread with 1 and 4 threads, and one mutex
# shared by 4 threads (one thread on a shared mutex is the private case).
# Traces go to a scratch DERODU_TRACE_DIR under /tmp, each removed as soon as
# it has been measured, the folder at the end.
set -euo pipefail

build=${1:-./build}
seconds=${2:-1}
runs=${3:-3}
lib=$(realpath "$build/libderodu_dodidod.so" 2>/dev/null || true)
bench=$build/bench/lock_bench
derodu=$build/derodu
[[ -f $lib ]] || { echo "no tracing library in $build (build the project first)" >&2; exit 1; }
[[ -x $bench && -x $derodu ]] || { echo "no $bench or $derodu (build the project first)" >&2; exit 1; }

# About 84 bytes of trace per pair (and 32 of sites): 3 million pairs per run
# is ~250 MB.
traced_pairs_total=3000000
hold_pairs_total=400000
hold_ns=500
cases=("private 1" "private 4" "shared 4")
writers=(untraced mapped sites flushed)
traced_writers=(mapped sites flushed)

traces=$(mktemp -d /tmp/lock-bench.XXXXXX)
trap 'rm -rf "$traces"' EXIT

field() { # field NAME LINE
    sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
warn_once() { # warn_once KEY MESSAGE
    [[ -e $traces/.warned-$1 ]] && return
    : >"$traces/.warned-$1"
    echo "  warning: $2" >&2
}

# under WRITER COMMAND...: runs COMMAND untraced or preloaded with WRITER.
under() {
    local writer=$1
    shift
    local preload=(env DERODU_TRACE_DIR="$traces" LD_PRELOAD="$lib${LD_PRELOAD:+ $LD_PRELOAD}")
    case $writer in
        untraced) "$@" ;;
        mapped) "${preload[@]}" DERODU_WRITER=mapped DERODU_SITES=off "$@" ;;
        sites) env -u DERODU_SITES "${preload[@]}" DERODU_WRITER=mapped "$@" ;;
        flushed) env -u DERODU_WRITER -u DERODU_SITES "${preload[@]}" "$@" ;;
    esac
}

# check_trace WRITER OUTPUT: says what looks wrong with the run's trace; a
# preload that interposed nothing would look free.
check_trace() {
    local writer=$1 out=$2 trace lines sites
    trace=$traces/lock.info.$(field pid "$out")
    sites=$trace.sites
    lines=0
    [[ -f $trace ]] && lines=$(wc -l <"$trace")
    if ((lines < 2 * $(field pairs "$out"))); then
        warn_once "lines-$writer" "$writer: $lines trace lines for $(field pairs "$out") pairs: the lock calls were not all traced"
    fi
    case $writer in
        sites)
            if [[ ! -f $sites ]]; then
                warn_once sites "no sites file: this library has no mapped writer, its mapped runs were flushed ones"
            elif (($(stat -c %s "$sites") != 32 + 16 * lines)); then  # a 32-byte header, a 16-byte record a line
                warn_once sites-count "sites: $(stat -c %s "$sites") bytes of sites for $lines lines"
            fi ;;
        *) [[ -f $sites ]] && warn_once "sites-$writer" "$writer: a sites file was written" ;;
    esac
    return 0
}

# mean_hold_on_record TRACE: the mean hold of its locks in derodu's report
# (lock_bench's holds all have both their lines).
mean_hold_on_record() {
    "$derodu" report --json --top 0 "$1" | python3 -c '
import json, sys
locks = [l for p in json.load(sys.stdin)["processes"] for l in p["lock_stats"]]
print("%.1f" % (sum(l["hold_ns"]["total"] for l in locks) / max(1, sum(l["releases"] for l in locks))))'
}

# measure WRITER MODE THREADS [--hold-ns H]: one run; prints its output line,
# and "record=NS" after it when it held for a known time.
measure() {
    local writer=$1 mode=$2 threads=$3 out pairs=$traced_pairs_total
    shift 3
    (($#)) && pairs=$hold_pairs_total
    out=$(under "$writer" "$bench" --threads "$threads" --mode "$mode" --seconds "$seconds" \
        --max-pairs $((pairs / threads)) "$@")
    if [[ $writer != untraced ]]; then
        check_trace "$writer" "$out"
        local trace=$traces/lock.info.$(field pid "$out")
        (($#)) && [[ -f $trace ]] && out+=" record=$(mean_hold_on_record "$trace")"
        rm -f "$trace" "$trace.sites"
    fi
    echo "$out"
}

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: $(nproc) CPUs (${cpu:-$(uname -m)}), kernel $(uname -r), load $(cut -d' ' -f1 /proc/loadavg)," \
    "traces on $(df --output=fstype "$traces" | tail -1) ($traces)"
if [[ $(uname -m) == x86_64 ]] && ! grep -qw constant_tsc /proc/cpuinfo; then
    echo "  warning: no invariant TSC: the true holds below are not to be trusted" >&2
fi

echo
echo "1. ns per lock+unlock pair (median of $runs runs of at most $seconds s)"
printf '%-20s' case
printf ' %10s' "${writers[@]}"
echo
declare -A pair_ns
for c in "${cases[@]}"; do
    read -r mode threads <<<"$c"
    printf '%-20s' "$mode, $threads thr"
    for writer in "${writers[@]}"; do
        for _ in $(seq "$runs"); do field ns_per_pair "$(measure "$writer" "$mode" "$threads")"; done >"$traces/runs"
        pair_ns[$c,$writer]=$(median <"$traces/runs")
        printf ' %10s' "${pair_ns[$c,$writer]}"
    done
    echo
done
# The goals are per call: half a pair, less what the untraced pair costs.
added() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (a - b) / 2 }'; }
one="private 1"
echo "at 1 thread, ns added per call:" \
    "mapped $(added "${pair_ns[$one,mapped]}" "${pair_ns[$one,untraced]}") (goal: at most 100)," \
    "sites $(added "${pair_ns[$one,sites]}" "${pair_ns[$one,mapped]}") more (goal: at most 30)," \
    "flushed $(added "${pair_ns[$one,flushed]}" "${pair_ns[$one,untraced]}")"

echo
echo "2. hold inflation: critical sections of $hold_ns ns timed inside (TSC), against the mean hold" \
    "of \`derodu report\` (median of $runs runs; goal: at most 100 ns)"
printf '%-20s %-8s %12s %12s %12s\n' case writer 'true ns' 'record ns' 'inflation ns'
for c in "${cases[@]}"; do
    read -r mode threads <<<"$c"
    for writer in "${traced_writers[@]}"; do
        for _ in $(seq "$runs"); do
            out=$(measure "$writer" "$mode" "$threads" --hold-ns "$hold_ns")
            echo "$(field hold_ns "$out") $(field record "$out")"
        done >"$traces/runs"
        printf '%-20s %-8s %12s %12s %12s\n' "$mode, $threads thr" "$writer" \
            "$(cut -d' ' -f1 "$traces/runs" | median)" "$(cut -d' ' -f2 "$traces/runs" | median)" \
            "$(awk '{ printf "%.1f\n", $2 - $1 }' "$traces/runs" | median)"
    done
done
echo "(one lock, 4 threads: a waiter's hold on record starts at the release line before it, so the handoff is in it)"
