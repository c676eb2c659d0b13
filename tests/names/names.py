#!/usr/bin/env python3
"""Naming end to end: hosts that take locks in every kind of storage, traced
by the real library; the names derodu gives their locks and threads must be
the expressions the hosts print (what a debugger prints for each lock).

Usage: names.py --list [--sanitized]
       names.py --derodu PATH --lib PATH --plugin PATH --shared PATH
                --host NAME=PATH... CASE

Hosts print "@" lines; see tests/names/hosts/names_host.h.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import Failure, Skipped, expect, norm  # noqa: E402

cases = h.Cases()


def trace_dir_of(pid):
    """Where the library in the live process pid writes its trace: the folder
    that `derodu run` gave it, else /tmp."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"DERODU_TRACE_DIR=") and len(entry) > len(b"DERODU_TRACE_DIR="):
                return entry.partition(b"=")[2].decode()
    return "/tmp"


class Host:
    """A host running under the tracing library, stopped at "@ready" until
    close() (its process, threads and mappings alive for the live path).
    `launcher`: the command that runs it (`derodu run`), if any."""

    def __init__(self, ctx, path, *args, launcher=()):
        env = ctx.env(preload=None if launcher else ctx.lib)
        self.path, self.args, self.recorded = path, args, bool(launcher)
        self.proc = subprocess.Popen([*ctx.with_writer(launcher), path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if launcher else None, env=env, text=True)
        self.pid = None
        self.locks = []    # (address, symbol, offset, local, expression)
        self.threads = {}  # tid -> name
        self.start = None
        self.child, self.child_locks = None, []  # a forked child's pid and locks
        for line in self.proc.stdout:
            words = line.rstrip("\n").split(" ")
            if words[0] == "@ready":
                return
            if words[0] == "@lock":
                lock = (norm(words[1]), words[2], int(words[3]), words[4] == "1", " ".join(words[5:]))
                (self.child_locks if self.child else self.locks).append(lock)
            elif words[0] == "@child":
                self.child = int(words[1])
            elif words[0] == "@thread":
                self.threads[words[1]] = " ".join(words[2:])
            elif words[0] == "@pid":
                self.pid = int(words[1])
                self.trace = f"{trace_dir_of(self.pid)}/lock.info.{self.pid}"
                ctx.add_trace(self.trace)
                if os.path.dirname(self.trace) != "/tmp":  # the run's own
                    ctx.run_dirs.add(os.path.dirname(self.trace))
            elif words[0] == "@start":
                self.start = int(words[1], 16)
            elif words[0] == "@await":
                self.go_on(ctx, words[1])
        self.close()
        raise Failure(f"{path} ended before it was ready (status {self.proc.returncode})")

    def go_on(self, ctx, step):
        """Lets the host go on past "@await STEP": at once when nothing
        records it, else once the run has recorded what the step needs."""
        if self.recorded:
            await_recorded(ctx, self, step)
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def close(self):
        """Lets the host end; returns what its launcher wrote on standard error."""
        if self.proc.stdin.closed:
            return ""
        self.proc.stdin.close()
        self.proc.stdout.read()
        err = self.proc.stderr.read() if self.proc.stderr else ""
        status = self.proc.wait(timeout=30)
        expect(status == 0, f"{self.path} exited with {status}\n{err}")
        return err


class Session(h.Session):
    def __init__(self, args):
        super().__init__(args, "derodu-names-")
        self.plugin, self.shared = os.path.realpath(args.plugin), os.path.realpath(args.shared)
        self.hosts = h.hosts_of(args)

    def derodu_json(self, *argv):
        r = self.run([self.derodu, *argv])
        expect(r.status == 0, f"derodu {' '.join(argv)}: status {r.status}\n{r.stderr}")
        return h.json_of(r.out, f"derodu {' '.join(argv)}"), r.stderr

    def report_live(self, host):
        """`derodu report --json` on a running host's trace, which has no
        context file: names come from the live process."""
        # A context left by an earlier process with this pid names another
        # file: derodu says so once and names the live process instead.
        stale = os.path.exists(host.trace + ".context")
        out, err = self.derodu_json("report", "--json", host.trace)
        if stale:
            line = (f"derodu: {host.trace}.context was written for an earlier trace of that name "
                    "(its pid was reused): ignored\n")
            expect(line in err, f"a stale {host.trace}.context was not set aside:\n{err}")
            err = err.replace(line, "", 1)
        expect(len(out["processes"]) == 1, f"{len(out['processes'])} processes in {out}")
        entry = out["processes"][0]
        expect(entry["context"] == f"/proc/{host.pid}", f"named from {entry['context']}, not the live process")
        return entry, err


def run_host(ctx, path, *args):
    """A host under `derodu run`, ended once the run has recorded all that
    the cases name it by: the late plugin among its mappings, each thread's
    last name, the forked child with its thread and mappings (the run reads
    them at least every 100 ms while a program runs)."""
    host = Host(ctx, path, *args, launcher=(ctx.derodu, "run", "--no-report", "--lib", ctx.lib, "--"))
    try:
        await_recorded(ctx, host)
    finally:
        host.close()
    return host


def await_recorded(ctx, host, step=None):
    if not h.wait_until(lambda: not unrecorded(ctx, host, step), 30):
        raise Failure(f"the run did not record {unrecorded(ctx, host, step)} of {host.trace} within 30 s")


def unrecorded(ctx, host, step=None):
    """What the run has not yet recorded in the host's context, in words:
    what the host's step needs ("maps": its first mappings; "child": the
    forked child), or (None) all that the cases name it by."""
    facts = [json.loads(line) for line in context_lines(host.trace + ".context")]
    maps = {}
    for m in (f["maps"] for f in facts if "maps" in f):
        maps.setdefault(m["pid"], set()).update(x["path"] for x in m["mappings"])
    names = {}
    for t in (f.get("thread") or f.get("rename") for f in facts if "thread" in f or "rename" in f):
        names[str(t["tid"])] = t["name"]
    if step == "maps":
        return "" if host.pid in maps else "the first mappings"
    missing = []
    modules = {os.path.realpath(host.path)} | ({ctx.plugin} & set(host.args))
    if step is None and not modules <= maps.get(host.pid, set()):
        missing.append(f"the mappings of {sorted(modules - maps.get(host.pid, set()))}")
    if step is None:
        missing += [f"thread {tid} named {name!r}" for tid, name in host.threads.items() if names.get(tid) != name]
    if host.child is not None:
        if not any(f["child"]["pid"] == host.child for f in facts if "child" in f):
            missing.append(f"child {host.child}")
        if host.child not in maps or str(host.child) not in names:
            missing.append(f"the thread and mappings of child {host.child}")
    return ", ".join(missing)


def context_lines(path):
    """The complete lines of a context that may be growing."""
    try:
        with open(path) as f:
            return [line for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def debugger_names(host, program, source, ctx):
    """What each lock must be named, from the host's own lines: the
    expression, the file it lies in and where it is declared."""
    want = {}
    for address, symbol, offset, local, expression in host.locks:
        if expression in ("heap", "stack"):
            want[address] = None
            continue
        if expression.startswith("plugin_locks"):
            want[address] = (expression, ctx.plugin, "names_late_plugin.c:")
        elif expression.startswith(("shared_lock", "registry")):
            want[address] = (expression, ctx.shared, "names_shared.c:")
        else:
            want[address] = (expression, program, source + ":")
    return want


def expect_lock_names(entry, want):
    names = entry["lock_names"]
    for address, expected in want.items():
        got = names.get(address)
        if expected is None:
            expect(got is None, f"{address} (heap or stack) named {got}")
            continue
        name, module, declared = expected
        expect(got is not None, f"{name} ({address}) has no name; lock_names: {json.dumps(names, indent=1)}")
        expect(got["name"] == name, f"{address}: named {got['name']!r}, a debugger says {name!r}")
        expect(got["module"] == module, f"{name}: module {got['module']}, expected {module}")
        if declared is None:
            expect(got["declared_at"] is None, f"{name}: declared_at {got['declared_at']}, expected null")
        else:
            expect((got["declared_at"] or "").startswith(declared),
                   f"{name}: declared_at {got['declared_at']}, expected {declared}...")
    expect(set(names) <= set(want), f"names for locks the host did not take: {set(names) - set(want)}")


def expect_process_facts(entry, host, context, parent):
    expect(entry["pid"] == host.pid, f"pid {entry['pid']}, expected {host.pid}")
    expect(entry["context"] == context, f"context {entry['context']!r}, expected {context!r}")
    expect(entry["program"] == os.path.realpath(host.path), f"program {entry['program']}, expected {host.path}")
    expect(entry["command_line"] and entry["command_line"][0] == host.path,
           f"command_line {entry['command_line']}, expected {host.path} first")
    expect(entry["parent_pid"] == parent, f"parent_pid {entry['parent_pid']}, expected {parent}")
    expect(entry["forked_from"] is None, f"forked_from {entry['forked_from']}")
    want = dict(host.threads)
    expect({"philosopher-1", "philosopher-2"} <= set(want.values()), f"host threads {want}")
    expect(entry["thread_names"] == want, f"thread_names {entry['thread_names']}, expected {want}")


def live_case(ctx, host_name, source):
    program = os.path.realpath(ctx.hosts[host_name])
    args = [ctx.plugin] if source.endswith(".c") else []
    host = Host(ctx, ctx.hosts[host_name], *args)
    try:
        entry, err = ctx.report_live(host)
        expect_lock_names(entry, debugger_names(host, program, source, ctx))
        expect_process_facts(entry, host, f"/proc/{host.pid}", os.getpid())
        expect(err.strip() == "", f"warnings: {err}")
        text = ctx.run([ctx.derodu, "report", "--top", "0", host.trace]).stdout
        tids = {name: tid for tid, name in host.threads.items()}
        expect(f"philosopher-1 ({tids['philosopher-1']})" in text, f"no named thread in the text:\n{text}")
        expect("  LOCK" in text and " NAME " in text, f"no NAME column in the text:\n{text}")
    finally:
        host.close()


@cases.sanitized
def live_c_program(ctx):
    live_case(ctx, "c", "names_host.c")


@cases
def live_cpp_program(ctx):
    live_case(ctx, "cpp", "names_host.cpp")


@cases
def live_separate_debug_file(ctx):
    live_case(ctx, "debuglink", "names_host.c")


@cases
def live_stripped_program(ctx):
    """Without DWARF: the dynamic symbol and offset, else module + offset."""
    program = os.path.realpath(ctx.hosts["stripped"])
    host = Host(ctx, ctx.hosts["stripped"], ctx.plugin)
    try:
        entry, _ = ctx.report_live(host)
        want = debugger_names(host, program, "names_host.c", ctx)
        for address, symbol, offset, local, expression in host.locks:
            if want[address] is None or want[address][1] != program:
                continue  # the libraries keep their debug information
            if local:
                name = f"{os.path.basename(program)}+{int(address, 16) - host.start:#x}"
            else:
                name = symbol if offset == 0 else f"{symbol}+{offset}"
            want[address] = (name, program, None)
        expect_lock_names(entry, want)
        symbols = {entry["lock_names"][a]["name"]: entry["lock_names"][a]["symbol"] for a in want if want[a]}
        expect(symbols.get("slots+200") == "slots", f"symbols: {symbols}")
    finally:
        host.close()


@cases
def live_rebuilt_program(ctx):
    """The program's file replaced while it runs (a rebuild): its build-id
    differs, so no names from it and one warning; its libraries still name
    their locks."""
    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.join(tmp, "names_host_c")
        shutil.copy2(ctx.hosts["c"], program)
        host = Host(ctx, program, ctx.plugin)
        try:
            rebuilt = program + ".new"
            shutil.copy2(ctx.hosts["cpp"], rebuilt)
            os.rename(rebuilt, program)
            entry, err = ctx.report_live(host)
            modules = {n["module"] for n in entry["lock_names"].values()}
            expect(modules == {ctx.plugin, ctx.shared}, f"named from {modules}")
            lines = [l for l in err.splitlines() if l.strip()]
            expect(len(lines) == 1 and program in lines[0] and "build-id" in lines[0],
                   f"expected one warning about {program}'s build-id, got: {err}")
        finally:
            host.close()


def recorded_case(ctx, host_name, source):
    program = os.path.realpath(ctx.hosts[host_name])
    args = [ctx.plugin] if source.endswith(".c") else []
    host = run_host(ctx, ctx.hosts[host_name], *args)
    out, err = ctx.derodu_json("report", "--json", host.trace)
    entry = h.process_entry(out, host.pid)
    expect_lock_names(entry, debugger_names(host, program, source, ctx))
    expect_process_facts(entry, host, host.trace + ".context", host.proc.pid)
    expect(err.strip() == "", f"warnings: {err}")


@cases.sanitized
def recorded_c_program(ctx):
    """What `derodu run` recorded names the locks after the program ended,
    the plugin it opened late among them."""
    recorded_case(ctx, "c", "names_host.c")


@cases
def recorded_cpp_program(ctx):
    recorded_case(ctx, "cpp", "names_host.cpp")


@cases
def recorded_program_rebuilt_after_the_run(ctx):
    """A program rebuilt after its run: its build-id no longer matches the
    recorded one, so no names from it and one warning, in the text as in the
    JSON; its libraries still name their locks."""
    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.join(tmp, "names_host_c")
        shutil.copy2(ctx.hosts["c"], program)
        host = run_host(ctx, program, ctx.plugin)
        rebuilt = program + ".new"
        shutil.copy2(ctx.hosts["cpp"], rebuilt)
        os.rename(rebuilt, program)
        out, err = ctx.derodu_json("report", "--json", host.trace)
        modules = {n["module"] for n in h.process_entry(out, host.pid)["lock_names"].values()}
        expect(modules == {ctx.plugin, ctx.shared}, f"named from {modules}")
        for argv in (["report", "--json"], ["check"]):
            r = ctx.run([ctx.derodu, *argv, host.trace])
            lines = [l for l in r.stderr.splitlines() if l.strip()]
            expect(len(lines) == 1 and program in lines[0] and "build-id" in lines[0],
                   f"derodu {argv[0]}: expected one warning about {program}'s build-id, got: {r.stderr}")


@cases
def live_path_only_for_the_process_writing_the_trace(ctx):
    """No names from /proc for a trace whose process has ended, nor for a
    copy of a live process's trace (a pid is reused; the copy is not the
    file it writes)."""
    host = Host(ctx, ctx.hosts["c"], ctx.plugin)
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(host.trace))
        try:
            shutil.copy2(host.trace, copy)
            entry, _ = ctx.derodu_json("report", "--json", copy)
            entry = entry["processes"][0]
            expect(entry["context"] is None and entry["lock_names"] == {}, f"the copy was named: {entry['context']}")
            host.close()
            entry, _ = ctx.derodu_json("report", "--json", host.trace)
            entry = entry["processes"][0]
            expect(entry["context"] is None and entry["lock_names"] == {} and entry["thread_names"] == {},
                   f"an ended process's trace was named: {entry['context']}")
        finally:
            host.close()


@cases
def recorded_forked_child(ctx):
    """A child forked without exec writes into its parent's trace: with the
    context it is its own process, running its parent's program, its locks
    named from the mappings it shares with its parent."""
    if ctx.writer != "flushed":
        raise Skipped("only the flushed writer has a forked child write into its parent's trace (the mapped one "
                      "starts a trace of its own at the fork: e2e.forked_child_own_file)")
    program = os.path.realpath(ctx.hosts["c"])
    host = run_host(ctx, ctx.hosts["c"], ctx.plugin, "fork")
    expect(host.child is not None, "the host forked no child")
    seen = [json.loads(l) for l in open(host.trace + ".context")]
    expect(any("child" in f and f["child"]["pid"] == host.child for f in seen),
           f"the run did not see child {host.child}")
    out, err = ctx.derodu_json("report", "--json", host.trace)
    child = h.process_entry(out, host.child)
    expect(child["forked_from"] == host.pid, f"forked_from {child['forked_from']}, expected {host.pid}")
    expect(child["parent_pid"] == host.pid, f"parent_pid {child['parent_pid']}, expected {host.pid}")
    expect(child["program"] == program, f"program {child['program']}, expected {program}")
    expect(child["file"] == host.trace, f"file {child['file']}, expected {host.trace}")
    want = {a: (e, program, "names_host.c:") for a, _, _, _, e in host.child_locks}
    expect(set(child["lock_names"]) == set(want), f"child's lock_names {child['lock_names']}")
    expect_lock_names(child, want)
    expect(list(child["thread_names"]) == [str(host.child)],
           f"child's thread_names {child['thread_names']}, expected its one thread {host.child}")
    parent = h.process_entry(out, host.pid)
    expect(parent["thread_names"] == host.threads, f"parent's thread_names {parent['thread_names']}")
    expect(str(host.child) not in parent["thread_names"], "the child's thread counted with its parent")
    # Opposite orders in two processes: no potential deadlock; read as
    # one process (the trace alone), the same lines make one.
    for options, want in ((), 0), (("--no-context",), 1):
        status = ctx.run([ctx.derodu, "check", *options, host.trace]).status
        expect(status == want, f"check {' '.join(options)} exited {status}, expected {want}")


NOBODY = 65534


@cases
def another_users_context_is_read_with_that_users_access(ctx):
    """Root reading another user's trace and context opens the files that the
    context names with that user's access, never root's, and never waits on
    one: the program named through a copy that user may read names its locks;
    a copy only root may read, and a FIFO (whose open would wait for ever),
    name none, each with one warning."""
    if os.geteuid() != 0:
        raise Skipped("needs root to act for another user")
    program = os.path.realpath(ctx.hosts["c"])
    host = run_host(ctx, ctx.hosts["c"], ctx.plugin)
    folder = ctx.tmpdir()
    try:
        os.chmod(folder, 0o755)
        trace = os.path.join(folder, os.path.basename(host.trace))
        shutil.copyfile(host.trace, trace)
        os.chown(trace, NOBODY, NOBODY)
        with open(host.trace + ".context") as f:
            recorded = f.read()
        in_program = {address for address, _, _, _, expression in host.locks
                      if expression not in ("heap", "stack")
                      and not expression.startswith(("plugin_locks", "shared_lock", "registry"))}
        expect(in_program, f"the host took no lock in its program: {host.locks}")
        for kind, mode in (("a copy it may read", 0o644), ("a copy only root may read", 0o600), ("a FIFO", None)):
            stand_in = os.path.join(folder, kind.replace(" ", "-"))
            if mode is None:
                os.mkfifo(stand_in)
            else:
                shutil.copyfile(program, stand_in)
                os.chmod(stand_in, mode)
            facts = [json.loads(line) for line in recorded.splitlines()]
            for fact in facts:
                for m in fact.get("maps", {}).get("mappings", []):
                    if m["path"] == program:
                        m["path"] = stand_in
            context = trace + ".context"
            with open(context, "w") as f:
                f.write("".join(json.dumps(fact) + "\n" for fact in facts))
            os.chown(context, NOBODY, NOBODY)
            try:
                r = ctx.run([ctx.derodu, "report", "--json", trace], timeout=30)
            except Failure:
                raise Failure(f"{kind}: derodu report waited on the file the context names")
            expect(r.status == 0, f"{kind}: report exited {r.status}: {r.stderr}")
            names = h.process_entry(json.loads(r.stdout), host.pid)["lock_names"]
            named = {a for a, n in names.items() if n["module"] == stand_in}
            if mode == 0o644:
                expect(named == in_program and r.stderr == "", f"{kind}: named {named} of {in_program}; {r.stderr}")
            else:
                expect(not named, f"{kind}: locks named from it: {named}")
                expect(r.stderr == f"derodu: {stand_in}: cannot be read as an ELF file: no lock names from it\n",
                       f"{kind}: standard error {r.stderr!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def options(ap):
    ap.add_argument("--derodu")
    ap.add_argument("--lib")
    ap.add_argument("--plugin")
    ap.add_argument("--shared")
    h.host_option(ap)
    h.writer_option(ap)


if __name__ == "__main__":
    sys.exit(h.main(cases, __doc__, options, Session))
