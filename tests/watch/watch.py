#!/usr/bin/env python3
"""The live watch of `derodu run`: real programs that deadlock (or only look
as if they might) run under derodu; what it says while they run, its exit
status and its --json-file are checked.

Usage: watch.py --list [--sanitized]
       watch.py --derodu PATH --lib PATH --host PATH CASE
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import Failure, Skipped, expect  # noqa: E402

cases = h.Cases()


class Session(h.Session):
    def __init__(self, args):
        super().__init__(args, "derodu-watch-")
        self.host = args.host

    def json_path(self):
        return os.path.join(self.dir, "run.json")

    def derodu_run(self, options, program, timeout=60):
        """`derodu run OPTIONS -- PROGRAM` with --json-file; PROGRAM: a list.
        The result's doc is the --json-file."""
        path = self.json_path()
        if os.path.exists(path):
            os.unlink(path)
        argv = [self.derodu, "run", "--lib", self.lib, "--json-file", path, *options, "--", *program]
        return self.finished(self.run(argv, input=b"", timeout=timeout))

    def finished(self, r):
        """The run r's traces noted (to be removed) and its --json-file read."""
        self.note_traces(r)
        r.doc = None
        if os.path.exists(self.json_path()):
            with open(self.json_path()) as f:
                r.doc = json.load(f)
        return r

    def note_traces(self, r):
        """The traces of the run r's hosts, in the folder that the run said."""
        folder = h.run_dir_of(r.stderr) or "/tmp"
        for key in ("pid", "child"):
            for values in r.markers.get(key, []):
                self.add_trace(f"{folder}/lock.info.{values[0]}")

    def check(self, options, trace, timeout=30):
        """`derodu check OPTIONS TRACE`, logged."""
        return self.run([self.derodu, "check", *options, trace], timeout=timeout)


EVIDENCE_KEYS = ["tid", "state", "futex", "owner", "lock_kind", "parked_after_pi_deadlock"]
FRAME_KEYS = ["address", "function", "file", "line", "module", "module_offset"]


def expect_caught(r, pid, threads, locks, states, frames):
    """A deadlock confirmed in process `pid`, killed: exit 137, the alert with
    names and stacks (each in one of `frames`), and the JSON's run and
    deadlock entries."""
    frames = (frames,) if isinstance(frames, str) else frames
    expect(r.status == 137, f"exit status {r.status}, not 137")
    expect(r.stderr.count("DEADLOCK in") == 1, "not one alert")
    alert = r.stderr[r.stderr.index("DEADLOCK in"):r.stderr.index("killing the program")]
    expect(f"pid {pid}" in alert and "confirmed by the kernel" in alert, f"alert: {alert}")
    for name in threads + locks:
        expect(name in alert, f"{name!r} not named in the alert: {alert}")
    for frame in frames:
        expect(f"{frame} at watch_host.c:" in alert, f"no frame {frame} with file and line: {alert}")
    run = r.doc["run"]
    expect(run["deadlock"]["pid"] == pid and run["deadlock"]["action"] == "kill" and run["exit_status"] == 137
           and run["timed_out"] is False, f"run {run}")
    p = h.process_entry(r.doc, pid)
    found = p["deadlocks"] + p["self_deadlocks"]
    expect(len(found) == 1 and found[0]["confirmed"] is True, f"deadlock entries {found}")
    got = sorted(e["state"] for e in found[0]["evidence"])
    expect(got == sorted(states), f"evidence states {got}, expected {sorted(states)}")
    # Keys in the order the manual gives them.
    for e in found[0]["evidence"]:
        expect(list(e) == EVIDENCE_KEYS, f"evidence keys {list(e)}")
    for tid, stack in found[0]["stacks"].items():
        expect(all(list(f) == FRAME_KEYS for f in stack), f"frame keys {[list(f) for f in stack[:1]]}")
        expect(any(f["function"] in frames and f["file"] == "watch_host.c" and f["line"] for f in stack),
               f"thread {tid}'s stack lacks {frames}: {stack[:8]}")
    expect(len(found[0]["stacks"]) == len(states), f"stacks of {list(found[0]['stacks'])}")
    expect("confirmed by the kernel" in r.stderr[r.stderr.index("killing the program"):], "final report not marked")
    return p


# (host arguments or a shell line, whose pid, thread names, lock names, evidence states, frame)
DEADLOCKS = {
    "abba": (["abba"], "pid", ["left (", "right ("], ["lock_a", "lock_b"], ["futex_wait"] * 2, "take_ab"),
    "relock": (["relock"], "pid", [], ["lock_a"], ["futex_wait"], "relock"),
    "spin": (["spin"], "pid", ["spin-left (", "spin-right ("], ["spin_a", "spin_b"], ["running"] * 2, "spin_ab"),
    "forked_child": (["fork"], "child", ["left (", "right ("], ["lock_a", "lock_b"], ["futex_wait"] * 2, "take_ab"),
    "shell_grandchild": ("sh", "pid", ["left (", "right ("], ["lock_a", "lock_b"], ["futex_wait"] * 2, "take_ab"),
    "after_heavy_traffic": (["busy"], "pid", ["left (", "right ("], ["lock_a", "lock_b"], ["futex_wait"] * 2,
                            "take_ab"),
}


ALERTED_REQUEST = re.compile(r"^  \S+ \((\d+)\) waits for .*\n    requested in (\S+) \((\S+):(\d+)\)$", re.M)


def expect_request_sites(r, p, function):
    """With the mapped writer's sites, the alert names each deadlocked
    thread's last request site in `function`, where the report read from the
    trace and its sites afterwards puts it."""
    alert = r.stderr[r.stderr.index("DEADLOCK in"):r.stderr.index("killing the program")]
    told = {int(tid): (f, file, int(line)) for tid, f, file, line in ALERTED_REQUEST.findall(alert)}
    waiting = {e["tid"]: e["request_site"] for e in p["end_state"] if e["waiting_for"]}
    expect(len(waiting) == 2 and set(told) == set(waiting), f"sites told for {told}, waiting {list(waiting)}: {alert}")
    for tid, site in waiting.items():
        expect(told[tid] == (function, site["file"], site["line"]) and site["function"] == function
               and site["file"] == "watch_host.c", f"thread {tid}: alert {told[tid]}, report {site}")


def deadlock_case(name, args, whose, threads, locks, states, frame):
    def run(ctx):
        program = ["sh", "-c", f"{ctx.host} abba; true"] if args == "sh" else [ctx.host, *args]
        r = ctx.derodu_run(["--deadlock-after", "0.5"], program)
        p = expect_caught(r, int(r.one(whose)), threads, locks, states, frame)
        if name == "abba" and ctx.writer != "flushed":
            expect_request_sites(r, p, frame)
    run.__name__ = name
    # One caught deadlock stands for the rest in the sanitizer builds.
    (cases.sanitized if name == "abba" else cases)(run)


for name, row in DEADLOCKS.items():
    deadlock_case(name, *row)


@cases
def cond_wait_cycle_then_real(ctx):
    """A cycle on record for three seconds that a condition wait makes false:
    nothing is said; once the sleeper is signalled the deadlock is real and
    caught."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "condcycle", "3000"])
    expect_caught(r, int(r.one("pid")), ["sleeper (", "blocker ("], ["lock_a", "lock_b"], ["futex_wait"] * 2,
                  ("sleeper", "blocker"))
    expect(r.doc["run"]["deadlock"]["after_ns"] > 3e9, f"caught before the signal: {r.doc['run']['deadlock']}")


@cases
def long_hold_is_no_deadlock(ctx):
    """A lock held for three seconds while three threads wait for it."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "held", "3000"])
    expect(r.status == 0 and "DEADLOCK" not in r.stderr, f"status {r.status}")
    expect(r.doc["run"]["deadlock"] is None, f"run {r.doc['run']}")


@cases
def timeout_confirms_before_it_signals(ctx):
    """A timeout that comes before --deadlock-after: the deadlock at the end
    is confirmed and its stacks taken first, then SIGTERM as always."""
    r = ctx.derodu_run(["--deadlock-after", "30", "--timeout", "1"], [ctx.host, "abba"])
    expect(r.status == 143, f"exit status {r.status}, not 143 (SIGTERM)")
    alert, stopped = r.stderr.find("DEADLOCK in"), r.stderr.find("still running after 1 s")
    expect(0 <= alert < r.stderr.find("the timeout ends it") < stopped, "no alert before the timeout's message")
    expect("take_ab at watch_host.c:" in r.stderr[alert:stopped], r.stderr[alert:stopped])
    run = r.doc["run"]
    expect(run["timed_out"] is True and run["deadlock"]["action"] == "kill", f"run {run}")
    d = h.process_entry(r.doc, int(r.one("pid")))["deadlocks"]
    expect(len(d) == 1 and d[0]["confirmed"] is True and len(d[0]["stacks"]) == 2, f"deadlocks {d}")


LONG_WAIT = "with no deadlock"


def run_until_told(ctx, argv, env, told, seconds, what, then_read=0.0):
    """Runs `argv` (a host that holds its lock until the end of its input)
    until its standard error satisfies `told`, reads `then_read` seconds
    more, then ends the host's input, which releases the lock."""
    p = subprocess.Popen(ctx.with_writer(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, preexec_fn=h.child_limits())
    err = b""
    try:
        err = h.read_until(p.stderr, told, seconds, what)
        if then_read:
            err += h.read_for(p.stderr, then_read)
        out, rest = p.communicate(input=b"", timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return ctx.finished(ctx.logged(h.Result(argv, p.returncode, out, err + rest)))


@cases
def long_wait_is_told_once(ctx):
    """Three threads wait longer than the long-wait threshold (made 2 s
    here, DERODU_LONG_WAIT, rather than 10 s) for a lock that is held, with
    no deadlock: one line each says who waits for what, once. The lock is
    held until the lines come (so a loaded machine only makes them late),
    then for a second more, in which nothing more is said."""
    path = ctx.json_path()
    argv = [ctx.derodu, "run", "--lib", ctx.lib, "--json-file", path, "--deadlock-after", "0.5",
            "--", ctx.host, "held-until-eof"]
    r = run_until_told(ctx, argv, ctx.env(DERODU_LONG_WAIT="2"), lambda buf: buf.count(LONG_WAIT.encode()) >= 3, 60,
                       "three lines about the long waits", then_read=1.0)
    expect(r.status == 0 and "DEADLOCK" not in r.stderr, f"status {r.status}")
    told = [l for l in r.stderr.splitlines() if LONG_WAIT in l]
    expect(len(told) == 3, f"{len(told)} lines about the long waits: {told}")
    expect(all("waiter (" in l and "lock_a (" in l and "held by " in l for l in told), told)
    expect(len({re.search(r"(waiter \(\d+\))", l).group(1) for l in told}) == 3, f"not one line per thread: {told}")


def expect_big_lock_told(text, pid, opening):
    """One notice, the line starting with `opening`: the waiter waits for
    big_lock, held by main (pid) as the lock's memory says; under it both
    stacks, the waiter's in its lock call and main's where it sleeps
    holding the lock."""
    told = [l for l in text.splitlines() if " has waited " in l]
    expect(len(told) == 1, f"{len(told)} notices of the wait: {told}")
    line = told[0]
    expect(line.startswith(f"{opening}waiter (") and "for big_lock (" in line
           and f"held by watch_host ({pid}) for " in line and "the lock's memory names it the owner" in line, line)
    stacks = text[text.index(line):]
    for frame in ("wait_for_big_lock", "big_lock_hang"):
        expect(f"{frame} at watch_host.c:" in stacks, f"no frame {frame}: {stacks[:2000]}")


def expect_big_lock_end(r, pid):
    """The final report and its JSON: main holds big_lock, the waiter waits
    for it at the end, and that is contention."""
    section = r.stderr[r.stderr.index(f"(pid {pid}, watch_host) =="):]
    expect("no lock contention" not in section and "most contended lock big_lock (" in section
           and "1 thread still waiting at the end" in section, section[:600])
    expect(re.search(rf"waiter \(\d+\) +- +big_lock \(0x[0-9a-f]+\) \(held by watch_host \({pid}\) for [^,]+, as the "
                     r"lock's memory said\)", section) and "big_lock (0x" in section and "? (last request" not in section,
           section)
    p = h.process_entry(r.doc, pid)
    lock = next(a for a, n in p["lock_names"].items() if n["name"] == "big_lock")
    ends = {e["tid"]: e for e in p["end_state"]}
    waiter = next(e for tid, e in ends.items() if tid != pid)
    expect(ends[pid]["held"] == [lock] and ends[pid]["acquired_per_memory"] == lock, f"main's end {ends[pid]}")
    expect(waiter["waiting_for"] == lock and waiter["held_by"] == [pid] and waiter["holder_per_memory"] is True,
           f"the waiter's end {waiter}")
    stats = next(s for s in p["lock_stats"] if s["address"] == lock)
    expect(stats["open_waits"] == 1 and stats["wait_at_least"] is True, f"big_lock's figures {stats}")
    return p


@cases.sanitized
def big_lock_hang_at_the_timeout(ctx):
    """main locks big_lock and sleeps without another line; a thread blocks
    on it. The timeout comes first: the wait is told with its holder and
    both stacks before the signal, and the final report, like `report`
    afterwards with the context, has the waiter waiting for main."""
    r = ctx.derodu_run(["--timeout", "1"], [ctx.host, "big-lock", "60000"])
    expect(r.status == 128 + signal.SIGTERM, f"exit status {r.status}, not 143 (the timeout's SIGTERM)")
    pid = int(r.one("pid"))
    stopped = r.stderr.index("still running after 1 s")
    expect_big_lock_told(r.stderr[:stopped], pid, f"derodu: at the timeout, pid {pid}: ")
    p = expect_big_lock_end(r, pid)
    later = ctx.run([ctx.derodu, "report", p["file"]])
    expect(later.stdout.startswith("most contended lock big_lock ("), later.stdout[:300])


@cases
def big_lock_hang_told_while_it_lasts(ctx):
    """The same hang without a timeout, the notice's threshold made short
    (DERODU_LONG_WAIT): the notice comes while it hangs, once, with the
    holder and both stacks, though the holder wrote no line after its
    request; the end of the host's input then ends the hang."""
    path = ctx.json_path()
    argv = [ctx.derodu, "run", "--lib", ctx.lib, "--json-file", path, "--", ctx.host, "big-lock-until-eof"]
    r = run_until_told(ctx, argv, ctx.env(DERODU_LONG_WAIT="0.3"),
                       lambda buf: LONG_WAIT.encode() in buf and b"big_lock_hang at" in buf, 30,
                       "the notice of the wait with both stacks")
    expect(r.status == 0 and "DEADLOCK" not in r.stderr, f"status {r.status}")
    pid = int(r.one("pid"))
    expect_big_lock_told(r.stderr, pid, f"derodu: pid {pid}: ")


DURATION = re.compile(r"([0-9.]+) (ns|µs|ms|s)\b")
UNIT_NS = {"ns": 1, "µs": 1e3, "ms": 1e6, "s": 1e9}


@cases
def check_live_big_lock_hang(ctx):
    """`derodu check` on the trace of the hang, preloaded by hand, while it
    lasts: the waiter waits for main, as the lock's memory says, measured to
    the moment of the check (at least since its request, not to the trace's
    last line), with both stacks, and the process is left running."""
    p = subprocess.Popen([ctx.host, "big-lock", "60000"], stdout=subprocess.PIPE, env=ctx.env(preload=ctx.lib))
    try:
        pid = int(p.stdout.readline().split()[1])
        trace = h.default_trace(pid)
        ctx.add_trace(trace)
        h.wait_for(lambda: len(waiting_tids(pid)) == 1 and len(requests_in(trace)) == 2, 30, "the waiter blocked")
        asked = max(int(line.split("|")[2]) for line in requests_in(trace))
        before = time.time_ns()
        c = ctx.check([], trace)
        x = ctx.check(["--json"], trace)
        expect(p.poll() is None, "the process did not stay running")
    finally:
        p.kill()
        p.wait()
    expect(c.status == 0 and "DEADLOCK" not in c.stdout, f"check exited {c.status}")
    row = re.search(rf"waiter \(\d+\) +- +big_lock \(0x[0-9a-f]+\) \(held by watch_host \({pid}\) for [^,]+, as the "
                    r"lock's memory said\) +(.*) so far \(still running\)", c.stdout)
    expect(row, c.stdout)
    value, unit = DURATION.fullmatch(row.group(1)).groups()
    # Three significant digits: at worst 1% under the truth.
    expect(float(value) * UNIT_NS[unit] >= (before - asked) * 0.99, f"waited {row.group(1)}, asked {before - asked} ns before the check")
    expect_big_lock_told(c.stdout, pid, f"pid {pid}, still running: ")
    expect("left running" in c.stdout, c.stdout)
    waits = h.process_entry(h.json_of(x.out, "check --json"), pid)["open_waits"]
    expect(len(waits) == 1 and waits[0]["held_by"] == [pid] and waits[0]["holder_per_memory"] is True
           and waits[0]["waited_ns"] >= before - asked and waits[0]["held_ns"] >= waits[0]["waited_ns"], f"{waits}")
    stacks = waits[0]["stacks"]
    expect(sorted(stacks) == sorted([str(waits[0]["tid"]), str(pid)]), f"stacks of {list(stacks)}")
    expect(any(f["function"] == "wait_for_big_lock" for f in stacks[str(waits[0]["tid"])])
           and any(f["function"] == "big_lock_hang" for f in stacks[str(pid)]), f"stacks {stacks}")


@cases
def program_ends_while_watched(ctx):
    """The deadlocked program ends by itself before the watch may confirm
    (its threads must write nothing for --deadlock-after, 500 ms, and the
    program ends 450 ms after it starts), around the confirmation and the
    attach, and long after: derodu neither crashes nor claims what it did
    not see. Caught (137), the alert, the JSON and the final report say the
    kernel confirmed it; ended by itself (3), none says so, and the final
    report says why the kernel was not asked."""
    def row(delay, caught):
        r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "abba-ends", delay])
        if caught is not None:
            expect(r.status == (137 if caught else 3), f"exit status {r.status}")
        expect(r.status in (3, 137), f"exit status {r.status}")
        pid = int(r.one("pid"))
        found = h.process_entry(r.doc, pid)["deadlocks"]
        expect(len(found) == 1, f"deadlocks {found}")
        said = [l for l in r.stderr.splitlines() if l.startswith("  the deadlock on ")]
        expect(len(said) == 1, f"the final report says {said}")
        if caught:
            expect_caught(r, pid, ["left (", "right ("], ["lock_a", "lock_b"], ["futex_wait"] * 2, "take_ab")
        elif r.status == 137:
            # The threads may end while their stacks are taken: a note says so.
            expect(r.stderr.count("DEADLOCK in") == 1 and r.doc["run"]["deadlock"]["pid"] == pid, "not one alert")
            expect(found[0]["confirmed"] is True and said[0].endswith("confirmed by the kernel"), f"{found[0]}")
        else:
            expect(r.doc["run"]["deadlock"] is None and "DEADLOCK in" not in r.stderr, f"run {r.doc['run']}")
            expect(found[0]["confirmed"] is None and found[0]["stacks"] == {}, f"deadlock {found[0]}")
            expect(": not confirmed (" in said[0] and "refuted" not in said[0], f"the final report says {said}")
            if caught is False:
                expect(said[0].endswith("not confirmed (the kernel could not be asked before the process ended)"),
                       f"the final report says {said}")
    h.table([("450", False), ("520", None), ("600", None), ("700", None), ("3000", True)], row)


@cases
def wait_then_ctrl_c(ctx):
    """--on-deadlock wait leaves the program hung; Ctrl-C (SIGINT to the
    terminal's process group) ends it, and the report holds the deadlock."""
    path = ctx.json_path()
    argv = [ctx.derodu, "run", "--lib", ctx.lib, "--json-file", path, "--deadlock-after", "0.3",
            "--on-deadlock", "wait", "--", ctx.host, "abba"]
    p = subprocess.Popen(ctx.with_writer(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=ctx.env(), start_new_session=True)
    err = b""
    try:
        err = h.read_until(p.stderr, b"--on-deadlock wait", 30, "alert")
        # Had it killed the program instead, SIGINT would find it gone, and
        # the status below would be 137.
        expect(p.poll() is None, "derodu did not wait")
        os.killpg(p.pid, signal.SIGINT)
        out, rest = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    r = ctx.finished(ctx.logged(h.Result(argv, p.returncode, out, err + rest)))
    expect(r.status == 128 + signal.SIGINT, f"exit status {r.status}, not the program's 130")
    expect(r.doc["run"]["deadlock"]["action"] == "wait", f"run {r.doc['run']}")
    p = h.process_entry(r.doc, int(r.one("pid")))
    expect(p["deadlocks"] and p["deadlocks"][0]["confirmed"] is True, f"deadlocks {p['deadlocks']}")


@cases
def thousand_thread_ring(ctx):
    """1,000 threads in one cycle: each thread's stack, or a note saying why
    it was not taken (the 2 s budget)."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "ring", "1000"], timeout=120)
    expect(r.status == 137, f"exit status {r.status}")
    alert = r.stderr[r.stderr.index("DEADLOCK in"):r.stderr.index("killing the program")]
    expect("of 1000 threads" in alert, alert[:300])
    # One block per thread: its stack, a note why there is none, or a stack
    # that the budget cut short, which says so.
    blocks = re.split(r"\n(?=  \S.* waits for )", alert)[1:]
    told = [b for b in blocks if "in the program: ring_member" in b or "no stack:" in b or "(cut short: out of time)" in b]
    expect(len(blocks) == 1000 and len(told) == 1000,
           f"{len(blocks)} waits, {len(told)} stacks or notes; first without: "
           f"{next((b for b in blocks if b not in told), '')[:400]}")


@cases.sanitized
def check_live_hung_process(ctx):
    """`derodu check` on the trace of a hung process started with LD_PRELOAD
    by hand: confirmed with stacks at once, and the process left running."""
    p, pid = hung_abba(ctx)
    trace = h.default_trace(pid)
    try:
        x = ctx.check(["--json"], trace)
        t = ctx.check([], trace)
        expect(p.poll() is None, "the process did not stay running")
    finally:
        p.kill()
        p.wait()
    expect(x.status == 1, f"check exited {x.status}")
    d = h.process_entry(h.json_of(x.out, "check --json"), pid)["deadlocks"]
    expect(len(d) == 1 and d[0]["confirmed"] is True, f"deadlocks {d}")
    expect([e["state"] for e in d[0]["evidence"]] == ["futex_wait"] * 2, f"evidence {d[0]['evidence']}")
    expect(all(any(f["function"] == "take_ab" for f in frames) for frames in d[0]["stacks"].values())
           and len(d[0]["stacks"]) == 2, f"stacks {d[0]['stacks']}")
    text = t.stdout
    expect("confirmed by the kernel" in text and "take_ab at watch_host.c:" in text and "left running" in text,
           text)


NOBODY = 65534


def hung_abba(ctx, as_user=(), uid=0):
    """The host's ABBA deadlock under the library, preloaded by hand (by
    `as_user`, a setpriv prefix, as user `uid`); returns the process and its
    pid once both threads wait and their requests are in its trace. Pids
    wrap: a file left at the pid's trace path by another user is not the
    host's, which then writes to standard error; a new host is started."""
    # Preloaded only once the user is changed: a root setpriv would make the
    # trace file its own.
    for _ in range(5):
        p = subprocess.Popen([*as_user, "env", f"LD_PRELOAD={ctx.lib}", ctx.host, "abba"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=ctx.env())
        pid = int(p.stdout.readline().split()[1])
        trace = h.default_trace(pid)
        foreign = lambda: owner_of(trace) != uid
        both_wait = lambda: len(waiting_tids(pid)) >= 2 and len(requests_in(trace)) >= 4
        if h.wait_until(lambda: foreign() or both_wait(), 30, poll=0.05) and not foreign():
            ctx.add_trace(trace)
            return p, pid
        p.kill()
        p.wait()
    raise Failure("no host got a trace of its own with both threads waiting")


def owner_of(path):
    try:
        return os.stat(path).st_uid
    except FileNotFoundError:
        return None


def requests_in(trace):
    try:
        with open(trace) as f:
            return [l for l in f if l.startswith("1|")]
    except OSError:
        return []


def waiting_tids(pid):
    """The host's threads asleep in a futex wait (its lock calls)."""
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                if int(tid) != pid and "futex" in f.read():
                    tids.append(int(tid))
        except OSError:
            pass
    return sorted(tids)


def tracer_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("TracerPid:"))


@cases
def check_examines_only_the_traces_author(ctx):
    """Having a trace open is not writing it: `derodu check` reads and
    attaches to a live process only when the trace's owner and the
    process's real and effective uid agree (root may check a user's process
    by that user's trace), and only for locks in the process's memory;
    otherwise it says why, the deadlock stays unconfirmed, and the process
    is never attached."""
    if os.geteuid() != 0:
        raise Skipped("needs root to act as another user")

    def given_away(trace, pid):
        os.chown(trace, NOBODY, NOBODY)
        return f"process {pid} runs as uid 0 (effective 0), but the trace {trace} belongs to uid {NOBODY}"

    def locks_outside(trace, pid):
        # The same two threads, said to wait on addresses the process never maps.
        a, b = waiting_tids(pid)
        with open(trace, "w") as f:
            f.write(f"1|10|1|{a}\n1|20|2|{b}\n1|20|3|{a}\n1|10|4|{b}\n")
        return f"lies outside the memory of process {pid}"

    rows = [("a root process holding a trace given to another user", (), given_away),
            ("a process whose trace names locks it does not map", (), locks_outside),
            ("another user's process and trace, checked by root",
             ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"), None)]
    for name, as_user, spoil in rows:
        p, pid = hung_abba(ctx, as_user, NOBODY if as_user else 0)
        trace = h.default_trace(pid)
        try:
            refusal = spoil(trace, pid) if spoil else None
            x = ctx.check(["--json"], trace, timeout=60)
            t = ctx.check([], trace, timeout=60)
            expect(p.poll() is None and tracer_of(pid) == 0, f"{name}: the process was not left running alone")
        finally:
            p.kill()
            p.wait()
        expect(x.status == 1, f"{name}: check exited {x.status}")
        d = h.process_entry(h.json_of(x.out, "check --json"), pid)["deadlocks"]
        text = t.stdout
        if refusal is None:
            expect(len(d) == 1 and d[0]["confirmed"] is True and len(d[0]["stacks"]) == 2,
                   f"{name}: deadlocks {d}")
            expect("confirmed by the kernel" in text and "left running" in text, f"{name}: {text}")
            continue
        expect(len(d) == 1 and d[0]["confirmed"] is None and d[0]["stacks"] == {} and d[0]["evidence"] == [],
               f"{name}: deadlocks {d}")
        expect(re.search(rf": not put to the kernel \((lock 0x[12]0 )?{re.escape(refusal)}\)\n", text)
               and "left running" not in text,
               f"{name}: expected the reason {refusal!r} in:\n{text}")


def thread_states(pid):
    """{tid: (state letter, tracer pid)} of the threads of `pid` now."""
    states = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return states
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except (FileNotFoundError, ProcessLookupError):
            continue
        states[int(tid)] = (fields["State"].split()[0], int(fields["TracerPid"]))
    return states


def signal_while_stacks_are_taken(ctx, sig):
    """Runs the host's A-B / B-A beside 1,000 idle threads under `derodu run
    --on-deadlock wait --stacks all`, and sends `sig` to derodu while it has
    threads of the program attached. Returns the program's pid, or None when
    every look came too late (the stacks were taken between two looks)."""
    # The run's traces go into the case's folder, which the cleanup removes.
    argv = [ctx.derodu, "run", "--lib", ctx.lib, "--output", os.path.join(ctx.dir, f"traces-{sig.name}"),
            "--deadlock-after", "0.3", "--on-deadlock", "wait", "--stacks", "all", "--", ctx.host, "abba-idle", "1000"]
    with open(os.path.join(ctx.dir, "stderr"), "wb") as err:  # 1,002 stacks outgrow a pipe
        d = subprocess.Popen(ctx.with_writer(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=ctx.env())
    pid = None
    try:
        pid = int(d.stdout.readline().split()[1])
        traced = lambda: any(tracer != 0 for _, tracer in thread_states(pid).values())
        if not h.wait_until(traced, 30, poll=0):
            os.kill(pid, signal.SIGKILL)
            return None
        d.send_signal(sig)
        d.wait(timeout=30)
        return pid
    except BaseException:
        if pid:
            os.kill(pid, signal.SIGKILL)
        raise
    finally:
        if d.poll() is None:
            d.kill()
            d.wait()


@cases
def derodu_signalled_while_stacks_are_taken(ctx):
    """derodu killed (SIGKILL) or asked to end (SIGTERM) while it holds the
    program's threads stopped for their stacks: no thread of the program is
    left stopped; it runs on as before, or ends of the signal passed on."""
    for sig in (signal.SIGKILL, signal.SIGTERM):
        for attempt in range(3):
            pid = signal_while_stacks_are_taken(ctx, sig)
            if pid is not None:
                break
        expect(pid is not None, f"{sig.name}: derodu was never seen with a thread attached")
        try:
            stopped = lambda: [tid for tid, (state, _) in thread_states(pid).items() if state in "tT"]
            left = h.wait_until(lambda: not stopped(), 10)
            expect(left, f"{sig.name}: {len(stopped())} threads of {len(thread_states(pid))} left stopped")
        finally:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def context_facts(trace):
    """The facts of the context file beside `trace`."""
    with open(trace + ".context") as f:
        return [json.loads(line) for line in f if line.strip()]


@cases
def relock_that_returns_is_no_deadlock(ctx):
    """A recursive mutex locked twice by its thread (an error-checking one:
    the relock refused), then 1.5 s of computing without a lock call: on
    record a self-deadlock, in the lock's memory none. The program runs to
    its end, and the kind that the watch read is in the context."""
    for mode in ("recursive", "errorcheck"):
        r = ctx.derodu_run(["--deadlock-after", "0.3"], [ctx.host, mode, "1500"])
        expect(r.status == 0 and "DEADLOCK" not in r.stderr, f"{mode}: exit status {r.status}")
        expect(r.doc["run"]["deadlock"] is None, f"{mode}: run {r.doc['run']}")
        p = h.process_entry(r.doc, int(r.one("pid")))
        expect(p["self_deadlocks"] == [], f"{mode}: self-deadlocks {p['self_deadlocks']}")
        kinds = [f["lock"]["kind"] for f in context_facts(p["file"]) if "lock" in f]
        expect(kinds == [mode], f"{mode}: lock facts {kinds}")


@cases
def run_stopped_in_a_recursive_relock(ctx):
    """The timeout stops the program while it computes holding its recursive
    mutex twice: the final report, and `check` afterwards with the context,
    find no self-deadlock; the trace alone (--no-context) cannot tell."""
    r = ctx.derodu_run(["--deadlock-after", "0.3", "--timeout", "1.5"], [ctx.host, "recursive", "30000"])
    expect(r.status == 128 + signal.SIGTERM, f"exit status {r.status}, not 143 (the timeout's SIGTERM)")
    p = h.process_entry(r.doc, int(r.one("pid")))
    expect(p["self_deadlocks"] == [] and r.doc["run"]["deadlock"] is None, f"self-deadlocks {p['self_deadlocks']}")
    for options, status in (([], 0), (["--no-context"], 1)):
        c = ctx.check(options, p["file"])
        said = "which it already holds" in c.stdout
        expect(c.status == status and said == (status == 1), f"check {options} exited {c.status}")


@cases
def check_live_recursive_relock(ctx):
    """`derodu check` on the trace of a program preloaded by hand while it
    computes holding its recursive mutex twice: no deadlock, exit 0."""
    p = subprocess.Popen([ctx.host, "recursive", "60000"], stdout=subprocess.PIPE, env=ctx.env(preload=ctx.lib))
    try:
        pid = int(p.stdout.readline().split()[1])
        trace = h.default_trace(pid)
        ctx.add_trace(trace)
        expect(p.stdout.readline().strip() == b"@computing", "the host did not start computing")
        runs = [ctx.check(options, trace) for options in ([], ["--json"])]
        expect(p.poll() is None, "the process did not stay running")
    finally:
        p.kill()
        p.wait()
    for c in runs:
        expect(c.status == 0 and "DEADLOCK" not in c.stdout, f"check exited {c.status}")
    expect(h.process_entry(h.json_of(runs[1].out, "check --json"), pid)["self_deadlocks"] == [], "self-deadlocks in --json")


def slices_to_the_end(timeline, prefix):
    """The lengths (ns) of the timeline's slices named `prefix`... that last
    until the end, sorted."""
    return sorted(round(e["dur"] * 1000) for e in timeline["traceEvents"]
                  if e.get("ph") == "X" and e["name"].startswith(prefix) and e["name"].endswith("(still at the end)"))


@cases
def hung_run_read_offline(ctx):
    """Runs that ended hung, read again afterwards with their context:
    report, check and the timeline give the run's own figures, the waits and
    holds still open measured to the end it recorded (the kill), the holds as
    bounds like the waits, and they say how the run ended: a deadlock the
    kernel confirmed, then the kill; or the timeout."""
    figures = ("wait_ns", "hold_ns", "open_waits", "wait_at_least", "open_holds", "hold_at_least")

    def row(name, program, options, killed_by, sig, ended_words):
        r = ctx.derodu_run(options, [ctx.host, *program])
        pid = int(r.one("pid"))
        run = h.process_entry(r.doc, pid)
        trace = run["file"]
        report = h.process_entry(h.json_of(ctx.run([ctx.derodu, "report", "--json", "--top", "0", trace]).out,
                                           "report --json"), pid)
        check = h.process_entry(h.json_of(ctx.check(["--json"], trace).out, "check --json"), pid)
        for ours, theirs in zip(run["lock_stats"], report["lock_stats"]):
            expect([ours.get(k) for k in figures] == [theirs.get(k) for k in figures],
                   f"report's figures differ from the run's: {theirs} against {ours}")
        end = run["end_state"]
        state = [(e["held"], e.get("held_for_ns"), e["waiting_for"], e.get("waited_ns")) for e in end]
        expect(state == [(e["held"], e.get("held_for_ns"), e["waiting_for"], e.get("waited_ns"))
                         for e in check["end_state"]],
               f"check's end state {check['end_state']} differs from the run's {end}")
        expect([d["waited_ns"] for d in check["deadlocks"]] == [d["waited_ns"] for d in run["deadlocks"]],
               f"check's deadlocks {check['deadlocks']} differ from the run's {run['deadlocks']}")
        held = {lock for e in end for lock in e["held"]}
        expect(held and all(s.get("hold_at_least") and s["hold_ns"]["total"] > 0
                            for s in report["lock_stats"] if s["address"] in held),
               f"locks held at the end ({held}) without a bound on their holds: {report['lock_stats']}")
        ended = report.get("run_end") or {}
        expect((ended.get("killed_by"), ended.get("signal")) == (killed_by, sig), f"run_end {ended}")
        confirmed = [sorted(d["locks"]) for d in ended.get("confirmed_deadlocks", [])]
        expect(confirmed == [sorted(d["locks"]) for d in run["deadlocks"]],
               f"confirmed deadlocks {confirmed}, the run's {run['deadlocks']}")
        for command in ("report", "check"):
            text = ctx.run([ctx.derodu, command, trace]).out.decode(errors="replace")
            expect(all(w in text for w in ended_words), f"{command} does not say how the run ended:\n{text}")
        timeline = h.json_of(ctx.run([ctx.derodu, "export", "--format", "chrome", trace]).out, "export")
        waits = sorted(e["waited_ns"] for e in end if e["waiting_for"])
        holds = sorted(ns for e in end for ns in e["held_for_ns"])
        expect((slices_to_the_end(timeline, "wait "), slices_to_the_end(timeline, "held by ")) == (waits, holds),
               f"the timeline's open waits and holds are not the run's {waits}, {holds}")

    h.table([
        ("deadlock", ["abba"], ["--deadlock-after", "0.3"], "deadlock", signal.SIGKILL,
         ["the kernel confirmed a deadlock on lock_", "; derodu killed the program (SIGKILL) at +"]),
        ("timeout", ["held", "30000"], ["--timeout", "0.3"], "timeout", signal.SIGTERM,
         ["run: derodu's --timeout stopped the program (SIGTERM) at +"]),
    ], row)

def options(ap):
    ap.add_argument("--derodu")
    ap.add_argument("--lib")
    ap.add_argument("--host")
    h.writer_option(ap)


if __name__ == "__main__":
    sys.exit(h.main(cases, __doc__, options, Session))
