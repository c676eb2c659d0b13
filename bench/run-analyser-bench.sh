#!/usr/bin/env bash
# Analyser throughput and memory on large generated traces.
#
#   bench/run-analyser-bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR (default ./build) must hold derodu and bench/gen_trace. RUNS
# (default 5) timed runs per command, after one warm-up run. For traces of 1
# million and 10 million lines (50 threads, 1,000 locks, ~41 bytes a line) it
# times `derodu report` and `derodu check` pinned to one core (taskset, from
# util-linux), then as they run by default (a second reading thread when a
# second CPU is free), and `wc -l` on the same file as the floor of reading
# it; the file is read once first so the page cache is warm for all. MB/s is
# given for the mean and for the fastest run: on a shared machine the fastest
# run is the best estimate of the program's own cost. It then measures each
# command's peak RSS with GNU time (Debian package `time`): memory must not
# grow with trace length. The traces live in a temporary directory that is
# removed at the end (~450 MB).
set -euo pipefail

build=${1:-./build}
runs=${2:-5}
derodu=$(realpath "$build/derodu" 2>/dev/null || true)
gen=$build/bench/gen_trace
[[ -x $gen ]] || { echo "no $gen (build the project first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "no /usr/bin/time: apt-get install time" >&2; exit 1; }
command -v taskset >/dev/null || { echo "no taskset: apt-get install util-linux" >&2; exit 1; }
# The last CPU this script may run on, for the one-core rows (the first one
# often takes the machine's interrupts).
one_cpu=$(taskset -pc $$ | sed 's/.*[:,-] *//')
have_derodu=1
if [[ ! -x $derodu ]]; then
    echo "warning: no derodu in $build: timing wc -l only" >&2
    have_derodu=0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

commands=(wc)
((have_derodu)) && commands=(report/1 check/1 report check wc)

set_cmd() { # set_cmd NAME FILE: the command line, in the array cmd
    case $1 in
        report/1) cmd=(taskset -c "$one_cpu" "$derodu" report "$2") ;;
        check/1) cmd=(taskset -c "$one_cpu" "$derodu" check "$2") ;;
        report) cmd=("$derodu" report "$2") ;;
        check) cmd=("$derodu" check "$2") ;;
        wc) cmd=(wc -l "$2") ;;
    esac
}

# mean_seconds NAME FILE: "MEAN STDDEV MIN" by hyperfine when present, else
# the mean of a timed loop (no spread, and the mean for the minimum).
mean_seconds() {
    local json=$work/hf.json cmd
    set_cmd "$1" "$2"
    if command -v hyperfine >/dev/null; then
        # -N runs the command without a shell; the temporary paths hold no spaces.
        hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$json" "${cmd[*]}" >/dev/null 2>&1
        python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.4f %.4f %.4f" % (r["mean"], r["stddev"] or 0, r["min"]))' "$json"
    else
        local t0 t1 i
        "${cmd[@]}" >/dev/null 2>&1 || true
        t0=$(date +%s%N)
        for ((i = 0; i < runs; i++)); do
            "${cmd[@]}" >/dev/null 2>&1 || true
        done
        t1=$(date +%s%N)
        awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { m = (b - a) / 1e9 / n; printf "%.4f 0 %.4f\n", m, m }'
    fi
}

peak_rss_kb() { # peak_rss_kb NAME FILE; also leaves the exit status in $work/status
    local out=$work/time.out cmd status=0
    set_cmd "$1" "$2"
    /usr/bin/time -v -o "$out" "${cmd[@]}" >/dev/null 2>&1 || status=$?
    echo "$status" >"$work/status"
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$out"
}

echo "timing: $(command -v hyperfine >/dev/null && echo "hyperfine," || echo "a timed loop,") 1 warm-up + $runs runs"
echo "command/1: pinned to CPU $one_cpu; MB/s from the mean, and from the fastest run"
printf '%-10s %8s %-9s %8s %7s %8s %8s %9s %8s %5s\n' lines MB command 'mean s' '± s' 'min s' 'MB/s' 'best MB/s' 'RSS MB' exit
for lines in 1000000 10000000; do
    dir=$work/$lines
    mkdir -p "$dir"
    trace=$dir/lock.info.41234
    start=$(date +%s.%N)
    "$gen" "$lines" >"$trace"
    gen_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    bytes=$(stat -c %s "$trace")
    mb=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
    cat "$trace" >/dev/null
    for c in "${commands[@]}"; do
        read -r mean sd min < <(mean_seconds "$c" "$trace")
        rss=$(peak_rss_kb "$c" "$trace")
        printf '%-10s %8s %-9s %8.3f %7.3f %8.3f %8.1f %9.1f %8.1f %5s\n' "$lines" "$mb" "$c" "$mean" "$sd" "$min" \
            "$(awk -v b="$bytes" -v s="$mean" 'BEGIN { print b / 1e6 / s }')" \
            "$(awk -v b="$bytes" -v s="$min" 'BEGIN { print b / 1e6 / s }')" \
            "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$(cat "$work/status")"
    done
    echo "  (generated in ${gen_s} s)"
done
((have_derodu)) || exit 1
