#!/usr/bin/env python3
"""Call sites end to end: hosts that take locks from known code under
`derodu run`; each lock's sites in the report must be that code, with the
requests, waits and holds that the host made there. Which code an address
is comes from addr2line, a peer tool, on the module the host says it loaded.

Usage: sites.py --list [--sanitized]
       sites.py --derodu PATH --lib PATH --addr2line PATH --plugin PATH
                --host NAME=PATH... CASE

Hosts print "@" lines; see tests/sites/hosts/sites_host.cpp.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import Failure, expect, norm  # noqa: E402

cases = h.Cases()


class Session(h.Session):
    def __init__(self, args):
        super().__init__(args, "derodu-sites-")
        self.addr2line, self.plugin = args.addr2line, os.path.realpath(args.plugin)
        self.hosts = h.hosts_of(args)

    def report(self, trace, *options):
        r = self.run([self.derodu, "report", "--top", "0", *options, trace])
        expect(r.status == 0, f"report exited {r.status}: {r.stderr.strip()[-400:]}")
        return r

    def code_at(self, module, offset):
        """addr2line's functions at `offset` in `module`, innermost inlined
        first, as (function, file, line)."""
        r = self.run([self.addr2line, "-f", "-i", "-C", "-e", module, hex(offset)])
        lines = r.out.decode().splitlines()
        frames = []
        for function, where in zip(lines[0::2], lines[1::2]):
            path, _, line = where.partition(":")
            frames.append((function, os.path.basename(path), line.split(" ")[0]))
        return frames


class Ran:
    """What a host said and where its trace is."""

    def __init__(self):
        self.pid, self.modules, self.locks, self.trace = None, {}, [], None

    def module_of(self, address):
        """The module (path, base) that holds `address`: the one loaded
        highest below it."""
        below = [(base, path) for path, base in self.modules.items() if base <= address]
        expect(below, f"{address:#x} lies in no module the host told of: {self.modules}")
        base, path = max(below)
        return path, base


def trace_dir_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"DERODU_TRACE_DIR="):
                return entry.partition(b"=")[2].decode()
    return "/tmp"


def mapped_in_context(context, path):
    try:
        with open(context) as f:
            facts = [json.loads(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return False
    return any(m["path"] == path for f in facts if "maps" in f for m in f["maps"]["mappings"])


def run_host(ctx, mode, host="plain"):
    """The host under `derodu run` to its end."""
    argv = [ctx.derodu, "run", "--no-report", "--lib", ctx.lib, "--", ctx.hosts[host], mode]
    if mode == "plugin":
        argv.append(ctx.plugin)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=ctx.env(), text=True)
    ran = Ran()
    try:
        for line in proc.stdout:
            words = line.split()
            if words[0] == "@pid":
                ran.pid = int(words[1])
                ran.trace = f"{trace_dir_of(ran.pid)}/lock.info.{ran.pid}"
                ctx.add_trace(ran.trace)
                ctx.run_dirs.add(os.path.dirname(ran.trace))
            elif words[0] == "@module":
                ran.modules[os.path.realpath(words[1])] = int(words[2], 16)
            elif words[0] == "@lock":
                ran.locks.append(norm(words[1]))
            elif words[0] == "@await":
                # The run reads the mappings on its timer: the program's, and
                # the plugin's once loaded, before the host ends.
                module = ctx.plugin if words[1] == "plugin" else next(iter(ran.modules))
                if not h.wait_until(lambda: mapped_in_context(ran.trace + ".context", module), 30):
                    raise Failure(f"the run did not record {module} mapped within 30 s")
                proc.stdin.write("\n")
                proc.stdin.flush()
        proc.stdin.close()
        err = proc.stderr.read()
        status = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    expect(status == 0, f"derodu run of {mode} exited {status}\n{err}")
    expect(os.path.exists(ran.trace + ".sites"), f"no {ran.trace}.sites")
    return ran


def lock_entry(ctx, ran, lock):
    doc = h.json_of(ctx.report(ran.trace, "--json").out, "report --json")
    entry = h.process_entry(doc, ran.pid)
    found = [l for l in entry["lock_stats"] if l["address"] == lock]
    expect(len(found) == 1, f"lock {lock} not in {[l['address'] for l in entry['lock_stats']]}")
    return found[0]


def sites_by_function(ctx, ran, lock_stats):
    """The lock's sites by the function that addr2line finds them in (the
    one that holds the code, whatever was inlined into it), each with the
    source file of its outermost frame: the code that the host wrote."""
    by_function = {}
    for site in lock_stats["sites"]:
        expect(site["address"] is not None, f"a site without address: {site}")
        address = int(site["address"], 16)
        module, base = ran.module_of(address)
        expect(site["module"] == module, f"site {site['address']} in {site['module']}, not {module}")
        frames = ctx.code_at(module, address - base - 1)  # the call, just before the return address
        function = without_parameters(frames[0][0])
        expect(function not in by_function, f"two sites in {function}: {lock_stats['sites']}")
        expect_named_as(site, frames)
        by_function[function] = dict(site, source=frames[-1][1])
    return by_function


def without_parameters(function):
    return re.sub(r"\([^()]*\)( const)?$", "", function)


def expect_named_as(site, frames):
    """derodu names a site as addr2line does: the innermost function with
    its file and line; inlined, the function that holds the code and the
    line in it that called the inlined code."""
    innermost = frames[0]
    if len(frames) > 1:
        # addr2line names the innermost frame by the function that holds it, and shows the
        # inlined function only in the frame after.
        rows = [("inlined into", without_parameters(site.get("inlined_into") or ""), without_parameters(innermost[0])),
                ("call file", site.get("call_file"), frames[-1][1]),
                ("call line", site.get("call_line"), int(frames[-1][2]))]
    else:
        rows = [("function", without_parameters(site["function"] or ""), without_parameters(innermost[0]))]
    rows += [("file", site["file"], innermost[1]), ("line", site["line"], int(innermost[2]))]
    h.table(rows, lambda what, got, want: expect(got == want, f"{site['address']}: {what} {got!r}, not {want!r}"))


def expect_sum_is_the_locks(lock_stats):
    """A lock's sites split its own figures."""
    sites = lock_stats["sites"]
    for key in ("requests",):
        expect(sum(s[key] for s in sites) == lock_stats[key], f"{key} of the sites {sites} against the lock's")
    for key in ("wait_ns", "hold_ns"):
        expect(sum(s[key]["total"] for s in sites) == lock_stats[key]["total"],
               f"{key} of the sites {sites} against the lock's {lock_stats[key]}")
        expect(max(s[key]["max"] for s in sites) == lock_stats[key]["max"], f"{key} max of the sites {sites}")


@cases.sanitized
def heap_lock_from_two_sites(ctx):
    """A heap lock held long in one function and waited for in another:
    the waits are the requesting site's, the holds the taking site's."""
    ran = run_host(ctx, "heap")
    stats = lock_entry(ctx, ran, ran.locks[0])
    sites = sites_by_function(ctx, ran, stats)
    expect(set(sites) == {"(anonymous namespace)::hold_for_a_while", "(anonymous namespace)::wait_for_it"}, f"sites {sorted(sites)}")
    holder, waiter = sites["(anonymous namespace)::hold_for_a_while"], sites["(anonymous namespace)::wait_for_it"]
    rows = [
        ("the holder's requests", holder["requests"], 3),
        ("the waiter's requests", waiter["requests"], 3),
        ("the holder's waits", holder["wait_ns"]["total"], 0),
        ("the holder's holds at least 3 x 20 ms", holder["hold_ns"]["total"] >= 60_000_000, True),
        ("the waiter waited", waiter["wait_ns"]["total"] > 0, True),
        ("the worst site first", stats["sites"][0]["address"], waiter["address"]),
    ]
    h.table(rows, lambda what, got, want: expect(got == want, f"{what}: {got!r}, not {want!r}"))
    expect_sum_is_the_locks(stats)
    # The lock has no name: the text knows it by its sites.
    text = ctx.report(ran.trace).out.decode()
    expect(f"{ran.locks[0]} (the lock taken " in text and "and 1 other place" in text,
           f"the lock is not known by its sites in\n{text}")
    expect("Call sites" in text, f"no block of call sites in\n{text}")


@cases
def std_mutex_through_lock_guard(ctx):
    """A std::mutex member taken through std::lock_guard: the site is the
    program's own method, where the guard was inlined."""
    ran = run_host(ctx, "guard")
    stats = lock_entry(ctx, ran, ran.locks[0])
    sites = sites_by_function(ctx, ran, stats)
    expect(list(sites) == ["(anonymous namespace)::Cache::get"], f"sites {sorted(sites)}")
    site = sites["(anonymous namespace)::Cache::get"]
    expect(site["requests"] == 4, f"requests {sites}")
    expect(site["source"] == "sites_host.cpp", f"the site's code is in {site['source']}, not the program's")


@cases
def own_lock_wrapper(ctx):
    """A program's own lock function called from two places: one site, the
    wrapper (one return address is all a lock call records)."""
    ran = run_host(ctx, "wrapper")
    stats = lock_entry(ctx, ran, ran.locks[0])
    sites = sites_by_function(ctx, ran, stats)
    expect(list(sites) == ["own_lock"], f"sites {sorted(sites)}")
    expect(sites["own_lock"]["requests"] == 3, f"requests {sites}")


@cases
def stripped_program(ctx):
    """Nothing names a stripped program's code: its sites are module and
    offset, the offset that addr2line takes."""
    ran = run_host(ctx, "wrapper", host="stripped")
    stats = lock_entry(ctx, ran, ran.locks[0])
    expect(len(stats["sites"]) == 1, f"sites {stats['sites']}")
    site = stats["sites"][0]
    module, base = ran.module_of(int(site["address"], 16))
    rows = [("module", site["module"], module), ("function", site["function"], None), ("file", site["file"], None)]
    h.table(rows, lambda what, got, want: expect(got == want, f"{what}: {got!r}, not {want!r}"))
    label = f"{os.path.basename(module)}+{int(site['address'], 16) - base:#x}"
    text = ctx.report(ran.trace).out.decode()
    expect(label in text, f"no {label} in\n{text}")


@cases
def plugin_opened_late(ctx):
    """A plugin that the program opens after its start: its sites resolve in
    its module, which the run saw mapped later."""
    ran = run_host(ctx, "plugin")
    stats = lock_entry(ctx, ran, ran.locks[0])
    sites = sites_by_function(ctx, ran, stats)
    expect(list(sites) == ["plugin_take"], f"sites {sorted(sites)}")
    expect(sites["plugin_take"]["module"] == ctx.plugin, f"module {sites['plugin_take']['module']}")


def options(ap):
    ap.add_argument("--derodu")
    ap.add_argument("--lib")
    ap.add_argument("--addr2line")
    ap.add_argument("--plugin")
    h.host_option(ap)


if __name__ == "__main__":
    sys.exit(h.main(cases, __doc__, options, Session))
