#!/usr/bin/env python3
"""The desktop program's window under a real window manager (openbox), driven through its page by
WebKitWebDriver, with a headless peer in the test LAN that sends it offers.

    python3 tests/e2e/desktop_wm_test.py --program build/src/app/vobrent \
        --headless build/src/app/vobrent-headless --build-dir build

What it checks:
- offers: every offer brings the window in front of the user (on top of every window, with the
  keyboard focus): one merely covered by another window, and one minimised;
- one program per user session: a second launch brings the running window forward (covered or
  minimised) and ends with exit code 0 without starting anything (one start-up line in the log,
  the running program's port unchanged);
- closing: with no tray that can be seen (no StatusNotifier host, no X tray on this display) the
  window's close button minimises the window, and the program runs on; once an X tray runs (the
  test owns its selection) the close button hides the window behind the icon;
- quitting: quit_app ends the program with exit code 0, and the next launch starts afresh.

The program and the peer announce themselves, so each runs in a host of the test LAN; the
window's WebKitWebDriver runs beside the program and is reached through the relay of
two_instance_test.py. Xvfb and openbox run in the root namespace (Xvfb does not listen on the
network). Needs root, Xvfb, openbox and WebKitWebDriver (scripts/install-deps.sh)."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lablib"))

import labrun  # noqa: E402
import wm  # noqa: E402
from gui_harness import (TestFailure, capabilities, check, read_text, show_tail,  # noqa: E402
                         start_xvfb, stop, wait_for, write_launcher)
from lab_window import WINDOW_TITLE, Peer  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

LAB_PREFIX = "vwm"
LAB_SUBNET = "192.168.131"
FIRST_DISPLAY = 160
DEADLINE_S = 300
START_LINE = "启动 Vobrent v"
GUI_ENV = {"NO_AT_BRIDGE": "1", "DBUS_SESSION_BUS_ADDRESS": "disabled:",
           "GSETTINGS_BACKEND": "memory"}
STEPS = ("offers", "close", "second-launch", "quit")

STARTED = time.monotonic()


def log(message):
    print(f"desktop_wm_test: {time.monotonic() - STARTED:5.1f} s: {message}", flush=True)


def css(testid):
    return f'[data-testid="{testid}"]'


class Desktop(Peer):
    """The desktop program in lab host 1, under a window manager: its window is found through
    the manager's client list, and it may be launched more than once."""

    def __init__(self, lab, display):
        super().__init__("A", 1, "客厅台式机")
        self.lab = lab
        self.display_name = display
        self.screen = wm.WmDisplay(display)
        self.state_env = None

    def open_session(self):
        for name in ("program.pid", "program.exit"):
            path = os.path.join(self.state, name)
            if os.path.exists(path):
                os.remove(path)
        self.driver.start_session(capabilities(write_launcher(self.state)), timeout=60)
        self.pid = int(wait_for("the program's process id",
                                lambda: read_text(os.path.join(self.state, "program.pid")), 10))
        self.info = wait_for("get_self_info", lambda: self.call("get_self_info"), 30)
        self.window = wait_for("the program's window among the managed ones",
                               lambda: self.screen.find_client(WINDOW_TITLE, self.pid), 15)
        self.wait_in_front("at start", 10)
        log(f"pid {self.pid}, window 0x{self.window:x}, http :{self.info['httpPort']}")

    def in_front(self):
        return self.screen.in_front(self.window)

    def wait_in_front(self, when, timeout_s):
        try:
            wait_for(f"the program's window in front {when}", self.in_front, timeout_s)
        except TestFailure as e:
            raise TestFailure(f"{e}: window 0x{self.window:x}, {self.screen.describe()}") from None

    def running(self):
        return read_text(os.path.join(self.state, "program.exit")) is None

    def start_lines(self):
        if self.state_env is None:
            out = self.lab.exec(self.index, "printenv", "XDG_STATE_HOME").stdout.strip()
            self.state_env = dict(self.env, XDG_STATE_HOME=out)
        return labrun.log_text(self.state_env, errors="replace").count(START_LINE)

    def launch_again(self, program):
        """The program started once more in the same session, as a user would from a menu."""
        env = dict(GUI_ENV, DISPLAY=self.display_name, COMPUTERNAME=self.device_name)
        with open(os.path.join(self.state, "second-launch.log"), "ab") as out:
            second = subprocess.Popen(self.lab.command(self.index, [program], env),
                                      env=self.lab.env, stdout=out, stderr=subprocess.STDOUT)
        try:
            return second.wait(timeout=20)
        except subprocess.TimeoutExpired:
            stop(second)
            raise TestFailure("the second launch still runs after 20 s: it started a second "
                              "program") from None

    def close_window(self):
        """The title bar's close button: the manager sends WM_DELETE_WINDOW."""
        self.screen.request_close(self.window)


class Sender:
    """vobrent-headless in lab host 2: sends the desktop program a file on request."""

    def __init__(self, lab, program):
        self.inst = labrun.Instance(lab, 2, program, {"COMPUTERNAME": "书房笔记本"})
        home = lab.exec(2, "printenv", "HOME").stdout.strip()
        self.path = os.path.join(home, "offer.txt")
        with open(self.path, "w") as f:
            f.write("an offer\n")
        self.sends = 0

    def wait_listed(self, desktop):
        def listed():
            ok, devices = self.inst.call("list_devices")
            return ok and any(d["id"] == desktop.info["id"] for d in devices)
        wait_for("the peer to list the desktop program", listed, 40)

    def offer(self, desktop):
        """Sends the file; the desktop user refuses it once its prompt shows."""
        self.sends += 1
        key = f"offer-{self.sends}"
        since = self.inst.mark()
        ok, err = self.inst.call("send_file", {"id": key, "deviceId": desktop.info["id"],
                                               "filePath": self.path})
        check(ok, f"send_file: {err}")
        return key, since

    def wait_ended(self, key, since):
        self.inst.wait_event("send-failed", lambda p: p.get("id") == key, timeout=30, since=since)


# ---------------------------------------------------------------------------------------------
# The steps


def cover(desktop):
    """Another window opens over the program's window and takes the focus."""
    window = desktop.screen.create_cover("cover")
    wait_for("the cover window in front", lambda: desktop.screen.in_front(window), 10)
    check(not desktop.in_front(), "the program's window is still in front under the cover")
    return window


def minimise(desktop):
    desktop.close_window()
    wait_for("the window minimised by its close button",
             lambda: desktop.screen.wm_state(desktop.window) == wm.WM_STATE_ICONIC, 10)
    check(desktop.running(), "the program ended when its window was closed")


def check_close(desktop, program):
    """The close button puts the window away where the user finds it again: minimised while no
    tray shows the icon, hidden behind the icon once an X tray runs on the display."""
    minimise(desktop)
    check(desktop.screen.find_client(WINDOW_TITLE, desktop.pid) == desktop.window,
          "the window was destroyed by its close button")
    check(desktop.call("get_self_info")["httpPort"] == desktop.info["httpPort"],
          "the program does not answer with its window minimised")
    log("close button without a visible tray: window minimised, program runs on")
    check(desktop.launch_again(program) == 0, "a second launch failed")
    desktop.wait_in_front("after a second launch (minimised)", 15)
    tray = desktop.screen.own_x_tray()
    try:
        desktop.close_window()
        wait_for("the window hidden by its close button with an X tray",
                 lambda: desktop.screen.wm_state(desktop.window) == wm.WM_STATE_WITHDRAWN, 10)
        check(desktop.running(), "the program ended when its window was closed")
        log("close button with an X tray: window hidden behind the icon")
        check(desktop.launch_again(program) == 0, "a second launch failed")
        desktop.wait_in_front("after a second launch (hidden)", 15)
    finally:
        desktop.screen.destroy(tray)


def check_offers(desktop, sender):
    sender.wait_listed(desktop)
    for case, put_away in (("covered by another window", cover), ("minimised", minimise)):
        put_away(desktop)
        key, since = sender.offer(desktop)
        desktop.wait_in_front(f"for an offer ({case})", 30)
        desktop.find(css("incoming-dialog"), timeout_s=30)
        desktop.click(css("incoming-reject"))
        wait_for("the prompt to close", lambda: desktop.absent(css("incoming-dialog")), 15)
        sender.wait_ended(key, since)
        log(f"an offer brought the window in front: {case}")


def check_second_launch(desktop, program):
    check(desktop.start_lines() == 1, f"{desktop.start_lines()} start-up lines before")
    for case, put_away in (("covered by another window", cover), ("minimised", minimise)):
        put_away(desktop)
        code = desktop.launch_again(program)
        check(code == 0, f"the second launch ({case}) ended with exit code {code}")
        desktop.wait_in_front(f"after a second launch ({case})", 15)
        check(desktop.running(), "the running program ended")
        log(f"second launch ({case}): exit code 0, window in front")
    check(desktop.start_lines() == 1,
          f"the second launches started the program: {desktop.start_lines()} start-up lines")
    check(desktop.call("get_self_info")["httpPort"] == desktop.info["httpPort"],
          "the running program's port changed")
    log("the second launches started nothing: one start-up line, the same port")


def check_quit_and_relaunch(desktop):
    for round_ in (1, 2):
        desktop.quit_program()
        code = wait_for("the program to end after quit_app",
                        lambda: read_text(os.path.join(desktop.state, "program.exit")), 20)
        check(code == "0", f"quit_app: exit code {code}")
        log(f"quit_app: exit code 0 (round {round_})")
        if round_ == 1:
            try:
                desktop.driver.end_session()  # WebKitWebDriver holds one session at a time
            except WebDriverError:
                pass  # it went with the program
            desktop.open_session()  # the ended program's lock and socket do not stand in the way
            log("launched afresh after quit_app")


def run_steps(args, lab, display, root, socket_dir):
    desktop = Desktop(lab, display)
    sender = None
    try:
        desktop.start(lab, args, root, socket_dir, display)
        desktop.open_session()
        sender = Sender(lab, os.path.abspath(args.headless))
        if "offers" in args.steps:
            check_offers(desktop, sender)
        if "close" in args.steps:
            check_close(desktop, os.path.abspath(args.program))
        if "second-launch" in args.steps:
            check_second_launch(desktop, os.path.abspath(args.program))
        if "quit" in args.steps:
            check_quit_and_relaunch(desktop)
    except (TestFailure, WebDriverError, AssertionError):
        try:
            desktop.screenshot(root, "failure")
        except (WebDriverError, OSError, TypeError):
            pass
        subprocess.run(["import", "-display", display, "-window", "root",
                        os.path.join(root, "screen-failure.png")], check=False, timeout=30)
        for name in ("program.log", "webdriver.log", "agent.log", "second-launch.log"):
            show_tail(os.path.join(desktop.state or root, name))
        raise
    finally:
        if sender is not None:
            sender.inst.close()
        desktop.close()
        desktop.screen.close()


def outside(args):
    labrun.skip_unless_root()
    for tool in ("Xvfb", "openbox", "WebKitWebDriver"):
        check(shutil.which(tool), f"{tool} is missing: run scripts/install-deps.sh")
    for program in (args.program, args.headless):
        check(os.access(program, os.X_OK), f"no program at {program}")
    root = os.path.join(os.path.abspath(args.build_dir), "desktop-wm-e2e")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    socket_dir = tempfile.mkdtemp(prefix="vwm-")  # file socket paths must stay short
    xvfb = openbox = None
    lab = labrun.Lab(LAB_PREFIX, LAB_SUBNET, 2)
    try:
        xvfb, display = start_xvfb(root, FIRST_DISPLAY)
        openbox = wm.start_openbox(display, root)
        lab.up(2)
        run_steps(args, lab, display, root, socket_dir)
    finally:
        lab.down()
        stop(openbox)
        stop(xvfb)
        shutil.rmtree(socket_dir, ignore_errors=True)


def give_up(_signum, _frame):
    raise TestFailure(f"the test did not finish within {DEADLINE_S} s")


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True, help="the desktop program (vobrent)")
    p.add_argument("--headless", required=True, help="the headless program (vobrent-headless)")
    p.add_argument("--build-dir", default=".", help="where screenshots and logs go")
    p.add_argument("--steps", nargs="+", choices=STEPS, default=list(STEPS),
                   help="run only these steps")
    args = p.parse_args(argv)
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(DEADLINE_S)
    try:
        outside(args)
    except (TestFailure, WebDriverError, AssertionError, subprocess.SubprocessError,
            OSError) as e:
        print(f"desktop_wm_test: FAILED: {e}", file=sys.stderr)
        return 1
    print(f"desktop_wm_test: PASSED in {time.monotonic() - STARTED:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
