#!/usr/bin/env bash
# Whether two builds of derodu give the very same outputs for the same traces.
#
#   bench/compare-outputs.sh OLD_BUILD_DIR NEW_BUILD_DIR [WORK_DIR]
#
# Both build dirs hold a derodu; OLD_BUILD_DIR also the tracing library, the
# example (examples/philosophers) and the e2e hosts (tests/e2e, built with
# -DBUILD_TESTING=ON), which are only run. WORK_DIR defaults to
# NEW_BUILD_DIR/compare-outputs; give one to compare several new builds with
# the same traces.
#
# 1. The traces, made once into WORK_DIR/traces and reused as long as that
#    folder is complete (remove it for new ones): a run made them, and runs
#    are not deterministic, so both builds must read the very same files.
#      corpus/   each trace of fuzz/corpus, as it is;
#      context/  each context of fuzz/context_corpus beside a trace made up
#                here of lines of every thread and process it names (some in
#                opposite lock orders), and of one tid it does not name;
#      runs/     what `derodu run --output DIR` of OLD_BUILD_DIR wrote (traces
#                and contexts) for the bundled example and for the e2e hosts
#                in the modes tests/e2e/e2e.py runs them; the programs run
#                from copies in WORK_DIR/bin, so that the names the outputs
#                find in them do not change when OLD_BUILD_DIR is rebuilt.
# 2. Every output of both builds for them, into WORK_DIR/out/{old,new}: report
#    (text, --json, one other --sort/--top), check (text, --json) of each
#    run's traces together, both exports (chrome, dot) of each trace, each of
#    these again with --no-context where there is a context, a few read from
#    standard input or written with -o, the usage errors and the help texts;
#    for each its standard output, standard error and exit status. They run
#    from WORK_DIR/traces with relative paths, under NO_COLOR, LC_ALL=C, TZ=UTC.
# 3. The comparison: how many commands gave the same three outputs, and the
#    first lines of the diff of each that did not (of the first COMPARE_SHOW,
#    default 20; of the others their command line only; the whole diff goes
#    to WORK_DIR/out/diff.txt). Exit status 0 when all are identical, 1 when
#    any differs, 2 when the comparison could not be made.
#
# Both build dirs' paths are replaced by the word BUILD in what is compared,
# so that a build path an output shows (derodu's own, a library beside it,
# WORK_DIR inside a build dir) is no difference; none leaks today.
# Needs bash, coreutils, grep, sed, diff and cmp.
set -euo pipefail
shopt -s extglob

usage() { echo "usage: $0 OLD_BUILD_DIR NEW_BUILD_DIR [WORK_DIR]" >&2; exit 2; }
(($# == 2 || $# == 3)) || usage
old_build=$(realpath "$1") new_build=$(realpath "$2")
for b in "$old_build" "$new_build"; do
    [[ -x $b/derodu ]] || { echo "$0: no derodu in $b (build it first)" >&2; exit 2; }
done
work=${3:-$new_build/compare-outputs}
mkdir -p "$work"
work=$(realpath "$work")
top=$(cd "$(dirname "$0")/.." && pwd)
traces=$work/traces

export NO_COLOR=1 LC_ALL=C TZ=UTC
unset LD_PRELOAD

die() { echo "$0: $*" >&2; exit 2; }

# ---- 1. the traces ---------------------------------------------------------

# A made-up trace for the context $1: two locks taken by every id the context
# names (odd ones in the opposite order, so that an inversion can cross
# threads and processes), then by a tid no context names.
trace_for_context() {
    local ids id i=0 t=1000 first second
    # Kernel ids only (1 to 4194303): 7 digits at most, and no 0.
    ids=$(grep -o '"\(pid\|tid\|parent_pid\)":[1-9][0-9]\{0,6\}[,}]' "$1" | grep -o '[0-9]\+' |
        sort -n -u | head -n 20 || true)
    for id in $ids 4194000; do
        ((id < 4194304)) || continue
        first=1008 second=2008
        ((i++ % 2)) && first=2008 second=1008
        printf '1|%s|%d|%d\n1|%s|%d|%d\n0|%s|%d|%d\n0|%s|%d|%d\n' \
            "$first" $((t + 1)) "$id" "$second" $((t + 2)) "$id" \
            "$second" $((t + 3)) "$id" "$first" $((t + 4)) "$id"
        t=$((t + 10))
    done
}

# The e2e runs: folder name, then the host and its arguments (see e2e.py),
# options of `derodu run` before a "--" when the case has any.
runs=(
    "locks-abba-deadlock --timeout 2 --no-watch -- locks abba-deadlock"
    "locks-abba-deadlock-watched locks abba-deadlock"
    "locks-self --timeout 2 --no-watch -- locks self"
    "locks-stuck --timeout 2 -- locks stuck"
    "locks-abba-serial locks abba-serial"
    "locks-abba-gate locks abba-gate"
    "locks-one-thread locks one-thread"
    "locks-hot locks hot"
    "locks-recursive locks recursive"
    "locks-trylock locks trylock"
    "locks-condvar locks condvar"
    "locks-spin locks spin"
    "locks-uneven --no-report -- locks uneven"
    "philosophers-naive philosophers naive"
    "philosophers-ordered philosophers ordered"
    "condvar-broadcast condvar broadcast"
    "condvar-pool condvar pool"
    "condvar-hot condvar hot"
    "process-exit process exit 3"
    "process-signal process signal 15"
    "process-fork process fork"
    "process-fork-pair process fork-pair"
    "process-fork-many process fork-many 20"
    "process-exec process exec"
    "context-fork-opposite context fork-opposite"
    "context-reuse-tid context reuse-tid"
    "recorded-context recorded context @MARKER@"
    "recorded-reexec recorded reexec"
)

# record NAME PROGRAM [RUN_OPTIONS --] ARGS...: one run of OLD_BUILD's derodu
# into runs/NAME; its own output goes to runs/NAME.log, not compared.
record() {
    local name=$1 dir=$traces/runs/$1 program=$2 options=()
    shift 2
    if [[ " $* " == *" -- "* ]]; then
        while [[ $1 != -- ]]; do options+=("$1"); shift; done
        shift
    fi
    # timeout(1) only guards against a hung run: the program ends (or is
    # ended by the run) long before.
    timeout 300 "$old_build/derodu" run --output "$dir" --lib "$work/bin/libderodu_dodidod.so" "${options[@]}" \
        -- "$program" "$@" </dev/null >"$traces/runs/$name.log" 2>&1 || true
    compgen -G "$dir/lock.info.*" >/dev/null || die "the run $name wrote no trace: see $traces/runs/$name.log"
}

make_traces() {
    local f name pid e2e=$old_build/tests/e2e spec words i host hostile
    [[ -x $old_build/examples/philosophers && -x $e2e/e2e_locks ]] ||
        die "$old_build holds no example or e2e hosts: configure it with -DBUILD_TESTING=ON and build it"
    rm -rf "${traces:?}" "${work:?}/bin"
    mkdir -p "$traces/corpus" "$traces/context" "$traces/runs" "$work/bin/example"
    echo "compare-outputs: making the traces in $traces (once)"

    cp "$top"/fuzz/corpus/* "$traces/corpus/"
    for f in "$top"/fuzz/context_corpus/*; do
        name=$(basename "$f")
        pid=$(grep -o '^{"process":{[^}]*"pid":[0-9]\{1,7\}[,}]' "$f" | head -n 1 | grep -o '[0-9]\+[,}]$' | tr -d ',}' || true)
        mkdir -p "$traces/context/$name"
        trace_for_context "$f" >"$traces/context/$name/lock.info.${pid:-1}"
        cp "$f" "$traces/context/$name/lock.info.${pid:-1}.context"
        chmod 600 "$traces/context/$name/lock.info.${pid:-1}.context"
    done

    cp "$old_build/libderodu_dodidod.so" "$e2e/libe2e_marker.so" "$work/bin/"
    cp "$old_build/examples/philosophers" "$work/bin/example/"
    for host in locks philosophers process condvar context recorded; do
        cp "$e2e/e2e_$host" "$work/bin/$host"
    done
    record example "$work/bin/example/philosophers"
    for spec in "${runs[@]}"; do
        read -ra words <<<"$spec"
        words=("${words[@]//@MARKER@/$work/bin/libe2e_marker.so}")
        name=${words[0]}
        words=("${words[@]:1}")
        # The host is the first word after the options, if any.
        i=0
        if [[ " ${words[*]} " == *" -- "* ]]; then
            while [[ ${words[i]} != -- ]]; do i=$((i + 1)); done
            i=$((i + 1))
        fi
        record "$name" "$work/bin/${words[i]}" "${words[@]:0:i}" "${words[@]:i+1}"
    done
    # Names a terminal would act on, and bytes that are not UTF-8, in the
    # program's path, its thread's name and the trace folder (e2e.py's
    # escapes_shown_escaped and invalid_utf8_replaced).
    hostile=$work/bin/host$'\x1b[2J\x1b]2;PWN\x07'
    cp "$work/bin/context" "$hostile"
    record context-escape-name "$hostile" escape-name $'\x1b[31m'
    cp "$work/bin/context" "$work/bin/host"$'\xfe'
    record context-not-utf8$'\xff' "$work/bin/host"$'\xfe' named-thread bad$'\xff'name
    touch "$traces/complete"
}

if [[ -f $traces/complete ]]; then
    echo "compare-outputs: reusing the traces in $traces"
else
    make_traces
fi

# ---- 2. the outputs --------------------------------------------------------

# The commands, one a line in $work/commands: the arguments of derodu joined
# by US (0x1f; no path here holds one), "<FILE" as the first to read FILE
# from standard input; @OUT@ stands for a file the command writes, compared
# as well.
commands=$work/commands
sep=$'\x1f'
add() { local IFS=$sep; echo "$*"; }

# Each command with these traces, with --no-context too when $1 is "context".
add_trace_set() {
    local with_context=$1 v t
    shift
    local variants=("")
    [[ $with_context == context ]] && variants+=(--no-context)
    for v in "${variants[@]}"; do
        add report ${v:+"$v"} "$@"
        add report --json ${v:+"$v"} "$@"
        add report --sort address --top 0 ${v:+"$v"} "$@"
        add check ${v:+"$v"} "$@"
        add check --json ${v:+"$v"} "$@"
        for t in "$@"; do
            add export --format chrome ${v:+"$v"} "$t"
            add export --format dot ${v:+"$v"} "$t"
        done
    done
}

make_commands() {
    local f dir files context
    cd "$traces"
    {
        for f in corpus/*; do
            add_trace_set plain "$f"
            add "<$f" report --json -
            add "<$f" check -
            add "<$f" export --format dot -
            add "<$f" export --format chrome -
        done
        for dir in context/*; do
            add_trace_set context "$dir"/lock.info.+([0-9])
        done
        for dir in runs/*/; do
            dir=${dir%/}
            files=("$dir"/lock.info.+([0-9]))
            context=plain
            compgen -G "$dir/lock.info.*.context" >/dev/null && context=context
            add_trace_set "$context" "${files[@]}"
            add "<${files[0]}" check --json -
        done
        add export --format chrome -o @OUT@ runs/example/lock.info.+([0-9])
        add export --format dot -o @OUT@ runs/example/lock.info.+([0-9])
        add report no-such-trace
        add check --json no-such-trace
        add export --format dot no-such-trace
        add report corpus
        add report
        add export corpus/pair
        add check --sort wait corpus/pair
        add frobnicate
        add --version
        add --help
        for f in run report check export; do add "$f" --help; done
    } >"$commands"
}

# run_all BUILD OUT_DIR: each command with BUILD's derodu, its outputs as
# OUT_DIR/N.out, N.err, N.status (and N.file for @OUT@), N its line number.
run_all() {
    local build=$1 out=$2 n=0 line args input
    rm -rf "$out"
    mkdir -p "$out"
    cd "$traces"
    while IFS= read -r line; do
        n=$((n + 1))
        IFS=$sep read -ra args <<<"$line"
        input=/dev/null
        if [[ ${args[0]} == \<* ]]; then
            input=${args[0]#<}
            args=("${args[@]:1}")
        fi
        args=("${args[@]//@OUT@/$out/$n.file}")
        local status=0
        "$build/derodu" "${args[@]}" <"$input" >"$out/$n.out" 2>"$out/$n.err" || status=$?
        echo "$status" >"$out/$n.status"
    done <"$commands"
    normalise "$out"
}

# The one place the two builds differ on purpose: where they are (WORK_DIR
# may lie in either, and one build dir in the other: the longer first).
sed_quoted() { printf '%s' "$1" | sed 's/[][\/.^$*&]/\\&/g'; }
if ((${#old_build} >= ${#new_build})); then
    builds=("$old_build" "$new_build")
else
    builds=("$new_build" "$old_build")
fi
to_build="s/$(sed_quoted "${builds[0]}")/BUILD/g; s/$(sed_quoted "${builds[1]}")/BUILD/g"
normalise() {
    local f
    grep -lrF -e "$old_build" -e "$new_build" "$1" | while IFS= read -r f; do sed -i "$to_build" "$f"; done || true
}

make_commands
total=$(wc -l <"$commands")
echo "compare-outputs: $total commands with $old_build/derodu, then $new_build/derodu"
run_all "$old_build" "$work/out/old"
run_all "$new_build" "$work/out/new"

# ---- 3. the comparison -----------------------------------------------------

cd "$work/out"
shown=${COMPARE_SHOW:-20}
same=0 differ=0 n=0
: >diff.txt
while IFS= read -r line; do
    n=$((n + 1))
    changed=()
    for part in out err status file; do
        if [[ -e old/$n.$part || -e new/$n.$part ]] && ! cmp -s "old/$n.$part" "new/$n.$part" 2>/dev/null; then
            changed+=("$part")
        fi
    done
    if ((${#changed[@]} == 0)); then
        same=$((same + 1))
        continue
    fi
    differ=$((differ + 1))
    {
        echo "--- differs: derodu ${line//$sep/ } (${changed[*]})"
        for part in "${changed[@]}"; do
            diff -u --label "old $n.$part" --label "new $n.$part" "old/$n.$part" "new/$n.$part" 2>&1 || true
        done
    } >"$n.diff"
    cat "$n.diff" >>diff.txt
    if ((differ <= shown)); then
        head -n 14 "$n.diff"
    else
        head -n 1 "$n.diff"
    fi
    rm "$n.diff"
done <"$commands"
echo "compare-outputs: $same of $total commands identical (stdout, stderr, exit status), $differ differ;" \
    "outputs in $work/out, the whole diff in $work/out/diff.txt"
((differ == 0))
