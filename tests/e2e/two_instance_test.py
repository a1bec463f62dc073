#!/usr/bin/env python3
"""End-to-end test of two desktop program instances on one LAN, each driven through its own
window's page by WebKitWebDriver: the road of one file from A's send button to B's save folder.

    python3 tests/e2e/two_instance_test.py --program build/src/app/vobrent --build-dir build

Both programs announce themselves on the LAN, so each runs in a host of its own in the test LAN
(`lab`), beside its own WebKitWebDriver, with the private HOME and XDG folders that `lab exec`
gives. Both windows share one Xvfb in the root namespace (-nolisten tcp), reached through its file
socket. This script stays in the root namespace and talks to each WebKitWebDriver through a small
relay from a file socket to the driver's loopback port inside the host (the agent of
lab_window.py).

What it checks: A's page lists B; A's card shows its UDP/HTTP pill green, and a pairing code with
the label and hint that it is drawn on this device, neither sent to nor checked by another device,
and encrypts nothing; with a real clipboard owner (xclip in A's host) A's read_clipboard_files
returns the clipboard's paths, and nothing once the owner is gone; with B's window closed (hidden)
and A's at its minimum size, A sends a file of random bytes through its send-file button, the
real GTK file dialog answered at the keyboard (XTest); A's transfer panel is in view and says
that it waits for the receiver; B's window comes back with the keyboard focus and the incoming
prompt with the file's name and A's name; B's keyboard focus had been on its own send-file
button, yet Space and Return pressed there (XTest) neither open B's file dialog over the prompt
nor answer it, as the prompt holds the focus; a second file that A sends meanwhile is refused by B
(it still asks about the first) while A's panel of the first file stays; accepting the first in
B's prompt lands it byte-identical in B's save folder and A's page reports the send done; both
history panels list it as soon as they are opened (A as sent, B as received); an upload from a
third host that claims A's id shows in B's prompt as an unknown device with its address and the
id, not under A's name, and refusing it there answers 403; when that host then calls itself like
A, B lists both with a same-name mark and each one's address, and its prompt shows its address
beside the name; a clipboard batch of three files of which B accepts one and refuses two ends
with a message that counts the refusals, over a panel drawn with every file ended; device and
history records keep their field order; A's language switch to English relabels the page and
leaves no Chinese text of the page's own (card, list, settings, history); both programs end with
exit code 0 on quit_app. It leaves screenshots of both pages in the build folder. Needs root (the
lab), Xvfb, WebKitWebDriver and xclip (scripts/install-deps.sh)."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lablib"))

import labrun  # noqa: E402
from gui_harness import check, check_field_order, read_text, stop, wait_for  # noqa: E402
from lab_window import (WINDOW_TITLE, Peer, css, log, log_as, run_in_lab,  # noqa: E402
                        start_upload, test_main, upload_status, upload_url, wait_alert)

LAB_PREFIX = "vtwo"
LAB_SUBNET = "192.168.94"
FIRST_DISPLAY = 142
# Side by side: WebKit stops drawing a window that another one covers.
SCREEN = "1800x700x24"
WINDOW_X = {"A": 0, "B": 900}
WINDOW_SIZE = (880, 660)
MIN_WINDOW_SIZE = (700, 500)
DEADLINE_S = 330
SEND_SIZE = 4 * 1024 * 1024 + 4321
SEND_NAME = "e2e-random-4mb.bin"
# Names the file dialog's keyboard path never types; the clipboard's URIs carry them escaped.
CLIP_NAMES = ("会议纪要 v2.txt", "photo #1.jpg")
PAIRING_LABEL = "配对码（仅本机）"
PAIRING_HINT = ("这是本机随机生成的 6 位数字，不会发给其他设备，也没有设备会核对它；"
                "它不加密任何内容，文件在局域网中以明文传输")
# A host that claims A's id when it uploads to B, and then calls itself like A.
SPOOF_HOST = 3
SPOOF_NAME = "not-from-a.txt"
IMPOSTOR_ID = "impostor-with-a-s-name"
IMPOSTOR_FILE = "same-name.txt"
SECOND_NAME = "second.bin"
BUSY_TEXT = "操作失败: 对方仍有一个来自本机的传输在等待确认"
# A's clipboard batch to B: B accepts the first file and refuses the other two.
BATCH_NAMES = ("batch-1.txt", "batch-2.txt", "batch-3.txt")
BATCH_END_TEXT = "批量发送结束：1 个已完成，2 个被拒绝"
BATCH_END_COUNTERS = ["1 / 3 已完成", "2 个被拒绝"]
CJK = re.compile("[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]")

# Run in the impostor's host: heartbeats as a peer of that name and id sends them, to B only.
HEARTBEATS = r"""
import json, socket, sys, time
target, mid, name, ip = sys.argv[1:5]
beat = json.dumps({"http": 0, "id": mid, "ip": ip, "name": name, "u": 0, "v": 1}).encode()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    s.sendto(beat, (target, 47418))
    time.sleep(1)
"""

# Installed in A's page while its batch runs: for each message box, what the batch panel held
# and whether a frame was drawn after the panel last changed (the box stops the page's drawing
# while it is up, so an undrawn change is not what the user sees).
ALERT_WATCH = """
    const panel = document.querySelector(arguments[0]);
    let changed = performance.now();
    const frames = [];
    new MutationObserver(() => { changed = performance.now(); }).observe(
        panel, {subtree: true, childList: true, characterData: true, attributes: true});
    (function frame() {
        frames.push(performance.now());
        if (frames.length > 30) frames.shift();
        requestAnimationFrame(frame);
    })();
    const original = window.alert;
    window.__alertsSeen = [];
    window.alert = function (text) {
        window.__alertsSeen.push({
            text,
            shown: panel.isConnected,
            counters: [...panel.querySelectorAll('[data-testid$="-count"]')].map(
                e => e.textContent.replace(/\\s+/g, ' ').trim()),
            statuses: [...panel.querySelectorAll('[data-testid="batch-item"]')].map(
                e => e.dataset.status),
            drawn: frames.some(t => t > changed),
        });
        return original.call(window, text);
    };
    return true;"""

log_as("two_instance_test")


# ---------------------------------------------------------------------------------------------
# The steps


def wait_listed(viewer, other):
    row = css("device-row", f'[data-device-id="{other.info["id"]}"]')
    viewer.find(row, timeout_s=40)
    name = viewer.text(f"{row} {css('device-name')}")
    check(name == other.device_name,
          f"{viewer.label} lists {other.label} as {name!r}, expected {other.device_name!r}")
    log(f"{viewer.label}'s page lists {other.label} ({name})")


def check_port_pill(peer):
    """Both channels of a running peer work: the UDP/HTTP pill is green with the served port."""
    selector = css("channel-udp")
    want = f"UDP 广播 :{peer.info['udpPort']} / HTTP :{peer.info['httpPort']} 正常"
    check(peer.info["udpOk"] and peer.info["httpPort"] != 0, f"{peer.label}: {peer.info}")
    peer.wait_text(selector, want)
    ok = peer.driver.element_attribute(peer.find(selector), "data-ok")
    check(ok == "true", f"{peer.label}'s UDP/HTTP pill is not green (data-ok={ok!r})")
    log(f"{peer.label}'s pill: {want!r}, green")


def check_pairing_code(peer):
    """Each device draws its own code, which no other device sees or checks: the card says so,
    asks the users for nothing, and does not claim that the code encrypts."""
    peer.click(css("generate-sas"))
    code = wait_for(f"a pairing code on {peer.label}'s card",
                    lambda: (lambda c: c if c and len(c) == 6 and c.isdigit() else None)(
                        peer.text(css("sas-code"))), 10)
    hint = peer.text(css("sas-confirm"))
    check(hint == PAIRING_HINT, f"{peer.label}'s pairing hint reads {hint!r}")
    label = peer.text(css("sas-label"))
    check(label == PAIRING_LABEL, f"{peer.label}'s pairing row is labelled {label!r}")
    log(f"{peer.label}'s pairing code {code}: {hint!r}")


def own_clipboard(lab, a, display, folder, names):
    """Files in A's `folder`, put on the CLIPBOARD by a real owner in A's host (xclip) as a
    text/uri-list; the owner and the paths."""
    os.makedirs(folder)
    paths = [os.path.join(folder, name) for name in names]
    for path in paths:
        with open(path, "w") as f:
            f.write(f"clipboard test: {os.path.basename(path)}\n")
    uris = folder + ".uris"
    with open(uris, "w", newline="") as f:
        f.write("".join(f"file://{urllib.parse.quote(p)}\r\n" for p in paths))
    owner = subprocess.Popen(
        lab.command(a.index, ["xclip", "-quiet", "-selection", "clipboard", "-t",
                              "text/uri-list", "-i", uris], {"DISPLAY": display}),
        env=lab.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return owner, paths


def check_clipboard(lab, a, display):
    """The GTK clipboard path against a real CLIPBOARD owner offering a text/uri-list."""
    owner, paths = own_clipboard(lab, a, display, os.path.join(a.home, "clip"), CLIP_NAMES)
    try:
        got = wait_for("read_clipboard_files to see xclip's list",
                       lambda: a.call("read_clipboard_files"), 15, interval_s=0.3)
        check(got == paths, f"read_clipboard_files: expected {paths}, got {got}")
        log(f"read_clipboard_files with xclip owning CLIPBOARD: {got}")
    finally:
        stop(owner)
    wait_for("an empty clipboard once xclip is gone",
             lambda: a.call("read_clipboard_files") == [], 15, interval_s=0.3)
    log("read_clipboard_files without an owner: []")


def make_send_file(a):
    folder = os.path.join(a.home, "outbox")
    os.makedirs(folder)
    path = os.path.join(folder, SEND_NAME)
    data = os.urandom(SEND_SIZE)
    with open(path, "wb") as f:
        f.write(data)
    return path, hashlib.sha256(data).hexdigest()


def answer_file_dialog(display_name, a, path):
    """The GTK file dialog that the page's pick_file_dialog opened, answered at the keyboard:
    "/" opens its location entry, then the path and Return."""
    import x11
    display = x11.Display(display_name)
    try:
        main = display.find_window(WINDOW_TITLE, a.pid)

        def dialog():
            others = [w for w in display.windows_of(a.pid) if w != main]
            return others[-1] if others else None

        window = wait_for("A's file dialog on the display", dialog, 15)
        log(f"file dialog 0x{window:x} \"{display.window_title(window)}\" shown")
        display.focus(window)
        time.sleep(0.5)  # the chooser reads its first folder before it takes keys
        display.type_text(path)
        time.sleep(0.5)  # let the location entry's completion settle
        display.press_return()
        wait_for("the file dialog to close",
                 lambda: window not in display.windows_of(a.pid), 15)
    finally:
        display.close()


def hide_window(display_name, peer):
    """Closes the window as its title bar's button would: it hides, the program runs on."""
    import x11
    display = x11.Display(display_name)
    try:
        window = display.find_window(WINDOW_TITLE, peer.pid)
        display.request_close(window)
        wait_for(f"{peer.label}'s window to hide", lambda: not display.is_viewable(window), 10)
    finally:
        display.close()
    log(f"{peer.label}'s window closed (hidden)")


def check_shown_for_offer(display_name, peer):
    """An offer brings the hidden window back, where it was, with the keyboard focus."""
    import x11
    display = x11.Display(display_name)
    try:
        window = display.find_window(WINDOW_TITLE, peer.pid)
        wait_for(f"{peer.label}'s window to come back for the offer",
                 lambda: display.is_viewable(window), 30)
        wait_for(f"{peer.label}'s window to get the keyboard focus",
                 lambda: display.input_focus() == window, 10)
        x = display.attributes(window).x
        check(x == WINDOW_X[peer.label], f"{peer.label}'s window came back at x={x}")
    finally:
        display.close()
    log(f"{peer.label}'s window shown and focused for the offer")


def check_transfer_panel_in_view(a):
    """At the window's minimum size the panel of the send that just started is in sight, and
    says what it waits for once every byte has gone."""
    a.find(css("transfer-panel"))
    share = wait_for("A's transfer panel in view",
                     lambda: (lambda v: v if v >= 0.99 else None)(
                         a.visible_share(css("transfer-panel"))), 10)
    log(f"A's transfer panel in view at {MIN_WINDOW_SIZE[0]}x{MIN_WINDOW_SIZE[1]} ({share:.2f})")
    a.wait_text(css("transfer-state"), "等待对方确认…", timeout_s=30)
    log("A's transfer panel: 等待对方确认…")


def check_prompt(b, a):
    b.find(css("incoming-dialog"), timeout_s=30)
    mid = b.driver.element_attribute(b.find(css("incoming-dialog")), "data-mid")
    check(mid == a.info["id"], f"incoming prompt's mid: expected {a.info['id']}, got {mid}")
    shown = b.text(css("incoming-file"))
    check(shown == SEND_NAME, f"incoming prompt's file: expected {SEND_NAME!r}, got {shown!r}")
    sender = b.text(css("incoming-device"))
    check(sender == a.device_name,
          f"incoming prompt's device: expected {a.device_name!r}, got {sender!r}")
    log(f"B's prompt: {shown!r} from {sender!r}")


def focus_send_button(b, a):
    """Where B's keyboard focus was when the offer came: its send-file button for A."""
    row = css("device-row", f'[data-device-id="{a.info["id"]}"]')
    button = f"{row} {css('send-file')}"
    b.driver.execute("document.querySelector(arguments[0]).focus();", [button])
    check(b.focused() == "send-file", f"B's focus is on {b.focused()!r}, not its send-file button")


def check_keys_behind_prompt(display_name, b):
    """Keys meant for the send-file button that had the focus: nothing behind the prompt is
    pressed (no file dialog of B's opens over it) and the prompt is not answered."""
    import x11
    display = x11.Display(display_name)
    try:
        main = display.find_window(WINDOW_TITLE, b.pid)
        check(display.input_focus() == main, "B's window lost the keyboard before the keys")
        for key in (x11.KEYSYM_SPACE, x11.KEYSYM_RETURN):
            display.press_key(key)
        time.sleep(1)  # a file dialog would be on the display by now
        others = [w for w in display.windows_of(b.pid) if w != main]
        check(not others, f"Space or Return at B's prompt opened {len(others)} window(s) over it")
    finally:
        display.close()
    check(not b.absent(css("incoming-dialog")), "Space or Return answered B's prompt")
    check(b.focused() == "incoming-dialog", f"B's prompt lost the focus to {b.focused()!r}")
    log("Space and Return at B's prompt: no file dialog behind it, no answer")


def check_landed(b, digest):
    landed = os.path.join(b.inbox(), SEND_NAME)
    wait_for(f"{landed} with all its bytes",
             lambda: os.path.exists(landed) and os.path.getsize(landed) == SEND_SIZE, 30)
    with open(landed, "rb") as f:
        got = hashlib.sha256(f.read()).hexdigest()
    check(got == digest, f"the received file differs: sha256 {got}, sent {digest}")
    left = [n for n in os.listdir(b.inbox()) if n != SEND_NAME]
    check(not left, f"B's save folder holds more than the file: {left}")
    log(f"{landed}: {SEND_SIZE} bytes, sha256 identical")


def check_spoofed_sender(lab, a, b, build_root):
    """A third host uploads under A's id (every heartbeat carries it): B's prompt must not show
    A's name, but the unknown device's address and the id; refused there, the upload gets 403."""
    spoofer = SPOOF_HOST
    ip = lab.addr(spoofer)
    curl = start_upload(lab, spoofer, upload_url(b, a.info["id"], SPOOF_NAME, 2048),
                        os.urandom(2048))
    b.wait_text(css("incoming-file"), SPOOF_NAME, timeout_s=30)
    shown = b.text(css("incoming-device"))
    check(shown != a.device_name, f"B's prompt names A for an upload from {ip}: {shown!r}")
    check(shown == f"未知设备 {ip}", f"B's prompt for the spoofed id: {shown!r}")
    mid = b.text(css("incoming-mid"))
    check(mid == f"ID {a.info['id']}", f"B's prompt does not show the claimed id: {mid!r}")
    log(f"B's prompt for A's id from {ip}: {shown!r}, {mid!r}")
    b.screenshot(build_root, "spoofed")
    b.click(css("incoming-reject"))
    wait_for("B's prompt to close", lambda: b.absent(css("incoming-dialog")), 15)
    status = upload_status(curl)
    check(status == "403", f"the refused spoofed upload was answered {status}, expected 403")
    left = [n for n in os.listdir(b.inbox()) if n != SEND_NAME]
    check(not left, f"the refused upload left files in B's save folder: {left}")
    log("refused in B's prompt: 403, nothing stored")


def row_of(device_id):
    return css("device-row", f'[data-device-id="{device_id}"]')


def panel_names(a):
    return a.driver.execute("""return [...document.querySelectorAll(arguments[0])]
        .map(e => e.textContent.trim());""", [css("transfer-name")])


def check_second_send(display_name, a, b, first_path):
    """A second file to B while B's user is still asked about the first: B refuses it at once
    (409), and A's panel of the first file stays, waiting for B's answer, which then ends it."""
    second = os.path.join(os.path.dirname(first_path), SECOND_NAME)
    with open(second, "wb") as f:
        f.write(os.urandom(2048))
    a.click(f"{row_of(b.info['id'])} {css('send-file')}")
    answer_file_dialog(display_name, a, second)
    wait_alert(a, BUSY_TEXT)
    names = wait_for("A's panels to settle", lambda: (lambda n: n if SECOND_NAME not in n else
                                                      None)(panel_names(a)), 10)
    check(names == [SEND_NAME], f"A's transfer panels after the refused second file: {names}")
    a.wait_text(css("transfer-state"), "等待对方确认…")
    check(b.text(css("incoming-file")) == SEND_NAME, "B's prompt changed for the second file")
    log(f"the second file refused with {BUSY_TEXT!r}; A's panel of {SEND_NAME} waits on")


def check_same_name(lab, a, b, build_root):
    """A host calls itself like A (heartbeats with A's name, its own id and address): B lists
    both with a same-name mark and each one's own address, and the impostor's prompt shows its
    address beside A's name; refused there, the upload gets 403."""
    ip = lab.addr(SPOOF_HOST)
    beats = subprocess.Popen(
        lab.command(SPOOF_HOST, [sys.executable, "-c", HEARTBEATS, b.info["ips"][0],
                                 IMPOSTOR_ID, a.device_name, ip]),
        env=lab.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        impostor_row = row_of(IMPOSTOR_ID)
        b.find(impostor_row, timeout_s=20)
        for row, address in ((row_of(a.info["id"]), a.info["ips"][0]), (impostor_row, ip)):
            name = b.text(f"{row} {css('device-name')}")
            check(name == a.device_name, f"B lists {name!r} at {row}")
            shown = b.text(f"{row} {css('device-ip')}")
            check(shown == address, f"B's row {row} shows the address {shown!r}, not {address}")
            check(not b.absent(f"{row} {css('device-same-name')}"),
                  f"B's row {row} bears no same-name mark")
        log(f"B lists two {a.device_name!r}, at {a.info['ips'][0]} and {ip}, both marked")

        curl = start_upload(lab, SPOOF_HOST, upload_url(b, IMPOSTOR_ID, IMPOSTOR_FILE, 1024),
                            os.urandom(1024))
        b.wait_text(css("incoming-file"), IMPOSTOR_FILE, timeout_s=30)
        sender = b.text(css("incoming-device"))
        address = b.text(css("incoming-address"))
        check(sender == a.device_name and address == ip,
              f"B's prompt for the impostor: {sender!r} at {address!r}, expected {ip}")
        hint = b.text(css("incoming-same-name"))
        log(f"B's prompt: {sender!r}, {hint!r}")
        b.screenshot(build_root, "same_name")
        b.click(css("incoming-reject"))
        status = upload_status(curl)
        check(status == "403", f"the refused impostor's upload was answered {status}")
    finally:
        stop(beats)


def check_batch(lab, a, b, display_name):
    """A's clipboard batch of three files to B; B accepts the first and refuses the others. While
    A's message box is up, the panel behind it shows (drawn) every file ended and the counters
    of all three, and the message counts the refusals as such; the panel goes once it is read."""
    owner, paths = own_clipboard(lab, a, display_name, os.path.join(a.home, "batch"),
                                 BATCH_NAMES)
    try:
        wait_for("the batch's files on A's clipboard",
                 lambda: a.call("read_clipboard_files") == paths, 15, interval_s=0.3)
        a.click(f"{row_of(b.info['id'])} {css('send-clipboard')}")
        a.find(css("batch-panel"))
        a.driver.execute(ALERT_WATCH, [css("batch-panel")])
        for i, name in enumerate(BATCH_NAMES):
            b.wait_text(css("incoming-file"), name, timeout_s=30)
            b.click(css("incoming-accept" if i == 0 else "incoming-reject"))
    finally:
        stop(owner)
    wait_alert(a, BATCH_END_TEXT)
    seen = a.driver.execute("return window.__alertsSeen;")
    want = {"text": BATCH_END_TEXT, "shown": True, "counters": BATCH_END_COUNTERS,
            "statuses": ["done", "refused", "refused"], "drawn": True}
    check(seen == [want], f"A's batch panel while its message was up: {seen}, expected {want}")
    wait_for("A's batch panel to go once its message is read",
             lambda: a.absent(css("batch-panel")), 10)
    check(os.path.exists(os.path.join(b.inbox(), BATCH_NAMES[0])), "the accepted file is missing")
    log(f"A's batch ended: {BATCH_END_TEXT!r} over {BATCH_END_COUNTERS}, drawn before the box")


def check_history(peer, direction, build_root, records):
    """The panel loads when it opens and when its filter changes; a row must name the file and
    the direction, and the panel hold the peer's `records` records (A's include the refused
    second file)."""
    row = css("history-row", f'[data-direction="{direction}"]')

    def row_texts():
        return peer.driver.execute("""return [...document.querySelectorAll(arguments[0])]
            .map(e => e.textContent.replace(/\\s+/g, ' ').trim());""", [row])

    def naming_the_file():
        return [t for t in row_texts() if SEND_NAME in t]

    peer.click(css("open-history"))
    peer.find(css("history-panel"))
    wait_for(f"the new record in {peer.label}'s history as it opens", naming_the_file, 15)
    peer.click(css("history-filter", f' option[value="{direction}"]'))
    text = wait_for(f"a {direction} row in {peer.label}'s history", naming_the_file, 15)[0]
    rows = peer.driver.find_all_css(css("history-row"))
    check(len(rows) == records,
          f"{peer.label}'s history: expected {records} rows, got {len(rows)}: {row_texts()}")
    log(f"{peer.label}'s history: {text}")
    peer.screenshot(build_root, "history")
    peer.click(css("history-close"))
    panel = peer.find(css("history-panel"))
    wait_for(f"{peer.label}'s history to close",
             lambda: not peer.driver.is_displayed(panel), 10)


def check_language_switch(a):
    check(a.text(css("open-settings")) == "设置", "A's page does not start in Chinese")
    a.click(css("open-settings"))
    a.find(css("settings-dialog"))
    a.click(css("settings-locale", ' option[value="en"]'))
    a.click(css("settings-save"))
    a.wait_text(css("open-settings"), "Settings")
    wait_for("the settings dialog to close", lambda: a.absent(css("settings-dialog")), 10)
    for selector, want in ((css("open-history"), "History"),
                           (css("device-count"), "1 online")):
        got = a.text(selector)
        check(got == want, f"after the switch {selector} reads {got!r}, expected {want!r}")
    stored = a.call("get_settings")
    check(stored.get("locale") == "en", f"stored locale after the switch: {stored.get('locale')}")
    log("A's page relabelled in English: Settings, History, 1 online")


# Every text of the page, its placeholders and tooltips, the hidden history panel's included.
PAGE_TEXTS = """
    const texts = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walk.nextNode()) texts.push(walk.currentNode.textContent);
    for (const e of document.querySelectorAll('[placeholder], [title]'))
        texts.push(e.getAttribute('placeholder') || '', e.getAttribute('title') || '');
    return texts.map(t => t.trim()).filter(t => t);"""


def chinese_texts(peer, data):
    """The page's texts that still hold Chinese once the user's data (`data`: device names) and
    the language list's name of Chinese are taken out."""
    found = []
    for text in peer.driver.execute(PAGE_TEXTS):
        for known in (*data, "简体中文"):
            text = text.replace(known, "")
        if CJK.search(text):
            found.append(text)
    return found


def check_all_english(a, b):
    """In English nothing of the page's own is Chinese: the card with a fixed address and a
    pairing code, the device list, the settings dialog and the history panel with a record."""
    a.click(css("self-ip"))
    a.find(css("self-unfix-ip"))
    check(a.text(css("sas-code")), "A's card shows no pairing code")
    data = (a.device_name, b.device_name)
    left = chinese_texts(a, data)
    a.click(css("open-settings"))
    a.find(css("settings-dialog"))
    left += chinese_texts(a, data)
    a.click(css("settings-close"))
    a.click(css("open-history"))
    a.find(css("history-row"))
    left += chinese_texts(a, data)
    a.click(css("history-close"))
    check(not left, f"A's page in English still shows Chinese: {sorted(set(left))}")
    log("A's page in English: no Chinese text of its own (card, list, settings, history)")


def check_exit(peer):
    code = wait_for(f"{peer.label}'s program to end after quit_app",
                    lambda: read_text(os.path.join(peer.state, "program.exit")), 20)
    check(code == "0", f"{peer.label}'s program ended with exit code {code}")


def run_steps(lab, a, b, display, build_root):
    for peer in (a, b):
        peer.open_session(display)
    wait_listed(a, b)
    wait_listed(b, a)
    check_port_pill(a)
    check_pairing_code(a)
    a.screenshot(build_root, "devices")
    check_clipboard(lab, a, display)

    path, digest = make_send_file(a)
    focus_send_button(b, a)
    hide_window(display, b)
    a.resize_window(display, MIN_WINDOW_SIZE)
    row = css("device-row", f'[data-device-id="{b.info["id"]}"]')
    a.click(f"{row} {css('send-file')}")
    answer_file_dialog(display, a, path)
    check_transfer_panel_in_view(a)
    check_shown_for_offer(display, b)
    check_prompt(b, a)
    check_keys_behind_prompt(display, b)
    a.screenshot(build_root, "sending")
    b.screenshot(build_root, "prompt")
    a.resize_window(display, WINDOW_SIZE)
    check_second_send(display, a, b, path)
    b.click(css("incoming-accept"))
    wait_for("B's prompt to close", lambda: b.absent(css("incoming-dialog")), 15)
    wait_alert(a, "文件已发送完成")
    wait_for("A's transfer panel to close", lambda: a.absent(css("transfer-panel")), 10)
    check_landed(b, digest)

    check_history(a, "send", build_root, 2)
    check_history(b, "recv", build_root, 1)
    check_spoofed_sender(lab, a, b, build_root)
    check_same_name(lab, a, b, build_root)
    check_batch(lab, a, b, display)
    check_field_order(a.driver, "list_devices", {}, "Device")
    for peer in (a, b):
        check_field_order(peer.driver, "get_history", {}, "HistoryRecord")
    log("Device and HistoryRecord keep their field order")
    check_language_switch(a)
    check_all_english(a, b)
    a.screenshot(build_root, "english")
    for peer in (a, b):
        peer.quit_program()
        check_exit(peer)
    log("both programs ended with exit code 0 on quit_app")


# ---------------------------------------------------------------------------------------------
# Outside, in the root namespace


def preflight(args):
    labrun.skip_unless_root()
    for tool in ("Xvfb", "WebKitWebDriver", "xclip"):
        check(shutil.which(tool), f"{tool} is missing: run scripts/install-deps.sh")
    check(os.access(args.program, os.X_OK), f"no program at {args.program}")


def outside(args):
    preflight(args)
    a = Peer("A", 1, "客厅台式机", WINDOW_X["A"])
    b = Peer("B", 2, "书房笔记本", WINDOW_X["B"])
    lab = labrun.Lab(LAB_PREFIX, LAB_SUBNET, 3)
    run_in_lab(args, "two-instance-e2e", lab, 3, [a, b], FIRST_DISPLAY, SCREEN,
               lambda display, build_root: run_steps(lab, a, b, display, build_root))


if __name__ == "__main__":
    sys.exit(test_main(sys.argv[1:], __doc__, DEADLINE_S, outside))
