#!/usr/bin/env python3
"""Real multithreaded programs from Debian, run plainly and under the tracing
library, must behave identically and leave a sound trace.

    test_real.py --lib PATH/libderodu_dodidod.so CASE

CASE is one of the keys of CASES below. Each workload (compress a generated
file with several threads, decompress it again, ...) runs twice: once plainly
and once with the library preloaded. Exit status, stdout and stderr must be
identical (the library writes nothing to stderr while its trace file is
open; records of lock calls that other threads make after it closed the file
at exit go to stderr, at its end, and are set apart), and the traced run's /tmp/lock.info.<pid> must exist, hold only
well-formed lines, show several threads including the main one, and pair its
requests with releases. Exit 77 (skip) when a program is not installed.

The programs were picked because their lock calls go through the dynamic
linker: xz's come from liblzma, zstd's from its own binary (and liblzma),
pigz's from its own binary. The jemalloc case preloads jemalloc after the
library: jemalloc takes its own mutexes inside malloc, which the library's
stdio calls must survive.
"""
import argparse
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402

SKIP = h.SKIP
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
TRACE_LINE = re.compile(rb"^[01]\|(0|[1-9a-f][0-9a-f]*)\|-?[0-9]+\|-?[0-9]+$")
INPUT_SIZE = 4 * 1024 * 1024
RUN_TIMEOUT = 240  # seconds: generous for a loaded 2-core machine


def make_input(path):
    """A few MB of word salad: compressible like text, the same bytes every time."""
    rng = random.Random(20241220)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(3000)]
    parts, size = [], 0
    while size < INPUT_SIZE:
        line = " ".join(rng.choices(vocab, k=rng.randint(5, 15))) + "\n"
        parts.append(line)
        size += len(line)
    data = "".join(parts).encode()[:INPUT_SIZE]
    with open(path, "wb") as f:
        f.write(data)
    return data


class Result:
    def __init__(self, argv, proc, out, err, trace):
        self.argv, self.rc, self.out, self.err = argv, proc.returncode, out, err
        self.pid, self.trace = proc.pid, trace


def run(argv, preload):
    """Runs argv, with preload (a list of libraries) in LD_PRELOAD when given.

    The child execs the program directly, so its pid is the program's and
    names its trace file."""
    env = h.program_env(preload=" ".join(preload or []), LC_ALL="C")
    started = time.time()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        err += b"\n[test: killed after %d s]\n" % RUN_TIMEOUT
    trace = None
    if preload:
        path = "/tmp/lock.info.%d" % proc.pid
        try:
            # A file left by an earlier process of the same pid is not ours.
            if os.stat(path).st_mtime >= started - 1:
                with open(path, "rb") as f:
                    trace = f.read()
        except FileNotFoundError:
            pass
        finally:
            # The library replaced any older file at this path, so whatever
            # stands there now is this run's.
            if os.path.isfile(path):
                os.unlink(path)
    return Result(argv, proc, out, err, trace)


def early_records(err):
    """Splits off the trace lines at the head of stderr: records of lock calls
    made before the library opened its trace file (jemalloc initialises before
    the library does), which go to stderr by design."""
    lines = err.split(b"\n")
    n = 0
    while n < len(lines) - 1 and TRACE_LINE.match(lines[n]):
        n += 1
    return n, b"\n".join(lines[n:])


def check_trace(res, min_tids, balanced, problems):
    """Appends to problems what is wrong with res.trace; returns a summary."""
    if res.trace is None:
        problems.append("no trace file /tmp/lock.info.%d" % res.pid)
        return "no trace"
    if not res.trace:
        if min_tids:
            problems.append("empty trace: the program's lock calls were not traced")
        return "empty trace"
    if not res.trace.endswith(b"\n"):
        problems.append("trace does not end with a line feed")
    lines = res.trace.rstrip(b"\n").split(b"\n")
    bad = [(i + 1, l) for i, l in enumerate(lines) if not TRACE_LINE.match(l)]
    if bad:
        problems.append("%d malformed trace lines, first: line %d %r" % (len(bad), bad[0][0], bad[0][1][:80]))
    net = collections.Counter()  # per tid: requests - releases
    requests = releases = 0
    for l in lines:
        fields = l.split(b"|")
        if len(fields) != 4:
            continue
        tid = int(fields[3])
        if fields[0] == b"1":
            requests += 1
            net[tid] += 1
        else:
            releases += 1
            net[tid] -= 1
    tids = sorted(net)
    if len(tids) < min_tids:
        problems.append("only %d distinct tids (want >= %d): %s" % (len(tids), min_tids, tids))
    if res.pid not in net:
        problems.append("the main thread (tid %d) left no line" % res.pid)
    if requests == 0 or releases == 0:
        problems.append("requests=%d releases=%d: want both" % (requests, releases))
    if balanced:
        # A thread ends with at most a lock or two still requested (parked
        # in a condition wait when the process exits); it never releases
        # more than it requested, since these programs take no lock by
        # try-lock.
        off = {t: n for t, n in net.items() if not 0 <= n <= 2}
        if off:
            problems.append("unbalanced requests - releases per tid: %s" % off)
    return "%d lines, %d tids, %d requests, %d releases" % (len(lines), len(tids), requests, releases)


def late_records(err):
    """Splits off the trace lines at the tail of stderr: records of lock calls
    that the program's other threads made after the library closed its trace
    file at exit, which go to stderr by design."""
    lines = err.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    n = 0
    while n < len(lines) and TRACE_LINE.match(lines[len(lines) - 1 - n]):
        n += 1
    kept = lines[:len(lines) - n]
    return n, b"\n".join(kept) + (b"\n" if kept and err.endswith(b"\n") else b"")


def compare(plain, traced, problems, early_ok):
    """Appends to problems how traced differs from plain; returns a note."""
    note = ""
    err = traced.err
    if early_ok:
        n, err = early_records(traced.err)
        note = ", %d early records on stderr" % n
    late, err = late_records(err)
    if late:
        note += ", %d late records on stderr" % late
    if traced.rc != plain.rc:
        problems.append("exit status %d traced, %d plain" % (traced.rc, plain.rc))
    if traced.out != plain.out:
        problems.append("stdout differs: %d bytes traced, %d plain" % (len(traced.out), len(plain.out)))
    if err != plain.err:
        problems.append("stderr differs:\n  plain:  %r\n  traced: %r" % (plain.err[-300:], err[-300:]))
    if problems:
        # Tell a library fault from a program that is not deterministic.
        again = run(plain.argv, None)
        if (again.rc, again.out, again.err) != (plain.rc, plain.out, plain.err):
            problems.append("NOTE: two plain runs differ too: the workload is not deterministic")
    return note


# A workload: (label, argv whose "{name}" arguments stand for the files made
# so far, minimum distinct tids in its trace (0: the trace may be empty), name
# to save stdout under for later workloads, file that stdout must equal,
# expected exit status).
CASES = {
    "xz": {
        "needs": ["xz"],
        "workloads": [
            ("compress -T4", ["xz", "-T4", "-6", "--block-size=256KiB", "-c", "{in}"], 3, "in.xz", None, 0),
            ("decompress -T4", ["xz", "-T4", "-d", "-c", "{in.xz}"], 3, None, "in", 0),
            ("integrity test -T4", ["xz", "-T4", "-t", "-v", "{in.xz}"], 3, None, None, 0),
            ("corrupt input -T4", ["xz", "-T4", "-d", "-c", "{bad.xz}"], 2, None, None, 1),
        ],
    },
    "zstd": {
        "needs": ["zstd"],
        "workloads": [
            ("compress -T4", ["zstd", "-T4", "-q", "-3", "-B524288", "-c", "{in}"], 3, "in.zst", None, 0),
            ("decompress", ["zstd", "-q", "-d", "-c", "{in.zst}"], 2, None, "in", 0),
            # Single-threaded and lock-free, but writes to stderr itself.
            ("list -v", ["zstd", "-l", "-v", "{in.zst}"], 0, None, None, 0),
        ],
    },
    "pigz": {
        "needs": ["pigz"],
        "workloads": [
            ("compress -p4", ["pigz", "-p", "4", "-n", "-c", "{in}"], 3, "in.gz", None, 0),
            ("decompress -p4", ["pigz", "-p", "4", "-d", "-c", "{in.gz}"], 2, None, "in", 0),
            ("list", ["pigz", "-l", "{in.gz}"], 1, None, None, 0),
        ],
    },
    "jemalloc": {
        "needs": ["pigz", JEMALLOC],
        "preload_after": [JEMALLOC],
        "unbalanced": True,  # jemalloc takes its mutexes by try-lock first
        "workloads": [
            ("compress -p4", ["pigz", "-p", "4", "-n", "-c", "{in}"], 3, "in.gz", None, 0),
            ("decompress -p4", ["pigz", "-p", "4", "-d", "-c", "{in.gz}"], 2, None, "in", 0),
        ],
    },
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", required=True, help="path of libderodu_dodidod.so")
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    case = CASES[args.case]
    lib = os.path.abspath(args.lib)
    if not os.path.isfile(lib):
        print("FAIL: no library at %s" % lib)
        return 1
    for need in case["needs"]:
        if not (os.path.isfile(need) if os.path.isabs(need) else shutil.which(need)):
            print("SKIP: %s is not installed" % need)
            return SKIP
    preload = [lib] + case.get("preload_after", [])

    failures = 0
    with tempfile.TemporaryDirectory(prefix="derodu-real-") as tmp:
        files = {"in": os.path.join(tmp, "in")}
        data = {"in": make_input(files["in"])}
        for label, argv, min_tids, save_as, expect_file, expect_rc in case["workloads"]:
            argv = [files[a[1:-1]] if a.startswith("{") else a for a in argv]
            plain = run(argv, None)
            traced = run(argv, preload)
            problems = []
            if plain.rc != expect_rc:
                problems.append("plain run exited %d, want %d: %r" % (plain.rc, expect_rc, plain.err[-300:]))
            note = compare(plain, traced, problems, early_ok="preload_after" in case)
            summary = check_trace(traced, min_tids, not case.get("unbalanced"), problems)
            if expect_file and plain.out != data[expect_file]:
                problems.append("output is not the original %s" % expect_file)
            if save_as:
                files[save_as] = os.path.join(tmp, save_as)
                data[save_as] = plain.out
                with open(files[save_as], "wb") as f:
                    f.write(plain.out)
                if save_as == "in.xz":
                    # Damage one byte of block data well inside the stream.
                    bad = bytearray(plain.out)
                    bad[len(bad) // 2] ^= 0x55
                    files["bad.xz"] = os.path.join(tmp, "bad.xz")
                    with open(files["bad.xz"], "wb") as f:
                        f.write(bad)
            status = "FAIL" if problems else "ok"
            print("%s: %s %s: exit %d, %d bytes out, %d bytes err; %s%s"
                  % (status, args.case, label, traced.rc, len(traced.out), len(traced.err), summary, note))
            for p in problems:
                print("    " + p)
            failures += bool(problems)
    total = len(case["workloads"])
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
