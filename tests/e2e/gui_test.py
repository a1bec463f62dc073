#!/usr/bin/env python3
"""End-to-end test of the desktop program through its real window, driven by WebKitWebDriver.

    python3 tests/e2e/gui_test.py --program build/src/app/vobrent --build-dir build

Xvfb runs in the root network namespace (it does not listen on the network: -nolisten tcp).
The program announces itself on the LAN, so it, WebKitWebDriver and this script's WebDriver
client run inside a host of the test LAN (`lab`), reaching Xvfb through its file socket.

What it checks: the page loads from the binary, the bridge answers get_self_info and the page
shows that answer; replies reach the page with the records' fields in their order, call after call;
the bridge rejects unknown commands, non-object args and a bytes payload with their texts; with
its configured HTTP port taken by another listener the program serves no port, and the card's
UDP/HTTP pill is red and says that HTTP is the part that is down; the window has its title and
size; a close request hides the window and the program keeps running
and serving; SIGTERM ends the program with exit code 0. It leaves screenshots in the build folder.
Needs root (the lab), Xvfb and WebKitWebDriver (scripts/install-deps.sh)."""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lablib"))

import labrun  # noqa: E402
from gui_harness import (TestFailure, bridge_call, capabilities, check,  # noqa: E402
                         check_field_order, gui_environment, page_invoke, read_text, show_tail,
                         start_xvfb, stop, wait_for, write_launcher)
from webdriver import WebDriver, WebDriverError  # noqa: E402

WINDOW_TITLE = "沃传 Vobrent"
WINDOW_SIZE = (880, 660)
# The element of the page that shows get_self_info's ports ("... :47418 / HTTP :53318 ...").
SELF_INFO_SELECTOR = '[data-testid="channel-udp"]'


def log(message):
    print(f"gui_test: {message}", flush=True)


# ---------------------------------------------------------------------------------------------
# Inside the test LAN host: WebKitWebDriver, the session and the checks.


def check_self_info(driver):
    """The bridge answers get_self_info, and the page shows that answer in its own card."""
    outcome = wait_for("get_self_info through the bridge",
                       lambda: bridge_call(driver, {"cmd": "get_self_info"}), 30)
    check(outcome[0] == "ok" and isinstance(outcome[1], dict) and "name" in outcome[1],
          f"get_self_info: expected an object with \"name\", got {outcome}")
    info = outcome[1]
    log(f"get_self_info: {json.dumps(info, ensure_ascii=False)}")
    pill = wait_for(f"{SELF_INFO_SELECTOR} in the page",
                    lambda: driver.find_css(SELF_INFO_SELECTOR), 30)
    shown = f":{info['udpPort']}"
    text = wait_for(f"{SELF_INFO_SELECTOR} to show {shown}",
                    lambda: (lambda t: t if shown in t else None)(driver.element_text(pill)), 30)
    log(f"the page shows it: {text!r}")
    return info


def take_http_port():
    """Listens on a port and makes it the program's configured HTTP port, as another program
    holding the user's chosen port would: the program then serves no port (0)."""
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("0.0.0.0", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "com.qorvix.vobrent")
    os.makedirs(folder, exist_ok=True)
    settings = {"deviceName": "GUI-E2E", "locale": "zh-CN", "autoStart": False, "saveDir": "",
                "httpPort": port, "fixedIp": ""}
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump(settings, f, ensure_ascii=False, indent=2)
    log(f"HTTP port {port} configured and taken by another listener")
    return blocker


def check_port_pill(driver, info):
    """Green only when the UDP channel works and an HTTP port is served; here the port is not."""
    check(info["httpPort"] == 0, f"the program serves HTTP :{info['httpPort']} on a taken port")
    pill = driver.find_css(SELF_INFO_SELECTOR)
    udp = "正常" if info["udpOk"] else "不可用"
    want = f"UDP 广播 :{info['udpPort']} {udp} / HTTP :0 不可用"
    text = driver.element_text(pill)
    check(text == want, f"the UDP/HTTP pill reads {text!r}, expected {want!r}")
    ok = driver.element_attribute(pill, "data-ok")
    check(ok == "false", f"the UDP/HTTP pill is shown as OK (data-ok={ok!r}) with no HTTP port")
    log(f"the pill without an HTTP port: {text!r}, red")


def check_bridge_errors(driver):
    outcome = bridge_call(driver, {"cmd": "no_such_command"})
    check(outcome == ("err", "Command no_such_command not found"),
          f"unknown command: expected a rejection, got {outcome}")
    outcome = bridge_call(driver, {"cmd": "get_self_info", "args": 5})
    check(outcome == ("err", "invalid args for command get_self_info: expected an object"),
          f"non-object args: expected a rejection, got {outcome}")
    outcome = bridge_call(driver, {"cmd": "get_self_info"})
    check(outcome[0] == "ok" and "name" in outcome[1],
          f"get_self_info without args: expected an answer, got {outcome}")
    log("bridge: answers, and rejects unknown commands and non-object args")


def check_field_orders(driver, args):
    folder = os.path.join(args.state_dir, "listing")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "a.txt"), "w") as f:
        f.write("a")
    check_field_order(driver, "get_settings", {}, "Settings")
    check_field_order(driver, "get_self_info", {}, "SelfInfo")
    check_field_order(driver, "list_dir", {"dirPath": folder}, "DirEntry")
    log("records keep their field order: Settings, SelfInfo, DirEntry, five calls each")


def bytes_payload_text(cmd, key):
    return (f"invalid args `{key}` for command `{cmd}`: command {cmd} expected a value for key "
            f"{key} but the IPC call used a bytes payload")


def check_bytes_payload(driver):
    """The page's invoke given raw bytes for args: the first argument that a command reads
    reports the bytes payload; a command without arguments ignores them."""
    for cmd, key in (("list_dir", "dirPath"), ("respond_incoming", "mid"),
                     ("get_history", "direction"), ("save_settings", "next")):
        outcome = page_invoke(driver, f"['{cmd}', new Uint8Array([123, 125])]")
        want = ("err", bytes_payload_text(cmd, key))
        check(outcome == want, f"{cmd} with a bytes payload: expected {want}, got {outcome}")
    outcome = page_invoke(driver, "['get_self_info', new Uint8Array([123, 125])]")
    check(outcome[0] == "ok", f"get_self_info with a bytes payload: expected an answer, got "
          f"{outcome}")
    log("page's invoke: a bytes payload gets its own text; commands without arguments ignore it")


def save_screenshots(driver, args, quiet=False):
    """The page as WebDriver renders it, and the whole screen with the window."""
    try:
        page_png = os.path.join(args.state_dir, "gui_test_page.png")
        with open(page_png, "wb") as f:
            f.write(driver.screenshot_png())
        log(f"screenshot of the page: {page_png}")
        if shutil.which("import"):
            screen_png = os.path.join(args.state_dir, "gui_test_screen.png")
            subprocess.run(["import", "-display", args.display, "-window", "root", screen_png],
                           check=True, timeout=30, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            log(f"screenshot of the screen: {screen_png}")
    except (WebDriverError, OSError, subprocess.SubprocessError) as e:
        if not quiet:
            raise
        log(f"no screenshot: {e}")


def check_window_and_close(args, pid):
    import x11
    display = x11.Display(args.display)
    try:
        window = wait_for("the main window on the X display",
                          lambda: display.find_window(WINDOW_TITLE, pid), 10)
        attrs = display.attributes(window)
        check((attrs.width, attrs.height) == WINDOW_SIZE,
              f"window size: expected {WINDOW_SIZE}, got {(attrs.width, attrs.height)}")
        check(display.is_viewable(window), "the main window is not shown at start")
        log(f"window 0x{window:x} \"{WINDOW_TITLE}\" {attrs.width}x{attrs.height} shown")
        display.request_close(window)
        wait_for("the window to be hidden after a close request",
                 lambda: not display.is_viewable(window), 10)
        check(display.find_window(WINDOW_TITLE, pid) == window, "the window was destroyed")
    finally:
        display.close()
    log("close request: window hidden, not destroyed")


def inside(args):
    env = gui_environment(args.display, args.program, args.state_dir)
    launcher = write_launcher(args.state_dir)
    blocker = take_http_port()
    with open(os.path.join(args.state_dir, "webdriver.log"), "ab") as out:
        webdriver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={args.port}"], env=env, stdout=out,
            stderr=subprocess.STDOUT, start_new_session=True)
    driver = WebDriver(f"http://127.0.0.1:{args.port}", timeout=30)
    try:
        driver.wait_ready(20)
        driver.start_session(capabilities(launcher), timeout=60)
        log(f"session {driver.session_id} started")
        pid_text = wait_for("the program's process id",
                            lambda: read_text(os.path.join(args.state_dir, "program.pid")), 10)
        pid = int(pid_text)
        try:
            run_checks(driver, args, pid)
        except TestFailure:
            save_screenshots(driver, args, quiet=True)  # what the window showed, for the report
            raise
        return 0
    finally:
        try:
            driver.end_session()
        except WebDriverError:
            pass  # the program has ended, and the session with it
        webdriver.terminate()
        try:
            webdriver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            webdriver.kill()
        blocker.close()


def run_checks(driver, args, pid):
    info = check_self_info(driver)
    check_port_pill(driver, info)
    check_bridge_errors(driver)
    check_field_orders(driver, args)
    check_bytes_payload(driver)
    save_screenshots(driver, args)
    check_window_and_close(args, pid)
    check(read_text(os.path.join(args.state_dir, "program.exit")) is None,
          "the program ended after its window was closed")
    # Round trips through the page and the bridge prove that the program still serves.
    check(isinstance(driver.title(), str), "the page does not answer after the close")
    outcome = bridge_call(driver, {"cmd": "get_self_info"})
    check(outcome[0] == "ok", f"the bridge no longer answers after close: {outcome}")
    log("after the close: program alive, page and bridge answer")
    os.kill(pid, signal.SIGTERM)
    code = wait_for("the program to end after SIGTERM",
                    lambda: read_text(os.path.join(args.state_dir, "program.exit")), 30)
    check(code == "0", f"exit code after SIGTERM: expected 0, got {code}")
    log("SIGTERM: program ended with exit code 0")


# ---------------------------------------------------------------------------------------------
# Outside, in the root namespace: Xvfb and the test LAN around the inside part.


def lab(args, *command, timeout=120):
    env = dict(os.environ, LAB_PREFIX=args.lab_prefix)
    return subprocess.run([*labrun.lab_argv(), *command], env=env, timeout=timeout)


def outside(args):
    labrun.skip_unless_root()
    args.lab_prefix = labrun.salted(args.lab_prefix)
    for tool in ("Xvfb", "WebKitWebDriver"):
        check(shutil.which(tool), f"{tool} is missing: run scripts/install-deps.sh")
    check(os.access(args.program, os.X_OK), f"no program at {args.program}")
    state = os.path.join(os.path.abspath(args.build_dir), "gui-e2e")
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    xvfb, display = start_xvfb(state)
    host = f"{args.lab_prefix}1"
    try:
        check(lab(args, "up", "1").returncode == 0, "lab up failed")
        inner = [sys.executable, os.path.abspath(__file__), "--inside", "--program",
                 os.path.abspath(args.program), "--state-dir", state, "--display", display,
                 "--port", str(args.port)]
        try:
            rc = lab(args, "exec", host, *inner, timeout=300).returncode
        except subprocess.TimeoutExpired:
            rc = 124
            print("gui_test: FAILED: the test did not finish within 300 s", file=sys.stderr)
        if rc != 0:
            for name in ("program.log", "webdriver.log"):
                show_tail(os.path.join(state, name))
        return rc
    finally:
        lab(args, "down")
        stop(xvfb)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", help="the desktop program (vobrent)")
    p.add_argument("--build-dir", default=".", help="where screenshots and logs go")
    p.add_argument("--lab-prefix", default="vgui",
                   help="prefix of this test's own lab (keeps other labs untouched)")
    p.add_argument("--port", type=int, default=4444, help="WebKitWebDriver's port in the lab host")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--state-dir", help=argparse.SUPPRESS)
    p.add_argument("--display", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if not args.program:
        p.error("--program is required")
    return args


def main(argv):
    args = parse_args(argv)
    try:
        rc = inside(args) if args.inside else outside(args)
    except (TestFailure, WebDriverError, subprocess.SubprocessError, OSError) as e:
        print(f"gui_test: FAILED: {e}", file=sys.stderr)
        return 1
    if not args.inside:
        print("gui_test: PASSED" if rc == 0 else f"gui_test: FAILED (exit code {rc})",
              file=sys.stderr if rc else sys.stdout)
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
