#!/usr/bin/env python3
"""End-to-end cases: real programs run through `derodu run` with the real
tracing library; their traces are checked through `derodu report --json` and
`derodu check --json`, and the launcher through what it passes on.

Usage: e2e.py --list [--sanitized]
       e2e.py --derodu PATH --lib PATH --host NAME=PATH... [--build-dir DIR
              --cmake PATH] CASE

Hosts print what the driver must know (lock addresses, tids, pids) on
standard output as "@key value..." lines; see tests/e2e/hosts/host.h.
"""
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import Failure, Skipped, expect, norm, table  # noqa: E402

cases = h.Cases()
TRACE_RE = h.TRACE_NAME

# A forked child that does not exec writes into its parent's file under the
# flushed writer only (the mapped one starts a file of its own at the fork):
# the cases about such lines, split out of the parent's file, run it.
SHARED_FILE = ["--writer", "flushed"]

# Where `derodu run` had each pid's trace written (its own folder), as it said.
run_trace_paths = {}


def trace_path(pid):
    """pid's trace: where the run that started it said, else the library's default."""
    return run_trace_paths.get(int(pid), h.default_trace(pid))


def note_run_traces(r):
    """Remembers where the run r wrote its traces."""
    text = r.stderr
    folder = h.run_dir_of(text)
    if folder and "pid" in r.markers:
        run_trace_paths[r.pid()] = f"{folder}/lock.info.{r.pid()}"
    for line in text.splitlines():
        if line.startswith("derodu: trace file"):
            for path in line.partition(":")[2].partition(":")[2].split():
                run_trace_paths[int(TRACE_RE.search(path).group(1))] = path


LABEL_RE = re.compile(r"(?:.* \()?(\w+)\)?")


def label_id(text):
    """The tid or address in a label: "4311" or "philosopher-1 (4311)" (with
    a context the outputs name threads and locks, the id beside the name)."""
    m = LABEL_RE.fullmatch(text)
    return m.group(1) if m else None


class Result(h.Result):
    def named(self, key):
        """@key NAME VALUE lines as a dict (the first value of each name)."""
        out = {}
        for v in self.markers.get(key, []):
            out.setdefault(v[0], v[1])
        return out

    def locks(self):
        return {k: norm(v) for k, v in self.named("lock").items()}

    def tids(self):
        return {k: int(v) for k, v in self.named("tid").items()}

    def own_text(self):
        """What derodu wrote, without the host's marker lines."""
        return "\n".join(l for l in self.text.splitlines() if not l.startswith("@"))

    def trace_files(self):
        return set(TRACE_RE.findall(self.own_text()))


def expect_no_colour(text):
    expect("\x1b[" not in text, "derodu wrote escape sequences into a pipe")


class Session(h.Session):
    Result = Result

    def __init__(self, args):
        super().__init__(args, "derodu-e2e-")
        self.hosts = h.hosts_of(args)
        self.build_dir = args.build_dir
        self.cmake = args.cmake

    def host(self, name):
        expect(name in self.hosts, f"no host {name!r} given to the driver")
        return self.hosts[name]

    def logged(self, r):
        """Logs r; of a `derodu run`, notes where its traces went."""
        super().logged(r)
        if h.is_derodu(r.argv) and r.argv[1:2] == ["run"]:
            note_run_traces(r)
        return r

    def derodu_run(self, options, host, *args, derodu=None, raw_output=False, **kw):
        r = self.run([derodu or self.derodu, "run", *options, "--", self.host(host), *args], **kw)
        # Only the traces of our own hosts are ours to remove: the run may
        # list other programs' traces too.
        if "pid" in r.markers:
            self.traces.add(trace_path(r.pid()))
        # The run lists only its own traces: theirs and their contexts are
        # this case's to remove (a context left behind would meet the next
        # trace of its pid, and be set aside with a warning).
        for line in r.derodu_lines():
            if line.startswith("derodu: trace file"):
                self.traces.update(trace_path(int(pid)) for pid in TRACE_RE.findall(line))
        # Colour belongs to terminals only, and NO_COLOR is set besides.
        if not raw_output:
            expect_no_colour(r.own_text())
        return r

    def json_of(self, r):
        try:
            return json.loads(r.out)
        except ValueError as e:
            raise Failure(f"output of {' '.join(r.argv[:2])} is not JSON: {e}")

    def report(self, *files, options=("--top", "0")):
        r = self.run([self.derodu, "report", "--json", *options, *files])
        expect(r.status == 0, f"derodu report exited {r.status}: {r.err.decode(errors='replace').strip()}")
        doc = self.json_of(r)
        for p in doc.get("processes", []):
            for key in ("lock_stats", "thread_stats"):
                expect(isinstance(p.get(key), list), f"report entry lacks the list {key!r}")
        return doc

    def check(self, *files):
        r = self.run([self.derodu, "check", "--json", *files])
        expect(r.status in (0, 1), f"derodu check exited {r.status}: {r.err.decode(errors='replace').strip()}")
        doc = self.json_of(r)
        for p in doc.get("processes", []):
            for key in ("potential_deadlocks", "one_thread_inversions", "end_state", "deadlocks", "self_deadlocks"):
                expect(isinstance(p.get(key), list), f"check entry lacks the list {key!r}")
        return r.status, doc


# JSON helpers -----------------------------------------------------------------

def only_process(doc, pid=None):
    procs = doc.get("processes")
    expect(isinstance(procs, list) and len(procs) == 1, f"expected one process entry, got {procs!r:.300}")
    p = procs[0]
    for key in ("file", "pid", "events", "threads", "locks", "malformed_lines", "span_ns"):
        expect(key in p, f"process entry lacks {key!r}")
    if pid is not None:
        expect(p["pid"] == pid, f"process pid {p['pid']!r}, expected {pid}")
    expect(p["malformed_lines"] == 0, f"{p['malformed_lines']} malformed lines in a trace the library wrote")
    # Lists other than lock_stats come in a fixed order, threads by tid.
    for key in ("thread_stats", "end_state"):
        if key in p:
            tids = [t["tid"] for t in p[key]]
            expect(tids == sorted(tids), f"{key} not in tid order: {tids}")
    return p


def lock_stat(proc, addr):
    found = [s for s in proc["lock_stats"] if s["address"] == addr]
    expect(len(found) == 1, f"lock {addr} appears {len(found)} times in lock_stats "
                            f"(addresses: {[s['address'] for s in proc['lock_stats']]})")
    return found[0]


def thread_stat(proc, tid):
    found = [t for t in proc["thread_stats"] if t["tid"] == tid]
    expect(len(found) == 1, f"thread {tid} appears {len(found)} times in thread_stats")
    return found[0]


def end_state(proc, tid):
    found = [t for t in proc["end_state"] if t["tid"] == tid]
    expect(len(found) == 1, f"thread {tid} appears {len(found)} times in end_state")
    return found[0]


def total(v):
    """A per-thread duration: a number of nanoseconds, or a total/mean/max
    object like the per-lock ones."""
    return v["total"] if isinstance(v, dict) else v


def edge_set(cycle):
    return {(e["from"], e["to"], e["tid"]) for e in cycle["edges"]}


def expect_findings(proc, potential=(), one_thread=(), deadlocks=(), self_deadlocks=()):
    """Compare every finding list of a check entry with what is expected, by
    the set of locks of each finding (the order of the list is checked by
    the analyser's own tests)."""
    def sets(items, key):
        return sorted(sorted(i[key]) for i in items)
    for name, want in (("potential_deadlocks", potential), ("one_thread_inversions", one_thread),
                       ("deadlocks", deadlocks)):
        got = sets(proc[name], "locks")
        expect(got == sorted(sorted(w) for w in want), f"{name}: got locks {got}, expected {list(want)}")
    got = sorted((s["tid"], s["lock"]) for s in proc["self_deadlocks"])
    expect(got == sorted(self_deadlocks), f"self_deadlocks: got {got}, expected {list(self_deadlocks)}")


def preload_list(r):
    """The program's LD_PRELOAD as a list (ld.so splits on colons and
    spaces)."""
    vals = r.markers.get("preload")
    expect(vals, "host printed no @preload line")
    return [x for x in re.split(r"[: ]+", " ".join(vals[0])) if x]


def deadlock_lines(text, tids):
    """The DEADLOCK: summary lines that name any of these threads. A run
    finds its traces by time, so with other traced programs running beside
    it (ctest -j) it may report their traces too; only ours count."""
    words = re.compile(r"\b(" + "|".join(str(t) for t in tids) + r")\b")
    return [l for l in text.splitlines() if "DEADLOCK:" in l and words.search(l)]


# Cases ------------------------------------------------------------------------

@cases.sanitized
def abba_deadlock(ctx):
    """Two threads deadlock for real on A and B; --timeout stops them (SIGTERM)
    and the report names both threads and both locks. Without the live
    watch, which would catch the deadlock first (tests/watch)."""
    r = ctx.derodu_run(["--timeout", "2", "--no-watch"], "locks", "abba-deadlock")
    expect(r.status == 143, f"run exited {r.status}, expected 143 (SIGTERM)")
    locks, tids = r.locks(), r.tids()
    a, b, t1, t2 = locks["A"], locks["B"], tids["T1"], tids["T2"]
    lines = deadlock_lines(r.own_text(), [t1, t2])
    expect(len(lines) == 1, f"expected one DEADLOCK: summary line, got {lines}")
    for what in (str(t1), str(t2), a, b):
        expect(what in lines[0], f"DEADLOCK line does not name {what}: {lines[0]!r}")

    status, doc = ctx.check(trace_path(r.pid()))
    expect(status == 1, f"check exited {status}, expected 1")
    p = only_process(doc, r.pid())
    expect(len(p["deadlocks"]) == 1, f"expected one deadlock, got {p['deadlocks']}")
    d = p["deadlocks"][0]
    expect(sorted(d["threads"]) == sorted([t1, t2]), f"deadlock threads {d['threads']}, expected {t1} and {t2}")
    expect(sorted(d["locks"]) == sorted([a, b]), f"deadlock locks {d['locks']}, expected {a} and {b}")
    expect(len(d["waited_ns"]) == 2 and all(isinstance(w, int) and w >= 0 for w in d["waited_ns"]),
           f"waited_ns {d['waited_ns']}")
    # The order was taken by two threads holding disjoint sets: it is also a
    # potential deadlock, whatever happened in this run.
    expect_findings(p, potential=[[a, b]], deadlocks=[[a, b]])
    for tid, held, waits in ((t1, a, b), (t2, b, a)):
        s = end_state(p, tid)
        expect(s["held"] == [held] and s["waiting_for"] == waits,
               f"end state of {tid}: {s}, expected holding {held} and waiting for {waits}")


@cases
def self_deadlock(ctx):
    """A default mutex requested again by its holder hangs the thread (found
    at the timeout: the live watch is off, see tests/watch)."""
    r = ctx.derodu_run(["--timeout", "2", "--no-watch"], "locks", "self")
    expect(r.status == 143, f"run exited {r.status}, expected 143 (SIGTERM)")
    a, t1 = r.locks()["A"], r.tids()["T1"]
    status, doc = ctx.check(trace_path(r.pid()))
    expect(status == 1, f"check exited {status}, expected 1")
    p = only_process(doc, r.pid())
    expect_findings(p, self_deadlocks=[(t1, a)])


@cases
def hang_without_deadlock(ctx):
    """T1 holds A and sleeps, T2 waits for A: a hang, not a deadlock. The
    report says who holds and who waits, and names no deadlock."""
    r = ctx.derodu_run(["--timeout", "2"], "locks", "stuck")
    expect(r.status == 143, f"run exited {r.status}, expected 143 (SIGTERM)")
    a, t1, t2 = r.locks()["A"], r.tids()["T1"], r.tids()["T2"]
    lines = deadlock_lines(r.own_text(), [t1, t2])
    expect(not lines, f"a hang reported as deadlock: {lines}")
    status, doc = ctx.check(trace_path(r.pid()))
    p = only_process(doc, r.pid())
    expect_findings(p)
    expect(status == 0, f"check exited {status} with nothing to find")
    s1, s2 = end_state(p, t1), end_state(p, t2)
    expect(s1["held"] == [a] and s1["waiting_for"] is None and s1["open_request"] is None,
           f"end state of holder {t1}: {s1}")
    expect(s2["held"] == [] and s2["waiting_for"] == a, f"end state of waiter {t2}: {s2}")


@cases
def lock_order(ctx):
    """AB-BA in the open: by two threads at different times it is a
    potential deadlock; under a common gate lock it is none; by one thread
    it is an inversion within one thread, which does not fail the check."""
    def row(mode, want_status, kind):
        r = ctx.derodu_run([], "locks", mode)
        expect(r.status == 0, f"run exited {r.status}")
        locks, tids = r.locks(), r.tids()
        a, b = locks["A"], locks["B"]
        status, doc = ctx.check(trace_path(r.pid()))
        p = only_process(doc, r.pid())
        expect(status == want_status, f"check exited {status}, expected {want_status}")
        if kind == "potential":
            expect_findings(p, potential=[[a, b]])
            expect(edge_set(p["potential_deadlocks"][0]) == {(a, b, tids["T1"]), (b, a, tids["T2"])},
                   f"evidence {p['potential_deadlocks'][0]['edges']}")
        elif kind == "one-thread":
            expect_findings(p, one_thread=[[a, b]])
            expect({e[2] for e in edge_set(p["one_thread_inversions"][0])} == {tids["T1"]},
                   f"evidence {p['one_thread_inversions'][0]['edges']}")
        else:
            expect_findings(p)
        for e in (p["potential_deadlocks"] + p["one_thread_inversions"]):
            for ev in e["edges"]:
                expect(isinstance(ev["line"], int) and ev["line"] >= 1 and isinstance(ev["timestamp_ns"], int),
                       f"edge evidence {ev}")
    table([("abba-serial", 1, "potential"),
           ("abba-gate", 0, "none"),
           ("one-thread", 0, "one-thread")], row)


@cases
def dining_philosophers(ctx):
    """Five philosophers that finish: left-then-right forks form a cycle of
    five distinct threads (a potential deadlock); resource ordering none."""
    def row(mode, want_status):
        r = ctx.derodu_run([], "philosophers", mode)
        expect(r.status == 0, f"run exited {r.status}")
        forks = {int(k): norm(v) for k, v in r.named("fork").items()}
        tids = {int(k): v for k, v in r.tids().items()}
        expect(len(forks) == 5 and len(tids) == 5, f"host printed {forks} {tids}")
        status, doc = ctx.check(trace_path(r.pid()))
        p = only_process(doc, r.pid())
        expect(status == want_status, f"check exited {status}, expected {want_status}")
        expect(p["threads"] == 5 and p["locks"] == 5, f"{p['threads']} threads, {p['locks']} locks")
        if mode == "naive":
            expect_findings(p, potential=[list(forks.values())])
            want = {(forks[i], forks[(i + 1) % 5], tids[i]) for i in range(5)}
            got = edge_set(p["potential_deadlocks"][0])
            expect(got == want, f"cycle evidence {sorted(got)}, expected {sorted(want)}")
        else:
            expect_findings(p)
    table([("naive", 1), ("ordered", 0)], row)


@cases
def tracer_share(ctx):
    """The run measures what a line of its writer costs and records it in the
    context: the report, live and offline, estimates the tracer's own time
    from the trace's lines, and says that the contention may be the tracer's
    where holds are of that order (threads that lock and unlock with nothing
    between), never where holds are long (2 ms sleeps)."""
    note = "these holds are at the tracer's own cost per line; the contention may be the tracer's"

    def row(name, mode, tracers):
        doc_path = os.path.join(ctx.tmpdir(), "run.json")
        r = ctx.derodu_run(["--json-file", doc_path], "locks", mode)
        expect(r.status == 0, f"run exited {r.status}")
        trace = trace_path(r.pid())
        with open(doc_path) as f:
            live = only_process(json.load(f), r.pid())
        offline = only_process(ctx.report(trace), r.pid())
        a = r.locks()["A"]
        for doc, said in ((live, r.own_text()), (offline, ctx.run([ctx.derodu, "report", trace]).text)):
            share = doc["tracer_share"]
            expect(share is not None and share["ns_per_line"] > 0, f"no measure of the writer: {share}")
            lines = sum(l["requests"] + l["releases"] for l in doc["lock_stats"])
            expect(share["lines"] == lines and share["estimated_ns"] == lines * share["ns_per_line"], f"{share}")
            expect("tracer: its own" in said, "the text gives no estimate of the tracer's own time")
            stat_a = lock_stat(doc, a)
            # Alone on one core the hammering threads may never overlap: no contention to blame. Holders
            # descheduled often enough by a loaded machine make the holds the scheduler's: no known truth.
            if tracers and stat_a["hold_ns"]["mean"] > 10 * share["ns_per_line"]:
                continue
            flagged = tracers and stat_a["wait_ns"]["total"] > 0
            expect(share["locks_at_tracer_cost"] == ([a] if flagged else []), f"{name}: {share}")
            expect((note in said) == flagged, f"{name}: the note is {'missing' if flagged else 'there'}")
        bare = only_process(ctx.report(trace, options=("--no-context",)), r.pid())
        expect(bare["tracer_share"] is None, f"without context: {bare['tracer_share']}")
    table([("empty holds", "hammer", True), ("long holds", "hot", False)], row)


@cases
def hot_lock(ctx):
    """Four threads each hold one mutex 50 times for 2 ms: exact counts,
    contention, and a mean hold of at least the sleep."""
    hold_ns, threads, rounds = 2_000_000, 4, 50
    r = ctx.derodu_run([], "locks", "hot")
    expect(r.status == 0, f"run exited {r.status}")
    a = r.locks()["A"]
    workers = [int(v[1]) for v in r.markers.get("tid", []) if v[0] == "worker"]
    expect(len(workers) == threads, f"host printed tids {workers}")
    expect(a in r.own_text(), f"the run's report does not show the hot lock {a}")
    p = only_process(ctx.report(trace_path(r.pid())), r.pid())
    s = lock_stat(p, a)
    n = threads * rounds
    for key, want in (("requests", n), ("releases", n), ("untracked_releases", 0), ("threads", threads)):
        expect(s[key] == want, f"{key} = {s[key]}, expected {want}")
    expect(0 < s["contended"] <= n, f"contended = {s['contended']}")
    hold, wait = s["hold_ns"], s["wait_ns"]
    # The sleep is inside every hold; a loaded machine only makes holds longer.
    expect(hold["mean"] >= hold_ns, f"hold mean {hold['mean']} ns < the {hold_ns} ns sleep")
    expect(hold["mean"] < 25 * hold_ns, f"hold mean {hold['mean']} ns is implausibly long")
    expect(hold["total"] >= n * hold_ns and hold["max"] >= hold["mean"], f"hold {hold}")
    expect(wait["total"] > 0 and wait["max"] >= wait["mean"] >= 0, f"wait {wait}")
    for tid in workers:
        t = thread_stat(p, tid)
        expect(t["requests"] == rounds and t["held_at_end"] == [], f"thread {tid}: {t}")
        expect(total(t["hold_ns"]) >= rounds * hold_ns, f"thread {tid} held for {t['hold_ns']} ns in all")
    # --sort/--top shape the list: the hot lock alone, first.
    top = only_process(ctx.report(trace_path(r.pid()), options=("--sort", "hold", "--top", "1")))
    expect([x["address"] for x in top["lock_stats"]] == [a], f"--top 1 gave {top['lock_stats']}")


@cases
def lock_model(ctx):
    """Hard cases of the lock model on real programs: recursion, try-lock,
    condition variables, spin locks."""
    def recursive(r, p, status, chk):
        s = lock_stat(p, r.locks()["R"])
        expect((s["requests"], s["releases"], s["untracked_releases"]) == (3, 3, 0), f"R: {s}")
        t = thread_stat(p, r.tids()["T1"])
        expect(t["held_at_end"] == [], f"held at end: {t['held_at_end']}")
        expect_findings(chk)
        expect(status == 0, f"check exited {status}")

    def trylock(r, p, status, chk):
        s = lock_stat(p, r.locks()["A"])
        expect(s["requests"] == 1 and s["untracked_releases"] == 1, f"A: {s}")

    def condvar(r, p, status, chk):
        s = lock_stat(p, r.locks()["A"])
        expect(s["requests"] == 10 and s["releases"] == 10, f"A: {s}")
        # Its condition sleeps are not contention, so they are not in "contended".
        expect(s["overtaken"] >= 1, f"a condition-variable mutex not seen as overtaken: {s}")

    def spin(r, p, status, chk):
        s = lock_stat(p, r.locks()["S"])
        expect((s["requests"], s["releases"], s["threads"]) == (200, 200, 2), f"S: {s}")

    def row(mode, verify):
        r = ctx.derodu_run([], "locks", mode)
        expect(r.status == 0, f"run exited {r.status}")
        p = only_process(ctx.report(trace_path(r.pid())), r.pid())
        status, doc = ctx.check(trace_path(r.pid()))
        verify(r, p, status, only_process(doc))
    table([("recursive", recursive), ("trylock", trylock), ("condvar", condvar), ("spin", spin)], row)


@cases
def condition_variables(ctx):
    """Mutexes used with condition variables, whose waits drop and retake the
    mutex without a line: four waiters and a broadcast after 2 s, and a
    worker pool on a queue, are condition-variable mutexes whose sleeps are
    not contention; a plain hot mutex is not one."""
    second = 1_000_000_000

    def broadcast(r, s, p):
        expect(s.get("condvar_mutex") is True, f"not seen as a condition-variable mutex: {s}")
        expect(s["cond_sleeps"] == 4, f"{s['cond_sleeps']} condition sleeps, expected the 4 waiters'")
        expect(s["cond_sleep_ns"]["total"] >= 4 * 19 * second // 10, f"sleeps {s['cond_sleep_ns']}")
        expect(s["wait_ns"]["total"] < second // 10, f"the waiters' sleeps counted as waits: {s['wait_ns']}")
        for tid in (int(v[1]) for v in r.markers.get("tid", []) if v[0] == "waiter"):
            t = thread_stat(p, tid)
            expect(t["wait_ns"] < second // 10 and t["cond_sleep_ns"] >= 19 * second // 10, f"waiter {tid}: {t}")

    def pool(r, s, p):
        expect(s.get("condvar_mutex") is True, f"not seen as a condition-variable mutex: {s}")
        expect(s["cond_sleeps"] >= 3, f"{s['cond_sleeps']} condition sleeps")
        expect(s["wait_ns"]["total"] * 4 < s["cond_sleep_ns"]["total"],
               f"idle workers counted as waiting: wait {s['wait_ns']}, sleeps {s['cond_sleep_ns']}")

    def hot(r, s, p):
        expect(s["requests"] == 8 * 2000 and s["contended"] > 0, f"L: {s}")
        expect(s.get("condvar_mutex") is False and s["cond_sleeps"] == 0 and s["silent_releases"] == 0,
               f"a plain mutex taken for a condition-variable mutex: {s}")

    def row(mode, verify):
        r = ctx.derodu_run([], "condvar", mode)
        expect(r.status == 0, f"run exited {r.status}")
        expect(("cond-var" in r.own_text()) == (mode != "hot"), "the run's report does not flag the mutex, or "
               "flags the plain one")
        p = only_process(ctx.report(trace_path(r.pid())), r.pid())
        verify(r, lock_stat(p, r.locks()["L"]), p)
    table([("broadcast", broadcast), ("pool", pool), ("hot", hot)], row)


@cases
def condition_waits_at_the_end(ctx):
    """A pool whose program ends while its four workers sleep on the empty
    queue's condition: the run's end state, and check's afterwards with the
    context (text and JSON), tell each worker as asleep in a condition wait
    on L's condition, not as a request for L that may be waiting."""
    r = ctx.derodu_run([], "condvar", "idle")
    expect(r.status == 0, f"run exited {r.status}")
    lock = r.locks()["L"]
    workers = {int(v[1]) for v in r.markers.get("tid", []) if v[0] == "worker"}
    expect(len(workers) == 4, f"workers {workers}")
    _, doc = ctx.check(trace_path(r.pid()))
    end = only_process(doc, r.pid())["end_state"]
    asleep = {e["tid"] for e in end if e.get("condition_wait") == lock}
    expect(asleep == workers, f"asleep in a condition wait: {asleep}, the workers: {workers}; end state {end}")
    expect(all(e["waiting_for"] is None for e in end), f"a thread told as waiting: {end}")
    text = ctx.run([ctx.derodu, "check", trace_path(r.pid())]).out.decode(errors="replace")
    for what, said in (("the run's report", r.own_text()), ("check", text)):
        rows = [line for line in said.splitlines() if f"asleep in a condition wait on L ({lock})'s condition" in line]
        expect(len(rows) == 4 and "? (last request" not in said, f"{what} does not tell the sleepers:\n{said}")


PYTHON = "/usr/bin/python3"
GIL_THREADS = """
import threading
def spin():
    n = 0
    for i in range(1_000_000):
        n += i
threads = [threading.Thread(target=spin) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
"""


@cases
def python_interpreter_lock(ctx):
    """Debian's Python with four busy threads: the interpreter lock is a mutex
    that its waiters sleep on with a timed condition wait, so the busiest
    mutex is a condition-variable mutex whose sleeps are not waits."""
    if not os.access(PYTHON, os.X_OK):
        raise Skipped(f"{PYTHON} is not installed")
    r = ctx.run([ctx.derodu, "run", "--no-watch", "--", PYTHON, "-c", GIL_THREADS])
    ctx.traces.update(h[0] for h in headers(r))
    ctx.traces.update(h[0] + ".context" for h in headers(r))
    expect(r.status == 0, f"run exited {r.status}")
    p = only_process(ctx.report(*(h[0] for h in headers(r))))
    busiest = max(p["lock_stats"], key=lambda s: s["requests"])
    expect(busiest["condvar_mutex"] is True and busiest["cond_sleeps"] >= 3,
           f"the interpreter lock is not seen as a condition-variable mutex: {busiest}")
    expect(busiest["wait_ns"]["total"] < busiest["cond_sleep_ns"]["total"],
           f"sleeps counted as waits: {busiest}")


@cases
def export(ctx):
    """The timeline and the lock-order graph of real runs agree with the
    report: one hold slice per hold, one hand-off arrow per contended
    acquisition, the same totals; the philosophers' cycle drawn in red, and
    the graph renders."""
    r = ctx.derodu_run(["--no-report"], "locks", "hot")
    expect(r.status == 0, f"run exited {r.status}")
    a, trace = r.locks()["A"], trace_path(r.pid())
    workers = {int(v[1]) for v in r.markers.get("tid", []) if v[0] == "worker"}
    s = lock_stat(only_process(ctx.report(trace), r.pid()), a)
    out = os.path.join(ctx.tmpdir(), "timeline.json")
    x = ctx.run([ctx.derodu, "export", "--format", "chrome", "-o", out, trace])
    expect(x.status == 0, f"export exited {x.status}")
    with open(out) as f:
        doc = json.load(f)
    expect(doc.get("displayTimeUnit") == "ns", f"displayTimeUnit {doc.get('displayTimeUnit')!r}")
    events = doc["traceEvents"]
    names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    # The run recorded a context: tracks carry the names beside the ids
    # ("tid N" and "lock 0x..." are the forms of a trace read alone).
    program = os.path.basename(ctx.host("locks"))
    for w in workers:
        expect(names.get(w) == f"{program} ({w})", f"thread {w}'s track is named {names.get(w)!r}")
    lock_tracks = [t for t, n in names.items() if n == f"A ({a})"]
    expect(len(lock_tracks) == 1, f"tracks named 'A ({a})': {lock_tracks} (names: {sorted(names.values())})")
    holds = [e for e in events if e["ph"] == "X" and e["name"].startswith("held by ")]
    waits = [e for e in events if e["ph"] == "X" and e["name"].startswith("wait ")
             and label_id(e["name"][5:]) == a]
    expect(len(holds) == s["requests"], f"{len(holds)} hold slices for {s['requests']} holds")
    expect(all(e["tid"] == lock_tracks[0] and int(label_id(e["name"][8:])) in workers for e in holds),
           "a hold slice off the lock's track or held by a thread that never took the lock")
    expect(all(e["tid"] in workers for e in waits), "a wait slice off its thread's track")
    expect(all(e["ts"] >= 0 and e.get("dur", 0) >= 0 for e in events if "ts" in e), "negative ts or dur")
    # Microseconds with three decimals: each slice carries at most 1 ns of rounding.
    for what, slices, want in (("hold", holds, s["hold_ns"]["total"]), ("wait", waits, s["wait_ns"]["total"])):
        got = sum(round(e["dur"] * 1000) for e in slices)
        expect(abs(got - want) <= len(slices) + 1, f"{what} slices sum to {got} ns, the report says {want} ns")
    starts = sorted(e["id"] for e in events if e["ph"] == "s")
    ends = sorted(e["id"] for e in events if e["ph"] == "f")
    expect(starts == ends and len(starts) == s["contended"],
           f"{len(starts)} hand-off starts, {len(ends)} ends, {s['contended']} contended acquisitions")

    edge_re = re.compile(r'"(0x[0-9a-f]+)"\s*->\s*"(0x[0-9a-f]+)"\s*\[([^\]]*)\]')
    def row(mode, cyclic):
        r = ctx.derodu_run(["--no-report"], "philosophers", mode)
        expect(r.status == 0, f"run exited {r.status}")
        forks = {int(k): norm(v) for k, v in r.named("fork").items()}
        tids = {int(k): v for k, v in r.tids().items()}
        out = os.path.join(ctx.tmpdir(), "order.dot")
        x = ctx.run([ctx.derodu, "export", "--format", "dot", "-o", out, trace_path(r.pid())])
        expect(x.status == 0, f"export exited {x.status}")
        with open(out) as f:
            text = f.read()
        edges = {(m.group(1), m.group(2)): m.group(3) for m in edge_re.finditer(text)}
        want = {}
        for i in range(5):
            lo, hi = (i, (i + 1) % 5) if cyclic else sorted((i, (i + 1) % 5))
            want[(forks[lo], forks[hi])] = tids[i]
        expect(set(edges) == set(want), f"edges {sorted(edges)}, expected {sorted(want)}")
        for e, tid in want.items():
            count = re.search(r"(?<!\d)20(?!\d)", edges[e].replace(str(tid), ""))
            expect(str(tid) in edges[e] and count, f"edge {e} labelled [{edges[e]}], expected tid {tid} ×20")
            expect(("red" in edges[e]) == cyclic, f"edge {e} [{edges[e]}]: red only on a cycle")
        if shutil.which("dot"):
            g = ctx.run(["dot", "-Tsvg", "-o", os.devnull, out])
            expect(g.status == 0, f"Graphviz cannot render the export: {g.err.decode(errors='replace')}")
    table([("naive", True), ("ordered", False)], row)


@cases
def exit_status(ctx):
    """run exits with the program's status, 128+N for signal N, and still
    reports the trace."""
    def row(args, want):
        r = ctx.derodu_run([], "process", *args)
        expect(r.status == want, f"run exited {r.status}, expected {want}")
        expect(r.trace_files(), "the run names no trace file")
    table([(["exit", "0"], 0), (["exit", "3"], 3), (["exit", "255"], 255),
           (["signal", "15"], 143), (["signal", "9"], 137)], row)


@cases
def stdio_passthrough(ctx):
    """Standard input reaches the program and its output comes out byte for
    byte, before the report."""
    data = random.Random(3).randbytes(300_000) + b"last line\n"
    r = ctx.derodu_run([], "process", "echo", input=data, raw_output=True)
    expect(r.status == 0, f"run exited {r.status}")
    expect_no_colour((r.out[len(data):] + r.err).decode(errors="replace"))
    expect(r.out[:len(data)] == data, "standard output does not start with the program's bytes "
                                      f"({len(r.out)} bytes out, {len(data)} in)")
    expect(f"@echoed {len(data)}" in r.err.decode(errors="replace"), "the program's standard error is lost")
    expect(r.trace_files(), "the run names no trace file")


@cases
def preload(ctx):
    """The library is found next to derodu, --lib overrides it, and an
    inherited LD_PRELOAD is kept behind it."""
    copy_dir = ctx.tmpdir()
    copy = os.path.join(copy_dir, "libderodu_dodidod.so")
    shutil.copy(ctx.lib, copy)
    marker = ctx.host("marker")

    def row(name, options, inherited, want_lib):
        env = ctx.env(LD_PRELOAD=inherited) if inherited else ctx.env()
        r = ctx.derodu_run(options, "process", "env", env=env)
        expect(r.status == 0, f"run exited {r.status}")
        parts = preload_list(r)
        expect(parts and os.path.realpath(parts[0]) == os.path.realpath(want_lib),
               f"LD_PRELOAD {parts}, expected {want_lib} first")
        expect(r.one("tracer") == "yes", "the tracer is not loaded in the program")
        if inherited:
            expect(inherited in parts[1:], f"inherited {inherited} lost from LD_PRELOAD {parts}")
            expect(r.one("marker") == "yes", "the inherited preload library is not loaded")
        p = only_process(ctx.report(trace_path(r.pid())), r.pid())
        expect(p["events"] >= 2, f"{p['events']} events traced")
    table([("next to derodu", [], None, ctx.lib),
           ("--lib", ["--lib", copy], None, copy),
           ("inherited", [], marker, ctx.lib)], row)


@cases
def writer_option(ctx):
    """--writer sets DERODU_WRITER for the program (mapped by default,
    whatever the program's environment held); a writer the library has not
    is refused before the program starts."""
    def row(name, options, inherited, want):
        env = ctx.env(DERODU_WRITER=inherited) if inherited else ctx.env()
        r = ctx.derodu_run(options, "process", "env", env=env)
        expect(r.status == 0, f"run exited {r.status}")
        expect(r.one("writer") == want, f"DERODU_WRITER {r.one('writer')!r}, expected {want!r}")
        p = only_process(ctx.report(trace_path(r.pid())), r.pid())
        expect(p["events"] >= 2, f"{p['events']} events traced")
    table([("default", [], None, "mapped"),
           ("default over an inherited one", [], "flushed", "mapped"),
           ("mapped", ["--writer", "mapped"], None, "mapped"),
           ("flushed", ["--writer", "flushed"], "mapped", "flushed")], row)
    r = ctx.derodu_run(["--writer", "fast"], "process", "env")
    expect(r.status == 2 and "pid" not in r.markers, f"--writer fast: exited {r.status}, markers {r.markers}")


@cases
def fork_child(ctx):
    """A forked child writes into its parent's file under its own tid; read
    without context, it is one of the file's threads."""
    started = time.time_ns()
    r = ctx.derodu_run(SHARED_FILE, "process", "fork")
    expect(r.status == 0, f"run exited {r.status}")
    tids, locks = r.tids(), r.locks()
    child = tids["child"]
    expect(not h.lines_of_since(trace_path(child), child, started), "the forked child wrote a trace file of its own")
    expect(str(trace_path(r.pid())) in r.own_text(), "the run does not report the parent's trace")
    expect(str(child) in r.own_text(), f"the run's report does not show the child's thread {child}")
    # Read as the trace alone: whether the run saw this short-lived child
    # (and so split it out, see forked_child_apart) is a race.
    p = only_process(ctx.report(trace_path(r.pid()), options=("--top", "0", "--no-context")), r.pid())
    expect(thread_stat(p, child)["requests"] == 3, f"child thread: {thread_stat(p, child)}")
    expect(thread_stat(p, tids["parent"])["requests"] == 2, f"parent thread: {thread_stat(p, tids['parent'])}")
    expect(lock_stat(p, locks["child"])["threads"] == 1, "child's lock")
    # With the context, a child the run saw is a process of its own (this one
    # lives for well under a millisecond, so the run may miss it: then it is
    # read apart, in no process; context_file checks a child that lives longer).
    ctx.traces.add(trace_path(r.pid()) + ".context")
    seen = [f["pid"] for f in facts_of(context_facts(trace_path(r.pid())), "child")]
    doc = ctx.report(trace_path(r.pid()))
    got = [(e["pid"], e["forked_from"], e["unplaced_tid"], e["events"]) for e in doc["processes"]]
    want = [(r.pid(), None, None, 4), (child, r.pid(), None, 6) if seen == [child] else (None, None, child, 6)]
    expect(got == want, f"processes (pid, forked_from, unplaced_tid, events) {got}, expected {want}")


@cases
def forked_child_own_file(ctx):
    """Under the mapped writer a forked child that does not exec writes a
    trace of its own from its fork on: the run lists it beside its parent's,
    and neither holds the other's lines."""
    r = ctx.derodu_run([], "process", "fork")
    expect(r.status == 0, f"run exited {r.status}")
    child = r.tids()["child"]
    listed = {int(pid): path for path, pid, _ in headers(r)}
    expect(sorted(listed) == sorted([r.pid(), child]), f"headers {headers(r)}")
    ctx.traces.update(listed.values())
    for pid, events in ((r.pid(), 4), (child, 6)):
        p = only_process(ctx.report(listed[pid], options=("--top", "0", "--no-context")), pid)
        expect(p["events"] == events and p["threads"] == 1, f"pid {pid}: {p['events']} events, {p['threads']} threads")


def sites_records(path, trace):
    """The (offset, address) records of the sites file of `trace` after its
    header, which names that trace."""
    with open(path, "rb") as f:
        data = f.read()
    st = os.stat(trace)
    expect(data[:32] == b"derodu-sites 1\n\0" + st.st_dev.to_bytes(8, "little") + st.st_ino.to_bytes(8, "little"),
           f"{path}: header {data[:32]!r}")
    expect(len(data) % 16 == 0, f"{path}: {len(data)} bytes, not whole records")
    return [(int.from_bytes(data[i:i + 8], "little"), int.from_bytes(data[i + 8:i + 16], "little"))
            for i in range(32, len(data), 16)]


@cases
def killed_trace_cut_to_its_content(ctx):
    """A program killed under the mapped writer leaves its lines then zero
    bytes; once it is gone, the run cuts its trace to its lines and its
    sites file to its last record, also when the run moves them from /tmp
    (a program that cleared its environment), and reports it as usual."""
    host = ctx.host("process")

    def row(name, script):
        r = ctx.run([ctx.derodu, "run", "--", "sh", "-c", script])
        pid = r.pid()
        ctx.traces.update({trace_path(pid), f"/tmp/lock.info.{pid}", f"/tmp/lock.info.{pid}.sites"})
        expect(r.status == 128 + signal.SIGKILL, f"run exited {r.status}")
        listed = [path for path, p, _ in headers(r) if int(p) == pid]
        expect(len(listed) == 1 and os.path.dirname(listed[0]) == h.run_dir_of(r.stderr), f"headers {headers(r)}")
        trace = listed[0]
        ctx.traces.add(trace)
        with open(trace, "rb") as f:
            content = f.read()
        expect(content and b"\0" not in content and content.endswith(b"\n"),
               f"{trace}: {len(content)} bytes, {content.count(bytes(1))} of them zero")
        expect(not os.path.exists(f"/tmp/lock.info.{pid}.sites"), "the sites file stayed in /tmp")
        records = sites_records(trace + ".sites", trace)
        ctx.traces.add(trace + ".sites")
        expect(records and records[-1][1] != 0, f"the sites file ends in {records[-1:]}")
        line_starts = [0] + [m.end() for m in re.finditer(b"\n", content)][:-1]
        expect(sorted(o for o, a in records if a) == line_starts, f"sites offsets {records} for {content!r}")
        p = only_process(ctx.report(trace, options=("--top", "0", "--no-context")), pid)
        expect(p["events"] == content.count(b"\n") and "zero_tail_bytes" not in p, f"report: {p}")
    table([("killed", f"exec {host} signal 9"),
           ("killed with its environment cleared",
            f'exec env -i LD_PRELOAD="$LD_PRELOAD" DERODU_WRITER=mapped {host} signal 9')], row)


@cases
def unplaced_children(ctx):
    """Lines of tids that the context places in no process (children that
    ended before the run could look them up) are read apart, each alone:
    two children's copies of one lock never contend, in report or check,
    and the text says which tids were read so."""
    r = ctx.derodu_run(SHARED_FILE, "process", "fork-pair")
    expect(r.status == 0, f"run exited {r.status}")
    trace, lock, apart = trace_path(r.pid()), r.locks()["child"], {r.tids()["a"], r.tids()["b"]}
    ctx.traces.add(trace + ".context")
    # What the run records when the children end before it reads their lines.
    with open(trace + ".context") as f:
        kept = [l for l in f if not any(k in json.loads(l) and json.loads(l)[k].get(field) in apart
                                        for k, field in (("thread", "tid"), ("child", "pid"), ("maps", "pid")))]
    with open(trace + ".context", "w") as f:
        f.writelines(kept)
    doc = ctx.report(trace)
    contended = [e["pid"] for e in doc["processes"] for s in e["lock_stats"] if s["contended"]]
    expect(not contended, f"separate processes' copies of {lock} contend in the entries of pid {contended}")
    got = {e.get("unplaced_tid"): e for e in doc["processes"]}
    expect(set(got) == apart | {None}, f"entries by unplaced_tid: {sorted(got, key=str)}")
    for tid in apart:
        expect(got[tid]["pid"] is None and got[tid]["threads"] == 1 and got[tid]["events"] == 2,
               f"tid {tid} read apart: {got[tid]!r:.300}")
    status, checked = ctx.check(trace)
    expect(status == 0 and len(checked["processes"]) == 3, f"check exited {status} with {len(checked['processes'])} entries")
    text = ctx.run([ctx.derodu, "report", trace]).out.decode()
    want = f"note: 2 threads of {trace} (4 events) are in no process"
    expect(want in text and text.rstrip().endswith(" ".join(str(t) for t in sorted(apart))),
           f"no note {want!r} naming {sorted(apart)} in:\n{text[-600:]}")
    # Hundreds of children, each locking for a moment: however many the run
    # placed, none contends with another.
    out = os.path.join(ctx.tmpdir(), "run.json")
    r = ctx.derodu_run([*SHARED_FILE, "--json-file", out], "process", "fork-many", "300")
    expect(r.status == 0, f"run exited {r.status}")
    with open(out) as f:
        doc = json.load(f)
    contended = [e["pid"] for e in doc["processes"] for s in e["lock_stats"] if s["contended"]]
    expect(not contended, f"separate processes' copies of a lock contend in the entries of pid {contended}")
    expect(sum(e["events"] for e in doc["processes"]) == 300 * 8, "children's lines are missing")


@cases.sanitized
def exec_child(ctx):
    """A child that execs a traced program has a trace of its own, and the
    run reports both files; --no-report only lists them."""
    def files(r):
        pid, child = r.pid(), int(r.one("child_pid"))
        expect(int(r.one("exec_pid")) == child, "exec kept the pid")
        return {str(pid), str(child)}

    r = ctx.derodu_run([], "process", "exec")
    expect(r.status == 0, f"run exited {r.status}")
    want = files(r)
    ctx.traces.update(trace_path(x) for x in want)
    got = {str(x) for x in listed_traces(r)}
    expect(want == got, f"the run lists traces {sorted(got)}, expected {sorted(want)}")
    doc = ctx.report(*[trace_path(x) for x in sorted(want)])
    expect(sorted(p["pid"] for p in doc["processes"]) == sorted(int(x) for x in want),
           f"report pids {[p['pid'] for p in doc['processes']]}")

    r = ctx.derodu_run(["--no-report"], "process", "exec")
    expect(r.status == 0, f"run exited {r.status}")
    want = files(r)
    ctx.traces.update(trace_path(x) for x in want)
    got = {str(x) for x in listed_traces(r)}
    expect(want == got, f"--no-report lists {sorted(got)}, expected {sorted(want)}")
    # Not "0x": the run's folder has a random name, which may hold it.
    expect("\n== " not in r.own_text() and "LOCK " not in r.own_text(),
           f"--no-report printed a report:\n{r.own_text()}")


@cases
def interrupt(ctx):
    """Ctrl-C (or Ctrl-\\) reaches the program, not derodu: the run exits
    128+N as the program did and the report still follows."""
    def row(name, sig):
        argv = [ctx.derodu, "run", "--", ctx.host("process"), "interrupt"]
        # A session of its own stands for the terminal's foreground group.
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=ctx.env(), start_new_session=True,
                                preexec_fn=h.child_limits())
        try:
            head = h.read_until(proc.stdout, b"@ready\n", 30)
            os.killpg(proc.pid, sig)
            out, err = proc.communicate(timeout=30)
        except (Failure, subprocess.TimeoutExpired) as e:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            ctx.logged(Result(argv, "killed", out, err))
            raise Failure(str(e) if isinstance(e, Failure) else "run did not end after the signal")
        r = ctx.logged(Result(argv, proc.returncode, head + out, err))
        ctx.traces.add(trace_path(r.pid()))
        expect(r.one("sigint") == "default" and r.one("sigquit") == "default",
               f"the program inherited SIGINT {r.one('sigint')}, SIGQUIT {r.one('sigquit')}")
        expect(r.status == 128 + sig, f"run exited {r.status}, expected {128 + sig}")
        expect(r.trace_files(), "no report after the interrupt")
    table([("SIGINT", signal.SIGINT), ("SIGQUIT", signal.SIGQUIT)], row)


@cases
def signalled_run(ctx):
    """SIGTERM or SIGHUP sent to derodu alone is passed on to the program, as
    timeout(1) does: the run goes on supervising it, records its end in the
    context, reports, and exits with the program's status; nothing is left
    running. A program that ignores the signal is still ended by --timeout,
    or by the watch when it deadlocks."""
    ignoring = ["/bin/sh", "-c", 'trap "" TERM; exec "$0" self', ctx.host("locks")]
    modes = {  # run options, command, what says it is ready, what must follow
        "cleanup": (["--timeout", "20"], [ctx.host("process"), "term-cleanup", os.path.join(ctx.tmpdir(), "out")],
                    b"@ready\n", None),
        "timeout": (["--timeout", "4", "--kill-after", "0.5"], [ctx.host("process"), "term-ignore", "self"],
                    b"@ready\n", "still running after 4 s"),
        "deadlock": ([], ignoring, b"@tid T1", "DEADLOCK in pid"),
    }
    def row(label, mode, sig, want_status):
        options, command, ready, then = modes[mode]
        argv = [ctx.derodu, "run", *options, "--", *command]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=ctx.env(), preexec_fn=h.child_limits())
        head = b""
        try:
            head = h.read_until(proc.stdout, ready, 30)
            proc.send_signal(sig)
            proc.wait(timeout=30)
        except (Failure, subprocess.TimeoutExpired) as e:
            proc.kill()
            out, err = proc.communicate()
            ctx.log.append(Result(argv, "killed", head + out, err))
            raise Failure(str(e) if isinstance(e, Failure) else "run did not end after the signal")
        program = int(Result(argv, 0, head, b"").pid())
        left_running = not gone(program)
        if left_running:  # ours to end: it holds the pipes open
            os.kill(program, signal.SIGKILL)
        out, err = proc.communicate()
        r = ctx.logged(Result(argv, proc.returncode, head + out, err))
        trace = trace_path(r.pid())
        ctx.traces.add(trace)
        expect(r.status >= 0, f"derodu itself died of signal {-r.status}")
        expect(not left_running, f"the program {program} still ran after derodu ended")
        expect(r.status == want_status, f"run exited {r.status}, expected {want_status}")
        want = f"derodu: {signal.Signals(sig).name} from pid {os.getpid()}: passed on to {command[0]}"
        expect(want in r.derodu_lines(), f"no line {want!r} in {r.derodu_lines()}")
        expect(r.trace_files(), "no report after the signal")
        ends = facts_of(context_facts(trace), "end")
        expect(len(ends) == 1, f"the context records {len(ends)} ends, expected 1")
        if mode == "cleanup" and sig == signal.SIGTERM:
            expect("cleaned" in r.markers, "the program did not clean up after SIGTERM")
        if then:
            expect(any(then in l for l in r.derodu_lines()), f"no {then!r} after the ignored signal")
    table([("SIGTERM", "cleanup", signal.SIGTERM, 143), ("SIGHUP", "cleanup", signal.SIGHUP, 128 + signal.SIGHUP),
           ("SIGTERM, then the timeout", "timeout", signal.SIGTERM, 137),
           ("SIGTERM, then a deadlock", "deadlock", signal.SIGTERM, 137)], row)


def gone(pid):
    """The process has ended: no longer in /proc, or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True


@cases
def timeout_sigterm(ctx):
    """--timeout sends SIGTERM first: a program that traps it removes its
    half-written output and dies of the signal; the report says SIGTERM, and
    the trace holds the locks taken while it cleaned up."""
    out = os.path.join(ctx.tmpdir(), "out")
    r = ctx.derodu_run(["--timeout", "1"], "process", "term-cleanup", out)
    expect(r.status == 143, f"run exited {r.status}, expected 143 (SIGTERM)")
    expect("cleaned" in r.markers, "the program did not clean up after SIGTERM")
    expect(not os.path.exists(out + ".partial"), "the half-written output is still there")
    want = f"derodu: {ctx.host('process')} still running after 1 s: stopped it with SIGTERM"
    expect(want in r.derodu_lines(), f"no line {want!r} in {r.derodu_lines()}")
    p = only_process(ctx.report(trace_path(r.pid())), r.pid())
    expect(p["events"] == 4, f"{p['events']} events, expected 4 (two before SIGTERM, two after)")


@cases
def timeout_sigkill(ctx):
    """What ignores SIGTERM gets SIGKILL --kill-after seconds later: the
    program itself (the run exits 137), or a child left behind when the
    program died of SIGTERM (the run exits 143 and the child is gone)."""
    prog = ctx.host("process")
    def row(mode, want_status, want_line):
        start = time.monotonic()
        r = ctx.derodu_run(["--timeout", "1", "--kill-after", "0.5"], "process", "term-ignore", mode)
        took = time.monotonic() - start
        expect(r.status == want_status, f"run exited {r.status}, expected {want_status}")
        want = f"derodu: {prog} still running after 1 s: {want_line}"
        expect(want in r.derodu_lines(), f"no line {want!r} in {r.derodu_lines()}")
        expect(took >= 1.5, f"the run took {took:.2f} s: SIGKILL came before --kill-after")
        if mode == "child":
            child = int(r.one("child_pid"))
            expect(gone(child), f"the child {child} that ignored SIGTERM still runs")
    table([("self", 137, "killed it with SIGKILL after SIGTERM was ignored for 0.5 s"),
           ("child", 143, "stopped it and its 1 other process with SIGTERM; killed 1 process with SIGKILL "
                          "after SIGTERM was ignored for 0.5 s")], row)


@cases
def bad_values(ctx):
    """Times that are no duration and a negative --top are refused with one
    line on standard error and exit 2, before any program runs."""
    prog = ctx.host("process")
    def row(args, prefix):
        r = ctx.run([ctx.derodu, *args])
        expect(r.status == 2, f"exited {r.status}, expected 2")
        lines = r.err.decode(errors="replace").splitlines()
        expect(len(lines) == 1 and lines[0].startswith(prefix) and len(lines[0]) < 120,
               f"expected one short line starting {prefix!r}, got {lines}")
        expect(not r.out and "pid" not in r.markers, "the program ran")
    run = lambda *opts: ["run", *opts, "--", prog, "exit", "0"]
    table([(run("--timeout", v), "derodu: run: --timeout: ") for v in ("inf", "1e300", "0", "-1", "nan")] +
          [(run("--timeout", "1", "--kill-after", v), "derodu: run: --kill-after: ") for v in ("-1", "inf")] +
          [(["report", "--top", "-1", "/dev/null"], "derodu: --top: ")], row)


@cases
def sort_threads(ctx):
    """--sort orders the thread table as it orders the lock table: T1 holds
    the longest, T2 waits the longest, T3 makes the most requests."""
    r = ctx.derodu_run(["--no-report"], "locks", "uneven")
    expect(r.status == 0, f"run exited {r.status}")
    t1, t2, t3 = (r.tids()[n] for n in ("T1", "T2", "T3"))
    def row(sort, want):
        x = ctx.run([ctx.derodu, "report", "--sort", sort, trace_path(r.pid())])
        expect(x.status == 0, f"report exited {x.status}")
        lines = x.out.decode().splitlines()
        head = [i for i, l in enumerate(lines) if l.split()[:2] == ["THREAD", "REQUESTS"]]
        expect(head, "no thread table")
        rows = []
        for l in lines[head[0] + 1:]:
            # The THREAD cell: a tid, or "name (tid)" with a context.
            cell = re.match(r"\s*(\d+|\S.*? \(\d+\))  ", l)
            if not l.strip() or not cell:
                break
            rows.append(int(label_id(cell.group(1))))
        got = [t for t in rows if t in (t1, t2, t3)]
        expect(got == want, f"--sort {sort}: threads {got}, expected {want}")
    table([("wait", [t2] + sorted([t1, t3])), ("hold", [t1, t3, t2]),
           ("requests", [t3] + sorted([t1, t2])), ("address", sorted([t1, t2, t3]))], row)


@cases
def report_stdin(ctx):
    """`-` reads a trace from standard input (a pipe): the same analysis as
    the file, with no pid."""
    r = ctx.derodu_run([], "process", "fork")
    expect(r.status == 0, f"run exited {r.status}")
    with open(trace_path(r.pid()), "rb") as f:
        data = f.read()
    # Standard input has no context beside it: the file read alone too.
    from_file = only_process(ctx.report(trace_path(r.pid()), options=("--top", "0", "--no-context")), r.pid())
    x = ctx.run([ctx.derodu, "report", "--json", "--top", "0", "-"], input=data)
    expect(x.status == 0, f"report - exited {x.status}: {x.err.decode(errors='replace').strip()}")
    p = only_process(ctx.json_of(x))
    expect(p["pid"] is None, f"pid {p['pid']!r} for standard input")
    for key in ("events", "threads", "locks", "lock_stats", "thread_stats"):
        expect(p[key] == from_file[key], f"{key}: {p[key]!r} from standard input, {from_file[key]!r} from the file")
    c = ctx.run([ctx.derodu, "check", "-"], input=data)
    expect(c.status == 0, f"check - exited {c.status}: {c.err.decode(errors='replace').strip()}")


@cases
def installed(ctx):
    """After `cmake --install` into a fresh prefix, the installed derodu
    finds the installed library, not the build tree's."""
    expect(ctx.build_dir and ctx.cmake, "no --build-dir/--cmake given")
    prefix = ctx.tmpdir()
    r = ctx.run([ctx.cmake, "--install", ctx.build_dir, "--prefix", prefix], timeout=120)
    expect(r.status == 0, f"cmake --install exited {r.status}")
    derodu = os.path.join(prefix, "bin", "derodu")
    expect(os.access(derodu, os.X_OK), f"{derodu} not installed")
    expect(os.path.exists(os.path.join(prefix, "share", "man", "man1", "derodu.1")), "man page derodu(1) not installed")
    r = ctx.derodu_run([], "process", "env", derodu=derodu)
    expect(r.status == 0, f"installed run exited {r.status}")
    parts = preload_list(r)
    real_prefix = os.path.realpath(prefix) + os.sep
    expect(parts and os.path.realpath(parts[0]).startswith(real_prefix),
           f"installed derodu preloads {parts}, not a library under {prefix}")
    expect(r.one("tracer") == "yes", "the tracer is not loaded in the program")
    expect(str(r.pid()) in r.trace_files(), "the installed run does not report the trace")


@cases.sanitized
def example_demo(ctx):
    """The bundled example: a contended phase, then a real deadlock that
    the live watch catches, as the README shows it: every lock
    and thread by the name the program gives it (it prints no address for the
    reader), the kernel's confirmation and each philosopher's stack."""
    r = ctx.derodu_run([], "example", timeout=60)
    expect(r.status == 137, f"run exited {r.status}, expected 137 (killed on the deadlock)")
    text = r.own_text()
    alert = text[:text.find("derodu: killing the program")]
    expect("DEADLOCK in pid" in alert and "confirmed by the kernel" in alert, f"no live alert:\n{text}")
    expect(alert.count("=> #") == 5 and len(re.findall(r"=> #\d+\s+philosopher at philosophers\.c:\d+", alert)) == 5,
           f"the alert does not show each philosopher's frame:\n{alert}")
    out = r.out.decode(errors="replace")
    expect("0x" not in out, f"the example prints addresses:\n{out}")
    pid = int(re.search(r"pid (\d+)", out).group(1))
    p = only_process(ctx.report(trace_path(pid)), pid)
    named = {v["name"]: norm(k) for k, v in p["lock_names"].items()}
    expect(set(named) == {"pot"} | {f"forks[{i}]" for i in range(5)}, f"lock names {sorted(named)}")
    forks, hot = [named[f"forks[{i}]"] for i in range(5)], named["pot"]
    tid_of = {name: int(tid) for tid, name in p["thread_names"].items()}
    philosophers = [f"philosopher-{i}" for i in range(5)]
    expect(all(n in tid_of for n in philosophers), f"thread names {p['thread_names']}")
    lines = deadlock_lines(r.own_text(), [tid_of[n] for n in philosophers])
    expect(len(lines) == 1, f"expected one DEADLOCK: line, got {lines}")
    for n in philosophers:
        expect(f"{n} ({tid_of[n]})" in lines[0], f"the DEADLOCK line does not name {n}: {lines[0]}")
    for i, a in enumerate(forks):
        expect(f"forks[{i}] ({a})" in lines[0], f"the DEADLOCK line does not name forks[{i}]: {lines[0]}")
    expect(re.search(rf"^\s+{hot}\s+pot\s", r.own_text(), re.M), "the run's lock table does not show the hot lock by name")
    # The forks' waits and holds run to the kill, as in the run's own report: bounds, and the hot lock is the
    # worst of the rest.
    expect(all(lock_stat(p, f)["wait_at_least"] and lock_stat(p, f)["hold_at_least"] for f in forks),
           f"the forks' open waits and holds are not bounds: {[lock_stat(p, f) for f in forks]}")
    ended = [s for s in p["lock_stats"] if not s["wait_at_least"]]
    expect(ended[0]["address"] == hot, f"the hot lock is not the worst of the waits that ended: {ended[:2]}")
    expect(lock_stat(p, hot)["contended"] > 0, "the hot lock shows no contention")
    status, doc = ctx.check(trace_path(pid))
    c = only_process(doc, pid)
    expect(status == 1 and len(c["deadlocks"]) == 1, f"check {status}, deadlocks {c['deadlocks']}")
    expect(sorted(c["deadlocks"][0]["locks"]) == sorted(forks), f"deadlock on {c['deadlocks'][0]['locks']}")


# What `derodu run` records, and which traces are its own ------------------------

def context_facts(trace):
    """The facts of TRACE.context as (kind, fields) pairs, the header first."""
    path = trace + ".context"
    expect(os.path.isfile(path), f"no context file {path}")
    with open(path) as f:
        lines = [json.loads(l) for l in f]
    expect(lines and lines[0].get("derodu_context") == 1 and lines[0].get("trace") == trace,
           f"context header {lines[:1]}")
    return [next(iter(l.items())) for l in lines[1:]]


def facts_of(facts, kind):
    return [f for k, f in facts if k == kind]


def listed_traces(r):
    """The pids of the "derodu: trace file(s): ..." line."""
    lines = [l for l in r.derodu_lines() if l.startswith("derodu: trace file")]
    expect(len(lines) == 1, f"expected one trace file line, got {lines}")
    return {int(x) for x in TRACE_RE.findall(lines[0])}


def headers(r):
    """Each process header's (path, pid, command)."""
    return re.findall(r"^== (\S+) \(pid (\d+)(?:, ([^)]*))?\) ==$", r.err.decode(errors="replace"), re.M)


@cases
def context_file(ctx):
    """The context beside the trace holds the process, its named threads and
    a rename, the forked child and its thread, the mappings with a library
    opened late, and the end; a timeout's kill and an exec are recorded too."""
    host, marker = ctx.host("recorded"), ctx.host("marker")
    r = ctx.derodu_run(SHARED_FILE, "recorded", "context", marker)
    expect(r.status == 3, f"run exited {r.status}")
    pid, tids, child = r.pid(), r.tids(), int(r.one("child_pid"))
    ctx.traces.add(trace_path(pid) + ".context")
    facts = context_facts(trace_path(pid))
    process = facts_of(facts, "process")
    expect(len(process) == 1 and process[0]["pid"] == pid and isinstance(process[0]["parent_pid"], int),
           f"process fact {process}")
    expect(process[0]["program"] == os.path.realpath(host), f"program {process[0]['program']}")
    expect(process[0]["command_line"] == [host, "context", marker], f"command line {process[0]['command_line']}")
    threads = {(t["tid"], t["pid"], t["name"]) for t in facts_of(facts, "thread")}
    want = {(pid, pid, "recorded-main"), (tids["worker"], pid, "worker-1"), (tids["child"], child, "recorded-main")}
    expect(threads == want, f"thread facts {sorted(threads)}, expected {sorted(want)}")
    renames = [(x["tid"], x["name"]) for x in facts_of(facts, "rename")]
    expect(renames == [(tids["worker"], "worker-renamed")], f"renames {renames}")
    children = [(c["pid"], c["parent_pid"]) for c in facts_of(facts, "child")]
    expect(children == [(child, pid)], f"child facts {children}")
    maps = facts_of(facts, "maps")
    paths = lambda m: {x["path"] for x in m["mappings"]}
    own = [m for m in maps if m["pid"] == pid]
    expect(own and os.path.realpath(host) in paths(own[0]), "the first maps lack the program")
    expect(os.path.realpath(marker) not in paths(own[0]), "the library opened late is in the first maps")
    expect(any(os.path.realpath(marker) in paths(m) for m in own[1:]), "no maps fact holds the library opened late")
    expect(all(x["build_id"] for m in own for x in m["mappings"] if x["path"] == os.path.realpath(host)),
           "the program's mappings carry no build-id")
    expect(any(m["pid"] == child for m in maps), "no maps fact for the forked child")
    ends = facts_of(facts, "end")
    expect(len(ends) == 1 and ends[0]["exit_code"] == 3 and ends[0]["signal"] is None
           and ends[0]["killed_by"] is None, f"end facts {ends}")
    expect(facts[-1][0] == "end", "the end is not the last fact")
    doc = ctx.report(trace_path(pid))
    got = [(e["pid"], e["forked_from"], e["file"], e["events"]) for e in doc["processes"]]
    want = [(pid, None, trace_path(pid), 8), (child, pid, trace_path(pid), 4)]
    expect(got == want, f"processes (pid, forked_from, file, events) {got}, expected {want}")
    expect(doc["processes"][0]["thread_names"] == {str(pid): "recorded-main", str(tids["worker"]): "worker-renamed"},
           f"thread names {doc['processes'][0]['thread_names']}")

    r = ctx.derodu_run(["--timeout", "0.3"], "recorded", "linger", "5000")
    ctx.traces.add(trace_path(r.pid()) + ".context")
    ends = facts_of(context_facts(trace_path(r.pid())), "end")
    expect(len(ends) == 1 and ends[0]["signal"] == signal.SIGTERM and ends[0]["killed_by"] == "timeout"
           and ends[0]["exit_code"] is None, f"end facts after the timeout {ends}")

    r = ctx.derodu_run([], "recorded", "reexec")
    expect(r.status == 0, f"run exited {r.status}")
    ctx.traces.add(trace_path(r.pid()) + ".context")
    facts = context_facts(trace_path(r.pid()))
    kinds = [k for k, _ in facts]
    expect(kinds.count("exec") == 1 and kinds.index("process") < kinds.index("exec"), f"facts {kinds}")
    expect(facts_of(facts, "exec")[0]["command_line"] == ["recorded", "linger", "150"],
           f"exec fact {facts_of(facts, 'exec')}")
    p = only_process(ctx.report(trace_path(r.pid())), r.pid())
    expect(p["events"] == 4, f"{p['events']} events after the exec, expected 4")


@cases
def own_traces_only(ctx):
    """Two runs started at the same moment each report only their own trace,
    and a traced program started by hand meanwhile is reported by neither."""
    foreign = subprocess.Popen([ctx.host("recorded"), "linger", "3000"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=ctx.env(LD_PRELOAD=ctx.lib))
    try:
        foreign_pid = int(h.read_until(foreign.stdout, b"\n", 10).split()[1])
        ctx.traces.add(trace_path(foreign_pid))
        argv = [ctx.derodu, "run", "--", ctx.host("recorded"), "linger", "300"]
        runs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ctx.env())
                for _ in range(2)]
        results = []
        for p in runs:
            out, err = p.communicate(timeout=60)
            results.append(ctx.logged(Result(argv, p.returncode, out, err)))
    finally:
        foreign.kill()
        foreign.wait()
    for r in results:
        ctx.traces.add(trace_path(r.pid()))
        ctx.traces.add(trace_path(r.pid()) + ".context")
        expect(r.status == 0, f"run exited {r.status}")
        expect(listed_traces(r) == {r.pid()}, f"run of {r.pid()} lists {listed_traces(r)} (other run "
               f"{[x.pid() for x in results if x is not r]}, foreign {foreign_pid})")
        expect([int(h[1]) for h in headers(r)] == [r.pid()], f"headers {headers(r)}")


@cases
def make_short_lived(ctx):
    """A `make -j8` whose recipes start short-lived processes, some of them
    with a cleared environment (which write their traces to /tmp): every
    trace is the run's, even of a process that had ended before derodu
    looked (one recipe stops derodu meanwhile, as a loaded machine would);
    the empty ones are removed and the others gathered into the run's
    folder, so that no file of the run is left in /tmp."""
    d = ctx.tmpdir()
    host = ctx.host("locks")
    cleared = 'sh -c \'echo $$$$ >> pids; exec env -i LD_PRELOAD="$$LD_PRELOAD" {}\''
    with open(os.path.join(d, "Makefile"), "w") as f:
        f.write("T := 1 2 3 4 5\nall: $(T) late\n"
                f"$(T):\n\t@{cleared.format('/bin/true')}; sh -c true\n"
                f"late:\n\t@kill -STOP $(DERODU); {cleared.format(host + ' churn')}; "
                f"{cleared.format('/bin/true')}; kill -CONT $(DERODU)\n")
    r = ctx.run([ctx.derodu, "run", "--", "sh", "-c", f'exec make -s -j8 -C {d} DERODU=$PPID'])
    pids = [int(p) for p in open(os.path.join(d, "pids")).read().split()]
    ctx.traces.update(f"/tmp/lock.info.{p}" for p in pids)
    run_dir = h.run_dir_of(r.stderr)
    ctx.traces.update(os.path.join(run_dir, f"lock.info.{p}") for p in pids)
    expect(r.status == 0 and len(pids) == 7, f"run exited {r.status}, {len(pids)} pids")
    expect(not any("left out" in l for l in r.derodu_lines()), f"lines {r.derodu_lines()}")
    left = [p for p in pids if os.path.lexists(f"/tmp/lock.info.{p}")]
    expect(not left, f"traces left in /tmp by pids {left}")
    kept = [n for n in os.listdir(run_dir) if TRACE_RE.fullmatch(n)]
    expect(all(os.path.getsize(os.path.join(run_dir, n)) > 0 for n in kept), f"empty traces kept: {kept}")
    # The host's lines, whose process ended unseen: reported, as the run's, without a note.
    churned = [h for h in headers(r) if int(h[1]) in pids]
    expect(len(churned) == 1 and os.path.dirname(churned[0][0]) == run_dir, f"headers {headers(r)}")
    expect("another program's" not in r.own_text(), "a trace of the run is called another program's")
    p = only_process(ctx.report(churned[0][0], options=("--no-context",)), int(churned[0][1]))
    expect(p["events"] == 20000, f"{p['events']} events")


@cases
def make_processes(ctx):
    """A `make -j` of a few C files: the processes that took no lock are one
    line, their empty traces are gone, and every header names its command."""
    d = ctx.tmpdir()
    sources = [f"part{i}.c" for i in range(4)]
    for i, src in enumerate(sources):
        with open(os.path.join(d, src), "w") as f:
            f.write(f"int part{i}(void) {{ return {i}; }}\n")
    with open(os.path.join(d, "main.c"), "w") as f:
        f.write("int main(void) { return 0; }\n")
    objs = " ".join(s.replace(".c", ".o") for s in sources + ["main.c"])
    with open(os.path.join(d, "Makefile"), "w") as f:
        f.write(f"all: prog\n\t$(HOST) linger 100\nprog: {objs}\n\tgcc -o $@ $^\n%.o: %.c\n\tgcc -c -o $@ $<\n")
    r = ctx.run([ctx.derodu, "run", "--", "make", "-s", "-j4", "-C", d, "HOST=" + ctx.host("recorded")])
    expect(r.status == 0, f"run exited {r.status}")
    ctx.traces.update(h[0] for h in headers(r))
    ctx.traces.update(h[0] + ".context" for h in headers(r))
    lines = [l for l in r.derodu_lines() if "took no lock" in l]
    expect(len(lines) == 1, f"expected one line for the processes that took no lock, got {lines}")
    m = re.match(r"derodu: (\d+) processes took no lock", lines[0])
    expect(m and int(m.group(1)) >= 6, f"not a count of make's and gcc's processes: {lines[0]}")
    hs = headers(r)
    expect(hs and all(h[2] for h in hs), f"a header names no command: {hs}")
    expect(any(h[2] == os.path.basename(ctx.host("recorded")) for h in hs), f"no header for the host: {hs}")
    expect("no lock events" not in r.own_text(), "an empty trace was reported on its own")
    for path, _, _ in hs:
        expect(os.path.getsize(path) > 0, f"{path} is reported but empty")


@cases
def output_dir(ctx):
    """--output DIR is where the library writes the run's traces and the run
    their contexts (DIR made, mode 0700, if missing); the reports name them
    there. A DIR that cannot be made, or that others could plant files in,
    stops the run before the program starts."""
    d = os.path.join(ctx.tmpdir(), "new", "traces")
    doc_path = os.path.join(ctx.tmpdir(), "run.json")
    r = ctx.derodu_run([*SHARED_FILE, "--output", d, "--json-file", doc_path], "process", "fork")
    expect(r.status == 0, f"run exited {r.status}")
    with open(doc_path) as f:
        expect(json.load(f)["run"]["trace_dir"] == d, f"the run's JSON names another folder")
    written = os.path.join(d, f"lock.info.{r.pid()}")
    expect(os.path.isfile(written) and os.path.isfile(written + ".context"), f"{d} holds {os.listdir(d)}")
    expect(stat.S_IMODE(os.stat(d).st_mode) == 0o700, f"{d} has mode {oct(os.stat(d).st_mode)}")
    expect({h[0] for h in headers(r)} == {written}, f"headers {headers(r)}")
    p = only_process(ctx.report(written, options=("--top", "0", "--no-context")), r.pid())
    expect(p["events"] == 10, f"{p['events']} events in the trace")
    contexts = {e["context"] for e in ctx.report(written)["processes"]}
    expect(contexts == {written + ".context"}, f"the trace is read with context {contexts}")

    blocker = os.path.join(ctx.tmpdir(), "file")
    open(blocker, "w").close()
    shared = ctx.tmpdir()
    os.chmod(shared, 0o1777)

    def refused(name, folder):
        r = ctx.derodu_run(["--output", folder], "process", "exit", "0")
        expect(r.status == 2 and "pid" not in r.markers, f"run exited {r.status}, host ran: {'pid' in r.markers}")
        expect(any("--output" in l for l in r.err.decode().splitlines()), f"no clear error: {r.err!r}")
    table([("cannot be made", os.path.join(blocker, "sub")), ("writable by others", shared)], refused)


@cases
def trace_slots(ctx):
    """A folder planted at /tmp/lock.info.PID does not cost the run a trace:
    its programs write into the run's own folder. A program that clears its
    environment writes to /tmp instead: its trace is still the run's, moved
    into that folder at the end, and when its slot there is blocked, the run
    says what stood in the way and blames no static or setuid program."""
    host = ctx.host("process")

    def row(name, plant, clear):
        # rm: a shell traced into /tmp (as the library once did) must not take the slot itself.
        planting = "rm -f /tmp/lock.info.$$; mkdir /tmp/lock.info.$$ && " if plant else ""
        clearing = 'env -i LD_PRELOAD="$LD_PRELOAD" ' if clear else ""
        script = f"{planting}exec {clearing}{host} fork"
        r = ctx.run([ctx.derodu, "run", *SHARED_FILE, "--", "sh", "-c", script])
        pid = r.pid()
        ctx.traces.update({trace_path(pid), f"/tmp/lock.info.{pid}"})
        if plant:
            os.rmdir(f"/tmp/lock.info.{pid}")
        expect(r.status == 0, f"run exited {r.status}")
        lines = r.derodu_lines()
        blocked = [l for l in lines if f"/tmp/lock.info.{pid} is a folder" in l]
        expect(len(blocked) == plant and all(f"pid {pid} of the run" in l for l in blocked), f"lines {lines}")
        expect(not any("static or setuid" in l for l in lines), f"lines {lines}")
        listed = [h for h in headers(r) if int(h[1]) == pid]
        if plant and clear:  # its lines went to its standard error
            expect(not listed, f"headers {headers(r)}")
            return
        run_dir = h.run_dir_of(r.stderr)
        expect(len(listed) == 1 and os.path.dirname(listed[0][0]) == run_dir, f"headers {headers(r)}")
        ctx.traces.add(listed[0][0])
        p = only_process(ctx.report(listed[0][0], options=("--top", "0", "--no-context")), pid)
        expect(p["events"] == 10, f"{p['events']} events")
    table([("folder planted", True, False), ("environment cleared", False, True),
           ("environment cleared, folder planted", True, True)], row)


@cases
def trace_limits(ctx):
    """A trace that cannot grow stops, the program does not: under a
    file-size limit (ulimit -f) the library stops before the kernel would
    kill the program, and on a full file system it writes nothing after the
    line that failed. The library says so once; the run's report, and
    `report` on the trace and its context, say that the trace stops early
    and why."""
    limit = 100 * 1024
    r = ctx.derodu_run([], "locks", "churn", file_size_limit=limit)
    expect(r.status == 0 and r.one("done") == "1", f"run exited {r.status}")
    err = r.err.decode(errors="replace")
    full = [l for l in err.splitlines() if l.startswith("derodu_dodidod: ")]
    expect(len(full) == 1 and "file-size limit" in full[0], f"the library said {full}")
    note = f"the trace stops early: it reached the file-size limit of {limit} bytes"
    expect(sum(note in l for l in r.derodu_lines()) == 1, f"the run's lines: {r.derodu_lines()}")
    ctx.traces.add(trace_path(r.pid()) + ".context")
    later = ctx.run([ctx.derodu, "report", trace_path(r.pid())])
    expect(later.status == 0 and note in later.err.decode(), f"report said: {later.err.decode()[-600:]}")

    # The run's own context may reach the limit before the trace does (the
    # mappings of a program that maps many files): derodu goes on.
    r = ctx.derodu_run([], "process", "map-many", "400", file_size_limit=8 * 1024)
    ctx.traces.add(trace_path(r.pid()) + ".context")
    expect(r.status == 0 and r.trace_files(), f"under an 8 KiB limit the run exited {r.status}, "
           f"with {len(r.trace_files())} traces reported")
    stopped = [l for l in r.derodu_lines() if "the context stops there" in l]
    expect(len(stopped) == 1 and "File too large" in stopped[0], f"the run's lines: {r.derodu_lines()}")

    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise Skipped("needs root to mount a small file system")
    d = ctx.tmpdir()
    # A 64 KiB file system of its own, in a mount namespace of its own.
    script = (f"mount -t tmpfs -o size=64k,mode=0700 derodu-test {d} && "
              f"exec {ctx.derodu} run --output {d} -- {ctx.host('locks')} churn")
    r = ctx.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script])
    expect(r.status == 0 and r.one("done") == "1", f"run exited {r.status}\n{r.describe()[-1500:]}")
    err = r.err.decode(errors="replace")
    lost = [l for l in err.splitlines() if l.startswith("derodu_dodidod: ")]
    expect(len(lost) == 1 and "no space left on device" in lost[0], f"the library said {lost}")
    expect(sum("the trace may stop early: its file system had" in l for l in r.derodu_lines()) == 1,
           f"the run's lines: {r.derodu_lines()}")
    # The run's own context may lose its end on the full disk; the trace no line.
    expect(not any("cut short" in l and ".context:" not in l for l in r.derodu_lines()),
           f"a torn line: {r.derodu_lines()}")


@cases
def unplaced_traces(ctx):
    """A trace whose process is gone before the run could place it is listed
    in one line, and reported only with --all-traces."""
    def row(name, options):
        fake = trace_path(random.randrange(1 << 23, 1 << 30))  # beyond any pid_max
        ctx.traces.add(fake)
        script = f"printf '1|10|5|1\\n0|10|6|1\\n' > {fake}"
        r = ctx.run([ctx.derodu, "run", *options, "--", "sh", "-c", script])
        expect(r.status == 0, f"run exited {r.status}")
        listed = [l for l in r.derodu_lines() if "before the run could tell" in l]
        reported = [h for h in headers(r) if h[0] == fake]
        if options:
            expect(not listed and len(reported) == 1, f"--all-traces: line {listed}, headers {headers(r)}")
        else:
            expect(len(listed) == 1 and fake in listed[0] and not reported, f"line {listed}, headers {headers(r)}")
    table([("default", []), ("all", ["--all-traces"])], row)


@cases
def removed_trace(ctx):
    """A trace removed while the run lasts (the program's own cleanup) still
    gets its report: the run reads the file it holds open, not its path."""
    doc_path = os.path.join(ctx.tmpdir(), "run.json")
    # Removed once derodu holds it open, which it does from the trace's first sight.
    script = ('"$0" churn & p=$!; wait $p; trace="$DERODU_TRACE_DIR/lock.info.$p"; '
              'n=0; until ls -l /proc/$PPID/fd | grep -q "$trace"; do n=$((n+1)); [ $n -lt 500 ] || exit 9; '
              'sleep 0.01; done; rm "$trace"')
    r = ctx.run([ctx.derodu, "run", "--json-file", doc_path, "--", "sh", "-c", script, ctx.host("locks")])
    pid = r.pid()
    trace = os.path.join(h.run_dir_of(r.stderr), f"lock.info.{pid}")
    ctx.traces.add(trace)
    expect(r.status == 0, f"run exited {r.status}")
    expect(not os.path.exists(trace), f"{trace} is still there")
    expect(not any("cannot open" in l for l in r.derodu_lines()), f"lines {r.derodu_lines()}")
    expect([(h[0], int(h[1])) for h in headers(r) if int(h[1]) == pid] == [(trace, pid)], f"headers {headers(r)}")
    with open(doc_path) as f:
        entries = [p for p in json.load(f)["processes"] if p["pid"] == pid]
    expect(len(entries) == 1 and entries[0]["events"] == 20000, f"entries {entries!r:.400}")


@cases
def context_link(ctx):
    """A symbolic link planted at a context path is neither followed nor
    removed: that trace goes on without context, said once, and is reported."""
    target = os.path.join(ctx.tmpdir(), "target")
    r = ctx.derodu_run([], "recorded", "plant-link", target)
    expect(r.status == 0, f"run exited {r.status}")
    link = r.one("link")
    child = int(TRACE_RE.search(link).group(1))
    ctx.traces.update([link, trace_path(child), trace_path(r.pid()) + ".context"])
    expect(os.path.islink(link), "the planted link was removed")
    expect(not os.path.exists(target), "the planted link was followed")
    said = [l for l in r.derodu_lines() if link in l]
    expect(len(said) == 1 and "symbolic link" in said[0], f"lines about the link: {said}")
    expect({int(h[1]) for h in headers(r)} == {r.pid(), child}, f"headers {headers(r)}")


# The context read back ----------------------------------------------------------

def process_entries(doc):
    return doc.get("processes", [])


@cases.sanitized
def forked_child_apart(ctx):
    """A forked child that did not exec and takes its parent's locks in the
    opposite order is a process of its own, in the parent's file: no
    potential deadlock in the run's report nor in check; read without the
    context, today's one process and its false inversion."""
    r = ctx.derodu_run(SHARED_FILE, "context", "fork-opposite")
    expect(r.status == 0, f"run exited {r.status}")
    pid, child = r.pid(), int(r.one("child_pid"))
    trace = trace_path(pid)
    ctx.traces.add(trace + ".context")
    expect("POTENTIAL DEADLOCK" not in r.own_text(), "the run reports a potential deadlock across processes")
    expect([h[:2] for h in headers(r)] == [(trace, str(pid)), (trace, str(child))], f"headers {headers(r)}")
    status, doc = ctx.check(trace)
    expect(status == 0, f"check exited {status}")
    procs = process_entries(doc)
    expect([p["pid"] for p in procs] == [pid, child], f"processes {[p['pid'] for p in procs]}")
    expect([p["forked_from"] for p in procs] == [None, pid], f"forked_from {[p['forked_from'] for p in procs]}")
    locks = sorted(r.locks().values())
    for p in procs:
        expect(p["file"] == trace, f"process {p['pid']} names the file {p['file']}")
        expect(p["potential_deadlocks"] == [], f"process {p['pid']}: {p['potential_deadlocks']}")
        expect(p["events"] == 4, f"process {p['pid']}: {p['events']} events")
        expect(sorted(p["lock_names"]) == locks, f"process {p['pid']} names {sorted(p['lock_names'])}")
    expect(sorted(n["name"] for n in procs[1]["lock_names"].values()) == ["A", "B"], "the child's locks by name")
    status, merged = ctx.check(trace, "--no-context")
    expect(status == 1 and len(only_process(merged, pid)["potential_deadlocks"]) == 1,
           f"without context: status {status}, {merged}")


def control_bytes(text):
    """The characters of `text` that would act on a terminal: C0 but the line
    feed, DEL and C1."""
    return sorted({f"{ord(c):#04x}" for c in text if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) < 0xa0})


@cases
def escapes_shown_escaped(ctx):
    """A thread name, a program's path and an argument made to clear the
    screen and retitle the terminal reach the text of run, report and check
    escaped, never raw; the JSON keeps them exact."""
    hostile = "\x1b[2J\x1b]2;PWN\x07"
    program = os.path.join(ctx.tmpdir(), "host" + hostile)
    shutil.copy(ctx.host("context"), program)
    ctx.hosts["hostile"] = program
    r = ctx.derodu_run([], "hostile", "escape-name", "\x1b[31m")
    expect(r.status == 0, f"run exited {r.status}")
    expect(control_bytes(r.own_text()) == [], f"raw control characters in the run's text: {control_bytes(r.own_text())}")
    shown = "\\x1b[2J\\x1b]2;PWN\\x07"
    expect(f"{shown} (" in r.own_text(), f"the thread's name is not shown escaped: {r.own_text()[-600:]}")
    expect(any(h[2] == "host" + shown for h in headers(r)), f"headers {headers(r)}")
    trace = trace_path(r.pid())
    for command in (["report"], ["check"]):
        out = ctx.run([ctx.derodu, *command, trace])
        text = (out.out + out.err).decode(errors="replace")
        expect(control_bytes(text) == [], f"{command[0]}: raw control characters {control_bytes(text)}")
        if command == ["report"]:
            expect(f"{shown} (" in text, "report: the thread's name is not shown escaped")
    names = only_process(ctx.report(trace))["thread_names"]
    expect(hostile in names.values(), f"the JSON's thread names {names}")


@cases.sanitized
def invalid_utf8_replaced(ctx):
    """A program path, an argument, a thread name and a trace folder that are
    not UTF-8: the run still exits with the program's status, and every JSON
    (run --json-file, report and check --json, the timeline export) is valid
    UTF-8, each byte JSON cannot carry replaced by U+FFFD."""
    def shown(name):  # a name as the JSON must give it
        return os.fsencode(name).decode(errors="replace")
    tmp = ctx.tmpdir()
    folder = os.path.join(tmp, "traces\udcff")
    program = os.path.join(tmp, "host\udcfe")
    shutil.copy(ctx.host("context"), program)
    ctx.hosts["not_utf8"] = program
    thread = "bad\udcffname"
    doc_path = os.path.join(tmp, "run.json")
    r = ctx.derodu_run(["--output", folder, "--json-file", doc_path], "not_utf8", "named-thread", thread)
    expect(r.status == 3, f"run exited {r.status}, not the program's 3")

    def strict_json(data, what):
        try:
            return json.loads(data.decode("utf-8"))
        except ValueError as e:
            raise Failure(f"{what} is not JSON in UTF-8: {e}")
    expect(os.path.exists(doc_path), "the run wrote no --json-file")
    with open(doc_path, "rb") as f:
        doc = strict_json(f.read(), "--json-file")
    expect(doc["run"]["command"] == [shown(program), "named-thread", shown(thread)], f"command {doc['run']['command']}")
    expect(doc["run"]["exit_status"] == 3 and doc["run"]["trace_dir"] == shown(folder), f"run {doc['run']}")
    trace = os.path.join(folder, f"lock.info.{r.pid()}")
    expect(shown(thread) in only_process(doc, r.pid())["thread_names"].values(),
           f"thread names {only_process(doc, r.pid())['thread_names']}")
    for command in (["report", "--json"], ["check", "--json"], ["export", "--format", "chrome"]):
        out = ctx.run([ctx.derodu, *command, trace])
        expect(out.status == 0, f"{command[0]} exited {out.status}: {out.err.decode(errors='replace').strip()}")
        got = strict_json(out.out, " ".join(command))
        if command[0] == "export":
            tracks = {e["args"]["name"] for e in got["traceEvents"] if e["name"] in ("process_name", "thread_name")}
            expect(f"lock.info.{r.pid()}" in tracks and f"{shown(thread)} (" in " ".join(tracks),
                   f"timeline tracks {tracks}")
        else:
            p = only_process(got, r.pid())
            expect(p["file"] == shown(trace) and shown(thread) in p["thread_names"].values(),
                   f"{command[0]}: file {p['file']!r}, thread names {p['thread_names']}")


def outputs(ctx, trace, *options):
    """report, check and both exports of `trace`, as text: (argv, status, out, err) each."""
    commands = [["report"], ["check"], ["export", "--format", "dot"], ["export", "--format", "chrome"]]
    results = []
    for command in commands:
        r = ctx.run([ctx.derodu, *command, *options, trace])
        results.append((command, r.status, r.out, r.err.decode(errors="replace")))
    return results


@cases
def no_context(ctx):
    """--no-context gives exactly the output of the trace alone, for every
    command; with the context, names and the forked child apart."""
    r = ctx.derodu_run(SHARED_FILE, "context", "fork-opposite")
    expect(r.status == 0, f"run exited {r.status}")
    trace = trace_path(r.pid())
    context = trace + ".context"
    ctx.traces.add(context)
    ignored = outputs(ctx, trace, "--no-context")
    with_context = outputs(ctx, trace)
    aside = os.path.join(ctx.tmpdir(), "context")
    os.rename(context, aside)
    try:
        alone = outputs(ctx, trace)
    finally:
        os.rename(aside, context)
    for (command, *want), (_, *got), (_, *named) in zip(alone, ignored, with_context):
        expect(got == want, f"{command} --no-context differs from the trace alone:\n{got}\n{want}")
        expect(named[1] != want[1], f"{command}: the context changed nothing")


ZERO_TAIL_NOTE = re.compile(r", ends in a zero tail of [0-9]+ bytes? \(its process did not end normally\)")


@cases
def zero_tail(ctx):
    """A trace that ends in zero bytes (what the mapped writer leaves when its
    process does not end normally) reads as its content alone in every
    command: the same exit status and output, but for the note in the
    text's trace line (and the JSON's zero_tail_bytes). Lines after a gap
    of zeros (a line reserved, never stored) are not content."""
    r = ctx.derodu_run([], "locks", "abba-serial")
    expect(r.status == 0, f"run exited {r.status}")
    with open(trace_path(r.pid()), "rb") as f:
        lines = f.read().splitlines(keepends=True)
    expect(len(lines) > 8, f"only {len(lines)} lines")
    head, rest = b"".join(lines[:-4]), lines[-4:]
    zeros = bytes(1 << 20)
    variants = [
        ("zero tail", b"".join(lines), b"".join(lines) + zeros),
        ("a gap then more lines", head, head + bytes(len(rest[0])) + b"".join(rest[1:]) + zeros),
        ("a torn last line then zeros", head + rest[0][:5], head + rest[0][:5] + zeros),
    ]
    trace = os.path.join(ctx.tmpdir(), os.path.basename(trace_path(r.pid())))

    def row(what, content, with_zeros):
        with open(trace, "wb") as f:
            f.write(content)
        alone = outputs(ctx, trace, "--no-context")
        with open(trace, "wb") as f:
            f.write(with_zeros)
        tailed = outputs(ctx, trace, "--no-context")
        for (command, *want), (_, status, out, err) in zip(alone, tailed):
            if command in (["report"], ["check"]):
                text = out.decode(errors="replace")
                expect(ZERO_TAIL_NOTE.search(text), f"{command} does not note the zero tail:\n{text}")
                out = ZERO_TAIL_NOTE.sub("", text, count=1).encode()
            expect([status, out, err] == want, f"{command} differs from the content alone:\n"
                   f"{[status, out, err]}\n{want}")
        p = only_process(ctx.report(trace, options=("--top", "0", "--no-context")))
        expect(p.get("zero_tail_bytes") == len(with_zeros) - len(content),
               f"zero_tail_bytes {p.get('zero_tail_bytes')}, expected {len(with_zeros) - len(content)}")
    table(variants, row)


@cases
def context_not_trusted(ctx):
    """A context writable by others or owned by another user is ignored with
    one warning, the output as without it; a context cut in the middle of a
    line is used up to its last complete line, with one warning."""
    r = ctx.derodu_run(SHARED_FILE, "context", "fork-opposite")
    expect(r.status == 0, f"run exited {r.status}")
    pid, child = r.pid(), int(r.one("child_pid"))
    trace = trace_path(pid)
    context = trace + ".context"
    ctx.traces.add(context)
    with open(context, "rb") as f:
        facts = f.read()
    alone = outputs(ctx, trace, "--no-context")

    def restore():
        with open(context, "wb") as f:
            f.write(facts)
        os.chown(context, os.getuid(), os.getgid())
        os.chmod(context, 0o600)

    def ignored(name, spoil, warning):
        restore()
        if not spoil():
            return  # cannot be arranged by this user
        for (command, status, out, err), (_, status0, out0, err0) in zip(outputs(ctx, trace), alone):
            expect((status, out) == (status0, out0), f"{command}: the ignored context changed the output")
            expect(err == err0 + f"derodu: {context} {warning}: ignored\n", f"{command}: standard error {err!r}")

    def other_user():
        if os.getuid() != 0:
            return False
        import pwd
        nobody = pwd.getpwnam("nobody")
        os.chown(context, nobody.pw_uid, nobody.pw_gid)
        return True

    def writable():
        os.chmod(context, 0o602)
        return True

    table([("writable by others", writable, "is writable by others"),
           ("another user's", other_user, "belongs to another user than its trace")], ignored)

    restore()
    lines = facts.split(b"\n")
    cut = b"\n".join(lines[:-2]) + b"\n" + lines[-2][: len(lines[-2]) // 2]
    with open(context, "wb") as f:
        f.write(cut)
    x = ctx.run([ctx.derodu, "check", "--json", trace])
    expect(x.status == 0, f"check exited {x.status}")
    said = [l for l in x.derodu_lines() if context in l]
    expect(said == [f"derodu: {context}: the last line is cut short; the complete lines are used"], f"said {said}")
    procs = process_entries(ctx.json_of(x))
    expect([p["pid"] for p in procs] == [pid, child], f"processes {[p['pid'] for p in procs]}")
    restore()


@cases
def reused_tid(ctx):
    """Two threads that the kernel gave the same tid, one after the other,
    are two threads in the report, told apart by the context: the later one
    "second (TID#2)" in text, "instance": 2 in JSON. Root only: the host asks
    the kernel for the tid through /proc/sys/kernel/ns_last_pid."""
    if os.getuid() != 0:
        raise Skipped("needs root to choose the next tid")
    r = ctx.derodu_run([], "context", "reuse-tid")
    expect(r.status == 0, f"run exited {r.status}")
    ctx.traces.add(trace_path(r.pid()) + ".context")
    if r.one("reused") != "yes":
        raise Skipped("the kernel gave the tid to another process first")
    tid = r.tids()["first"]
    with open(trace_path(r.pid()) + ".context") as f:
        facts = [json.loads(l) for l in f if l.endswith("\n")]
    recorded = [x["thread"] for x in facts if "thread" in x and x["thread"]["tid"] == tid]
    # Each thread lives 300 ms, writing a line every 20 ms, and the run
    # looks again at the threads it knows every 100 ms: it sees both.
    expect(len(recorded) == 2, f"the run recorded {len(recorded)} thread(s) for tid {tid}, not both: {recorded}")
    p = only_process(ctx.report(trace_path(r.pid())), r.pid())
    same = sorted((t.get("instance", 1), t["requests"] > 0) for t in p["thread_stats"] if t["tid"] == tid)
    expect(same == [(1, True), (2, True)], f"threads with tid {tid}: {same}")
    expect(p["thread_names"].get(str(tid)) == "first" and p["thread_names"].get(f"{tid}#2") == "second",
           f"thread_names {p['thread_names']}")
    x = ctx.run([ctx.derodu, "report", trace_path(r.pid())])
    expect(f"second ({tid}#2)" in x.out.decode() and f"first ({tid})" in x.out.decode(), x.out.decode())


@cases
def trace_that_is_no_file(ctx):
    """A FIFO of another user at a trace's path (planted where a glob finds
    traces) is refused at once, even while a writer holds it open and writes
    nothing; a pipe of the caller's own (`<(cat TRACE)`) is read as the file
    is."""
    if os.geteuid() != 0:
        raise Skipped("needs root to plant another user's FIFO")
    r = ctx.derodu_run([], "process", "fork")
    expect(r.status == 0, f"run exited {r.status}")
    trace = trace_path(r.pid())
    fifo = os.path.join(ctx.tmpdir(), os.path.basename(trace))
    os.mkfifo(fifo)
    os.chown(fifo, 65534, 65534)
    writer = os.open(fifo, os.O_RDWR)
    try:
        x = ctx.run([ctx.derodu, "report", trace, fifo], timeout=30)
    finally:
        os.close(writer)
    expect(x.status == 2, f"report exited {x.status}")
    said = [l for l in x.derodu_lines() if fifo in l]
    expect(said == [f"derodu: {fifo}: a FIFO of another user, not a trace file: not read"], f"said {said}")
    from_file = only_process(ctx.report(trace, options=("--top", "0", "--no-context")), r.pid())
    p = ctx.run(["bash", "-c", '"$0" report --json --top 0 <(cat "$1")', ctx.derodu, trace])
    expect(p.status == 0, f"report <(cat trace) exited {p.status}: {p.err.decode(errors='replace').strip()}")
    piped = only_process(ctx.json_of(p))
    for key in ("events", "threads", "locks", "lock_stats", "thread_stats"):
        expect(piped[key] == from_file[key], f"{key}: {piped[key]!r} from the pipe, {from_file[key]!r} from the file")


def options(ap):
    ap.add_argument("--derodu")
    ap.add_argument("--lib")
    h.host_option(ap)
    ap.add_argument("--build-dir")
    ap.add_argument("--cmake")


if __name__ == "__main__":
    sys.exit(h.main(cases, __doc__, options, Session))
