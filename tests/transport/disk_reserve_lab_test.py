#!/usr/bin/env python3
"""Unaccepted bytes keep off the disk's reserve, in the test LAN: a receiver (vobrent-headless)
whose save folder is a small tmpfs is flooded with uploads that nobody accepts, from 20 addresses
of one host, 8 at a time from each, each sent at full speed and offered again as soon as it ends;
meanwhile a legitimate sender on another host sends 1 MiB every 5 s, which the receiver's user
accepts. The free space of the save folder never falls below the reserve (10 % of the tmpfs), and
every legitimate send arrives within 20 s.

A (host 1) sends, B (host 2) receives, host 3 floods (this script, run there with --flood)."""

import argparse
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
import labrun  # noqa: E402
import labtools  # noqa: E402
from hostile_host_lab_test import SEND_LIMIT, send_legitimately, upload  # noqa: E402
from transfer_lab_test import MIB, sha256, two_sides, write_random  # noqa: E402

PREFIX, SUBNET = "vdk", "192.168.142"
TMPFS = 96 * MIB
RESERVE = TMPFS // 10
ADDRESSES, PER_ADDRESS = 20, 8
FLOOD_SIZE = 16 * MIB
FLOOD_SECONDS = 40
SEND_EVERY = 5
check = labrun.check


# ---- the flood (runs in host 3) --------------------------------------------------------------

def flood(ip, port, seconds, sources):
    """Keeps PER_ADDRESS uploads of FLOOD_SIZE bytes going from each address of `sources`, each
    sending as fast as the receiver reads; an upload that the receiver answers or closes is
    offered again under a new id. Says how the receiver answered."""
    sel = selectors.DefaultSelector()
    piece = os.urandom(256 * 1024)
    answers = {}
    count = 0

    def start(src):
        nonlocal count
        count += 1
        s = socket.socket()
        s.setblocking(False)
        s.bind((src, 0))
        s.connect_ex((ip, port))
        head = upload(f"flood{count}", f"f{count}.bin", FLOOD_SIZE)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE,
                     {"src": src, "out": head, "left": FLOOD_SIZE})

    def finish(s, data, status):
        answers[status] = answers.get(status, 0) + 1
        sel.unregister(s)
        s.close()
        start(data["src"])

    for src in sources:
        for _ in range(PER_ADDRESS):
            start(src)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, events in sel.select(timeout=0.2):
            s, data = key.fileobj, key.data
            if events & selectors.EVENT_READ:
                try:
                    got = s.recv(64)
                    status = got.split(b" ")[1].decode() if got else "closed"
                except (OSError, IndexError):
                    status = "closed"
                finish(s, data, status)
                continue
            try:
                if data["out"]:
                    data["out"] = data["out"][s.send(data["out"]):]
                elif data["left"] > 0:
                    data["left"] -= s.send(piece[:min(len(piece), data["left"])])
                else:
                    sel.modify(s, selectors.EVENT_READ, data)  # all sent: wait for the answer
            except BlockingIOError:
                pass
            except OSError:
                finish(s, data, "closed")
    print(json.dumps({"offered": count, "answers": answers}), flush=True)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


# ---- the checks ------------------------------------------------------------------------------

class FreeSpace:
    """The least free space of a folder's file system, sampled every 10 ms while not paused (an
    accepted send may use the reserve: its bytes are not the flood's)."""

    def __init__(self, path):
        self.path, self.least = path, None
        self.stop, self.paused = threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.01):
            if self.paused.is_set():
                continue
            try:
                st = os.statvfs(self.path)
            except OSError:  # the folder went with the test
                return
            free = st.f_bavail * st.f_frsize
            self.least = free if self.least is None else min(self.least, free)


def test_flood(lab, a, b, src, save):
    sources = labtools.add_addresses(lab, 3, ADDRESSES)
    since = b.inst.mark()
    free = FreeSpace(save)
    flooder = lab.exec_popen(3, "python3", os.path.abspath(__file__), "--flood", lab.addr(2),
                             str(b.call("get_self_info")["httpPort"]), str(FLOOD_SECONDS),
                             ",".join(sources), stdout=subprocess.PIPE)
    began, sends = time.monotonic(), []
    try:
        time.sleep(3)  # the flood fills the disk up to its reserve
        while time.monotonic() - began < FLOOD_SECONDS - SEND_EVERY:
            nxt = time.monotonic() + SEND_EVERY
            key = f"legit-{len(sends)}"
            free.paused.set()
            event, payload, took = send_legitimately(a, b, src, key)
            ok = event == "send-done" and payload.get("ok") and took <= SEND_LIMIT
            if ok:
                ok = sha256(payload["path"]) == sha256(src)
            sends.append((ok, round(took, 1), payload.get("error", "")))
            if os.path.exists(payload.get("path", "")):
                os.remove(payload["path"])  # the next send finds the disk as the flood left it
            free.paused.clear()
            time.sleep(max(0, nxt - time.monotonic()))
        said = json.loads(flooder.stdout.readline() or "{}")
        flooder.wait(timeout=60)
    finally:
        if flooder.poll() is None:
            flooder.kill()
            flooder.wait()
    def leftovers():
        found = []
        for f in os.listdir(save):
            if f.startswith(".vobrent-incoming-"):
                try:
                    found.append((f, os.path.getsize(os.path.join(save, f))))
                except FileNotFoundError:  # deleted between the listing and the look
                    pass
        return found
    try:
        labrun.wait_for(lambda: not leftovers(), "the flood's partial files removed", timeout=30)
    except AssertionError:
        check(False, f"the flood's partial files are removed once it ends ({leftovers()})")
    free.stop.set()
    free.thread.join()
    print(f"   flood: {said}; least free space {free.least} bytes "
          f"(reserve {RESERVE})", flush=True)
    check(free.least is not None and free.least >= RESERVE,
          "the flood never took the reserve of the save folder's file system")
    full = b.inst.events_since(since, ("incoming-ended",), lambda p: p["reason"] == "disk-full")
    check(said.get("answers", {}).get("507", 0) > 0 and full,
          f"offers that would pass the reserve ended as the disk being full ({len(full)})")
    check(all(ok for ok, _, _ in sends) and len(sends) >= 4,
          f"every accepted send during the flood arrived within {SEND_LIMIT} s ({sends})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--flood", nargs=4)
    args = parser.parse_args()
    if args.flood:
        ip, port, seconds, sources = args.flood
        flood(ip, int(port), float(seconds), sources.split(","))
        return
    labrun.skip_unless_root()
    program = os.path.abspath(args.program)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-disk-lab-", ignore_cleanup_errors=True) as base:
        src = write_random(os.path.join(labrun.fresh_dir(base, "src"), "legit.bin"), MIB)
        save = labrun.fresh_dir(base, "save")
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS}", "vobrent-test", save],
                       check=True)
        try:
            with labrun.Lab(PREFIX, SUBNET, 3) as lab, two_sides(lab, base, program) as (a, b):
                b.call("save_settings", {"next": {"saveDir": save}})
                test_flood(lab, a, b, src, save)
        finally:
            subprocess.run(["umount", "-l", save], check=False)
    labrun.finish("unaccepted bytes kept off the reserve; accepted sends arrived", started)


if __name__ == "__main__":
    main()
