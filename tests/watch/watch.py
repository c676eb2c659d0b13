#!/usr/bin/env python3
"""The live watch of `derodu run`: real programs that deadlock (or only look
as if they might) run under derodu; what it says while they run, its exit
status and its --json-file are checked.

Usage: watch.py --list
       watch.py --derodu PATH --lib PATH --host PATH CASE
"""
import argparse
import json
import re
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import traceback

CASES = {}


class Failure(Exception):
    pass


def expect(cond, msg):
    if not cond:
        raise Failure(msg)


class Run:
    def __init__(self, argv, status, out, err, doc):
        self.argv, self.status, self.out, self.err, self.doc = argv, status, out, err, doc

    def marker(self, key):
        for line in self.out.splitlines():
            if line.startswith(f"@{key} "):
                return int(line.split()[1])
        raise Failure(f"the host printed no @{key}: {self.out!r}")

    def describe(self):
        return f"$ {' '.join(self.argv)}\nstatus {self.status}\n--- stdout\n{self.out[-1500:]}\n--- stderr\n{self.err[-4000:]}"


class Ctx:
    def __init__(self, args):
        self.derodu, self.lib, self.host = args.derodu, args.lib, args.host
        self.dir = tempfile.mkdtemp(prefix="derodu-watch-")
        self.log = []
        self.traces = set()
        self.run_dirs = set()

    def env(self):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env["NO_COLOR"] = "1"
        return env

    def json_path(self):
        return os.path.join(self.dir, "run.json")

    def derodu_run(self, options, program, timeout=60):
        """`derodu run OPTIONS -- PROGRAM` with --json-file; PROGRAM: a list."""
        path = self.json_path()
        if os.path.exists(path):
            os.unlink(path)
        argv = [self.derodu, "run", "--lib", self.lib, "--json-file", path, *options, "--", *program]
        try:
            p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=self.env(), timeout=timeout)
        except subprocess.TimeoutExpired as e:
            self.log.append(Run(argv, "timeout", (e.stdout or b"").decode(), (e.stderr or b"").decode(), None))
            raise Failure(f"derodu run did not finish within {timeout} s")
        return self.finish(argv, p.returncode, p.stdout, p.stderr)

    def finish(self, argv, status, out, err):
        r = Run(argv, status, out.decode(errors="replace"), err.decode(errors="replace"), None)
        self.log.append(r)
        expect(isinstance(status, int) and status >= 0, f"derodu itself died of signal {-status}")
        self.note_traces(r)
        if os.path.exists(self.json_path()):
            with open(self.json_path()) as f:
                r.doc = json.load(f)
        return r

    def note_traces(self, r):
        """The traces of the run r's hosts, in the folder that the run said, to be removed."""
        found = re.search(r"^derodu: traces go to (\S+)/lock\.info\.PID", r.err, re.M)
        folder = found.group(1) if found else "/tmp"
        if found:
            self.run_dirs.add(folder)
        for line in r.out.splitlines():
            if line.startswith(("@pid ", "@child ")):
                pid = int(line.split()[1])
                self.traces.update({f"{folder}/lock.info.{pid}", f"{folder}/lock.info.{pid}.context"})

    def cleanup(self, keep):
        for t in self.traces:
            if not keep and os.path.exists(t):
                os.unlink(t)
        if not keep:
            subprocess.run(["rm", "-rf", self.dir])
            for folder in self.run_dirs:
                try:
                    os.rmdir(folder)
                except OSError:
                    pass


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def process_of(doc, pid):
    entries = [p for p in doc["processes"] if p["pid"] == pid]
    expect(len(entries) == 1, f"{len(entries)} process entries for pid {pid}: {[p['pid'] for p in doc['processes']]}")
    return entries[0]


EVIDENCE_KEYS = ["tid", "state", "futex", "owner", "lock_kind", "parked_after_pi_deadlock"]
FRAME_KEYS = ["address", "function", "file", "line", "module", "module_offset"]


def expect_caught(r, pid, threads, locks, states, frames):
    """A deadlock confirmed in process `pid`, killed: exit 137, the alert with
    names and stacks (each in one of `frames`), and the JSON's run and
    deadlock entries."""
    frames = (frames,) if isinstance(frames, str) else frames
    expect(r.status == 137, f"exit status {r.status}, not 137")
    expect(r.err.count("DEADLOCK in") == 1, "not one alert")
    alert = r.err[r.err.index("DEADLOCK in"):r.err.index("killing the program")]
    expect(f"pid {pid}" in alert and "confirmed by the kernel" in alert, f"alert: {alert}")
    for name in threads + locks:
        expect(name in alert, f"{name!r} not named in the alert: {alert}")
    for frame in frames:
        expect(f"{frame} at watch_host.c:" in alert, f"no frame {frame} with file and line: {alert}")
    run = r.doc["run"]
    expect(run["deadlock"]["pid"] == pid and run["deadlock"]["action"] == "kill" and run["exit_status"] == 137
           and run["timed_out"] is False, f"run {run}")
    p = process_of(r.doc, pid)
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
    expect("confirmed by the kernel" in r.err[r.err.index("killing the program"):], "final report not marked")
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


def deadlock_case(name, args, whose, threads, locks, states, frame):
    def run(ctx):
        program = ["sh", "-c", f"{ctx.host} abba; true"] if args == "sh" else [ctx.host, *args]
        r = ctx.derodu_run(["--deadlock-after", "0.5"], program)
        expect_caught(r, r.marker(whose), threads, locks, states, frame)
    run.__name__ = name
    case(run)


for name, row in DEADLOCKS.items():
    deadlock_case(name, *row)


@case
def cond_wait_cycle_then_real(ctx):
    """A cycle on record for three seconds that a condition wait makes false:
    nothing is said; once the sleeper is signalled the deadlock is real and
    caught."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "condcycle", "3000"])
    expect_caught(r, r.marker("pid"), ["sleeper (", "blocker ("], ["lock_a", "lock_b"], ["futex_wait"] * 2,
                  ("sleeper", "blocker"))
    expect(r.doc["run"]["deadlock"]["after_ns"] > 3e9, f"caught before the signal: {r.doc['run']['deadlock']}")


@case
def long_hold_is_no_deadlock(ctx):
    """A lock held for three seconds while three threads wait for it."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "held", "3000"])
    expect(r.status == 0 and "DEADLOCK" not in r.err, f"status {r.status}")
    expect(r.doc["run"]["deadlock"] is None, f"run {r.doc['run']}")


@case
def timeout_confirms_before_it_signals(ctx):
    """A timeout that comes before --deadlock-after: the deadlock at the end
    is confirmed and its stacks taken first, then SIGTERM as always."""
    r = ctx.derodu_run(["--deadlock-after", "30", "--timeout", "1"], [ctx.host, "abba"])
    expect(r.status == 143, f"exit status {r.status}, not 143 (SIGTERM)")
    alert, stopped = r.err.find("DEADLOCK in"), r.err.find("still running after 1 s")
    expect(0 <= alert < r.err.find("the timeout ends it") < stopped, "no alert before the timeout's message")
    expect("take_ab at watch_host.c:" in r.err[alert:stopped], r.err[alert:stopped])
    run = r.doc["run"]
    expect(run["timed_out"] is True and run["deadlock"]["action"] == "kill", f"run {run}")
    d = process_of(r.doc, r.marker("pid"))["deadlocks"]
    expect(len(d) == 1 and d[0]["confirmed"] is True and len(d[0]["stacks"]) == 2, f"deadlocks {d}")


@case
def long_wait_is_told_once(ctx):
    """Three threads wait more than 10 s for a lock that is held, with no
    deadlock: one line each says who waits for what, once."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "held", "10700"])
    expect(r.status == 0 and "DEADLOCK" not in r.err, f"status {r.status}")
    told = [l for l in r.err.splitlines() if "with no deadlock" in l]
    expect(len(told) == 3, f"{len(told)} lines about the long waits: {told}")
    expect(all("waiter (" in l and "lock_a (" in l and "held by " in l for l in told), told)


@case
def program_ends_while_watched(ctx):
    """The deadlocked program ends by itself around the confirmation and the
    attach: derodu neither crashes nor claims what it did not see."""
    for delay in ("450", "520", "600", "700"):
        r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "abba-ends", delay])
        expect(r.status in (3, 137), f"exit status {r.status} with the end after {delay} ms")
        expect((r.status == 137) == (r.doc["run"]["deadlock"] is not None), f"run {r.doc['run']}")


@case
def wait_then_ctrl_c(ctx):
    """--on-deadlock wait leaves the program hung; Ctrl-C (SIGINT to the
    terminal's process group) ends it, and the report holds the deadlock."""
    path = ctx.json_path()
    argv = [ctx.derodu, "run", "--lib", ctx.lib, "--json-file", path, "--deadlock-after", "0.3",
            "--on-deadlock", "wait", "--", ctx.host, "abba"]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=ctx.env(), start_new_session=True)
    err, deadline = b"", time.monotonic() + 20
    sel = selectors.DefaultSelector()
    sel.register(p.stderr, selectors.EVENT_READ)
    while b"--on-deadlock wait" not in err and time.monotonic() < deadline:
        if sel.select(deadline - time.monotonic()):
            chunk = os.read(p.stderr.fileno(), 65536)
            if not chunk:
                break
            err += chunk
    try:
        expect(b"--on-deadlock wait" in err, f"no alert within 20 s: {err!r}")
        time.sleep(0.5)
        expect(p.poll() is None, "derodu did not wait")
        os.killpg(p.pid, signal.SIGINT)
        out, rest = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    r = ctx.finish(argv, p.returncode, out, err + rest)
    expect(r.status == 128 + signal.SIGINT, f"exit status {r.status}, not the program's 130")
    expect(r.doc["run"]["deadlock"]["action"] == "wait", f"run {r.doc['run']}")
    p = process_of(r.doc, r.marker("pid"))
    expect(p["deadlocks"] and p["deadlocks"][0]["confirmed"] is True, f"deadlocks {p['deadlocks']}")


@case
def thousand_thread_ring(ctx):
    """1,000 threads in one cycle: each thread's stack, or a note saying why
    it was not taken (the 2 s budget)."""
    r = ctx.derodu_run(["--deadlock-after", "0.5"], [ctx.host, "ring", "1000"], timeout=120)
    expect(r.status == 137, f"exit status {r.status}")
    alert = r.err[r.err.index("DEADLOCK in"):r.err.index("killing the program")]
    expect("of 1000 threads" in alert, alert[:300])
    # One block per thread: its stack, a note why there is none, or a stack
    # that the budget cut short, which says so.
    blocks = re.split(r"\n(?=  \S.* waits for )", alert)[1:]
    told = [b for b in blocks if "in the program: ring_member" in b or "no stack:" in b or "(cut short: out of time)" in b]
    expect(len(blocks) == 1000 and len(told) == 1000,
           f"{len(blocks)} waits, {len(told)} stacks or notes; first without: "
           f"{next((b for b in blocks if b not in told), '')[:400]}")


@case
def check_live_hung_process(ctx):
    """`derodu check` on the trace of a hung process started with LD_PRELOAD
    by hand: confirmed with stacks at once, and the process left running."""
    env = dict(ctx.env(), LD_PRELOAD=ctx.lib)
    p = subprocess.Popen([ctx.host, "abba"], stdout=subprocess.PIPE, env=env)
    try:
        pid = int(p.stdout.readline().split()[1])
        trace = f"/tmp/lock.info.{pid}"
        ctx.traces.update({trace})
        time.sleep(0.5)
        x = subprocess.run([ctx.derodu, "check", "--json", trace], capture_output=True, env=ctx.env(), timeout=30)
        t = subprocess.run([ctx.derodu, "check", trace], capture_output=True, env=ctx.env(), timeout=30)
        expect(p.poll() is None, "the process did not stay running")
    finally:
        p.kill()
        p.wait()
    ctx.log.append(Run(["derodu", "check", trace], x.returncode, x.stdout.decode(), x.stderr.decode(), None))
    expect(x.returncode == 1, f"check exited {x.returncode}")
    d = process_of(json.loads(x.stdout), pid)["deadlocks"]
    expect(len(d) == 1 and d[0]["confirmed"] is True, f"deadlocks {d}")
    expect([e["state"] for e in d[0]["evidence"]] == ["futex_wait"] * 2, f"evidence {d[0]['evidence']}")
    expect(all(any(f["function"] == "take_ab" for f in frames) for frames in d[0]["stacks"].values())
           and len(d[0]["stacks"]) == 2, f"stacks {d[0]['stacks']}")
    text = t.stdout.decode()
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
        trace = f"/tmp/lock.info.{pid}"
        deadline = time.monotonic() + 30
        while len(waiting_tids(pid)) < 2 or len(requests_in(trace)) < 4:
            if time.monotonic() > deadline or os.stat(trace).st_uid != uid:
                break
            time.sleep(0.05)
        else:
            ctx.traces.update({trace})
            return p, pid
        p.kill()
        p.wait()
    raise Failure("no host got a trace of its own with both threads waiting")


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


@case
def check_examines_only_the_traces_author(ctx):
    """Having a trace open is not writing it: `derodu check` reads and
    attaches to a live process only when the trace's owner and the
    process's real and effective uid agree (root may check a user's process
    by that user's trace), and only for locks in the process's memory;
    otherwise it says why, the deadlock stays unconfirmed, and the process
    is never attached."""
    if os.geteuid() != 0:
        print("needs root to act as another user")
        sys.exit(77)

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
        trace = f"/tmp/lock.info.{pid}"
        try:
            refusal = spoil(trace, pid) if spoil else None
            x = subprocess.run([ctx.derodu, "check", "--json", trace], capture_output=True, env=ctx.env(), timeout=60)
            t = subprocess.run([ctx.derodu, "check", trace], capture_output=True, env=ctx.env(), timeout=60)
            expect(p.poll() is None and tracer_of(pid) == 0, f"{name}: the process was not left running alone")
        finally:
            p.kill()
            p.wait()
        ctx.log.append(Run(["derodu", "check", trace], t.returncode, t.stdout.decode(), t.stderr.decode(), None))
        expect(x.returncode == 1, f"{name}: check exited {x.returncode}")
        d = process_of(json.loads(x.stdout), pid)["deadlocks"]
        text = t.stdout.decode()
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


def wait_until(what, deadline_s, poll_s=0.02):
    deadline = time.monotonic() + deadline_s
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(poll_s)
    return True


def signal_while_stacks_are_taken(ctx, sig):
    """Runs the host's A-B / B-A beside 1,000 idle threads under `derodu run
    --on-deadlock wait --stacks all`, and sends `sig` to derodu while it has
    threads of the program attached. Returns the program's pid, or None when
    every look came too late (the stacks were taken between two looks)."""
    # The run's traces go into the case's folder, which the cleanup removes.
    argv = [ctx.derodu, "run", "--lib", ctx.lib, "--output", os.path.join(ctx.dir, f"traces-{sig.name}"),
            "--deadlock-after", "0.3", "--on-deadlock", "wait", "--stacks", "all", "--", ctx.host, "abba-idle", "1000"]
    with open(os.path.join(ctx.dir, "stderr"), "wb") as err:  # 1,002 stacks outgrow a pipe
        d = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, env=ctx.env())
    pid = None
    try:
        pid = int(d.stdout.readline().split()[1])
        traced = lambda: any(tracer != 0 for _, tracer in thread_states(pid).values())
        if not wait_until(traced, 30, poll_s=0):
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


@case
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
            left = wait_until(lambda: not stopped(), 10)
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


@case
def relock_that_returns_is_no_deadlock(ctx):
    """A recursive mutex locked twice by its thread (an error-checking one:
    the relock refused), then 1.5 s of computing without a lock call: on
    record a self-deadlock, in the lock's memory none. The program runs to
    its end, and the kind that the watch read is in the context."""
    for mode in ("recursive", "errorcheck"):
        r = ctx.derodu_run(["--deadlock-after", "0.3"], [ctx.host, mode, "1500"])
        expect(r.status == 0 and "DEADLOCK" not in r.err, f"{mode}: exit status {r.status}")
        expect(r.doc["run"]["deadlock"] is None, f"{mode}: run {r.doc['run']}")
        p = process_of(r.doc, r.marker("pid"))
        expect(p["self_deadlocks"] == [], f"{mode}: self-deadlocks {p['self_deadlocks']}")
        kinds = [f["lock"]["kind"] for f in context_facts(p["file"]) if "lock" in f]
        expect(kinds == [mode], f"{mode}: lock facts {kinds}")


@case
def run_stopped_in_a_recursive_relock(ctx):
    """The timeout stops the program while it computes holding its recursive
    mutex twice: the final report, and `check` afterwards with the context,
    find no self-deadlock; the trace alone (--no-context) cannot tell."""
    r = ctx.derodu_run(["--deadlock-after", "0.3", "--timeout", "1.5"], [ctx.host, "recursive", "30000"])
    expect(r.status == 128 + signal.SIGTERM, f"exit status {r.status}, not 143 (the timeout's SIGTERM)")
    p = process_of(r.doc, r.marker("pid"))
    expect(p["self_deadlocks"] == [] and r.doc["run"]["deadlock"] is None, f"self-deadlocks {p['self_deadlocks']}")
    for options, status in (([], 0), (["--no-context"], 1)):
        c = subprocess.run([ctx.derodu, "check", *options, p["file"]], capture_output=True, env=ctx.env(), timeout=30)
        ctx.log.append(Run(["derodu", "check", *options, p["file"]], c.returncode, c.stdout.decode(),
                           c.stderr.decode(), None))
        said = b"which it already holds" in c.stdout
        expect(c.returncode == status and said == (status == 1), f"check {options} exited {c.returncode}")


@case
def check_live_recursive_relock(ctx):
    """`derodu check` on the trace of a program preloaded by hand while it
    computes holding its recursive mutex twice: no deadlock, exit 0."""
    env = dict(ctx.env(), LD_PRELOAD=ctx.lib)
    p = subprocess.Popen([ctx.host, "recursive", "60000"], stdout=subprocess.PIPE, env=env)
    try:
        pid = int(p.stdout.readline().split()[1])
        trace = f"/tmp/lock.info.{pid}"
        ctx.traces.update({trace})
        expect(p.stdout.readline().strip() == b"@computing", "the host did not start computing")
        runs = [subprocess.run([ctx.derodu, "check", *options, trace], capture_output=True, env=ctx.env(),
                               timeout=30) for options in ([], ["--json"])]
        expect(p.poll() is None, "the process did not stay running")
    finally:
        p.kill()
        p.wait()
    for c in runs:
        ctx.log.append(Run(["derodu", "check", trace], c.returncode, c.stdout.decode(), c.stderr.decode(), None))
        expect(c.returncode == 0 and b"DEADLOCK" not in c.stdout, f"check exited {c.returncode}")
    expect(process_of(json.loads(runs[1].stdout), pid)["self_deadlocks"] == [], "self-deadlocks in --json")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--derodu")
    ap.add_argument("--lib")
    ap.add_argument("--host")
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    args = ap.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    ctx = Ctx(args)
    ok = False
    try:
        CASES[args.case](ctx)
        ok = True
    except Exception as e:
        if not isinstance(e, Failure):
            traceback.print_exc()
        print(f"FAIL {args.case}: {e}\n")
        for r in ctx.log[-3:]:
            print(r.describe(), "\n")
    finally:
        ctx.cleanup(keep=not ok)
    if ok:
        print(f"ok {args.case}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
