#!/usr/bin/env python3
"""Black-box tests of libderodu_dodidod.so.

Each test runs a small host (lock_host.c and friends) with the library
preloaded, reads back the trace it left in /tmp/lock.info.<pid> (or on
standard error) and compares it with what the host printed about itself.
Paths come from the environment, set by CTest.
"""
import collections
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import parse_records  # noqa: E402

LIB = os.environ.get("DERODU_LIB", "")
HOST = os.environ.get("LOCK_HOST", "")
EARLY_HOST = os.environ.get("EARLY_HOST", "")
SHIM = os.environ.get("LOOKUP_FAILS_SHIM", "")
JEMALLOC = os.environ.get("JEMALLOC", "")
PLUGIN_WAITS = os.environ.get("PLUGIN_WAITS", "")

LINE = h.TRACE_LINE
trace_path = h.default_trace


def lines_of_since(pid, since_ns):
    """The records in pid's trace file by its main thread since since_ns."""
    return h.lines_of_since(trace_path(pid), pid, since_ns)


def read_text(path):
    with open(path) as file:
        return file.read()


def facts(stdout):
    """The host's key=value lines as a dict of strings."""
    return dict(line.split("=", 1) for line in stdout.splitlines() if "=" in line and " " not in line)


class Run:
    """One finished host run: its output, status and trace."""

    def __init__(self, proc, stdout, stderr):
        self.pid = proc.pid
        self.status = proc.returncode
        self.stdout = stdout
        self.stderr = stderr
        self.facts = facts(stdout)
        path = trace_path(self.pid)
        self.trace_exists = os.path.lexists(path)
        self.trace_text = None
        if self.trace_exists:
            # Only a regular file is the trace; anything else a test planted
            # is the test's to inspect and remove.
            self.trace_stat = os.lstat(path)
            if stat.S_ISREG(self.trace_stat.st_mode):
                self.trace_text = read_text(path)
                os.unlink(path)

    @property
    def records(self):
        return parse_records(self.trace_text)

    def fact(self, key):
        return self.facts[key]

    def num(self, key):
        return int(self.facts[key])


def run_host(*args, preload=None, timeout=60, env=None, umask=None, program=None, user=None, file_size_limit=None):
    environment = h.program_env(preload=LIB if preload is None else preload, **(env or {}))
    command = [program or HOST, *args]
    prepare = h.child_limits(file_size=file_size_limit, umask=umask, user=user)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                            text=True, preexec_fn=prepare)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # A hung host must not outlive its test.
        proc.kill()
        proc.communicate()
        Run(proc, "", "")  # removes its trace file
        raise
    return Run(proc, stdout, stderr)


class ElfTest(unittest.TestCase):
    """What the built file links to and exports."""

    def readelf(self, *flags):
        return subprocess.run(["readelf", "-W", *flags, LIB], check=True, capture_output=True, text=True).stdout

    def test_needs_only_libc_and_libdl(self):
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", self.readelf("-d")))
        self.assertIn("libc.so.6", needed)
        self.assertLessEqual(needed, {"libc.so.6", "libdl.so.2"})

    def test_is_position_independent_shared_object(self):
        self.assertRegex(self.readelf("-h"), r"Type:\s+DYN")
        self.assertNotIn("TEXTREL", self.readelf("-d"))

    def test_exports_exactly_six_functions_and_no_data(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIB], check=True, capture_output=True,
                             text=True).stdout
        exported = {}
        for line in out.splitlines():
            _, kind, name = line.split()
            exported[name] = kind
        self.assertEqual(exported, {name: "T" for name in (
            "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_spin_lock", "pthread_spin_unlock",
            "funcBeforeMain", "funcAfterMain")})

    def test_defines_no_symbol_versions(self):
        self.assertNotIn("Version definition", self.readelf("-V"))
        self.assertNotIn("VERDEF", self.readelf("-d"))

    def test_hooks_are_initialiser_and_finaliser(self):
        symbols = subprocess.run(["nm", LIB], check=True, capture_output=True, text=True).stdout
        address = {line.split()[2]: int(line.split()[0], 16) for line in symbols.splitlines()
                   if len(line.split()) == 3}
        sections = self.readelf("-x", ".init_array") + self.readelf("-x", ".fini_array")
        init = self.section_pointers(".init_array")
        fini = self.section_pointers(".fini_array")
        self.assertIn(address["funcBeforeMain"], init, sections)
        self.assertIn(address["funcAfterMain"], fini, sections)

    def section_pointers(self, section):
        # Pointers in .init_array/.fini_array are filled in by relocations.
        relocs = self.readelf("-r")
        relocs = re.sub(r"\+ ", "", relocs)
        headers = self.readelf("-S")
        match = re.search(rf"\]\s+{re.escape(section)}\s+\S+\s+([0-9a-f]+)\s+\S+\s+([0-9a-f]+)", headers)
        start, size = int(match.group(1), 16), int(match.group(2), 16)
        pointers = set()
        for line in relocs.splitlines():
            parts = line.split()
            if len(parts) < 4 or not re.fullmatch("[0-9a-f]+", parts[0]):
                continue
            if not start <= int(parts[0], 16) < start + size:
                continue
            if parts[2] == "R_X86_64_RELATIVE":
                pointers.add(int(parts[3], 16))
            elif parts[2] == "R_X86_64_64":
                pointers.add(int(parts[3], 16) + int(parts[-1], 16))
        return pointers


class RecordsTest(unittest.TestCase):
    """The line format and the values in each field."""

    def test_fields_of_mutex_and_spin_records(self):
        run = run_host("basic")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        records = run.records
        expected = [(1, run.fact("mutex")), (0, run.fact("mutex")), (1, run.fact("spin")), (0, run.fact("spin"))]
        self.assertEqual([(event, address) for event, address, _, _ in records], expected)
        self.assertEqual({tid for *_, tid in records}, {run.num("tid")})
        self.assertEqual(run.num("tid"), run.pid)
        stamps = [timestamp for _, _, timestamp, _ in records]
        self.assertEqual(stamps, sorted(stamps))
        self.assertGreaterEqual(stamps[0], run.num("before"))
        self.assertLessEqual(stamps[-1], run.num("after"))
        self.assertEqual([run.num(f"r{i}") for i in range(4)], [0, 0, 0, 0])

    def test_null_pointer_recorded_as_zero_before_the_real_function_runs(self):
        run = run_host("null")
        self.assertEqual(run.status, -signal.SIGSEGV)
        self.assertEqual(run.records[-1][:2], (1, "0"))
        self.assertEqual(run.records[-1][3], run.num("tid"))

    def test_request_is_in_the_file_while_the_thread_blocks(self):
        proc = subprocess.Popen([HOST, "blocked"], stdout=subprocess.PIPE, text=True, env=h.program_env(preload=LIB))
        path = trace_path(proc.pid)
        try:
            h.wait_until(lambda: os.path.exists(path) and read_text(path).count("\n") >= 2, 30, poll=0.01)
            proc.kill()
            stdout, _ = proc.communicate(timeout=30)
            known = facts(stdout)
            records = parse_records(read_text(path))
        finally:
            proc.kill()
            if os.path.exists(path):
                os.unlink(path)
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        mutex = known["mutex"]
        self.assertEqual([(e, a, t) for e, a, _, t in records],
                         [(1, mutex, int(known["tid_holder"])), (1, mutex, int(known["tid_blocked"]))])


class StatusesTest(unittest.TestCase):
    """What the real functions return reaches the caller unchanged."""

    def test_error_statuses_and_recursive_mutex(self):
        run = run_host("statuses")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(
            {k: run.num(k) for k in run.facts if k.startswith("status")},
            {"status_lock": 0, "status_relock": 35, "status_non_owner_unlock": 1, "status_unlock": 0,
             "status_rec_lock1": 0, "status_rec_lock2": 0, "status_rec_unlock1": 0, "status_rec_unlock2": 0})
        check, rec = run.fact("errorcheck"), run.fact("recursive")
        main, other = run.num("tid"), run.num("tid_other")
        # Failed attempts leave their records too.
        self.assertEqual([(e, a, t) for e, a, _, t in run.records], [
            (1, check, main), (1, check, main), (0, check, other), (0, check, main),
            (1, rec, main), (1, rec, main), (0, rec, main), (0, rec, main)])

    def test_trylock_and_timedlock_leave_no_request_but_their_unlock_does(self):
        run = run_host("trylock")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue(all(run.num(k) == 0 for k in run.facts if k.startswith("status")), run.facts)
        self.assertEqual([(e, a) for e, a, _, _ in run.records],
                         [(0, run.fact("mutex")), (0, run.fact("mutex")), (0, run.fact("spin"))])

    def test_failed_lookup_returns_an_error_and_writes_nothing(self):
        run = run_host("basic", preload=f"{SHIM} {LIB}")
        self.assertEqual([run.num(f"r{i}") for i in range(4)], [38] * 4)  # ENOSYS
        self.assertEqual(run.records, [])

    def test_errno_is_what_the_real_function_leaves(self):
        run = run_host("errno")
        self.assertEqual(run.status, 0)
        self.assertEqual((run.num("errno_after_lock"), run.num("errno_after_unlock"), run.num("status")),
                         (1234, 4321, 0))


class LifecycleTest(unittest.TestCase):
    """Where the trace goes, from load to unload."""

    def shell(self, script, **kwargs):
        # sh writes into the path for its own pid, then execs the host under
        # the same pid, so the library meets what sh left there.
        return run_host("-c", f"{script}; exec env LD_PRELOAD={LIB} {HOST} basic",
                        preload="", program="/bin/sh", **kwargs)

    def test_fresh_file_holds_only_this_process(self):
        run = run_host("basic")
        self.assertTrue(stat.S_ISREG(run.trace_stat.st_mode))
        self.assertEqual(len(run.records), 4)

    def test_stale_file_is_replaced(self):
        run = self.shell("echo stale-content > /tmp/lock.info.$$")
        self.assertNotIn("stale", run.trace_text)
        self.assertEqual(len(run.records), 4)

    def test_unremovable_entry_sends_the_trace_to_stderr(self):
        run = self.shell("mkdir /tmp/lock.info.$$")
        try:
            self.assertTrue(stat.S_ISDIR(run.trace_stat.st_mode))
            self.assertEqual(len(parse_records(run.stderr)), 4)
        finally:
            os.rmdir(trace_path(run.pid))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's file")
    def test_another_users_file_is_left_and_the_trace_goes_to_stderr(self):
        # Root may remove anything in sticky /tmp; the library removes only its own user's.
        run = self.shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo theirs > /tmp/lock.info.'$$")
        try:
            self.assertEqual(run.trace_stat.st_uid, 65534)
            self.assertEqual(run.trace_text, "theirs\n")
            self.assertEqual(len(parse_records(run.stderr)), 4)
        finally:
            if os.path.lexists(trace_path(run.pid)):
                os.unlink(trace_path(run.pid))

    def test_trace_dir_from_the_environment(self):
        started = time.time_ns()
        with tempfile.TemporaryDirectory() as folder:
            # Unset or empty: /tmp, as always; too long for a path: /tmp, said once.
            for value, folder_used, said in ((folder, folder, 0), ("", "/tmp", 0), ("/" + "x" * 5000, "/tmp", 1)):
                with self.subTest(value=value[:40]):
                    run = run_host("basic", env={"DERODU_TRACE_DIR": value})
                    self.assertEqual(run.status, 0, run.stderr)
                    self.assertEqual(len(notes_of(run.stderr)), said, run.stderr)
                    if folder_used == "/tmp":
                        self.assertEqual(len(run.records), 4)
                        continue
                    self.assertEqual(lines_of_since(run.pid, started), [])
                    path = os.path.join(folder, f"lock.info.{run.pid}")
                    self.assertEqual(len(parse_records(read_text(path))), 4)
                    self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o666 & ~current_umask())

    def test_symlink_is_replaced_not_followed(self):
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "target")
            with open(target, "w") as f:
                f.write("precious\n")
            run = self.shell(f"ln -s {target} /tmp/lock.info.$$")
            self.assertTrue(stat.S_ISREG(run.trace_stat.st_mode))
            self.assertEqual(read_text(target), "precious\n")
            self.assertEqual(len(run.records), 4)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's symlink")
    def test_foreign_symlink_that_cannot_be_removed_is_never_followed(self):
        # In sticky /tmp, an unprivileged host cannot remove root's symlink;
        # exclusive creation must then fail instead of writing to the target.
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o777)
            target = os.path.join(folder, "target")
            with open(target, "w") as f:
                f.write("precious\n")
            os.chmod(target, 0o666)
            run = run_host("-c", f"ln -s {target} /tmp/lock.info.$$ && exec setpriv --reuid=65534 --regid=65534 "
                           f"--clear-groups env LD_PRELOAD={LIB} {HOST} basic", preload="", program="/bin/sh")
            try:
                self.assertTrue(stat.S_ISLNK(run.trace_stat.st_mode))
                self.assertEqual(read_text(target), "precious\n")
                self.assertEqual(len(parse_records(run.stderr)), 4)
            finally:
                if os.path.lexists(trace_path(run.pid)):
                    os.unlink(trace_path(run.pid))

    def test_mode_is_0666_less_the_umask(self):
        for umask, mode in ((0o022, 0o644), (0o077, 0o600), (0o000, 0o666)):
            with self.subTest(umask=oct(umask)):
                run = run_host("basic", umask=umask)
                self.assertEqual(stat.S_IMODE(run.trace_stat.st_mode), mode)

    def test_records_before_the_initialiser_open_the_trace_file(self):
        # Another library's constructor locks before ours has run: its lines
        # are in the trace, never in the host's standard error.
        run = run_host(program=EARLY_HOST)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(parse_records(run.stderr), [])
        early, main = run.fact("early"), run.fact("main")
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, early), (0, early), (1, main), (0, main)])

    def test_hooks_called_again_by_the_host(self):
        run = run_host("hooks")
        self.assertEqual(run.status, 0, run.stderr)
        mutex = run.fact("mutex")
        # The reopened file holds only what came after it; the closed
        # interval went to standard error.
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, run.fact("spin"))])
        self.assertEqual([(e, a) for e, a, _, _ in parse_records(run.stderr)], [(1, mutex), (0, mutex)])

    def test_fork_child_writes_into_the_parent_file(self):
        started = time.time_ns()
        run = run_host("fork-child", timeout=30)
        child, mutex = run.num("child"), run.fact("mutex")
        self.assertEqual(run.num("child_status"), 0)
        # No file of its own. A file at its path may be another process's
        # (pids wrap, and tests run side by side): none has its lines.
        self.assertEqual(lines_of_since(child, started), [])
        records = [(e, a, t) for e, a, _, t in run.records]
        # The parent's thread, then the child's main thread...
        self.assertEqual([(e, a) for e, a, _ in records[:2]], [(1, mutex), (0, mutex)])
        self.assertNotIn(records[0][2], (child, run.pid))
        self.assertEqual(records[2:4], [(1, mutex, child), (0, mutex, child)])
        # ...and the child's own thread, which must get the stream's lock too.
        child_thread = records[4:]
        self.assertEqual([(e, a) for e, a, _ in child_thread], [(1, mutex), (0, mutex)])
        self.assertNotIn(child_thread[0][2], (child, run.pid))

    def test_exec_restarts_the_file(self):
        run = run_host("exec")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertNotIn(run.fact("before_exec_mutex"), {a for _, a, _, _ in run.records})
        self.assertEqual([(e, a) for e, a, _, _ in run.records][:2], [(1, run.fact("mutex")), (0, run.fact("mutex"))])

    def test_dlopen_and_dlclose_at_run_time(self):
        run = run_host("dlopen", LIB, preload="")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual((run.num("status_lock"), run.num("trylock_while_held"), run.num("status_unlock"),
                          run.num("dlclose"), run.num("child_exit")), (0, 16, 0, 0, 7))
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, run.fact("mutex")), (0, run.fact("mutex"))])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def notes_of(stderr):
    """What the library said about itself on standard error."""
    return [line for line in stderr.splitlines() if line.startswith("derodu_dodidod: ")]


def assert_whole_prefix(test, records, mutex):
    """Each thread's lines are its calls from the first on, none missing between."""
    by_thread = collections.defaultdict(list)
    for event, address, _, tid in records:
        test.assertEqual(address, mutex)
        by_thread[tid].append(event)
    for tid, events in by_thread.items():
        test.assertEqual(events, [1, 0] * (len(events) // 2) + [1] * (len(events) % 2), tid)


class LimitsTest(unittest.TestCase):
    """A trace file that cannot grow stops the trace, never the host, and says so once."""

    def test_file_size_limit_stops_the_trace_before_the_kernel_kills_the_host(self):
        limit = 100 * 1024
        # Forked children write into the parent's file: the limit holds for all of them.
        for children in (0, 2):
            with self.subTest(children=children):
                run = run_host("many", "20000", str(children), file_size_limit=limit, timeout=120)
                self.assertEqual(run.status, 0, run.stderr[-500:])
                self.assertEqual(re.findall(r"^child_status=(\d+)$", run.stdout, re.M), ["0"] * children)
                self.assertLessEqual(len(run.trace_text), limit)
                self.assertGreater(len(run.trace_text), limit - 64)
                assert_whole_prefix(self, run.records, run.fact("mutex"))
                notes = notes_of(run.stderr)
                self.assertEqual(len(notes), 1, run.stderr[-500:])
                self.assertIn(f"file-size limit of {limit} bytes", notes[0])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root to mount a small /tmp")
    def test_full_file_system_loses_the_rest_whole_and_says_so(self):
        # A 64 KiB folder of its own, in a mount namespace of its own (not
        # over /tmp, which may hold the build).
        with tempfile.TemporaryDirectory() as folder:
            script = (f"mount -t tmpfs -o size=64k derodu-test {folder} && "
                      f"env LD_PRELOAD={LIB} DERODU_TRACE_DIR={folder} {HOST} many 20000 0; "
                      f"echo status=$?; echo ==trace==; cat {folder}/lock.info.*")
            proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                  capture_output=True, text=True, timeout=120)
        out, _, trace = proc.stdout.partition("==trace==\n")
        known = facts(out)
        self.assertEqual(known.get("status"), "0", proc.stderr[-500:])
        # What the full disk took of the last line is cut off again.
        records = parse_records(trace)
        self.assertGreater(len(records), 100)
        self.assertLess(len(records), 40000)
        assert_whole_prefix(self, records, known["mutex"])
        notes = notes_of(proc.stderr)
        self.assertEqual(len(notes), 1, proc.stderr[-500:])
        self.assertIn("trace lines are being lost", notes[0])
        self.assertIn("no space left on device", notes[0])


class RobustnessTest(unittest.TestCase):
    """The host must neither break nor change because it is traced."""

    def test_pending_cancellation_does_not_leave_the_mutex_held(self):
        run = run_host("cancel", timeout=30)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual((run.num("returned_from_unlock"), run.num("thread_cancelled"), run.num("trylock_after")),
                         (1, 1, 0))

    @unittest.skipUnless(os.path.exists(JEMALLOC), "libjemalloc2 not installed")
    def test_allocator_that_locks_through_the_tracer(self):
        for attempt in range(5):
            run = run_host("contended", preload=f"{LIB} {JEMALLOC}", timeout=60)
            self.assertEqual(run.status, 0, run.stderr[-2000:])
            self.assertEqual(run.num("done"), 1)
            self.assertGreater(len(run.records), 0)
            # jemalloc locks outside the library's initialiser and finaliser
            # too: those records go to stderr, whole, from the main thread
            # (the host's only thread then), and nothing else goes there.
            early = parse_records(run.stderr)
            self.assertEqual({tid for *_, tid in early} - {run.pid}, set(), run.stderr[-2000:])

    def test_threads_recording_while_main_returns(self):
        crashes, torn = [], []
        # Freed memory is scribbled over, so that a write to a closed stream
        # shows as a crash or a torn line rather than passing unnoticed.
        perturb = {"MALLOC_PERTURB_": "165"}
        for attempt in range(120):
            run = run_host("exit-race", *(["close-early"] if attempt % 2 else []), env=perturb, timeout=60)
            if run.status != 0:
                crashes.append(run.status)
            try:
                run.records
            except AssertionError as error:
                torn.append(str(error))
            # After the shut-down the rest goes to stderr; it must be whole too.
            stray = [line for line in run.stderr.splitlines() if not LINE.fullmatch(line)]
            if stray:
                torn.append(f"stderr: {stray[:3]}")
        self.assertEqual(crashes, [])
        self.assertEqual(torn, [])

    def test_fork_while_other_threads_record(self):
        # With two forking threads, two forks can be in flight at once.
        for forkers in (1, 2):
            with self.subTest(forkers=forkers):
                self.check_fork_stress(forkers)

    def check_fork_stress(self, forkers):
        run = run_host("fork-stress", "200", str(forkers), timeout=120)
        self.assertEqual(run.status, 0, run.stderr)
        children = [dict(field.split("=") for field in line.split()) for line in run.stdout.splitlines()
                    if line.startswith("child=")]
        self.assertEqual(len(children), 200)
        self.assertEqual({c["status"] for c in children}, {"0"})
        records = run.records  # every line whole
        lines = run.trace_text.splitlines()
        self.assertEqual(len(lines), len(set(lines)), "a line was written twice")
        child_mutex = run.fact("child_mutex")
        # pid_max may be small and other tests fork too: a later child can get
        # an earlier one's pid, and its lines then follow the earlier child's.
        forked = collections.Counter(int(c["child"]) for c in children)
        for child, times in forked.items():
            mine = [(e, a) for e, a, _, t in records if t == child]
            self.assertEqual(mine, [(1, child_mutex), (0, child_mutex)] * times, child)
        # A child that waited for its parent's writers would take 200 ms to exit.
        durations = sorted(int(c["ms"]) for c in children)
        self.assertLess(durations[len(durations) // 2], 100, durations)


class HostSafetyTest(unittest.TestCase):
    """Hosts that run fine without the library must not hang or change with it."""

    def test_fork_beside_a_flush_of_every_stream(self):
        # fork() takes the C library's list of streams; fflush(NULL) takes that
        # list, then each stream: nothing of ours may be held across fork.
        run = run_host("fork-fflush", timeout=30)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertGreater(run.num("rounds"), 0)
        self.assertEqual(len(run.records), 2 * run.num("rounds"))

    def test_plugin_constructor_waits_for_a_mutex_that_another_thread_releases(self):
        # The loader's lock is held while the plugin's constructor waits: the
        # release must not need that lock.
        run = run_host("dlopen-waits", PLUGIN_WAITS, timeout=20)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual((run.num("loaded"), run.num("done")), (1, 1))
        main, loader, mutex = run.num("tid"), run.num("tid_loader"), run.fact("mutex")
        self.assertEqual([(e, a, t) for e, a, _, t in run.records],
                         [(1, mutex, main), (1, mutex, loader), (0, mutex, main), (0, mutex, loader)])

    def test_host_that_closes_every_descriptor_keeps_its_own_file(self):
        with tempfile.TemporaryDirectory() as folder:
            data = os.path.join(folder, "data")
            run = run_host("close-all", data)
            self.assertEqual(run.status, 0, run.stderr)
            self.assertEqual(read_text(data), "host data 1\nhost data 2\n")
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        # Just under the soft limit, so that the host's own files never reach it.
        self.assertGreaterEqual(run.num("trace_fd"), min(soft, 65536) - 64)
        mutex = run.fact("mutex")
        # Before the close, into the file; after it, the no-file rule.
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, mutex), (0, mutex)])
        self.assertEqual([(e, a) for e, a, _, _ in parse_records(run.stderr)], [(1, mutex), (0, mutex)] * 2)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]])
