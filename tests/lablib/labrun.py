"""Runs program instances inside the test LAN (the `lab` tool beside this file) for tests and
benchmarks.

Every instance runs in a lab host's network namespace; nothing here starts a program in the root
namespace. Each user of this module takes its own lab prefix and subnet so that several tests can
run side by side."""

import argparse
import glob
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import testlan  # noqa: E402
REPO = os.path.dirname(os.path.dirname(HERE))
APP = "com.qorvix.vobrent"  # the program's folder in the XDG config and state folders


# The exit code of a test that cannot run here; CTest reports it as skipped (SKIP_RETURN_CODE).
SKIP = 77


def lab_tool():
    return os.path.join(HERE, "lab")


def lab_argv():
    """The command that runs the lab tool: with this interpreter, so that a `python3` on PATH that
    is a shim (pyenv's costs a second on a busy machine) is not paid on every lab command."""
    return [sys.executable, lab_tool()]


def skip_unless_root():
    """Exits with SKIP unless this machine can build the test LAN: root, and the tools that the
    lab and the tests' firewalls use."""
    missing = testlan.missing_requirements()
    if missing:
        print(f"skipped: needs {', '.join(testlan.REQUIREMENTS[:-1])} and "
              f"{testlan.REQUIREMENTS[-1]} for the test LAN (missing: {', '.join(missing)})",
              flush=True)
        sys.exit(SKIP)


def program_arg():
    """The absolute path of the program given as --program; exits when not root."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    skip_unless_root()
    return os.path.abspath(args.program)


def salted(prefix):
    """The lab prefix with VOBRENT_LAB_SALT (one letter a-z) appended: two checkouts on one machine
    that set different salts can run the same lab test at once without sharing its namespaces."""
    salt = os.environ.get("VOBRENT_LAB_SALT", "")
    if salt and (len(salt) != 1 or not "a" <= salt <= "z" or len(prefix) > 5):
        raise SystemExit(f"VOBRENT_LAB_SALT must be one letter a-z (prefix {prefix!r})")
    return prefix + salt


class Lab:
    """A test LAN of `hosts` hosts; as a context manager it is built on entry and torn down on exit.
    Without a subnet the lab tool's default is used."""

    def __init__(self, prefix, subnet=None, hosts=1):
        prefix = salted(prefix)
        self.env = dict(os.environ, LAB_PREFIX=prefix)
        if subnet:
            self.env["LAB_SUBNET"] = subnet
        self.prefix = prefix
        self.tool = lab_tool()
        self.argv = lab_argv()
        self.hosts = hosts

    def __enter__(self):
        self.up(self.hosts)
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self, hosts):
        """Builds the lab afresh (a lab left over from an earlier run is torn down first)."""
        self.run("down", check=False)
        self.run("up", str(hosts))

    def down(self):
        self.run("down", check=False)

    def run(self, *args, check=True, **kw):
        return subprocess.run([*self.argv, *args], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)

    def host(self, i):
        return f"{self.prefix}{i}"

    def addr(self, i):
        return self.run("addr", self.host(i)).stdout.strip()

    def exec(self, i, *argv, check=True, **kw):
        """Runs a short command in host i (ip, tc, ...) and returns its CompletedProcess."""
        return self.run("exec", self.host(i), *argv, check=check, **kw)

    def exec_popen(self, i, *argv, **kw):
        """Starts a long-running process in host i (`lab exec` ends in exec: it is that process)."""
        return subprocess.Popen([*self.argv, "exec", self.host(i), *argv], env=self.env,
                                encoding="utf-8", **kw)

    def command(self, i, argv, env=None, user=None):
        """The argv that runs `argv` in host i with the given extra environment; as `user` (a uid,
        or (uid, gid)) other than root, with that user's own HOME and XDG folders in the host."""
        extra = [f"{k}={v}" for k, v in (env or {}).items()]
        return [*self.argv, "exec", *user_option(user), self.host(i), "env", *extra, *argv]


def user_option(user):
    """`lab exec`'s option that runs a command as `user` (None: root; a uid; or (uid, gid))."""
    if user is None:
        return []
    uid, gid = user if isinstance(user, tuple) else (user, user)
    return ["--user", f"{uid}:{gid}"]


class Instance:
    """A vobrent-headless process in a lab host, driven over its JSON line protocol. `launcher`
    is a command that execs the program (prlimit, say), so that the process is still the one
    that kill() ends; `user` runs it as another user (see Lab.command)."""

    def __init__(self, lab, host, program, env=None, launcher=(), user=None):
        self.proc = subprocess.Popen(lab.command(host, [*launcher, program], env, user),
                                     env=lab.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.events = []
        self.stderr = []
        self._next_id = 0
        # How many events had arrived when the answer to the last call() did: events from that
        # index on were written after the answer.
        self.last_mark = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "event" in msg:
                self.events.append(msg)
            self.lines.put((msg, len(self.events)))

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()

    def call(self, cmd, args=None, timeout=20):
        """Invokes a command and returns (ok, result-or-error)."""
        self._next_id += 1
        rid = self._next_id
        self.send({"id": rid, "cmd": cmd, "args": args or {}})
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                msg, mark = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None:
                    raise AssertionError(f"instance ended during {cmd}: {''.join(self.stderr)}")
                continue
            if msg.get("id") == rid:
                self.last_mark = mark
                return (msg["ok"], msg.get("result") if msg["ok"] else msg.get("error"))
        raise AssertionError(f"no answer to {cmd} within {timeout} s")

    def http_port(self, timeout=20):
        """The port of the instance's HTTP server, once it is bound."""
        def bound():
            ok, info = self.call("get_self_info")
            assert ok, info
            return info["httpPort"]
        return wait_for(bound, "HTTP server bound", timeout)

    def mark(self):
        """The number of events received so far, for wait_event(since=...) and events_since()."""
        return len(self.events)

    def events_since(self, since=0, names=None, predicate=lambda p: True):
        """(name, payload) of the events from index `since` on, optionally of the given names."""
        return [(e["event"], e["payload"]) for e in self.events[since:]
                if (names is None or e["event"] in names) and predicate(e["payload"])]

    def wait_event(self, name, predicate=lambda p: True, timeout=20, since=0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.events[since:]:
                if e["event"] == name and predicate(e["payload"]):
                    return e["payload"]
            if self.proc.poll() is not None:
                raise AssertionError(f"instance ended while waiting for {name}")
            time.sleep(0.05)
        raise AssertionError(f"no {name} event within {timeout} s")

    def kill(self):
        """SIGKILL: the program gets no chance to clean up (lab exec execs it, so this is its pid)."""
        self.proc.kill()
        return self.proc.wait()

    def close(self, timeout=10):
        """Closes stdin (which ends the program) and returns its exit code."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def wait_for(fn, what, timeout=20, interval=0.1):
    """Polls fn() until it returns a true value, which is returned; fails after `timeout` s."""
    deadline = time.time() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(interval)


def within(fn, timeout, interval=0.1):
    """Whether fn() turns true within `timeout` s, for a wait that a check follows."""
    try:
        return bool(wait_for(fn, "", timeout, interval))
    except AssertionError:
        return False


def user_dirs(root):
    """Private HOME and XDG folders below `root` for one instance."""
    dirs = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_STATE_HOME": "state",
            "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache"}
    env = {}
    for var, name in dirs.items():
        path = os.path.join(root, name)
        os.makedirs(path, exist_ok=True)
        env[var] = path
    return env


def inbox(env):
    """The save folder of an instance whose user folders are `env` (see user_dirs())."""
    return os.path.join(env["XDG_CONFIG_HOME"], APP, "Inbox")


def log_text(env, errors="strict"):
    """The instance's log files, oldest first, as one text; errors="replace" for a log that the
    program may be writing at that moment (a read can end inside a character)."""
    logs = os.path.join(env["XDG_STATE_HOME"], APP, "logs")
    text = ""
    for path in sorted(glob.glob(os.path.join(logs, "vobrent.log.*"))):
        with open(path, encoding="utf-8", errors=errors) as f:
            text += f.read()
    return text


def fresh_dir(base, name):
    path = os.path.join(base, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# Checks of a test script: each prints one line; finish() ends the script with the outcome.
FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def outcome(started):
    """The exit code of a script that returns it: prints the time taken and the failures."""
    print(f"# {time.monotonic() - started:.0f} s, {len(FAILURES)} failure(s)")
    return 1 if FAILURES else 0


def finish(summary, started=None):
    """Exits 1 when any check failed, else prints `summary`; first prints the time taken since
    `started` (a time.monotonic() reading) when given."""
    if started is not None:
        print(f"total {time.monotonic() - started:.1f} s")
    if FAILURES:
        print(f"{len(FAILURES)} failed")
        sys.exit(1)
    print(summary)
