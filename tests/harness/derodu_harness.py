"""What the Python suites share: the case registry and its command line,
expect/fail/skip, running derodu and the hosts, reading what they print, the
trace line grammar, waiting for a condition with a deadline, and the files a
case makes, removed when it passes.

A driver imports it from beside its own folder, with no install step:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
    import derodu_harness as h

Python's standard library only.
"""
import argparse
import json
import os
import re
import resource
import selectors
import shutil
import subprocess
import tempfile
import time
import traceback

# CTest's SKIP_RETURN_CODE for every suite.
SKIP = 77


class Failure(Exception):
    """What a case found wrong."""


class Skipped(Exception):
    """The case cannot run here (e.g. it needs root): exit status 77."""


def expect(cond, msg):
    if not cond:
        raise Failure(msg)


class Cases:
    """A driver's cases by name, in the order they are defined. `@cases`
    registers a function; `@cases.sanitized` registers one that the
    sanitizer builds run too (a few cases stand for the rest there: they
    prove the analyser's memory and thread safety on real runs, the others
    prove behaviour that the normal build proves once)."""

    def __init__(self):
        self.all = {}
        self.in_sanitizer_builds = set()

    def __call__(self, fn):
        assert fn.__name__ not in self.all, f"two cases named {fn.__name__}"
        self.all[fn.__name__] = fn
        return fn

    def sanitized(self, fn):
        self.in_sanitizer_builds.add(self(fn).__name__)
        return fn

    def names(self, sanitized_only=False):
        return [n for n in self.all if not sanitized_only or n in self.in_sanitizer_builds]


def main(cases, doc, add_options, make_session):
    """The driver's command line: `--list [--sanitized]` prints the case
    names (CTest makes one test of each); otherwise runs the one case named,
    with the options that `add_options(parser)` declares, in the session
    `make_session(args)`. Exit 0 when it passes, 77 when it skips, 1 when it
    fails, after printing the last commands it ran."""
    ap = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    ap.add_argument("--list", action="store_true", help="print the case names")
    ap.add_argument("--sanitized", action="store_true", help="with --list: only the cases the sanitizer builds run")
    add_options(ap)
    ap.add_argument("case", nargs="?", choices=cases.names())
    args = ap.parse_args()
    if args.list:
        print("\n".join(cases.names(args.sanitized)))
        return 0
    if not args.case:
        ap.error("a case is needed")
    session = make_session(args)
    status = 1
    try:
        cases.all[args.case](session)
        status = 0
        print(f"ok {args.case}")
    except Skipped as e:
        status = SKIP
        print(f"skip {args.case}: {e}")
    except Exception as e:
        if not isinstance(e, Failure):
            traceback.print_exc()
        print(f"FAIL {args.case}: {e}\n")
        for r in session.log[-4:]:
            print(r.describe(), "\n")
    finally:
        session.cleanup(keep=status == 1)
    return status


def host_option(ap):
    """--host NAME=PATH, repeated."""
    ap.add_argument("--host", action="append", default=[], metavar="NAME=PATH")


def writer_option(ap):
    """--writer mapped|flushed: how the library writes the traces of every
    program the case runs (derodu run's --writer, and DERODU_WRITER for a
    program preloaded by hand)."""
    ap.add_argument("--writer", choices=("mapped", "flushed"), default="mapped")


def hosts_of(args):
    return dict(h.split("=", 1) for h in args.host)


def table(rows, check_row):
    """Runs every row, then fails naming each row that failed (its first
    field)."""
    failed = []
    for row in rows:
        try:
            check_row(*row)
        except Failure as e:
            failed.append(f"[{row[0]}] {e}")
    expect(not failed, "\n".join(failed))


# Waiting ------------------------------------------------------------------------

def wait_until(condition, timeout, poll=0.02):
    """Polls condition() until it is true (returns True) or `timeout`
    seconds pass (returns False)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(poll)
    return True


def wait_for(condition, timeout, what, poll=0.02):
    """wait_until, failing with `what` (what did not happen) at the deadline."""
    expect(wait_until(condition, timeout, poll), f"{what} within {timeout} s")


def read_until(stream, done, timeout, what=None):
    """Reads the binary pipe `stream` until done(bytes read so far) is true,
    or the bytes `done` have been seen; returns all it read. Fails at the
    deadline or when the pipe ends first."""
    if isinstance(done, bytes):
        token, what = done, what or repr(done)
        done = lambda buf: token in buf
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    buf, deadline = b"", time.monotonic() + timeout
    try:
        while not done(buf):
            left = deadline - time.monotonic()
            expect(left > 0 and sel.select(left), f"no {what} within {timeout} s; got {buf[-3000:]!r}")
            chunk = os.read(stream.fileno(), 65536)
            expect(chunk, f"the output ended before {what}; got {buf[-3000:]!r}")
            buf += chunk
    finally:
        sel.close()
    return buf


def read_for(stream, seconds):
    """All that the binary pipe `stream` gives within `seconds` (less when it
    ends first): what a program says over a time that is the behaviour
    under test, not a wait for something."""
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    buf, deadline = b"", time.monotonic() + seconds
    try:
        while (left := deadline - time.monotonic()) > 0 and sel.select(left):
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
    finally:
        sel.close()
    return buf


# What programs print --------------------------------------------------------------

def norm(addr):
    """A host's %p address in the form derodu prints: 0x, lowercase, no
    leading zeros."""
    return hex(int(addr, 16))


def markers(text):
    """The "@key value..." lines that hosts print: {key: [values, ...]} in
    the order printed."""
    found = {}
    for line in text.splitlines():
        if line.startswith("@"):
            key, _, rest = line[1:].partition(" ")
            found.setdefault(key, []).append(rest.split(" "))
    return found


def json_of(data, what):
    try:
        return json.loads(data)
    except ValueError as e:
        raise Failure(f"{what} is not JSON ({e}): {data[:2000]!r}")


def process_entry(doc, pid):
    """The one entry of process `pid` in a JSON output of derodu."""
    entries = [p for p in doc["processes"] if p["pid"] == pid]
    expect(len(entries) == 1, f"{len(entries)} process entries for pid {pid}: {[p['pid'] for p in doc['processes']]}")
    return entries[0]


# A trace line as the library writes it ("%d|%lx|%lld|%d\n", event 0 or 1).
TRACE_LINE = re.compile(r"([01])\|(0|[1-9a-f][0-9a-f]*)\|(-?[0-9]+)\|(-?[0-9]+)")
TRACE_NAME = re.compile(r"lock\.info\.(\d+)")


def default_trace(pid):
    """Where the library writes pid's trace when nothing says otherwise."""
    return f"/tmp/lock.info.{pid}"


def parse_records(text, strict=True):
    """Trace lines as (event, address, timestamp, tid) tuples.

    strict: every line must be a whole record and the text must end with a
    line feed (AssertionError otherwise). Else lines that are not records
    (host output mixed into standard error, another process's file) are
    skipped."""
    if strict and text and not text.endswith("\n"):
        raise AssertionError(f"trace does not end with a line feed: {text[-80:]!r}")
    records = []
    for number, line in enumerate(text.splitlines(), 1):
        match = TRACE_LINE.fullmatch(line)
        if not match:
            if strict:
                raise AssertionError(f"line {number} is not a whole record: {line!r}")
            continue
        event, address, timestamp, tid = match.groups()
        records.append((int(event), address, int(timestamp), int(tid)))
    return records


def lines_of_since(path, tid, since_ns):
    """The records of thread `tid` since since_ns in the file at `path`.
    Pids wrap and tests run side by side: a file at a pid's trace path may
    be another process's, so what a test must not find there is its own
    lines."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except FileNotFoundError:
        return []
    return [r for r in parse_records(text, strict=False) if r[3] == tid and r[2] >= since_ns]


# derodu run names the folder it gives the library on standard error.
RUN_DIR = re.compile(r"^derodu: traces go to (\S+)/lock\.info\.PID", re.M)


def run_dir_of(err_text):
    found = RUN_DIR.search(err_text)
    return found.group(1) if found else None


# Running programs ------------------------------------------------------------------

def program_env(preload=None, **extra):
    """This environment without an inherited LD_PRELOAD (or with `preload`),
    and with NO_COLOR: outputs go to pipes, and colour is for terminals."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def child_limits(core=False, file_size=None, umask=None, user=None):
    """A preexec_fn: no core dump (a program killed on purpose leaves none),
    a file-size limit, a umask, a (uid, gid) to run as."""
    def apply():
        if not core:
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        if umask is not None:
            os.umask(umask)
        if user is not None:
            os.setgid(user[1])
            os.setuid(user[0])
    return apply


class Result:
    """A finished command: its argv, status (or "timeout", "killed"), the
    bytes it wrote (out, err), the same as text (stdout, stderr) and the
    host's "@" markers on either."""

    def __init__(self, argv, status, out, err):
        self.argv, self.status, self.out, self.err = argv, status, out or b"", err or b""
        self.stdout = self.out.decode(errors="replace")
        self.stderr = self.err.decode(errors="replace")
        self.text = self.stdout + "\n" + self.stderr
        self.markers = markers(self.text)

    def one(self, key):
        """The first value of the host's first @key line."""
        vals = self.markers.get(key, [])
        expect(vals, f"the host printed no @{key} line")
        return vals[0][0]

    def pid(self):
        return int(self.one("pid"))

    def derodu_lines(self):
        """derodu's own "derodu: ..." lines on standard error."""
        return [l for l in self.stderr.splitlines() if l.startswith("derodu: ")]

    def describe(self):
        def cut(s):
            return s if len(s) < 6000 else s[:3000] + "\n[...]\n" + s[-3000:]
        return (f"$ {' '.join(map(str, self.argv))}\n-> status {self.status}\n"
                f"--- stdout ---\n{cut(self.stdout)}\n--- stderr ---\n{cut(self.stderr)}")


def is_derodu(argv):
    return os.path.basename(str(argv[0])) == "derodu"


class Session:
    """One case's run: the commands it ran (the last ones are printed when
    it fails), and the files it made, removed when it passes (kept for a
    look when it fails): its temporary folders, traces with their contexts
    and sites, and the folders that `derodu run` made for them, once empty."""

    Result = Result  # a driver's own, with more to read in what its hosts print

    def __init__(self, args, prefix):
        self.derodu, self.lib = args.derodu, args.lib
        self.writer = getattr(args, "writer", None)  # None: the library's and derodu run's own default
        self.prefix = prefix
        self.log = []
        self.traces = set()
        self.run_dirs = set()
        self.tmpdirs = []
        self._dir = None

    @property
    def dir(self):
        """The case's own folder, made on first use."""
        if self._dir is None:
            self._dir = self.tmpdir()
        return self._dir

    def tmpdir(self):
        d = tempfile.mkdtemp(prefix=self.prefix)
        self.tmpdirs.append(d)
        return d

    def env(self, **extra):
        writer = {"DERODU_WRITER": self.writer} if self.writer else {}
        return program_env(**{**writer, **extra})

    def with_writer(self, argv):
        """argv, a `derodu run` given the case's writer."""
        argv = list(argv)
        if self.writer and argv and is_derodu(argv) and argv[1:2] == ["run"] and "--writer" not in argv:
            argv[2:2] = ["--writer", self.writer]
        return argv

    def add_trace(self, *paths):
        """Traces of this case's hosts, removed with their contexts and sites."""
        self.traces.update(paths)

    def run(self, argv, input=None, env=None, timeout=60, file_size_limit=None):
        """argv to its end, logged; a timeout fails the case. derodu must
        never die itself: a negative status is its own crash, never the
        program's status passed on."""
        argv = self.with_writer(argv)
        try:
            p = subprocess.run(argv, input=input if input is not None else b"", stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env or self.env(), timeout=timeout,
                               preexec_fn=child_limits(file_size=file_size_limit))
        except subprocess.TimeoutExpired as e:
            self.logged(self.Result(argv, "timeout", e.stdout, e.stderr))
            raise Failure(f"{argv[0]} did not finish within {timeout} s")
        r = self.logged(self.Result(argv, p.returncode, p.stdout, p.stderr))
        if is_derodu(argv):
            expect(r.status >= 0, f"derodu itself died of signal {-r.status}: {r.stderr.strip()[-400:]}")
        return r

    def logged(self, r):
        """Logs r; of a `derodu run`, notes the folder it made for its traces."""
        self.log.append(r)
        if is_derodu(r.argv) and r.argv[1:2] == ["run"]:
            folder = run_dir_of(r.stderr)
            if folder:
                self.run_dirs.add(folder)
        return r

    def cleanup(self, keep):
        if keep:
            for path in sorted(self.traces) + self.tmpdirs:
                if os.path.exists(path):
                    print(f"kept {path}")
            return
        for d in self.tmpdirs:
            shutil.rmtree(d, ignore_errors=True)
        for t in self.traces:
            for path in (t, t + ".context", t + ".sites"):
                try:
                    os.unlink(path)
                except OSError:
                    pass
        for d in self.run_dirs:
            try:
                os.rmdir(d)
            except OSError:
                pass
