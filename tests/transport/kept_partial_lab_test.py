#!/usr/bin/env python3
"""A partial file kept for a sender's resume belongs to the address that wrote it, in the test LAN:
after the real sender's accepted upload broke off at 1 MiB, a stranger on a third host that
presents the sender's id and the file's name is told 0 by /status, and its uploads (a resume, a
short one, a whole one) never append to, empty, delete or place the kept file; the real sender
then resumes from its 1 MiB and its file arrives whole.

A (host 1) is the real sender (the program, and this script run there with --client for the
upload that breaks off), B (host 2) receives, host 3 is the stranger (this script with --client)."""

import argparse
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402
from transfer_lab_test import MIB, final_event, sha256, two_sides, write_random  # noqa: E402

PREFIX, SUBNET = "vkp", "192.168.143"
NAME = "doc.bin"
check = labrun.check


# ---- the raw clients (run in host 1 or 3) ----------------------------------------------------

def client(ip, port, target, path, first, count, declared, then):
    """Sends `target` (a GET, or a POST of `declared` bytes whose first `count` are those of `path`
    from `first`), then either reads the answer ("answer") or hangs up when the test says so
    ("hang-up"); prints the status and body of the answer."""
    with open(path, "rb") as f:
        f.seek(first)
        body = f.read(count)
    method = "POST" if target.startswith("/upload") else "GET"
    head = f"{method} {target} HTTP/1.1\r\nHost: b\r\nContent-Length: {declared}\r\n\r\n"
    s = socket.create_connection((ip, port))
    s.sendall(head.encode() + body)
    print(json.dumps({"sent": len(body)}), flush=True)
    if then == "hang-up":
        input()  # until the test says so: the receiver's user accepts meanwhile
        s.close()
        return
    s.settimeout(60)
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < content_length(got):
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
    head, _, rest = got.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head else 0
    print(json.dumps({"status": status, "body": rest.decode("utf-8", "replace")}), flush=True)


def content_length(raw):
    for line in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":")[1])
    return 0


# ---- the checks ------------------------------------------------------------------------------

class Raw:
    """This script as a raw client in a lab host."""

    def __init__(self, lab, host, b, target, path, first=0, count=0, declared=None,
                 then="answer"):
        declared = count if declared is None else declared
        self.proc = lab.exec_popen(host, "python3", os.path.abspath(__file__), "--client",
                                   lab.addr(2), str(b.port), target, path, str(first), str(count),
                                   str(declared), then, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        self.sent = json.loads(self.proc.stdout.readline() or "{}").get("sent")

    def answer(self):
        line = self.proc.stdout.readline()
        self.proc.wait(timeout=60)
        return json.loads(line) if line else {}

    def hang_up(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=30)


def upload_target(mid, size, resume):
    return f"/upload?mid={mid}&name={NAME}&size={size}&resume={'true' if resume else 'false'}"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def offer(b, since, ip):
    return b.inst.wait_event("incoming-transfer", lambda p: p["ip"] == ip and p["name"] == NAME,
                             since=since)


def run(lab, a, b, base):
    src = write_random(os.path.join(base, NAME), 4 * MIB)
    stranger_file = write_random(os.path.join(base, "stranger.bin"), 4 * MIB)
    kept = b.partial(a.id, NAME)
    b.port = b.call("get_self_info")["httpPort"]

    # The real sender's upload breaks off at 1 MiB, after B's user accepted it.
    mb = b.inst.mark()
    real = Raw(lab, 1, b, upload_target(a.id, 4 * MIB, False), src, 0, MIB, 4 * MIB, "hang-up")
    offer(b, mb, lab.addr(1))
    b.call("respond_incoming", {"mid": a.id, "accept": True, "ip": lab.addr(1)})
    labrun.wait_for(lambda: os.path.exists(kept) and os.path.getsize(kept) == MIB,
                    "the first MiB stored")
    real.hang_up()
    labrun.wait_for(lambda: b.inst.events_since(mb, ("incoming-ended",)), "the broken offer ends")
    check(os.path.getsize(kept) == MIB, "the accepted, broken-off upload's partial file is kept")
    first_mib = digest(kept)

    status = Raw(lab, 3, b, f"/status?mid={a.id}&name={NAME}", src).answer()
    check(status.get("body") == '{"received":0}', f"/status tells the stranger 0 ({status})")

    # The stranger's resume under A's id and name, accepted: its bytes alone, never the kept file.
    mb = b.inst.mark()
    resume = Raw(lab, 3, b, upload_target(a.id, 4 * MIB, True), stranger_file, MIB, 3 * MIB)
    offer(b, mb, lab.addr(3))
    check(os.path.getsize(kept) == MIB, "the kept file did not grow while the stranger's offer waited")
    # Its body, written from 0 into a file of its own, falls short: the offer may be over already.
    b.inst.call("respond_incoming", {"mid": a.id, "accept": True, "ip": lab.addr(3)})
    got = resume.answer()
    check(got.get("status") == 400 and not os.path.exists(os.path.join(b.inbox, NAME)),
          f"the stranger's resume is an incomplete file of its own, placed nowhere ({got})")

    short = Raw(lab, 3, b, upload_target(a.id, 4 * MIB, False), stranger_file, 0, 1000).answer()
    check(os.path.exists(kept), "the stranger's short upload leaves the kept file")
    check(short.get("status") == 400, f"the stranger's short upload ends ({short})")

    mb = b.inst.mark()
    whole = Raw(lab, 3, b, upload_target(a.id, 4 * MIB, False), stranger_file, 0, 4 * MIB)
    offer(b, mb, lab.addr(3))
    b.call("respond_incoming", {"mid": a.id, "accept": True, "ip": lab.addr(3)})
    got = whole.answer()
    placed = json.loads(got.get("body") or "{}").get("path", "")
    check(got.get("status") == 200 and sha256(placed) == sha256(stranger_file),
          f"the stranger's whole file is placed as its own bytes alone ({placed})")
    check(os.path.exists(kept) and digest(kept) == first_mib,
          "the kept file is the real sender's first MiB, untouched")

    # The real sender resumes from its MiB.
    ma, mb = a.inst.mark(), b.inst.mark()
    a.call("send_file", {"id": "resume", "deviceId": b.id, "filePath": src})
    offer(b, mb, lab.addr(1))
    b.call("respond_incoming", {"mid": a.id, "accept": True, "ip": lab.addr(1)})
    event, done = final_event(a.inst, "resume", ma)
    check(event == "send-done" and done.get("ok") and sha256(done["path"]) == sha256(src),
          f"the real sender's resume arrives byte-identical ({event})")
    recv = [r for r in b.history("recv") if r["fileName"] == NAME]
    check([r["resumed"] for r in recv] == [False, True],
          f"B records the stranger's file as new and the real sender's as resumed ({recv})")
    check(not [f for f in b.inbox_files() if f.startswith(".vobrent-")],
          f"nothing is left behind ({b.inbox_files()})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--client", nargs=8)
    args = parser.parse_args()
    if args.client:
        ip, port, target, path, first, count, declared, then = args.client
        client(ip, int(port), target, path, int(first), int(count), int(declared), then)
        return
    labrun.skip_unless_root()
    program = os.path.abspath(args.program)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-kept-lab-", ignore_cleanup_errors=True) as base:
        with labrun.Lab(PREFIX, SUBNET, 3) as lab, two_sides(lab, base, program) as (a, b):
            run(lab, a, b, base)
    labrun.finish("a kept partial file is its own sender's alone", started)


if __name__ == "__main__":
    main()
