#!/usr/bin/env python3
"""A stranger that presents a real device's id, in the test LAN: it does not block that device's
sends, it is told apart by its address, and what it leaves unfinished leaves no bytes behind.

A (host 1) sends to B (host 2), both the real program; the stranger in host 3 is this script run
there with --client, a raw HTTP client that uploads under A's id."""

import argparse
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

PREFIX, SUBNET = "vof", "192.168.133"
PARTIAL = ".vobrent-incoming-"
STALL = 60  # the receiver's body stall time-out, seconds
check = labrun.check


# ---- the stranger (runs in host 3) -----------------------------------------------------------

def stranger(ip, port, mid, name, size, sent, mode):
    """Uploads `sent` of `size` bytes under `mid`, says so, then either holds the connection open
    without sending more ("stall") or hangs up ("hang-up"); reports how the connection ended."""
    s = socket.create_connection((ip, port))
    s.sendall((f"POST /upload?mid={mid}&name={name}&size={size} HTTP/1.1\r\nHost: b\r\n"
               f"Content-Length: {size}\r\n\r\n").encode() + os.urandom(sent))
    print(json.dumps({"sent": sent}), flush=True)
    if mode == "hang-up":
        s.close()
        return
    s.settimeout(STALL + 60)
    started = time.time()
    try:
        got = s.recv(64)
    except OSError:
        got = b""
    print(json.dumps({"closed_after": round(time.time() - started), "answer": got.decode("latin-1")}),
          flush=True)


def run_stranger(lab, b, mid, name, size, sent, mode):
    peer = lab.exec_popen(3, "python3", os.path.abspath(__file__), "--client", lab.addr(2),
                          str(b.inst.http_port()), mid, name, str(size), str(sent), mode,
                          stdout=subprocess.PIPE)
    line = peer.stdout.readline()
    if not line:
        raise AssertionError(f"the stranger ended early (status {peer.wait()})")
    return peer


def stranger_files(b, mid):
    return [f for f in b.inbox_files() if f.startswith(PARTIAL + mid)]


def offer_from(b, since, ip, name):
    return b.inst.wait_event("incoming-transfer", lambda p: p["ip"] == ip and p["name"] == name,
                             since=since)


# ---- the cases -------------------------------------------------------------------------------

def test_stranger_does_not_block_the_real_sender(lab, a, b, base):
    """The stranger holds an upload of the same file name under A's id while A sends it."""
    name = "shared.bin"
    src = write_random(os.path.join(base, name), 1 * MIB)
    mb = b.inst.mark()
    peer = run_stranger(lab, b, a.id, name, 4 * MIB, 64 * 1024, "stall")
    held = offer_from(b, mb, lab.addr(3), name)
    check(held["mid"] == a.id, "the stranger's offer carries A's id and the stranger's address")

    ma = a.inst.mark()
    a.call("send_file", {"id": "v1", "deviceId": b.id, "filePath": src})
    offer = offer_from(b, mb, lab.addr(1), name)
    check(offer["mid"] == a.id, "A's own offer reaches B's page with A's address")
    b.call("respond_incoming", {"mid": a.id, "accept": True, "ip": lab.addr(1)})
    event, payload = final_event(a.inst, "v1", ma)
    check(event == "send-done" and payload.get("ok") is True,
          f"A's send succeeds while the stranger holds its id ({event}: {payload})")
    dest = os.path.join(b.inbox, name)
    check(os.path.exists(dest) and sha256(dest) == sha256(src), "A's file arrived byte-identical")
    return peer, mb


def test_stalled_stranger_leaves_no_bytes(lab, a, b, peer, since):
    """The stranger's upload, never answered, stalls until the receiver gives it up."""
    ended = b.inst.wait_event("incoming-ended", lambda p: p["ip"] == lab.addr(3),
                              timeout=STALL + 30, since=since)
    check(ended["reason"] == "sender-gone" and ended["mid"] == a.id,
          f"B's page hears that the stranger's offer ended ({ended})")
    peer.wait(timeout=30)
    labrun.wait_for(lambda: not stranger_files(b, a.id), "the stranger's bytes removed", timeout=10)
    check(True, "no partial file of the stalled, unanswered upload remains")
    answer = b.inst.call("respond_incoming", {"mid": a.id, "accept": True, "ip": lab.addr(3)})
    check(answer == (False, "没有待确认的传输"), f"the ended offer takes no answer ({answer})")


def test_hang_up_ends_the_offer_at_once(lab, a, b):
    """A stranger that hangs up mid-body: its offer ends within seconds, its bytes go."""
    mb = b.inst.mark()
    peer = run_stranger(lab, b, a.id, "gone.bin", 4 * MIB, 256 * 1024, "hang-up")
    peer.wait(timeout=30)
    started = time.time()
    ended = b.inst.wait_event("incoming-ended", lambda p: p["name"] == "gone.bin", since=mb,
                              timeout=10)
    check(ended["reason"] == "sender-gone" and ended["ip"] == lab.addr(3),
          f"the offer ends {time.time() - started:.1f} s after the hang-up ({ended})")
    labrun.wait_for(lambda: not stranger_files(b, a.id), "the stranger's bytes removed", timeout=10)
    check(True, "no partial file of the broken-off upload remains")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--client", nargs=7)
    args = parser.parse_args()
    if args.client:
        ip, port, mid, name, size, sent, mode = args.client
        stranger(ip, int(port), mid, name, int(size), int(sent), mode)
        return
    labrun.skip_unless_root()
    program = os.path.abspath(args.program)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-offers-lab-", ignore_cleanup_errors=True) as base:
        with labrun.Lab(PREFIX, SUBNET, 3) as lab:
            with two_sides(lab, base, program) as (a, b):
                test_hang_up_ends_the_offer_at_once(lab, a, b)
                peer, since = test_stranger_does_not_block_the_real_sender(lab, a, b, base)
                test_stalled_stranger_leaves_no_bytes(lab, a, b, peer, since)
    labrun.finish("a stranger under a real device's id blocks nothing and keeps no bytes", started)


if __name__ == "__main__":
    main()
