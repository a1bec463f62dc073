"""What the end-to-end tests of the desktop program share: waiting and checking, the launcher
that WebKitWebDriver starts in place of the program, the program's environment, calls through the
page's bridge, and Xvfb.

The launcher is this file run as `gui_harness.py --launch ARGS...`: it starts the program with
ARGS and records its process id and exit code in $VOBRENT_E2E_STATE, so that a test knows which
process (and which windows) belong to its instance."""

import json
import os
import shlex
import signal
import subprocess
import sys
import time

from webdriver import WebDriverError

X_SOCKET_DIR = "/tmp/.X11-unix"


class TestFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_for(what, predicate, timeout_s, interval_s=0.1):
    """Polls `predicate` until it returns a true value, which is returned."""
    end = time.monotonic() + timeout_s
    last_error = None
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except (WebDriverError, OSError, RuntimeError) as e:
            last_error = e
        time.sleep(interval_s)
    suffix = f" (last error: {last_error})" if last_error else ""
    raise TestFailure(f"timed out after {timeout_s} s waiting for {what}{suffix}")


def write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def show_tail(path, lines=30):
    text = read_text(path)
    if text:
        print(f"--- last lines of {path}:", file=sys.stderr)
        print("\n".join(text.splitlines()[-lines:]), file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# The launcher


def launch(argv):
    state = os.environ["VOBRENT_E2E_STATE"]
    program = os.environ["VOBRENT_E2E_PROGRAM"]
    with open(os.path.join(state, "program.log"), "ab") as out:
        child = subprocess.Popen([program] + argv, stdout=out, stderr=subprocess.STDOUT)
    write_text(os.path.join(state, "program.pid"), str(child.pid))

    def forward(sig, _frame):
        child.send_signal(sig)

    signal.signal(signal.SIGTERM, forward)
    code = child.wait()
    write_text(os.path.join(state, "program.exit"), str(code))
    return 0 if code >= 0 else 1


def write_launcher(state):
    path = os.path.join(state, "launch.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n")
        f.write(f"exec {shlex.quote(sys.executable)} {shlex.quote(os.path.abspath(__file__))} "
                '--launch "$@"\n')
    os.chmod(path, 0o755)
    return path


def capabilities(launcher):
    """WebKitWebDriver starts `launcher`; the program must know from its start that it is
    under automation."""
    return {"alwaysMatch": {"webkitgtk:browserOptions": {
        "binary": launcher, "args": ["--automation"]}}}


def gui_environment(display, program, state_dir):
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "NO_AT_BRIDGE": "1",
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "GSETTINGS_BACKEND": "memory",
        "VOBRENT_E2E_PROGRAM": program,
        "VOBRENT_E2E_STATE": state_dir,
    })
    return env


def bridge_call(driver, message):
    """Posts `message` to the bridge in the page; returns ("ok", value) or ("err", text). The
    reply is the command's JSON text, parsed as the page parses it."""
    script = """
        const done = arguments[arguments.length - 1];
        window.webkit.messageHandlers.vobrent.postMessage(arguments[0]).then(
            v => done(["ok", JSON.parse(v)]), e => done(["err", String(e && e.message)]));"""
    return tuple(driver.execute_async(script, [message]))


def page_invoke(driver, expression):
    """Calls the page's own invoke (its bundle's, not a copy) with the arguments that the
    JavaScript `expression` builds, e.g. "['list_dir', new Uint8Array([1])]"; returns ("ok", the
    key lists of the records in the result) or ("err", text)."""
    script = f"""
        const done = arguments[arguments.length - 1];
        const keys = v => Array.isArray(v) ? v.map(e => Object.keys(e)) : [Object.keys(v)];
        window.__vobrentInvoke(...{expression}).then(
            v => done(["ok", v === null ? [] : keys(v)]),
            e => done(["err", String(e && e.message)]));"""
    return tuple(driver.execute_async(script))


# The records' fields, in the order in which the page must see them.
FIELD_ORDER = {
    "Settings": ["deviceName", "locale", "autoStart", "saveDir", "httpPort", "fixedIp"],
    "SelfInfo": ["id", "name", "ips", "udpPort", "httpPort", "mdnsOk", "udpOk",
                 "protocolVersion"],
    "Device": ["id", "name", "ip", "allIps", "httpPort", "version", "source", "lastSeenMs"],
    "DirEntry": ["name", "path"],
    "HistoryRecord": ["timestamp", "direction", "deviceName", "fileName", "size", "status",
                      "hash", "resumed"],
}


def check_field_order(driver, cmd, args, record, calls=5):
    """Calls the command through the page's invoke `calls` times; every record of every result
    has its fields in order, as the page reads them (Object.keys)."""
    want = FIELD_ORDER[record]
    for n in range(calls):
        status, records = page_invoke(driver, f"[{json.dumps(cmd)}, {json.dumps(args)}]")
        check(status == "ok", f"{cmd} failed: {records}")
        check(records, f"{cmd}: no {record} in the result")
        for keys in records:
            check(keys == want, f"{cmd} call {n + 1}: {record} keys {keys}, expected {want}")


# ---------------------------------------------------------------------------------------------
# Xvfb, in the root namespace; it does not listen on the network (-nolisten tcp), and the lab
# hosts reach it through its file socket.


def free_display(first):
    for n in range(first, first + 100):
        if not os.path.exists(f"{X_SOCKET_DIR}/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise TestFailure(f"no free X display number from :{first} to :{first + 99}")


def start_xvfb(state, first_display=99, screen="1280x900x24"):
    """Starts Xvfb on a free display. Desktop tests run side by side: when another test takes
    the same number first (its Xvfb holds the lock), the next free one is tried."""
    n = first_display
    for _ in range(10):
        n = free_display(n)
        log_file = open(os.path.join(state, "xvfb.log"), "ab")
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-nolisten", "tcp", "-screen", "0", screen],
                                stdout=log_file, stderr=subprocess.STDOUT, start_new_session=True)
        log_file.close()
        try:
            wait_for(f"Xvfb :{n}", lambda: os.path.exists(f"{X_SOCKET_DIR}/X{n}")
                     or xvfb.poll() is not None, 10)
        except TestFailure:
            stop(xvfb)
            raise
        if xvfb.poll() is None and owns_display(xvfb, n):
            return xvfb, f":{n}"
        stop(xvfb)
        n += 1
    raise TestFailure(f"Xvfb failed to start (see {state}/xvfb.log)")


def owns_display(xvfb, n):
    """Whether the lock of display n names this Xvfb: a socket that appeared may be another
    test's server that took the number a moment earlier."""
    try:
        with open(f"/tmp/.X{n}-lock") as f:
            return int(f.read().strip()) == xvfb.pid
    except (OSError, ValueError):
        return False


def stop(process, timeout_s=10):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


if __name__ == "__main__" and sys.argv[1:2] == ["--launch"]:
    sys.exit(launch(sys.argv[2:]))
