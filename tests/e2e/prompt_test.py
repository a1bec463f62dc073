#!/usr/bin/env python3
"""End-to-end test of the receiving side's prompt and save folder through the real window, driven
by WebKitWebDriver, with uploads made by another host of the test LAN as any host can make them
(curl, or a client that hangs up halfway).

    python3 tests/e2e/prompt_test.py --program build/src/app/vobrent --build-dir build

The program runs in lab host 1 (lab_window.py: WebKitWebDriver beside it, Xvfb in the root
namespace); the uploads come from lab host 2.

What it checks:
- A save folder that cannot be created (under /proc) is refused when chosen in the settings
  dialog: the error is shown, the dialog stays open and the old folder stays stored; a new folder
  is created when chosen.
- With the history panel open, an offer's prompt is on top: the accept button is the element under
  a click at its centre, and clicking it stores the file.
- Only the prompt's own buttons answer it. The user is typing a device name in the settings
  dialog when an offer comes: the prompt takes the keyboard focus on neither button, so typed
  letters, Space, Return and Escape (real keys) answer nothing and reach nothing behind it; Tab
  and Shift+Tab go round its two buttons only; nothing behind it can take the focus; a real click
  beside its box, over the settings' Save button, does nothing. Accepted, the file is stored and
  the focus goes back to the name field.
- A sender that hangs up in the middle of the body: its prompt goes within seconds, a line says
  why, and a new upload from it is asked again (not refused as a duplicate); the line stays for
  another file, and goes when the same sender offers the same file again, which then arrives.
- An accepted file whose save folder was made read-only meanwhile: the prompt goes and a line
  names the failure.
- An offer nobody answers: after the receiver's 120 s wait its prompt goes and a line says so; the
  sender gets 403.
Needs root (the lab), Xvfb, WebKitWebDriver, curl and chattr (an ext4 or similar file system for
the read-only folder)."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lablib"))

import labrun  # noqa: E402
from gui_harness import check, stop, wait_for  # noqa: E402
from lab_window import (WINDOW_TITLE, Peer, css, log, log_as, run_in_lab,  # noqa: E402
                        start_upload, test_main, upload_status, upload_url, wait_alert)

LAB_PREFIX = "vpe"
LAB_SUBNET = "192.168.96"
FIRST_DISPLAY = 166
SCREEN = "900x700x24"
SENDER_HOST = 2
SENDER_ID = "prompt-test-sender"
# The receiver waits this long for the user's answer once the body is in; the test waits a
# little longer for the prompt to go.
DECISION_WAIT_S = 120
DEADLINE_S = 360

log_as("prompt_test")

# Run in the sender's host: posts the head of an upload of `size` bytes and half its body, says
# so, then hangs up when its input closes, as a sender whose program dies halfway would.
HANG_UP_CLIENT = r"""
import socket, sys
host, port, path, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.create_connection((host, port))
s.sendall(f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {size}\r\n\r\n".encode())
s.sendall(b"x" * (size // 2))
print("half sent", flush=True)
sys.stdin.read()
s.close()
"""


def set_field(peer, selector, value):
    """Types into a form field as the user would: the page's binding follows the input event."""
    peer.find(selector)
    peer.driver.execute("""
        const e = document.querySelector(arguments[0]);
        e.value = arguments[1];
        e.dispatchEvent(new Event('input', {bubbles: true}));""", [selector, value])


def save_dir_in_dialog(r, folder):
    r.click(css("open-settings"))
    r.find(css("settings-dialog"))
    set_field(r, css("settings-save-dir"), folder)
    r.click(css("settings-save"))


def check_save_folder_choice(r):
    before = r.call("get_settings")["saveDir"]
    bad = "/proc/vobrent-inbox"
    save_dir_in_dialog(r, bad)
    wait_alert(r, f"操作失败: 保存文件夹无法创建或写入: {bad}: No such file or directory")
    check(not r.absent(css("settings-dialog")), "the settings dialog closed after a failed save")
    stored = r.call("get_settings")["saveDir"]
    check(stored == before, f"a refused save folder was stored: {stored!r}")
    r.click(css("settings-close"))
    log(f"{bad} refused in the settings dialog; the stored folder stays {before!r}")

    chosen = os.path.join(r.home, "chosen", "inbox")
    save_dir_in_dialog(r, chosen)
    wait_for("the settings dialog to close", lambda: r.absent(css("settings-dialog")), 10)
    check(r.call("get_settings")["saveDir"] == chosen, "the new save folder was not stored")
    check(os.path.isdir(chosen), f"{chosen} was not created when chosen")
    log(f"{chosen} created and stored when chosen")
    return chosen


def wait_prompt(r, name, timeout_s=30):
    r.wait_text(css("incoming-file"), name, timeout_s=timeout_s)
    log(f"prompt for {name!r}")


def check_on_top_of_history(lab, r, folder, build_root):
    r.click(css("open-history"))
    r.find(css("history-panel"))
    name, data = "over-history.txt", os.urandom(4096)
    curl = start_upload(lab, SENDER_HOST, upload_url(r, SENDER_ID, name, len(data)), data)
    wait_prompt(r, name)
    r.settle()
    hit = r.driver.execute("""
        const b = document.querySelector(arguments[0]);
        const box = b.getBoundingClientRect();
        const e = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return e === b || b.contains(e);""", [css("incoming-accept")])
    r.screenshot(build_root, "over_history")
    check(hit, "with the history panel open, another element is on top of the accept button")
    r.click(css("incoming-accept"))
    status = upload_status(curl)
    check(status == "200", f"the accepted upload was answered {status}")
    wait_for(f"{name} in the save folder", lambda: os.path.exists(os.path.join(folder, name)), 15)
    log("the accept button is on top of the history panel, and accepts")
    r.click(css("history-close"))


def field_value(r, selector):
    return r.driver.execute("return document.querySelector(arguments[0]).value;", [selector])


def backdrop_point_over(r, selector):
    """The centre of the element behind the prompt, in window coordinates, checked to be the
    prompt's backdrop (beside its box) there."""
    x, y, hit = r.driver.execute("""
        const box = document.querySelector(arguments[0]).getBoundingClientRect();
        const x = Math.round(box.left + box.width / 2), y = Math.round(box.top + box.height / 2);
        const e = document.elementFromPoint(x, y);
        return [x, y, e ? e.dataset.testid || e.tagName : null];""", [selector])
    check(hit == "incoming-overlay", f"the point over {selector} is {hit!r}, not the backdrop")
    return x, y


def check_stray_input(lab, r, display_name, folder):
    import x11
    display = x11.Display(display_name)
    try:
        window = display.find_window(WINDOW_TITLE, r.pid)
        display.focus(window)
        r.click(css("open-settings"))
        field = css("settings-device-name")
        r.click(field)
        typed = field_value(r, field)
        name, data = "stray-input.txt", os.urandom(3000)
        curl = start_upload(lab, SENDER_HOST, upload_url(r, SENDER_ID, name, len(data)), data)
        wait_prompt(r, name)
        r.settle()
        check(r.focused() == "incoming-dialog",
              f"the prompt opened with the focus on {r.focused()!r}, not on its box")

        display.type_text("qg1 ")
        for key in (x11.KEYSYM_SPACE, x11.KEYSYM_RETURN, x11.KEYSYM_ESCAPE):
            display.press_key(key)
        r.settle()
        check(r.focused() == "incoming-dialog", f"keys moved the focus to {r.focused()!r}")
        check(field_value(r, field) == typed, "keys typed at the prompt reached the name field")
        log("typed letters, Space, Return and Escape at the prompt: nothing answered or typed")

        rounds = [(False, "incoming-reject"), (False, "incoming-accept"),
                  (False, "incoming-reject"), (True, "incoming-accept")]
        for backwards, want in rounds:
            display.press_key(x11.KEYSYM_TAB, with_shift=backwards)
            wait_for(f"{'Shift+' if backwards else ''}Tab to reach {want}",
                     lambda: r.focused() == want, 5)
        log("Tab and Shift+Tab go round the prompt's two buttons only")

        took = r.driver.execute("""
            const behind = [...document.querySelectorAll(arguments[0])];
            return behind.filter(e => { e.focus(); return document.activeElement === e; })
                .map(e => e.dataset.testid);""", [f"{css('open-history')},{field}"])
        check(not took, f"elements behind the prompt took the focus: {took}")

        x, y = backdrop_point_over(r, css("settings-save"))
        display.click_at(window, x, y)
        r.settle()
        check(not r.absent(css("incoming-dialog")), "a click beside the prompt closed it")
        check(curl.poll() is None, "a click beside the prompt answered the upload")
        check(not r.absent(css("settings-dialog")), "a click beside the prompt reached Save")
        log(f"a click at {x},{y} beside the prompt, over the settings' Save: nothing happened")
    finally:
        display.close()

    r.click(css("incoming-accept"))
    status = upload_status(curl)
    check(status == "200", f"the accepted upload was answered {status}")
    wait_for(f"{name} in the save folder", lambda: os.path.exists(os.path.join(folder, name)), 15)
    wait_for("the focus back on the name field", lambda: r.focused() == "settings-device-name", 5)
    r.click(css("settings-close"))
    log("accepted with its button; the focus went back to the name field")


def notice_reads(r, want, timeout_s=15):
    r.wait_text(css("incoming-notice-text"), want, timeout_s=timeout_s)
    log(f"notice: {want!r}")


def check_sender_hangs_up(lab, r, folder, build_root):
    name, size = "hang-up.bin", 1 << 20
    path = upload_url(r, SENDER_ID, name, size).split("/", 3)[3]
    client = subprocess.Popen(
        lab.command(SENDER_HOST, [sys.executable, "-c", HANG_UP_CLIENT, r.info["ips"][0],
                                  str(r.info["httpPort"]), "/" + path, str(size)]),
        env=lab.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        check(client.stdout.readline().strip() == "half sent", "the hanging client did not send")
        wait_prompt(r, name)
        client.stdin.close()
        client.wait(timeout=10)
    finally:
        stop(client)
    wait_for("the prompt of the sender that hung up to go",
             lambda: r.absent(css("incoming-dialog")), 10)
    notice_reads(r, f"「{name}」的发送方已断开，接收请求已撤回")
    r.screenshot(build_root, "sender_gone")

    other, data = "after-hang-up.txt", os.urandom(1000)
    curl = start_upload(lab, SENDER_HOST, upload_url(r, SENDER_ID, other, len(data)), data)
    wait_prompt(r, other, timeout_s=15)
    check(not r.absent(css("incoming-notice")), "another file's offer took the line away")
    r.click(css("incoming-reject"))
    status = upload_status(curl)
    check(status == "403", f"the next upload after the hang-up was answered {status}")
    log("the same sender's next upload was asked again (refused there: 403); the line stays")

    # The sender comes back with the same file: what the line said no longer holds.
    data = os.urandom(size)
    curl = start_upload(lab, SENDER_HOST, upload_url(r, SENDER_ID, name, size), data)
    wait_prompt(r, name, timeout_s=15)
    wait_for("the line about the hang-up to go", lambda: r.absent(css("incoming-notice")), 5)
    r.click(css("incoming-accept"))
    status = upload_status(curl)
    check(status == "200", f"{name} offered again was answered {status}")
    wait_for(f"{name} in the save folder", lambda: os.path.exists(os.path.join(folder, name)), 15)
    log(f"{name} offered again by its sender: the line went, the file arrived")


def partial_complete(folder, size):
    names = [n for n in os.listdir(folder) if n.startswith(".vobrent-incoming-")]
    return any(os.path.getsize(os.path.join(folder, n)) == size for n in names)


def check_unwritable_folder(lab, r, folder, build_root):
    name, data = "read-only.bin", os.urandom(65536)
    curl = start_upload(lab, SENDER_HOST, upload_url(r, SENDER_ID, name, len(data)), data)
    wait_prompt(r, name)
    wait_for("the whole body in the partial file", lambda: partial_complete(folder, len(data)), 15)
    # Root writes through permission bits; the immutable flag stops even root.
    subprocess.run(["chattr", "+i", folder], check=True)
    try:
        r.click(css("incoming-accept"))
        wait_for("the prompt to go", lambda: r.absent(css("incoming-dialog")), 15)
        prefix = f"「{name}」保存失败："
        text = wait_for("the save failure's line", lambda: (lambda t: t if t and t.startswith(
            prefix) else None)(r.text(css("incoming-notice-text"))), 15)
        check(len(text) > len(prefix) + 2, f"the failure's line names no cause: {text!r}")
        log(f"notice: {text!r}")
        r.screenshot(build_root, "save_failed")
        status = upload_status(curl)
        check(status != "200", "an upload into a read-only folder was answered 200")
        check(not os.path.exists(os.path.join(folder, name)), "the file was stored after all")
    finally:
        subprocess.run(["chattr", "-i", folder], check=False)


def check_time_out(lab, r):
    name, data = "unanswered.txt", os.urandom(2000)
    curl = start_upload(lab, SENDER_HOST, upload_url(r, SENDER_ID, name, len(data)), data)
    wait_prompt(r, name)
    log(f"waiting out the receiver's {DECISION_WAIT_S} s")
    wait_for("the unanswered prompt to go", lambda: r.absent(css("incoming-dialog")),
             DECISION_WAIT_S + 30, interval_s=1)
    notice_reads(r, f"「{name}」未在 120 秒内确认，接收请求已失效")
    status = upload_status(curl)
    check(status == "403", f"the unanswered upload was answered {status}")
    r.click(css("incoming-notice-close"))
    wait_for("the line to go when dismissed", lambda: r.absent(css("incoming-notice")), 10)
    log("unanswered: prompt gone, line shown then dismissed, the sender told 403")


def run_steps(lab, r, display, build_root):
    r.open_session(display)
    folder = check_save_folder_choice(r)
    check_on_top_of_history(lab, r, folder, build_root)
    check_stray_input(lab, r, display, folder)
    check_sender_hangs_up(lab, r, folder, build_root)
    check_unwritable_folder(lab, r, folder, build_root)
    check_time_out(lab, r)
    r.quit_program()


def preflight(args):
    labrun.skip_unless_root()
    for tool in ("Xvfb", "WebKitWebDriver", "curl", "chattr"):
        check(shutil.which(tool), f"{tool} is missing: run scripts/install-deps.sh")
    check(os.access(args.program, os.X_OK), f"no program at {args.program}")


def outside(args):
    preflight(args)
    r = Peer("R", 1, "收件台式机")
    lab = labrun.Lab(LAB_PREFIX, LAB_SUBNET, 2)
    run_in_lab(args, "prompt-e2e", lab, 2, [r], FIRST_DISPLAY, SCREEN,
               lambda display, build_root: run_steps(lab, r, display, build_root))


if __name__ == "__main__":
    sys.exit(test_main(sys.argv[1:], __doc__, DEADLINE_S, outside))
