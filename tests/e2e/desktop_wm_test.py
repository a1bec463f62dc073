#!/usr/bin/env python3
"""The desktop program's window under a real window manager (openbox), driven through its page by
WebKitWebDriver, with a headless peer in the test LAN that sends it offers.

    python3 tests/e2e/desktop_wm_test.py --program build/src/app/vobrent \
        --headless build/src/app/vobrent-headless \
        --slow-exit build/tests/e2e/libvobrent_slow_exit.so --build-dir build

What it checks:
- offers: an offer brings the window in front of the user (on top of every window, with the
  keyboard focus): one merely covered by another window, and one minimised;
- the pace of offers: while the user types in another program, offers from a LAN host do not take
  the window from them: 50 offers that hang up at once bring nothing forward, one offer a second
  brings the window forward at most once every 10 s, and the typed keys reach the other program
  but for the few typed before the user turns back to it; an offer while the user has the window
  in front only shows its prompt;
- one program per user: a second launch brings the running window forward (covered or
  minimised; also a launch without XDG_RUNTIME_DIR and with another HOME, as from a terminal over
  ssh or from cron) and ends with exit code 0 without starting anything (one start-up line in the
  log, the running program's port unchanged);
- closing: with no tray that can be seen (no StatusNotifier host, no X tray on this display) the
  window's close button minimises the window, and the program runs on; once an X tray runs (the
  test owns its selection) the close button hides the window behind the icon;
- quitting: quit_app ends the program with exit code 0, and the next launch starts afresh; a
  launch while a program quits (held at its very end for 3 s by a preloaded library) is not
  answered, waits, and runs in its place once it has gone; a launch with XDG_RUNTIME_DIR then
  finds that program, which runs without it.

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
RAISE_LINE = "an offer waits for the user: bringing the window forward"
RAISE_GAP_S = 10
TYPE_EVERY_S = 0.1  # the user types a letter every 100 ms
LOOK_EVERY_S = 0.5  # and sees within half a second that another window took the keyboard
GUI_ENV = {"NO_AT_BRIDGE": "1", "DBUS_SESSION_BUS_ADDRESS": "disabled:",
           "GSETTINGS_BACKEND": "memory"}
STEPS = ("offers", "offer-pace", "close", "second-launch", "quit")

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

    def open_new_session(self):
        """A fresh program through WebDriver, once the last one has ended."""
        try:
            self.driver.end_session()  # WebKitWebDriver holds one session at a time
        except WebDriverError:
            pass  # it went with the program
        self.open_session()

    def in_front(self):
        return self.screen.in_front(self.window)

    def wait_in_front(self, when, timeout_s):
        try:
            wait_for(f"the program's window in front {when}", self.in_front, timeout_s)
        except TestFailure as e:
            raise TestFailure(f"{e}: window 0x{self.window:x}, {self.screen.describe()}") from None

    def running(self):
        return read_text(os.path.join(self.state, "program.exit")) is None

    def log_lines(self, line):
        """How many times the program's log holds `line`."""
        if self.state_env is None:
            out = self.lab.exec(self.index, "printenv", "XDG_STATE_HOME").stdout.strip()
            self.state_env = dict(self.env, XDG_STATE_HOME=out)
        return labrun.log_text(self.state_env, errors="replace").count(line)

    def start_lines(self):
        return self.log_lines(START_LINE)

    def instance_socket(self):
        """The socket through which later launches of the user reach the running program: one
        folder per uid and network namespace."""
        net = self.lab.exec(self.index, "stat", "-L", "-c", "%i", "/proc/self/ns/net").stdout
        return f"/tmp/com.qorvix.vobrent-{os.geteuid()}/net-{net.strip()}/instance.sock"

    def start_launch(self, program, session="desktop", extra_env=None):
        """The program started once more by the same user: from the desktop (the lab host's
        environment), from a terminal over ssh (without XDG_RUNTIME_DIR) or from cron (HOME
        alone, another one). Returns the process (lab exec ends in exec: it is the program's)."""
        env = dict(GUI_ENV, DISPLAY=self.display_name, COMPUTERNAME=self.device_name,
                   **(extra_env or {}))
        argv = [program]
        if session == "ssh":
            argv = ["env", "-u", "XDG_RUNTIME_DIR", program]
        elif session == "cron":
            home = os.path.join(self.state, "cron-home")
            os.makedirs(home, exist_ok=True)
            argv = ["env"]
            for var in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                        "XDG_CACHE_HOME"):
                argv += ["-u", var]
            argv += [f"HOME={home}", program]
        with open(os.path.join(self.state, "second-launch.log"), "ab") as out:
            return subprocess.Popen(self.lab.command(self.index, argv, env), env=self.lab.env,
                                    stdout=out, stderr=subprocess.STDOUT)

    def launch_again(self, program, session="desktop"):
        """A later launch that must hand over; its exit code."""
        second = self.start_launch(program, session)
        try:
            return second.wait(timeout=20)
        except subprocess.TimeoutExpired:
            stop(second)
            raise TestFailure(f"the second launch ({session}) still runs after 20 s: it started "
                              "a second program") from None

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

    def raw_offers(self, lab, desktop, count, every_s, hold_s):
        """Offers as any host on the LAN can make them, from lab host 2: `count` uploads of a
        1,000-byte file, one every `every_s` seconds, each under an id of its own, that send no
        byte of the body and hang up `hold_s` seconds later (at once for 0). Returns the
        process; it ends with the last offer."""
        argv = [sys.executable, "-c", RAW_OFFERS, desktop.info["ips"][0],
                str(desktop.info["httpPort"]), str(count), str(every_s), str(hold_s)]
        return subprocess.Popen(lab.command(2, argv), env=lab.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)


RAW_OFFERS = r"""
import socket, sys, threading, time, uuid
host, port, count, every, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    float(sys.argv[4]), float(sys.argv[5])

def offer(i):
    try:
        with socket.create_connection((host, port), timeout=5) as s:
            s.sendall((f"POST /upload?mid={uuid.uuid4().hex}&name=offer-{i}.bin&size=1000"
                       f"&resume=false HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1000\r\n\r\n")
                      .encode())
            time.sleep(hold)
    except OSError as e:
        print(f"offer {i}: {e}", flush=True)

start = time.monotonic()
threads = []
for i in range(count):
    time.sleep(max(0.0, start + i * every - time.monotonic()))
    threads.append(threading.Thread(target=offer, args=(i,)))
    threads[-1].start()
for t in threads:
    t.join()
"""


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


class Editor:
    """The user's other program: a window over the whole screen, with the keyboard, that counts
    the keys typed into it. Its own connection to the display receives its key presses."""

    def __init__(self, display_name):
        self.screen = wm.WmDisplay(display_name)
        self.window = self.screen.create_cover("editor")
        self.screen.listen_for_keys(self.window)

    def close(self):
        self.screen.destroy(self.window)
        self.screen.close()


def work_in_editor(desktop, editor, seconds):
    """The user types a letter every TYPE_EVERY_S into whatever has the keyboard, and looks up
    every LOOK_EVERY_S: when the program's window has come to the front, they click back into the
    editor. Returns (letters typed, letters the editor got, times at which the program's window
    was found active, in seconds from the start)."""
    screen = desktop.screen
    editor.screen.key_presses()  # nothing typed before counts
    typed, activations, ours_before = 0, [], False
    start = time.monotonic()
    next_look = start + LOOK_EVERY_S
    while time.monotonic() - start < seconds:
        ours = screen.active_window() == desktop.window
        if ours and not ours_before:
            activations.append(time.monotonic() - start)
        ours_before = ours
        screen.type_text("abcdefghijklmnopqrstuvwxyz"[typed % 26], delay_s=0)
        typed += 1
        if time.monotonic() >= next_look:
            next_look += LOOK_EVERY_S
            if ours:
                screen.activate(editor.window)
        time.sleep(TYPE_EVERY_S)
    time.sleep(0.3)  # the last keys reach the editor
    return typed, editor.screen.key_presses(), activations


def finish_offers(offers):
    """Waits for the offering script; what it said about offers that could not be made."""
    out, _ = offers.communicate(timeout=30)
    check(offers.returncode == 0, f"the offers could not be made: {out}")
    return out


def check_offer_pace(desktop, sender, lab):
    """No host on the LAN pulls the window in front of the user's work at will."""
    editor = Editor(desktop.display_name)
    try:
        wait_for("the editor in front", lambda: desktop.screen.in_front(editor.window), 10)
        raised = desktop.log_lines(RAISE_LINE)

        offers = sender.raw_offers(lab, desktop, 50, 0.02, 0)
        typed, got, activations = work_in_editor(desktop, editor, 6)
        out = finish_offers(offers)
        log(f"50 offers that hang up at once: {got} of {typed} letters in the editor, the window "
            f"active at {activations} s; {out.strip() or 'all offers made'}")
        check(activations == [], f"offers that ended at once brought the window forward at "
              f"{activations} s")
        check(got == typed, f"{typed - got} of {typed} letters went astray")
        check(desktop.log_lines(RAISE_LINE) == raised, "the window was brought forward")

        seconds = 21
        offers = sender.raw_offers(lab, desktop, 20, 1, 3)
        typed, got, activations = work_in_editor(desktop, editor, seconds)
        out = finish_offers(offers)
        log(f"an offer a second for 20 s: {got} of {typed} letters in the editor, the window "
            f"active at {[round(t, 1) for t in activations]} s; {out.strip() or 'all offers made'}")
        check(activations, "the offers never brought the window forward")
        gaps = [b - a for a, b in zip(activations, activations[1:])]
        # Both times are seen through the user's 100 ms steps.
        check(all(g >= RAISE_GAP_S - 0.5 for g in gaps),
              f"the window came forward again after {[round(g, 1) for g in gaps]} s")
        check(len(activations) <= seconds // RAISE_GAP_S + 1,
              f"the window came forward {len(activations)} times in {seconds} s")
        # What the user typed before they saw the window in front: at most one look's worth.
        astray = typed - got
        per_raise = LOOK_EVERY_S / TYPE_EVERY_S + 2
        check(astray <= len(activations) * per_raise,
              f"{astray} of {typed} letters went astray with {len(activations)} raises")

        desktop.screen.activate(desktop.window)
        desktop.wait_in_front("when the user turns to it", 10)
        raised = desktop.log_lines(RAISE_LINE)
        offers = sender.raw_offers(lab, desktop, 1, 0, 3)
        desktop.find(css("incoming-dialog"), timeout_s=15)
        check(desktop.in_front(), "the window left the front for an offer")
        finish_offers(offers)
        check(desktop.log_lines(RAISE_LINE) == raised,
              "an offer while the window was in front brought it forward again")
        wait_for("the prompt of the ended offer to close",
                 lambda: desktop.absent(css("incoming-dialog")), 15)
        log("an offer while the window is in front only shows its prompt")
    finally:
        editor.close()


def check_second_launch(desktop, program):
    check(desktop.start_lines() == 1, f"{desktop.start_lines()} start-up lines before")
    for case, put_away, session in (("covered by another window", cover, "desktop"),
                                    ("minimised", minimise, "desktop"),
                                    ("covered, from a terminal over ssh", cover, "ssh"),
                                    ("minimised, from cron", minimise, "cron")):
        put_away(desktop)
        code = desktop.launch_again(program, session)
        check(code == 0, f"the second launch ({case}) ended with exit code {code}")
        desktop.wait_in_front(f"after a second launch ({case})", 15)
        check(desktop.running(), "the running program ended")
        log(f"second launch ({case}): exit code 0, window in front")
    check(desktop.start_lines() == 1,
          f"the second launches started the program: {desktop.start_lines()} start-up lines")
    check(desktop.call("get_self_info")["httpPort"] == desktop.info["httpPort"],
          "the running program's port changed")
    log("the second launches started nothing: one start-up line, the same port")


def wait_quit(desktop):
    code = wait_for("the program to end after quit_app",
                    lambda: read_text(os.path.join(desktop.state, "program.exit")), 20)
    check(code == "0", f"quit_app: exit code {code}")


def check_launch_while_quitting(desktop, program, slow_exit):
    """A program that quits (on SIGTERM, and held 3 s at its very end by `slow_exit`), and a
    launch from a terminal over ssh meanwhile: the program answers no more once quitting has
    begun, the launch waits, and once the program has gone it runs in its place. A launch from
    the desktop then finds that program."""
    quitting = desktop.start_launch(program, "desktop", {"LD_PRELOAD": slow_exit})
    wait_for("the program's window", lambda: desktop.screen.find_client(
        WINDOW_TITLE, quitting.pid), 30)
    socket_path = desktop.instance_socket()
    wait_for("the program's socket", lambda: os.path.exists(socket_path), 15)
    lines = desktop.start_lines()
    quitting.send_signal(signal.SIGTERM)  # quit_app on the signal
    wait_for("the quitting program to remove its socket",
             lambda: not os.path.exists(socket_path), 15)
    launch = desktop.start_launch(program, "ssh")
    try:
        time.sleep(1.5)
        check(quitting.poll() is None, "the quitting program ended too soon for the test")
        check(launch.poll() is None,
              f"the launch ended with {launch.poll()} while the program was quitting")
        check(desktop.start_lines() == lines, "the launch started beside the quitting program")
        check(quitting.wait(timeout=20) == 0, "the quitting program failed")
        window = wait_for("the launch's window", lambda: desktop.screen.find_client(
            WINDOW_TITLE, launch.pid), 30)
        wait_for("the launch's start-up line", lambda: desktop.start_lines() == lines + 1, 30)
        check(launch.poll() is None, "the launch ended")
        log(f"a launch while the program quit waited for it, then ran (pid {launch.pid})")
        desktop.screen.create_cover("cover")
        check(desktop.launch_again(program) == 0, "a launch from the desktop failed")
        wait_for("the window of the program started over ssh in front",
                 lambda: desktop.screen.in_front(window), 15)
        check(desktop.start_lines() == lines + 1, "the launch from the desktop started a program")
        log("a launch from the desktop found the program started without XDG_RUNTIME_DIR")
    finally:
        for process in (quitting, launch):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        code = launch.wait(timeout=20)
    check(code == 0, f"the program started over ssh ended with {code} on SIGTERM")


def check_quit_and_relaunch(desktop, program, slow_exit):
    desktop.quit_program()
    wait_quit(desktop)
    log("quit_app: exit code 0")
    check_launch_while_quitting(desktop, program, slow_exit)
    desktop.open_new_session()  # the ended programs' locks and sockets do not stand in the way
    log("launched afresh after quit_app")
    desktop.quit_program()
    wait_quit(desktop)
    log("quit_app: exit code 0")


def run_steps(args, lab, display, root, socket_dir):
    desktop = Desktop(lab, display)
    sender = None
    try:
        desktop.start(lab, args, root, socket_dir, display)
        desktop.open_session()
        sender = Sender(lab, os.path.abspath(args.headless))
        if "offers" in args.steps:
            check_offers(desktop, sender)
        if "offer-pace" in args.steps:
            check_offer_pace(desktop, sender, lab)
        if "close" in args.steps:
            check_close(desktop, os.path.abspath(args.program))
        if "second-launch" in args.steps:
            check_second_launch(desktop, os.path.abspath(args.program))
        if "quit" in args.steps:
            check_quit_and_relaunch(desktop, os.path.abspath(args.program),
                                    os.path.abspath(args.slow_exit))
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
    check(os.path.exists(args.slow_exit), f"no library at {args.slow_exit}")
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
    p.add_argument("--slow-exit", required=True,
                   help="the library that holds a program at its end (vobrent_slow_exit)")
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
