#!/usr/bin/env python3
"""Black-box tests of libderodu_dodidod.so.

Each test runs a small host (lock_host.c and friends) with the library
preloaded, reads back the trace it left in /tmp/lock.info.<pid> (or on
standard error) and compares it with what the host printed about itself.
Paths come from the environment, set by CTest; `--writer flushed|mapped`
chooses the library's writer for the hosts (flushed: DERODU_WRITER unset,
as a program preloaded by hand runs). A case about one writer only skips
under the other and says why.
"""
import collections
import os
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
import derodu_harness as h  # noqa: E402
from derodu_harness import parse_records  # noqa: E402


def writer_from_argv():
    """The --writer option, taken out of the unittest command line."""
    if "--writer" not in sys.argv:
        return "flushed"
    at = sys.argv.index("--writer")
    writer = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    assert writer in ("flushed", "mapped"), writer
    return writer


WRITER = writer_from_argv()
MAPPED = WRITER == "mapped"


def only_under(writer, why):
    return unittest.skipUnless(WRITER == writer, f"{writer} writer only: {why}")


LIB = os.environ.get("DERODU_LIB", "")
HOST = os.environ.get("LOCK_HOST", "")
EARLY_HOST = os.environ.get("EARLY_HOST", "")
EARLY_RACE_HOST = os.environ.get("EARLY_RACE_HOST", "")
SHIM = os.environ.get("LOOKUP_FAILS_SHIM", "")
JEMALLOC = os.environ.get("JEMALLOC", "")
PLUGIN_WAITS = os.environ.get("PLUGIN_WAITS", "")

LINE = h.TRACE_LINE
WHOLE_LINES = re.compile(rf"(?:{LINE.pattern}\n)*")
trace_path = h.default_trace

# How many children the fork stress forks: a mapped child that locks makes
# files of its own, a few milliseconds' work, so that writer's test forks less.
FORKED_CHILDREN = 40 if MAPPED else 200  # a multiple of 8

# The mapped writer's files grow in steps of at least this.
GROWTH_STEP = 1 << 20
# The sites file's header: its magic, then the device and inode of the trace
# it belongs to.
SITES_MAGIC = b"derodu-sites 1\n\0"
SITES_HEADER = struct.Struct("<16sQQ")
SITES_RECORD = struct.Struct("<QQ")


def host_env(preload=None, **extra):
    """The hosts' environment: the library preloaded, and the writer under test."""
    environment = h.program_env(preload=LIB if preload is None else preload)
    environment.pop("DERODU_WRITER", None)
    environment.pop("DERODU_SITES", None)
    if MAPPED:
        environment["DERODU_WRITER"] = "mapped"
    environment.update(extra)
    return environment


def split_content(data):
    """A trace's bytes as (content, tail). A zero byte at a line's start is
    the end of the content: a line reserved and not stored (yet). A zero
    byte inside a line stays in the content, for the strict parse to find."""
    end = 0 if data[:1] == b"\0" else data.find(b"\n\0") + 1 or len(data)
    return data[:end], data[end:]


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def read_trace(path):
    """The trace at `path` as (text of its content, tail bytes)."""
    with open(path, "rb") as file:
        content, tail = split_content(file.read())
    return content.decode(), tail


def line_offsets(content):
    """The byte offset of each line of a trace's content."""
    offsets, at = [], 0
    for line in content.splitlines(keepends=True):
        offsets.append(at)
        at += len(line)
    return offsets


def site_records(data, trace_stat):
    """The sites file's used records as (offset, address) pairs, in file
    order; its header must name the trace whose stat is `trace_stat` (None:
    the trace was copied, and its identity is not known)."""
    magic, device, inode = SITES_HEADER.unpack_from(data)
    assert magic == SITES_MAGIC, data[:SITES_HEADER.size]
    if trace_stat is not None:
        assert (device, inode) == (trace_stat.st_dev, trace_stat.st_ino), (device, inode)
    body = data[SITES_HEADER.size:]
    assert len(body) % SITES_RECORD.size == 0, len(body)
    return [record for record in SITES_RECORD.iter_unpack(body) if record[1] != 0]


def remove_trace(path):
    """A trace and its sites file, whichever exists."""
    for name in (path, path + ".sites"):
        if os.path.lexists(name) and not os.path.isdir(name):
            os.unlink(name)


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
    """One finished host run: its output, status, trace (its content as
    text, what follows the content as bytes) and sites file."""

    def __init__(self, proc, stdout, stderr, trace_dir=None):
        self.pid = proc.pid
        self.status = proc.returncode
        self.stdout = stdout
        self.stderr = stderr
        self.facts = facts(stdout)
        path = os.path.join(trace_dir, f"lock.info.{self.pid}") if trace_dir else trace_path(self.pid)
        self.trace_exists = os.path.lexists(path)
        self.trace_text = None
        self.tail = b""
        if self.trace_exists:
            # Only a regular file is the trace; anything else a test planted
            # is the test's to inspect and remove.
            self.trace_stat = os.lstat(path)
            if stat.S_ISREG(self.trace_stat.st_mode):
                self.trace_text, self.tail = read_trace(path)
                os.unlink(path)
        self.sites = None
        if os.path.lexists(path + ".sites"):
            self.sites_stat = os.lstat(path + ".sites")
            if stat.S_ISREG(self.sites_stat.st_mode):
                self.sites = read_bytes(path + ".sites")
                os.unlink(path + ".sites")

    @property
    def records(self):
        return parse_records(self.trace_text)

    def fact(self, key):
        return self.facts[key]

    def num(self, key):
        return int(self.facts[key])


def limits(file_size=None, umask=None, user=None, open_files=None):
    """A preexec_fn: the harness's limits, and a soft limit of open files."""
    apply_harness_limits = h.child_limits(file_size=file_size, umask=umask, user=user)

    def apply():
        apply_harness_limits()
        if open_files is not None:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, max(hard, open_files)))
    return apply


def run_host(*args, preload=None, timeout=60, env=None, umask=None, program=None, user=None, file_size_limit=None,
             open_files=None, trace_dir=None):
    """Runs the host to its end. With `trace_dir`, the traces go there
    (hosts that fork under the mapped writer leave a file per child)."""
    environment = host_env(preload, **(env or {}))
    if trace_dir:
        environment["DERODU_TRACE_DIR"] = trace_dir
    command = [program or HOST, *args]
    prepare = limits(file_size_limit, umask, user, open_files)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                            text=True, preexec_fn=prepare)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # A hung host must not outlive its test.
        proc.kill()
        proc.communicate()
        Run(proc, "", "", trace_dir)  # removes its trace file
        raise
    return Run(proc, stdout, stderr, trace_dir)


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
        # A folder of its own: a file that another process left at the pid's
        # path in /tmp would be read before the library replaced it.
        folder = tempfile.mkdtemp()
        proc = subprocess.Popen([HOST, "blocked"], stdout=subprocess.PIPE, text=True,
                                env=host_env(DERODU_TRACE_DIR=folder))
        path = os.path.join(folder, f"lock.info.{proc.pid}")
        try:
            h.wait_until(lambda: os.path.exists(path) and read_trace(path)[0].count("\n") >= 2, 30, poll=0.01)
            proc.kill()
            stdout, _ = proc.communicate(timeout=30)
            known = facts(stdout)
            records = parse_records(read_trace(path)[0])
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(folder)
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

    def shell(self, script, folder, **kwargs):
        # sh writes into the path for its own pid, then execs the host under
        # the same pid, so the library meets what sh left there. The path is
        # in `folder`, not /tmp, where other processes may have left a file
        # at it.
        return run_host("-c", f"{script}; exec env LD_PRELOAD={LIB} {HOST} basic",
                        preload="", program="/bin/sh", trace_dir=folder, **kwargs)

    def test_fresh_file_holds_only_this_process(self):
        run = run_host("basic")
        self.assertTrue(stat.S_ISREG(run.trace_stat.st_mode))
        self.assertEqual(len(run.records), 4)

    def test_stale_file_is_replaced(self):
        # A stale sites file goes with it: it never stands beside a new
        # trace, and the mapped writer's new one names the new trace.
        with tempfile.TemporaryDirectory() as folder:
            run = self.shell("echo stale-content > $DERODU_TRACE_DIR/lock.info.$$; "
                             "echo stale-content > $DERODU_TRACE_DIR/lock.info.$$.sites", folder)
        self.assertNotIn("stale", run.trace_text)
        self.assertEqual(len(run.records), 4)
        if MAPPED:
            self.assertEqual(unjoined_lines(self, run.trace_text, run.sites, run.trace_stat), [])
        else:
            self.assertIsNone(run.sites)

    def test_unremovable_entry_sends_the_trace_to_stderr(self):
        with tempfile.TemporaryDirectory() as folder:
            run = self.shell("mkdir $DERODU_TRACE_DIR/lock.info.$$", folder)
        self.assertTrue(stat.S_ISDIR(run.trace_stat.st_mode))
        self.assertEqual(len(parse_records(run.stderr)), 4)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's file")
    def test_another_users_file_is_left_and_the_trace_goes_to_stderr(self):
        # Root may remove anything in a sticky folder like /tmp; the library
        # removes only its own user's.
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o1777)
            run = self.shell("setpriv --reuid=65534 --regid=65534 --clear-groups "
                             "sh -c 'echo theirs > $DERODU_TRACE_DIR/lock.info.'$$", folder)
        self.assertEqual(run.trace_stat.st_uid, 65534)
        self.assertEqual(run.trace_text, "theirs\n")
        self.assertEqual(len(parse_records(run.stderr)), 4)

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
                    mode = 0o600 if MAPPED else 0o666 & ~current_umask()
                    self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode)
                    remove_trace(path)

    def test_symlink_is_replaced_not_followed(self):
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "target")
            with open(target, "w") as f:
                f.write("precious\n")
            run = self.shell(f"ln -s {target} $DERODU_TRACE_DIR/lock.info.$$", folder)
            self.assertTrue(stat.S_ISREG(run.trace_stat.st_mode))
            self.assertEqual(read_text(target), "precious\n")
            self.assertEqual(len(run.records), 4)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's symlink")
    def test_foreign_symlink_that_cannot_be_removed_is_never_followed(self):
        # In a sticky folder like /tmp, an unprivileged host cannot remove
        # root's symlink; exclusive creation must then fail instead of
        # writing to the target.
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o1777)
            target = os.path.join(folder, "target")
            with open(target, "w") as f:
                f.write("precious\n")
            os.chmod(target, 0o666)
            run = run_host("-c", f"ln -s {target} $DERODU_TRACE_DIR/lock.info.$$ && exec setpriv --reuid=65534 "
                           f"--regid=65534 --clear-groups env LD_PRELOAD={LIB} {HOST} basic", preload="",
                           program="/bin/sh", trace_dir=folder)
            self.assertTrue(stat.S_ISLNK(run.trace_stat.st_mode))
            self.assertEqual(read_text(target), "precious\n")
            self.assertEqual(len(parse_records(run.stderr)), 4)

    def test_mode_is_0666_less_the_umask(self):
        # The mapped file records addresses that reveal the process's memory
        # layout: 0600 whatever the umask, and its sites file too.
        for umask, mode in ((0o022, 0o644), (0o077, 0o600), (0o000, 0o666)):
            with self.subTest(umask=oct(umask)):
                run = run_host("basic", umask=umask)
                self.assertEqual(stat.S_IMODE(run.trace_stat.st_mode), 0o600 if MAPPED else mode)
                if MAPPED:
                    self.assertEqual(stat.S_IMODE(run.sites_stat.st_mode), 0o600)

    def test_records_before_the_initialiser_open_the_trace_file(self):
        # Another library's constructor locks before ours has run: its lines
        # are in the trace, never in the host's standard error.
        run = run_host(program=EARLY_HOST)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        early, main = run.fact("early"), run.fact("main")
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, early), (0, early), (1, main), (0, main)])

    def test_two_threads_racing_to_make_the_first_call_share_one_file(self):
        # The constructor's two threads lock at the same moment, before ours
        # ran: one opens the file, the other waits for it, and no line is
        # lost or goes to stderr. A race: a few runs.
        for attempt in range(5):
            run = run_host(program=EARLY_RACE_HOST)
            self.assertEqual(run.status, 0, run.stderr)
            self.assertEqual(run.stderr, "")
            early = [r for r in run.records if r[1] == run.fact("early")]
            self.assertEqual(len({tid for *_, tid in early}), 2, early[:4])
            self.assertEqual(len(early), 2 * 2 * 200)
            assert_whole_prefix(self, early, run.fact("early"))
            self.assertEqual([(e, a) for e, a, _, _ in run.records[len(early):]],
                             [(1, run.fact("main")), (0, run.fact("main"))])

    def test_hooks_called_again_by_the_host(self):
        run = run_host("hooks")
        self.assertEqual(run.status, 0, run.stderr)
        mutex = run.fact("mutex")
        # The reopened file holds only what came after it; the closed
        # interval went to standard error.
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, run.fact("spin"))])
        self.assertEqual([(e, a) for e, a, _, _ in parse_records(run.stderr)], [(1, mutex), (0, mutex)])

    def test_fork_child_writes_into_the_parent_file(self):
        with tempfile.TemporaryDirectory() as folder:
            run = run_host("fork-child", timeout=30, trace_dir=folder)
            child, mutex = run.num("child"), run.fact("mutex")
            self.assertEqual(run.num("child_status"), 0)
            child_path = os.path.join(folder, f"lock.info.{child}")
            records = [(e, a, t) for e, a, _, t in run.records]
            # The parent's thread first.
            self.assertEqual([(e, a) for e, a, _ in records[:2]], [(1, mutex), (0, mutex)])
            self.assertNotIn(records[0][2], (child, run.pid))
            if MAPPED:
                # The child started a file of its own at the fork; the parent's has none of its lines.
                self.assertEqual(len(records), 2)
                records = [(e, a, t) for e, a, _, t in parse_records(read_trace(child_path)[0])]
            else:
                # No file of its own.
                self.assertFalse(os.path.exists(child_path))
                records = records[2:]
        # The child's main thread...
        self.assertEqual(records[:2], [(1, mutex, child), (0, mutex, child)])
        # ...and the child's own thread, which must get the stream's lock too.
        child_thread = records[2:]
        self.assertEqual([(e, a) for e, a, _ in child_thread], [(1, mutex), (0, mutex)])
        self.assertNotIn(child_thread[0][2], (child, run.pid))

    def test_fork_child_whose_new_threads_lock_first(self):
        with tempfile.TemporaryDirectory() as folder:
            run = run_host("fork-child-threads", timeout=30, trace_dir=folder)
            child, mutex = run.num("child"), run.fact("mutex")
            self.assertEqual(run.num("child_status"), 0)
            records = [(e, a, t) for e, a, _, t in run.records]
            self.assertEqual(records[:2], [(1, mutex, run.pid), (0, mutex, run.pid)])
            if MAPPED:
                self.assertEqual(len(records), 2)
                # One file of the child's, whichever thread started it.
                self.assertEqual(set(os.listdir(folder)) - {f"lock.info.{run.pid}", f"lock.info.{run.pid}.sites"},
                                 {f"lock.info.{child}", f"lock.info.{child}.sites"})
                records = [(e, a, t) for e, a, _, t in parse_records(read_trace(os.path.join(folder, f"lock.info.{child}"))[0])]
            else:
                records = records[2:]
        # 200 pairs of each of the child's two threads, then one of its main thread.
        self.assertEqual(len(records), 2 * 2 * 200 + 2)
        self.assertEqual(records[-2:], [(1, mutex, child), (0, mutex, child)])
        threads = {t for _, _, t in records[:-2]}
        self.assertEqual(len(threads), 2)
        self.assertFalse(threads & {child, run.pid})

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


def trace_files(folder):
    """The traces in `folder` (not their sites files)."""
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if h.TRACE_NAME.fullmatch(name))


class LimitsTest(unittest.TestCase):
    """A trace file that cannot grow stops the trace, never the host, and says so once."""

    # The mapped writer grows its file by a mebibyte at first: its limits
    # are a few steps, so that a trace holds more than its first step.
    rounds = 100000 if MAPPED else 20000

    def test_file_size_limit_stops_the_trace_before_the_kernel_kills_the_host(self):
        limit = 3 * GROWTH_STEP if MAPPED else 100 * 1024
        # Forked children write into the parent's file under the flushed
        # writer: the limit holds for all of them. Under the mapped one each
        # child has a file of its own, which fills and says so too.
        for children in (0, 2):
            with self.subTest(children=children), tempfile.TemporaryDirectory() as folder:
                run = run_host("many", str(self.rounds), str(children), file_size_limit=limit, timeout=120,
                               trace_dir=folder)
                self.assertEqual(run.status, 0, run.stderr[-500:])
                self.assertEqual(re.findall(r"^child_status=(\d+)$", run.stdout, re.M), ["0"] * children)
                notes = notes_of(run.stderr)
                self.assertEqual(notes, run.stderr.splitlines())
                if not MAPPED:
                    self.assertLessEqual(len(run.trace_text), limit)
                    self.assertGreater(len(run.trace_text), limit - 64)
                    assert_whole_prefix(self, run.records, run.fact("mutex"))
                    self.assertEqual(len(notes), 1, run.stderr[-500:])
                    self.assertIn(f"file-size limit of {limit} bytes", notes[0])
                    continue
                self.assertEqual(run.tail, b"")  # a normal end: lines only
                traces = [(os.path.join(folder, f"lock.info.{run.pid}"), run.trace_text)]
                # The children end with _exit: lines, then zeros.
                traces += [(path, read_trace(path)[0]) for path in trace_files(folder)]
                self.assertEqual(len(traces), 1 + children)
                self.assertEqual(len(notes), 1 + children, notes)
                for path, text in traces:
                    self.assertLessEqual(len(text), limit)
                    self.assertGreater(len(text), GROWTH_STEP // 2)
                    assert_whole_prefix(self, parse_records(text), run.fact("mutex"))
                    said = [note for note in notes if note.startswith(f"derodu_dodidod: the trace is full: {path} ")]
                    self.assertEqual(len(said), 1, notes)
                    self.assertIn(f"file-size limit of {limit} bytes", said[0])

    def run_in_small_folder(self, mount_options, *args):
        """Runs the host with its traces in a tmpfs of its own, mounted with
        `mount_options` in a mount namespace of its own (not over /tmp, which
        may hold the build). Returns the finished shell and the traces, read
        from copies made before the namespace ended, as (path, text, tail)."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root to mount a small folder")
        writer = "DERODU_WRITER=mapped" if MAPPED else ""
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as kept:
            script = (f"mount -t tmpfs -o {mount_options} derodu-test {folder} && "
                      f"env LD_PRELOAD={LIB} {writer} DERODU_TRACE_DIR={folder} {HOST} {' '.join(args)}; "
                      f"echo status=$?; cp -a {folder}/. {kept}/")
            proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                  capture_output=True, text=True, timeout=120, env=host_env(preload=""))
            # Copies: their identity is not the traces'.
            traces = [(path, *read_trace(path)) for path in trace_files(kept)]
            sites = {path: read_bytes(path + ".sites") for path, _, _ in traces if os.path.exists(path + ".sites")}
        self.assertEqual(facts(proc.stdout).get("status"), "0", proc.stderr[-500:])
        return proc, traces, sites

    def test_full_file_system_loses_the_rest_whole_and_says_so(self):
        size = "256k" if MAPPED else "64k"
        proc, traces, _ = self.run_in_small_folder(f"size={size}", "many", str(self.rounds), "0")
        self.assertEqual(len(traces), 1, (traces, proc.stderr[-500:]))
        _, trace, tail = traces[0]
        self.assertEqual(tail, b"")  # a normal end: lines only
        self.assertEqual([line for line in proc.stdout.splitlines() if LINE.fullmatch(line)], [])
        # What the full disk took of the last line is cut off again.
        records = parse_records(trace)
        self.assertGreater(len(records), 100)
        self.assertLess(len(records), 2 * self.rounds)
        assert_whole_prefix(self, records, facts(proc.stdout)["mutex"])
        notes = notes_of(proc.stderr)
        self.assertEqual(notes, proc.stderr.splitlines())
        self.assertEqual(len(notes), 1, proc.stderr[-500:])
        if MAPPED:
            self.assertRegex(notes[0], r"the trace is full: \S+ cannot grow \(no space left on device\)")
        else:
            self.assertIn("trace lines are being lost", notes[0])
            self.assertIn("no space left on device", notes[0])

    @only_under("mapped", "a flushed child always writes into its parent's file (RobustnessTest)")
    def test_child_without_room_for_a_file_of_its_own_writes_into_its_parents(self):
        # Three inodes: the folder, the parent's trace and its sites file.
        # Each of four children then writes through the parent's end offset,
        # between the parent's lines, whole; and no child's exit cuts the
        # parent's file.
        proc, traces, sites = self.run_in_small_folder("size=64m,nr_inodes=3", "many", "20000", "4", "exit")
        self.assertEqual(len(traces), 1, (traces, proc.stderr[-500:]))
        path, trace, tail = traces[0]
        self.assertEqual(len(tail), 0, "bytes after the content")
        self.assertEqual(re.findall(r"^child_status=(\d+)$", proc.stdout, re.M), ["0"] * 4)
        records = parse_records(trace)
        self.assertEqual(len({tid for *_, tid in records}), 5)
        self.assertEqual(len(records), 5 * 20000 * 2)
        assert_whole_prefix(self, records, facts(proc.stdout)["mutex"])
        self.assertEqual(unjoined_lines(self, trace, sites[path], None), [])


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
        # A mapped run records ten times the lines, and its end waits for
        # the stores of eight threads: half the runs.
        for attempt in range(60 if MAPPED else 120):
            run = run_host("exit-race", *(["close-early"] if attempt % 2 else []), env=perturb, timeout=60)
            if run.status != 0:
                crashes.append(run.status)
            # One search over the whole text: a mapped run leaves many lines.
            if not WHOLE_LINES.fullmatch(run.trace_text):
                torn.append(f"trace: {run.trace_text[-200:]!r}")
            # After the shut-down the rest goes to stderr; it must be whole too.
            stray = [line for line in run.stderr.splitlines() if not LINE.fullmatch(line)]
            if stray:
                torn.append(f"stderr: {stray[:3]}")
        self.assertEqual(crashes, [])
        self.assertEqual(torn, [])

    def test_fork_while_other_threads_record(self):
        # With two forking threads, two forks can be in flight at once; with
        # grandchildren, children fork too.
        for forkers, grandchildren in ((1, False), (2, False), (2, True)):
            with self.subTest(forkers=forkers, grandchildren=grandchildren), \
                    tempfile.TemporaryDirectory() as folder:
                self.check_fork_stress(forkers, grandchildren, folder)

    def check_fork_stress(self, forkers, grandchildren, folder):
        count = FORKED_CHILDREN
        run = run_host("fork-stress", str(count), str(forkers), *(["grandchildren"] if grandchildren else []),
                       timeout=120, trace_dir=folder)
        self.assertEqual(run.status, 0, run.stderr)
        children = [dict(field.split("=") for field in line.split()) for line in run.stdout.splitlines()
                    if line.startswith("child=")]
        self.assertEqual(len(children), count)
        self.assertEqual({c["status"] for c in children}, {"0"})
        grandchild_pids = re.findall(r"^grandchild=(\d+) status=0$", run.stdout, re.M)
        self.assertEqual(len(grandchild_pids), count // 4 if grandchildren else 0)
        records = run.records  # every line whole
        lines = run.trace_text.splitlines()
        self.assertEqual(len(lines), len(set(lines)), "a line was written twice")
        child_mutex = run.fact("child_mutex")
        # pid_max may be small and other tests fork too: a later child can get
        # an earlier one's pid, and its lines then follow the earlier child's.
        forked = collections.Counter([int(c["child"]) for c in children] + [int(g) for g in grandchild_pids])
        if MAPPED:
            self.check_own_files(folder, forked, records, child_mutex)
        else:
            self.assertEqual(trace_files(folder), [])  # the parent's was the only one
            for child, times in forked.items():
                mine = [(e, a) for e, a, _, t in records if t == child]
                self.assertEqual(mine, [(1, child_mutex), (0, child_mutex)] * times, child)
        # A child that waited for its parent's writers would take 200 ms to exit.
        durations = sorted(int(c["ms"]) for c in children)
        self.assertLess(durations[len(durations) // 2], 100, durations)

    def check_own_files(self, folder, forked, parent_records, child_mutex):
        """Under the mapped writer each child has a file of its own, with its
        own lines only (a later child of the same pid replaced an earlier
        one's); the parent's file has none of theirs."""
        self.assertEqual({t for *_, t in parent_records} & set(forked), set())
        self.assertEqual(sorted(trace_files(folder)), sorted(os.path.join(folder, f"lock.info.{child}")
                                                             for child in forked))
        for child in forked:
            text, tail = read_trace(os.path.join(folder, f"lock.info.{child}"))
            self.assertEqual(tail, b"", child)  # each ended with exit: lines only
            self.assertEqual([(e, a, t) for e, a, _, t in parse_records(text)],
                             [(1, child_mutex, child), (0, child_mutex, child)], child)


class HostSafetyTest(unittest.TestCase):
    """Hosts that run fine without the library must not hang or change with it."""

    def test_fork_beside_a_flush_of_every_stream(self):
        # fork() takes the C library's list of streams; fflush(NULL) takes that
        # list, then each stream: nothing of ours may be held across fork.
        with tempfile.TemporaryDirectory() as folder:
            run = run_host("fork-fflush", timeout=30, trace_dir=folder)
            # Its children never lock: no file of their own, with either writer.
            self.assertEqual(trace_files(folder), [])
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
        mutex = run.fact("mutex")
        if MAPPED:
            # The mapping needs no descriptor: every line in the file.
            self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, mutex), (0, mutex)] * 3)
            self.assertEqual(run.stderr, "")
            return
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        # Just under the soft limit, so that the host's own files never reach it.
        self.assertGreaterEqual(run.num("trace_fd"), min(soft, 65536) - 64)
        # Before the close, into the file; after it, the no-file rule.
        self.assertEqual([(e, a) for e, a, _, _ in run.records], [(1, mutex), (0, mutex)])
        self.assertEqual([(e, a) for e, a, _, _ in parse_records(run.stderr)], [(1, mutex), (0, mutex)] * 2)


def check_tail(test, data_size, tail, ended_normally):
    """What follows a trace's content. A normal end leaves lines only, and
    the flushed writer never writes a zero byte. Otherwise the mapped file
    keeps its growth step's size: zero bytes after the content, and perhaps
    lines (or parts of them) that other threads stored after a line that
    was reserved and never stored."""
    if ended_normally or not MAPPED:
        test.assertEqual(tail, b"")
        return
    test.assertNotEqual(tail, b"")
    test.assertEqual(data_size % GROWTH_STEP, 0, data_size)
    test.assertLessEqual(set(tail), set(b"\0\n|-0123456789abcdef"))


def unjoined_lines(test, content, sites, trace_stat):
    """Joins the sites file's records to the lines of `content` by offset:
    each line has at most one record, and each record within the content
    belongs to a line's first byte. Returns the offsets of the lines
    without one."""
    starts = line_offsets(content)
    offsets = [offset for offset, _ in site_records(sites, trace_stat)]
    test.assertEqual(len(offsets), len(set(offsets)), "two records for one line")
    within = {offset for offset in offsets if offset < len(content)}
    test.assertLessEqual(within, set(starts))
    return [start for start in starts if start not in within]


class CrashTest(unittest.TestCase):
    """What a process that ends without its finaliser leaves, and what a
    reader of a live trace sees."""

    def test_kill_at_random_moments_leaves_every_line_whole(self):
        seed = random.randrange(1 << 30)
        picks = random.Random(seed)
        for attempt in range(4):
            lines = picks.choice((1, 10, 1000, 20000, 60000)) + picks.randrange(1000)
            with self.subTest(seed=seed, lines=lines):
                self.kill_after(lines)

    def kill_after(self, lines):
        # Eight threads on one lock; killed once the file has `lines` lines.
        # A folder of its own: /tmp may hold a file at the pid's path.
        with tempfile.TemporaryDirectory() as folder:
            proc = subprocess.Popen([HOST, "lock-until-killed", "8"], stdout=subprocess.PIPE, text=True,
                                    env=host_env(DERODU_TRACE_DIR=folder), preexec_fn=limits())
            data, trace_stat, sites, stdout = self.wait_and_kill(proc, os.path.join(folder, f"lock.info.{proc.pid}"),
                                                                 lines)
        self.check_killed(proc, data, trace_stat, sites, stdout, lines)

    def wait_and_kill(self, proc, path, lines):
        try:
            has_lines = lambda: os.path.exists(path) and lines_at_start(path, lines) >= lines
            self.assertTrue(h.wait_until(has_lines, 60, poll=0.001))
            proc.kill()
            stdout, _ = proc.communicate(timeout=30)
            with open(path, "rb") as file:
                data, trace_stat = file.read(), os.fstat(file.fileno())
            sites = read_bytes(path + ".sites") if os.path.exists(path + ".sites") else None
            return data, trace_stat, sites, stdout
        finally:
            proc.kill()
            proc.wait()

    def check_killed(self, proc, data, trace_stat, sites, stdout, lines):
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        content, tail = split_content(data)
        records = parse_records(content.decode())
        self.assertGreaterEqual(len(records), lines)
        assert_whole_prefix(self, records, facts(stdout)["mutex"])
        check_tail(self, len(data), tail, ended_normally=False)
        if not MAPPED:
            return
        # A line stored and its record not: only a killed thread's last line.
        last_of_thread = {}
        for offset, record in zip(line_offsets(content.decode()), records):
            last_of_thread[record[3]] = offset
        unjoined = unjoined_lines(self, content.decode(), sites, trace_stat)
        self.assertLessEqual(set(unjoined), set(last_of_thread.values()))

    def test_end_without_finaliser_leaves_lines_then_zeros(self):
        # Four threads lock 2000 times each and are joined before the end:
        # nothing is in flight when it comes.
        rows = (("return", 0, True), ("exit", 0, True), ("_exit", 0, False), ("abort", -signal.SIGABRT, False))
        for end, status, normal in rows:
            with self.subTest(end=end), tempfile.TemporaryDirectory() as folder:
                run = run_host("rounds", "2000", end, trace_dir=folder)
                self.assertEqual(run.status, status, run.stderr)
                self.assertEqual(len(run.records), 4 * 2000 * 2)
                for mutex in ("first_mutex", "second_mutex"):
                    assert_whole_prefix(self, [r for r in run.records if r[1] == run.fact(mutex)], run.fact(mutex))
                if not MAPPED:
                    self.assertEqual(run.tail, b"")
                    self.assertIsNone(run.sites)
                    continue
                size = len(run.trace_text) + len(run.tail)
                check_tail(self, size, run.tail, normal)
                self.assertEqual(run.tail.count(0), len(run.tail))
                self.assertEqual(unjoined_lines(self, run.trace_text, run.sites, run.trace_stat), [])
                if normal:
                    # Truncated to its records too.
                    self.assertEqual(len(run.sites), SITES_HEADER.size + SITES_RECORD.size * len(run.records))

    @only_under("mapped", "the flushed writer writes a line whole under its stream's lock: none is reserved before")
    def test_end_waits_for_a_line_reserved_long_before_it(self):
        # A thread stopped for 50 ms or more between a line's reservation and its
        # store, while main records megabytes more and returns: the end
        # waits for that line rather than leave it a zero gap before main's.
        for attempt in range(3):
            with self.subTest(attempt=attempt), tempfile.TemporaryDirectory() as folder:
                run = run_host("straggler", trace_dir=folder)
                self.assertEqual(run.status, 0, run.stderr[-500:])
                self.assertEqual(run.num("pending"), 1)  # the host met the case
                self.assertEqual(len(run.tail), 0, "bytes after the content")
                main = [r for r in run.records if r[1] == run.fact("main_mutex")]
                self.assertEqual(len(main), 2 * 40000 * run.num("signals"))
                assert_whole_prefix(self, [r for r in run.records if r[1] == run.fact("mutex")], run.fact("mutex"))

    @only_under("mapped", "a flushed line is written by write(2), which a reader may see half done")
    def test_reader_of_a_live_trace_never_sees_a_torn_line(self):
        with tempfile.TemporaryDirectory() as folder:
            proc = subprocess.Popen([HOST, "rounds", "100000"], stdout=subprocess.PIPE, text=True,
                                    env=host_env(DERODU_TRACE_DIR=folder), preexec_fn=limits())
            read, reads_while_running, final = self.follow(proc, os.path.join(folder, f"lock.info.{proc.pid}"))
        self.assertEqual(proc.returncode, 0)
        self.assertGreater(reads_while_running, 0)
        self.assertEqual(final, b"".join(read))
        self.assertEqual(final.count(b"\n"), 4 * 100000 * 2)

    def follow(self, proc, path):
        """Reads the live trace at `path` until its process ends: the whole
        lines it read each time, how many reads found some while the process
        ran, and the file at the end."""
        read, offset, reads_while_running = [], 0, 0
        try:
            self.assertTrue(h.wait_until(lambda: os.path.exists(path), 30, poll=0.001))
            fd = os.open(path, os.O_RDONLY)
            try:
                while True:
                    running = proc.poll() is None
                    taken = whole_lines_ahead(os.pread(fd, 1 << 20, offset))
                    for line in taken.splitlines():
                        self.assertTrue(LINE.fullmatch(line.decode(errors="replace")), (offset, line))
                    read.append(taken)
                    offset += len(taken)
                    reads_while_running += running and len(taken) > 0
                    if not running and not taken:
                        break
            finally:
                os.close(fd)
            proc.communicate(timeout=30)
            with open(path, "rb") as file:
                return read, reads_while_running, file.read()
        finally:
            proc.kill()
            proc.wait()


def lines_at_start(path, wanted):
    """How many lines the content of the trace at `path` has, counting at
    most `wanted` (only as much of the file is read as they can take)."""
    with open(path, "rb") as file:
        content, _ = split_content(file.read(wanted * 64))
    return content.count(b"\n")


def whole_lines_ahead(chunk):
    """The whole lines at the start of `chunk` before its first zero byte:
    what a live reader takes; the rest it reads again. A line's first byte is
    stored last, but the kernel's copy for a read may see a line's bytes
    while they are being stored in any order, so a zero byte anywhere, not
    only at a line's start, is where the stored lines end for now."""
    zero = chunk.find(b"\0")
    if zero >= 0:
        chunk = chunk[:zero]
    return chunk[:chunk.rfind(b"\n") + 1]


class DescriptorsTest(unittest.TestCase):
    """Hosts that do as they like with their descriptors, and the flushed
    writer's descriptor number."""

    def test_host_that_closes_every_descriptor_then_opens_many_files(self):
        # The flushed writer's descriptor is out of reach of 2000 files
        # under a soft limit of 4096 (it was at 1023 at most); the mapped one
        # needs none to store, even when the host's files take every number
        # there is, and finds its file again by its path to grow it (60000
        # rounds: a few growth steps).
        rows = ((4096, 2000, 60000), (16, 13, 13)) if MAPPED else ((4096, 2000, 2000),)
        for open_files, count, rounds in rows:
            with self.subTest(open_files=open_files), tempfile.TemporaryDirectory() as folder:
                run = run_host("close-many", folder, str(count), str(rounds), open_files=open_files)
                self.assertEqual(run.status, 0, run.stderr[-500:])
                self.assertEqual(run.num("opened"), count)
                for number in range(count):
                    self.assertEqual(read_text(os.path.join(folder, str(number))), f"marker {number}\n")
                mutex = run.fact("mutex")
                pairs = [(1, mutex), (0, mutex)]
                if MAPPED:
                    self.assertEqual([(e, a) for e, a, _, _ in run.records], pairs * (1 + rounds))
                    self.assertEqual(run.stderr, "")
                    # A normal end, even with every number taken: lines only.
                    self.assertEqual(len(run.tail), 0, "bytes after the content")
                else:
                    # Before the close, into the file; after it, the no-file rule.
                    self.assertEqual([(e, a) for e, a, _, _ in run.records], pairs)
                    self.assertEqual([(e, a) for e, a, _, _ in parse_records(run.stderr)], pairs * rounds)

    def test_host_that_puts_its_own_file_on_the_trace_descriptor(self):
        # Enough rounds for a mapped file to grow a few times after the dup2.
        rounds = 60000 if MAPPED else 2000
        with tempfile.TemporaryDirectory() as folder:
            data = os.path.join(folder, "data")
            run = run_host("dup2", data, str(rounds))
            self.assertEqual(run.status, 0, run.stderr[-500:])
            data_text = read_text(data)
        mutex = run.fact("mutex")
        pairs = [(1, mutex), (0, mutex)]
        if MAPPED:
            # Immune: the host's file is neither written, grown nor truncated.
            self.assertEqual(data_text, "host data\n")
            self.assertEqual([(e, a) for e, a, _, _ in run.records], pairs * (1 + rounds))
            self.assertEqual(run.stderr, "")
            return
        # The flushed writer cannot tell: its stream writes on into whatever
        # file holds its number, here the host's, after the host's own data.
        self.assertEqual([(e, a) for e, a, _, _ in run.records], pairs)
        host_data, _, lines = data_text.partition("\n")
        self.assertEqual(host_data, "host data")
        self.assertEqual([(e, a) for e, a, _, _ in parse_records(lines)], pairs * rounds)

    @only_under("flushed", "the mapped writer's descriptor is only for growth; no line goes through it")
    def test_descriptor_sits_just_under_the_soft_limit(self):
        # At most 65535: the kernel's descriptor table, copied at every
        # fork, is as large as the highest descriptor.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        rows = ((16, 15), (5000, 4999), (hard, min(hard - 1, 65535)))
        for open_files, descriptor in rows:
            with self.subTest(open_files=open_files), tempfile.TemporaryDirectory() as folder:
                run = run_host("close-many", folder, "0", open_files=open_files)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.num("trace_fd"), descriptor)


class SitesTest(unittest.TestCase):
    """The mapped writer's record of where each line's call came from."""

    @only_under("mapped", "the flushed writer records no sites")
    def test_every_line_has_the_return_address_into_its_caller(self):
        with tempfile.TemporaryDirectory() as folder:
            run = run_host("rounds", "3000", trace_dir=folder)
        self.assertEqual(run.status, 0, run.stderr)
        # A normal end: truncated to its records, one per line, none unused.
        self.assertEqual(len(run.sites), SITES_HEADER.size + SITES_RECORD.size * len(run.records))
        self.assertEqual(unjoined_lines(self, run.trace_text, run.sites, run.trace_stat), [])
        address_of_line = dict(site_records(run.sites, run.trace_stat))
        # Where the host's two calling functions are, from their runtime
        # addresses and their symbols' values and sizes in the host's file.
        symbols = {}
        for line in subprocess.run(["nm", "-S", HOST], check=True, capture_output=True, text=True).stdout.splitlines():
            fields = line.split()
            if len(fields) == 4:
                symbols[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
        sites = collections.defaultdict(set)
        for offset, (event, address, _, _) in zip(line_offsets(run.trace_text), run.records):
            sites[address, event].add(address_of_line[offset])
        for name in ("first", "second"):
            value, size = symbols[f"lock_at_{name}_site"]
            start = int(run.fact(f"{name}_site"), 16)
            self.assertEqual(start - value, int(run.fact("first_site"), 16) - symbols["lock_at_first_site"][0])
            lock_sites, unlock_sites = sites[run.fact(f"{name}_mutex"), 1], sites[run.fact(f"{name}_mutex"), 0]
            # One call of each function: one return address for each, after the call.
            self.assertEqual(len(lock_sites), 1, lock_sites)
            self.assertEqual(len(unlock_sites), 1, unlock_sites)
            self.assertNotEqual(lock_sites, unlock_sites)
            for site in lock_sites | unlock_sites:
                self.assertTrue(start < site < start + size, (hex(site), hex(start), size))

    def test_sites_file_only_with_the_mapped_writer_and_sites_on(self):
        for value, made in ((None, MAPPED), ("off", False), ("0", False), ("on", MAPPED)):
            # A folder of its own: /tmp may hold a sites file at the pid's path.
            with self.subTest(DERODU_SITES=value), tempfile.TemporaryDirectory() as folder:
                run = run_host("basic", env={} if value is None else {"DERODU_SITES": value}, trace_dir=folder)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(len(run.records), 4)
                self.assertEqual(run.sites is not None, made)


class WriterTest(unittest.TestCase):
    """Which writer DERODU_WRITER chooses; each case sets it itself."""

    @only_under("flushed", "the case chooses its writers itself")
    def test_writer_from_the_environment(self):
        unknown = "derodu_dodidod: unknown DERODU_WRITER value; the flushed writer is used"
        # Told apart by their files under a umask of 022: the mapped file is
        # 0600 and has its sites file.
        rows = (("", "flushed", []), ("flushed", "flushed", []), ("mapped", "mapped", []),
                ("Mapped", "flushed", [unknown]), ("mmap", "flushed", [unknown]))
        for value, writer, notes in rows:
            with self.subTest(DERODU_WRITER=value), tempfile.TemporaryDirectory() as folder:
                run = run_host("basic", env={"DERODU_WRITER": value}, umask=0o022, trace_dir=folder)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(notes_of(run.stderr), notes)
                self.assertEqual(run.stderr.splitlines(), notes)
                self.assertEqual(len(run.records), 4)
                self.assertEqual((stat.S_IMODE(run.trace_stat.st_mode), run.sites is not None),
                                 (0o600, True) if writer == "mapped" else (0o644, False))

    @only_under("mapped", "the flushed writer's folder and modes are LifecycleTest's")
    def test_both_files_in_the_trace_folder_mode_0600(self):
        started = time.time_ns()
        with tempfile.TemporaryDirectory() as folder:
            run = run_host("basic", umask=0o000, trace_dir=folder)
            self.assertEqual(os.listdir(folder), [])  # Run took both
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(len(run.records), 4)
        self.assertEqual(stat.S_IMODE(run.trace_stat.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(run.sites_stat.st_mode), 0o600)
        self.assertEqual(lines_of_since(run.pid, started), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]])
