"""A desktop program instance in a host of the test LAN, driven from the root namespace: the
agent (this file run with --agent inside the host) runs WebKitWebDriver and relays a file socket
to its loopback port; `Peer` is the instance as a test sees it, with its window and its page.

Both programs of a test announce themselves on the LAN, so each runs in a lab host of its own,
with the private HOME and XDG folders that `lab exec` gives; every window shares one Xvfb in the
root namespace (-nolisten tcp), reached through its file socket."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lablib"))

import labrun  # noqa: E402
from gui_harness import (TestFailure, bridge_call, capabilities, check,  # noqa: E402
                         gui_environment, read_text, show_tail, start_xvfb, stop, wait_for,
                         write_launcher)
from webdriver import WebDriver, WebDriverError  # noqa: E402

WINDOW_TITLE = "沃传 Vobrent"
DRIVER_PORT = 4444  # each host has a loopback of its own

STARTED = time.monotonic()
_log_name = "lab_window"


def log_as(name):
    """Names the test in the log lines of this module."""
    global _log_name
    _log_name = name


def log(message):
    print(f"{_log_name}: {time.monotonic() - STARTED:5.1f} s: {message}", flush=True)


def css(testid, extra=""):
    return f'[data-testid="{testid}"]{extra}'


# ---------------------------------------------------------------------------------------------
# The agent, inside a lab host: WebKitWebDriver and the relay to it.


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay_connection(client, port):
    try:
        upstream = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        client.close()  # not up yet: the client retries
        return
    upstream.settimeout(None)
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def serve_relay(path, port):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    while True:
        client, _ = server.accept()
        threading.Thread(target=relay_connection, args=(client, port), daemon=True).start()


def agent(args):
    """Runs WebKitWebDriver and the relay until stdin closes or SIGTERM arrives."""
    env = gui_environment(args.display, args.program, args.state_dir)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(os.path.join(args.state_dir, "webdriver.log"), "ab") as out:
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={DRIVER_PORT}"], env=env,
                                  stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        threading.Thread(target=serve_relay, args=(args.socket, DRIVER_PORT),
                         daemon=True).start()
        sys.stdin.read()
    finally:
        stop(driver)
    return 0


# ---------------------------------------------------------------------------------------------
# One instance as the test sees it from the root namespace.


class Peer:
    def __init__(self, label, index, device_name, window_x=0):
        self.label = label
        self.index = index
        self.device_name = device_name
        self.agent = None
        self.driver = None
        self.pid = None
        self.info = None
        self.home = None
        self.env = None  # HOME and XDG_CONFIG_HOME that `lab exec` gives it
        self.state = None
        self.window_x = window_x

    def start(self, lab, args, root, socket_dir, display):
        self.state = os.path.join(root, self.label.lower())
        os.makedirs(self.state)
        out = lab.exec(self.index, "printenv", "HOME", "XDG_CONFIG_HOME")
        self.env = dict(zip(("HOME", "XDG_CONFIG_HOME"), out.stdout.split()))
        self.home = self.env["HOME"]
        sock = os.path.join(socket_dir, f"{self.label.lower()}.sock")
        argv = [sys.executable, os.path.abspath(__file__), "--agent", "--program",
                os.path.abspath(args.program), "--state-dir", self.state, "--display", display,
                "--socket", sock]
        with open(os.path.join(self.state, "agent.log"), "ab") as agent_log:
            self.agent = subprocess.Popen(
                lab.command(self.index, argv, {"COMPUTERNAME": self.device_name}), env=lab.env,
                stdin=subprocess.PIPE, stdout=agent_log, stderr=subprocess.STDOUT)
        wait_for(f"{self.label}'s WebDriver relay", lambda: os.path.exists(sock), 20)
        self.driver = WebDriver(f"unix:{sock}", timeout=30)
        self.driver.wait_ready(20)

    def open_session(self, display_name):
        launcher = write_launcher(self.state)
        self.driver.start_session(capabilities(launcher), timeout=60)
        self.pid = int(wait_for(f"{self.label}'s process id",
                                lambda: read_text(os.path.join(self.state, "program.pid")), 10))
        self.place_window(display_name)
        self.info = wait_for(f"{self.label}'s get_self_info",
                             lambda: self.call("get_self_info"), 30)
        log(f"{self.label}: pid {self.pid}, device {self.info['name']!r} id {self.info['id']}, "
            f"http :{self.info['httpPort']}")

    def place_window(self, display_name):
        import x11
        display = x11.Display(display_name)
        try:
            window = wait_for(f"{self.label}'s window on the display",
                              lambda: display.find_window(WINDOW_TITLE, self.pid), 15)
            x = self.window_x
            display.move(window, x, 0)
            wait_for(f"{self.label}'s window at x={x}",
                     lambda: display.attributes(window).x == x, 10)
        finally:
            display.close()

    def resize_window(self, display_name, size):
        import x11
        display = x11.Display(display_name)
        try:
            display.resize(display.find_window(WINDOW_TITLE, self.pid), *size)
        finally:
            display.close()
        wait_for(f"{self.label}'s page at {size[0]}x{size[1]}", lambda: self.driver.execute(
            "return [window.innerWidth, window.innerHeight];") == list(size), 10)
        log(f"{self.label}'s window at {size[0]}x{size[1]}")

    def visible_share(self, selector):
        """How much of the element's height the user sees: inside the window and inside the
        scrolling area that holds it (1.0 = all of it)."""
        return self.driver.execute("""
            const e = document.querySelector(arguments[0]);
            if (!e) return 0;
            const r = e.getBoundingClientRect();
            const area = e.closest('main').getBoundingClientRect();
            const top = Math.max(r.top, area.top, 0);
            const bottom = Math.min(r.bottom, area.bottom, window.innerHeight);
            return r.height > 0 ? Math.max(0, bottom - top) / r.height : 0;""", [selector])

    def call(self, cmd, args=None):
        """A command through the page's bridge; fails the test on an error answer."""
        message = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
        status, value = bridge_call(self.driver, message)
        check(status == "ok", f"{self.label}: {cmd} failed: {value}")
        return value

    def find(self, selector, timeout_s=15):
        return wait_for(f"{selector} on {self.label}'s page",
                        lambda: self.driver.find_css(selector), timeout_s)

    def absent(self, selector):
        return not self.driver.find_all_css(selector)

    def click(self, selector, timeout_s=15):
        self.driver.click(self.find(selector, timeout_s))

    def text(self, selector):
        """The element's text from the DOM: WebDriver's rendered-text rule counts the page's
        ellipsis-cut names (overflow: hidden) as hidden and reads them empty."""
        self.find(selector)
        return self.driver.execute(
            "const e = document.querySelector(arguments[0]);"
            "return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;", [selector])

    def wait_text(self, selector, want, timeout_s=15):
        return wait_for(f"{selector} on {self.label}'s page to read {want!r}",
                        lambda: self.text(selector) == want, timeout_s)

    def focused(self):
        """The data-testid of the element that has the page's keyboard focus, or of the nearest
        element around it that has one; the tag name when none has, None when nothing has it."""
        return self.driver.execute("""
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const marked = e.closest('[data-testid]');
            return marked ? marked.dataset.testid : e.tagName.toLowerCase();""")

    def settle(self):
        """Waits for the page's finite animations and two fresh frames: right after a change
        the snapshot may still show an older frame."""
        self.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const frame = () => new Promise(r => requestAnimationFrame(r));
            const finite = document.getAnimations().filter(
                a => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
            Promise.all(finite.map(a => a.finished.catch(() => null)))
                .then(frame).then(frame).then(() => done(true));""")

    def screenshot(self, build_root, name):
        self.settle()
        stem = _log_name.removesuffix("_test")
        path = os.path.join(build_root, f"{stem}_{self.label.lower()}_{name}.png")
        with open(path, "wb") as f:
            f.write(self.driver.screenshot_png())
        log(f"screenshot of {self.label}'s page: {path}")
        return path

    def inbox(self):
        return labrun.inbox(self.env)

    def quit_program(self):
        """quit_app through the page, the program's own quit path, a moment after this script
        has answered. (Ending the session does not do: WebKitWebDriver's DELETE /session now and
        then answers "no such window" and leaves the program running.)"""
        try:
            self.driver.execute(
                "setTimeout(() => window.webkit.messageHandlers.vobrent.postMessage("
                "{cmd: 'quit_app', args: {}}).catch(() => null), 300); return true;")
        except WebDriverError as e:
            log(f"{self.label}: quit_app: the program went before WebDriver's answer ({e})")

    def close(self):
        """Ends the session (the program quits with it, if still running), then the agent."""
        if self.driver is not None:
            try:
                self.driver.end_session()
            except WebDriverError:
                pass  # the program has ended, and the session with it
        if self.agent is not None and self.agent.poll() is None:
            try:
                self.agent.stdin.close()
                self.agent.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                stop(self.agent)


def upload_url(receiver, mid, name, size):
    query = urllib.parse.urlencode({"mid": mid, "name": name, "size": size, "resume": "false"})
    ip = receiver.info["ips"][0]
    return f"http://{ip}:{receiver.info['httpPort']}/upload?{query}"


def start_upload(lab, host, url, data):
    """An upload as any host on the LAN can make it: curl in lab host `host` posts `data` to `url`
    and prints the answer's status code when it comes (up to the receiver's 120 s wait, and
    more)."""
    curl = subprocess.Popen(
        lab.command(host, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                           "--max-time", "200", "-H", "Expect:", "-H",
                           "Content-Type: application/octet-stream", "--data-binary", "@-", url]),
        env=lab.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    curl.stdin.write(data)
    curl.stdin.close()
    curl.stdin = None  # all written: communicate() must not touch it again
    return curl


def upload_status(curl, timeout_s=30):
    """The status code that the receiver answered the upload with."""
    try:
        out, err = curl.communicate(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        stop(curl)
        raise
    return out.decode().strip() or err.decode().strip()


def wait_alert(peer, want, timeout_s=30):
    text = wait_for(f"a message box on {peer.label}'s page", peer.driver.alert_text, timeout_s)
    check(text == want, f"{peer.label}'s message box: expected {want!r}, got {text!r}")
    peer.driver.accept_alert()
    log(f"{peer.label}'s message box: {text!r}")


def run_in_lab(args, build_name, lab, hosts, peers, first_display, screen, steps):
    """Xvfb, a lab of `hosts` hosts and an agent per peer, then steps(display, build_root); on a
    failure, each page's screenshot and the tails of its logs. Everything is torn down after."""
    build_root = os.path.join(os.path.abspath(args.build_dir), build_name)
    shutil.rmtree(build_root, ignore_errors=True)
    os.makedirs(build_root)
    socket_dir = tempfile.mkdtemp(prefix="vwin-")  # file socket paths must stay short
    xvfb = None
    try:
        xvfb, display = start_xvfb(build_root, first_display, screen)
        lab.up(hosts)
        for peer in peers:
            peer.start(lab, args, build_root, socket_dir, display)
        steps(display, build_root)
    except (TestFailure, WebDriverError):
        for peer in peers:
            if peer.driver is not None and peer.driver.session_id:
                try:
                    peer.screenshot(build_root, "failure")
                except (WebDriverError, OSError):
                    pass
            if peer.state:
                for name in ("program.log", "webdriver.log", "agent.log"):
                    show_tail(os.path.join(peer.state, name))
        raise
    finally:
        for peer in peers:
            peer.close()
        lab.down()
        stop(xvfb)
        shutil.rmtree(socket_dir, ignore_errors=True)


def test_main(argv, doc, deadline_s, outside):
    """Parses --program and --build-dir, runs outside(args) within `deadline_s` (before ctest's
    own time-out, so that the clean-up still runs) and reports; the exit code."""
    p = argparse.ArgumentParser(description=doc.splitlines()[0])
    p.add_argument("--program", required=True, help="the desktop program (vobrent)")
    p.add_argument("--build-dir", default=".", help="where screenshots and logs go")
    args = p.parse_args(argv)

    def give_up(_signum, _frame):
        raise TestFailure(f"the test did not finish within {deadline_s} s")

    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(deadline_s)
    try:
        outside(args)
    except (TestFailure, WebDriverError, subprocess.SubprocessError, OSError) as e:
        print(f"{_log_name}: FAILED: {e}", file=sys.stderr)
        return 1
    print(f"{_log_name}: PASSED in {time.monotonic() - STARTED:.1f} s")
    return 0


def agent_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--agent", action="store_true")
    p.add_argument("--program", required=True)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--display", required=True)
    p.add_argument("--socket", required=True)
    return agent(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(agent_main(sys.argv[1:]))
