#!/usr/bin/env python3
"""Stacks of long waits: a program's own lock wrapper, my_lock(), called
from two places, runs under `derodu run`; the stacks that the run sampled
are checked in its --json-file and report, and in `derodu report` of the
same trace afterwards.

Usage: wait_stacks.py --list [--sanitized]
       wait_stacks.py --derodu PATH --lib PATH --host PATH CASE
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import expect  # noqa: E402

cases = h.Cases()

# The brief wait lasts 50 ms, far below the threshold; the long one until
# the host finds its stack in the run's context.
THRESHOLD = "0.4"
BRIEF_MS = "50"


class Session(h.Session):
    def __init__(self, args):
        super().__init__(args, "derodu-wait-stacks-")
        self.host = args.host

    def derodu_run(self, options):
        path = os.path.join(self.dir, "run.json")
        argv = [self.derodu, "run", "--lib", self.lib, "--json-file", path, "--wait-stacks-after", THRESHOLD,
                *options, "--", self.host, BRIEF_MS]
        r = self.run(argv)
        self.add_trace(f"{h.run_dir_of(r.stderr)}/lock.info.{r.pid()}")
        with open(path) as f:
            r.doc = json.load(f)
        return r


def functions(stack):
    return [f["function"] for f in stack["frames"]]


def big_lock_of(doc, pid, address):
    locks = [l for l in h.process_entry(doc, pid)["lock_stats"] if l["address"] == address]
    expect(len(locks) == 1, f"big_lock {address} not in the lock stats once")
    return locks[0]


@cases.sanitized
def wrapper_callers_in_wait_stacks(ctx):
    """The long wait's stack names my_lock, then its caller long_caller;
    the brief wait, below the threshold, is in no stack. The holder's stack
    is there only with --holder-stacks. `derodu report` of the trace
    afterwards shows the same stacks."""
    def row(name, options, holder):
        r = ctx.derodu_run(options)
        expect(r.status == 0, f"exit status {r.status}")
        pid, address = r.pid(), h.norm(r.one("lock"))
        lock = big_lock_of(r.doc, pid, address)
        stacks = lock["wait_stacks"]
        expect(len(stacks) == 1 and stacks[0]["samples"] == 1, f"wait stacks {stacks}")
        expect(stacks[0]["wait_ns"] >= float(THRESHOLD) * 1e9, f"wait stood for {stacks[0]['wait_ns']} ns")
        called = functions(stacks[0])
        expect("my_lock" in called and "long_caller" in called[called.index("my_lock"):], f"frames {called}")
        everywhere = [f for l in h.process_entry(r.doc, pid)["lock_stats"]
                      for s in l["wait_stacks"] + l["holder_stacks"] for f in functions(s)]
        expect("brief_caller" not in everywhere, f"the brief wait was sampled: {everywhere}")
        holders = lock["holder_stacks"]
        if holder:
            expect(len(holders) == 1 and "hold_until_sampled" in functions(holders[0]), f"holder stacks {holders}")
        else:
            expect(holders == [], f"holder stacks without --holder-stacks: {holders}")
        expect("long_caller at wrapper_host.c:" in r.stderr, "the report shows no caller of the long wait")
        trace = h.process_entry(r.doc, pid)["file"]
        offline = h.json_of(ctx.run([ctx.derodu, "report", "--json", trace]).out, "report --json")
        again = big_lock_of(offline, pid, address)
        expect((again["wait_stacks"], again["holder_stacks"]) == (stacks, holders),
               f"offline {again['wait_stacks']} {again['holder_stacks']}")
        expect("long_caller at wrapper_host.c:" in ctx.run([ctx.derodu, "report", trace]).stdout,
               "the offline report shows no caller of the long wait")
    h.table([("holder", ["--holder-stacks"], True), ("no holder", [], False)], row)


def options(ap):
    ap.add_argument("--derodu")
    ap.add_argument("--lib")
    ap.add_argument("--host")


if __name__ == "__main__":
    sys.exit(h.main(cases, __doc__, options, Session))
