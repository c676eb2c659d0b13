#!/usr/bin/env bash
# What reading a trace with its context costs `derodu report`.
#
#   bench/run-context-bench.sh [BUILD_DIR] [RUNS] [LINES]
#
# BUILD_DIR (default ./build) must hold derodu and bench/gen_trace. RUNS
# (default 5) timed runs per row after one warm-up; LINES (default 10
# million, ~410 MB) lines of generated trace. Rows:
#   no context    `report --no-context TRACE`: the trace alone
#   threads       `report TRACE` with TRACE.context: its process and its 50
#                 threads named
#   forked child  the same, the context saying that half of the threads
#                 belong to a forked child: every event is routed
#   mappings      threads as above and a few file-backed mappings (the C
#                 library over the trace's mmap-region locks, derodu itself
#                 over its data-region locks), so that locks are named from
#                 real ELF files: a cost per module and lock, never per event
#                 (derodu's own debug information is large)
# and the ratio of each to the first (the goal: within 10%). Times by
# hyperfine when present, else a timed loop; MB/s from the mean and the
# fastest run (the best estimate of the program's own cost on a shared
# machine). The temporary directory is removed at the end.
set -euo pipefail

build=${1:-./build}
runs=${2:-5}
lines=${3:-10000000}
derodu=$(realpath "$build/derodu")
gen=$build/bench/gen_trace
[[ -x $gen && -x $derodu ]] || { echo "no $gen or $derodu (build the project first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/threads" "$work/forked" "$work/mappings"
trace=$work/threads/lock.info.41234
forked=$work/forked/lock.info.41234
mapped=$work/mappings/lock.info.41234
"$gen" "$lines" >"$trace"
ln "$trace" "$forked"
ln "$trace" "$mapped"
cat "$trace" >/dev/null

# The context as `derodu run` writes it, from the trace's own threads and lock
# addresses (the first million lines hold every thread).
make_context() { # make_context TRACE FORKED(0|1) MAPPINGS(0|1)
    python3 - "$1" "$2" "$3" "$derodu" <<'EOF'
import json, os, sys
trace, forked, mapped, derodu = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1", sys.argv[4]
tids, addresses = [], []
seen = set()
with open(trace) as f:
    for i, line in enumerate(f):
        if i >= 1_000_000:
            break
        _, address, _, tid = line.rstrip("\n").split("|")
        addresses.append(int(address, 16))
        if tid not in seen:
            seen.add(tid)
            tids.append(int(tid))
pid, child = 41234, 99999
libc = os.path.realpath("/lib/x86_64-linux-gnu/libc.so.6")
mmap = [a for a in addresses if a >= 0x7f0000000000]
data = [a for a in addresses if 0x55d0c1a00000 <= a < 0x55d0c3a00000]
def mapping(start, end, path):
    st = os.stat(path)
    return {"start": hex(start & ~0xfff), "end": hex((end | 0xfff) + 1), "offset": 0, "perms": "rw-p",
            "dev": "fd:01", "inode": st.st_ino, "path": path, "build_id": None}
maps = [mapping(min(data), max(data), derodu), mapping(min(mmap), max(mmap), libc),
        mapping(0x7ffd00000000, 0x7ffd00001000, libc)]
facts = [{"derodu_context": 1, "trace": trace},
         {"process": {"pid": pid, "parent_pid": 1, "program": "/usr/bin/bench", "command_line": ["bench"],
                      "seen_ns": 1}}]
if forked:
    facts.append({"child": {"pid": child, "parent_pid": pid, "seen_ns": 2}})
for i, tid in enumerate(tids):
    owner = child if forked and i % 2 else pid
    facts.append({"thread": {"tid": tid, "pid": owner, "name": f"worker-{i}", "start_ns": 1, "seen_ns": 2}})
if mapped:
    facts.append({"maps": {"pid": pid, "seen_ns": 3, "mappings": maps}})
facts.append({"end": {"exit_code": 0, "signal": None, "killed_by": None, "ns": 0}})
path = trace + ".context"
with open(path, "w") as f:
    for fact in facts:
        f.write(json.dumps(fact) + "\n")
os.chmod(path, 0o600)
EOF
}
make_context "$trace" 0 0
make_context "$forked" 1 0
make_context "$mapped" 0 1

# seconds ARGS...: "MEAN STDDEV MIN" of `derodu ARGS`.
seconds() {
    if command -v hyperfine >/dev/null; then
        hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/hf.json" "$derodu $*" >/dev/null 2>&1
        python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.4f %.4f %.4f" % (r["mean"], r["stddev"] or 0, r["min"]))' "$work/hf.json"
    else
        local t0 t1 i
        "$derodu" "$@" >/dev/null 2>&1 || true
        t0=$(date +%s%N)
        for ((i = 0; i < runs; i++)); do "$derodu" "$@" >/dev/null 2>&1 || true; done
        t1=$(date +%s%N)
        awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { m = (b - a) / 1e9 / n; printf "%.4f 0 %.4f\n", m, m }'
    fi
}

bytes=$(stat -c %s "$trace")
echo "$lines lines, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB; 1 warm-up + $runs runs"
echo "locks named with the mappings: $("$derodu" report --json --top 0 "$mapped" 2>/dev/null | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["processes"][0]["lock_names"]))')"
printf '%-13s %8s %7s %8s %8s %9s %8s %8s\n' row 'mean s' '± s' 'min s' 'MB/s' 'best MB/s' 'x mean' 'x min'
base_mean='' base_min=''
row() { # row NAME ARGS...
    local name=$1
    shift
    read -r mean sd min < <(seconds "$@")
    [[ -n $base_mean ]] || { base_mean=$mean; base_min=$min; }
    printf '%-13s %8.3f %7.3f %8.3f %8.1f %9.1f %8.3f %8.3f\n' "$name" "$mean" "$sd" "$min" \
        "$(awk -v b="$bytes" -v s="$mean" 'BEGIN { print b / 1e6 / s }')" \
        "$(awk -v b="$bytes" -v s="$min" 'BEGIN { print b / 1e6 / s }')" \
        "$(awk -v a="$mean" -v b="$base_mean" 'BEGIN { print a / b }')" \
        "$(awk -v a="$min" -v b="$base_min" 'BEGIN { print a / b }')"
}
row "no context" report --no-context "$trace"
row "threads" report "$trace"
row "forked child" report "$forked"
row "mappings" report "$mapped"
