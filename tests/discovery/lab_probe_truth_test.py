#!/usr/bin/env python3
"""What keeps a peer listed through the /ping probe, with instances of the program:

1. a peer whose heartbeats are blocked 30 s after its start (its host drops UDP 47418) stays
   listed through mDNS and /ping, and lists the others;
2. a peer that only mDNS reaches, once it is killed, is not kept listed by another program that
   answers /ping at its address and port;
3. a record "Ghost LAN" that a hostile host announces at a real peer's address and HTTP port is
   not kept listed, while the real peer is.

    lab_probe_truth_test.py --program PATH/TO/vobrent-headless

VOBRENT_BLOCKED_WATCH_S sets how long the blocked peer is watched (default 60 s: four times the
15 s expiry). Needs root (the lab is made of network namespaces); prints "skipped: needs root"
otherwise.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
import labrun  # noqa: E402
from labrun import check, outcome  # noqa: E402
from labtools import sample, set_firewall  # noqa: E402
from probe_labtools import Announcer, listed, within  # noqa: E402

PREFIX, SUBNET = "vpt", "192.168.122"
BLOCK_AFTER_S = 30
WATCH_S = float(os.environ.get("VOBRENT_BLOCKED_WATCH_S", "60"))
GONE_WITHIN_S = 20  # 15 s of expiry, a 2 s janitor tick and some slack
STAYS_GONE_S = 20
UDP_BLOCKED = "udp dport 47418 drop; udp sport 47418 drop;"

# Runs in a lab host: answers every GET with a good /ping answer of another device.
OTHER_PING_SERVER = r"""
import http.server, sys
class Ping(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"id":"another-device-0000","ok":true,"v":1}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        print("ping", flush=True)
server = http.server.HTTPServer(("0.0.0.0", int(sys.argv[1])), Ping)
print("ready", flush=True)
server.serve_forever()
"""


def removals(inst, device_id, since):
    """devices-changed events from `since` on that leave `device_id` out."""
    return [p for _, p in inst.events_since(since, ["devices-changed"])
            if all(d["id"] != device_id for d in p)]


def stays_listed(watcher, peer_id, seconds, what):
    mark = watcher.mark()
    misses = sample(seconds, lambda: [] if peer_id in listed(watcher) else ["missing"])
    misses += [f"an event without it ({len(removals(watcher, peer_id, mark))})"] \
        if removals(watcher, peer_id, mark) else []
    check(not misses, f"{what} for {seconds:.0f} s: {misses[:5]}")


def gone_and_stays_gone(watcher, peer_id, what):
    t0 = time.monotonic()
    gone = within(lambda: peer_id not in listed(watcher), GONE_WITHIN_S)
    check(gone, f"{what} leaves the list within {GONE_WITHIN_S} s "
                f"({time.monotonic() - t0:.0f} s)")
    if gone:
        mark = watcher.mark()
        time.sleep(STAYS_GONE_S)
        back = [p for _, p in watcher.events_since(mark, ["devices-changed"])
                if any(d["id"] == peer_id for d in p)]
        check(not back and peer_id not in listed(watcher),
              f"{what} stays off the list for {STAYS_GONE_S} s")


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    procs = []
    instances = []
    with tempfile.TemporaryDirectory(prefix="vobrent-truth-lab-", ignore_cleanup_errors=True) as base, \
            labrun.Lab(PREFIX, SUBNET, 4) as lab:
        def start(i):
            inst = labrun.Instance(lab, i, program, labrun.user_dirs(os.path.join(base, f"h{i}")))
            instances.append(inst)
            inst.id = inst.call("get_self_info")[1]["id"]
            inst.port = inst.http_port()
            inst.addr = lab.addr(i)
            return inst

        try:
            set_firewall(lab, 4, UDP_BLOCKED)
            watcher, peer, real, lonely = start(1), start(2), start(3), start(4)
            check(within(lambda: {peer.id, real.id, lonely.id} <= set(listed(watcher)), 10),
                  "the watcher lists the three peers")
            # 1. Heartbeats blocked after a while.
            time.sleep(max(0.0, BLOCK_AFTER_S - (time.monotonic() - started)))
            check(listed(watcher).get(peer.id, {}).get("source") == "udp",
                  "before the block the peer was last heard over UDP")
            set_firewall(lab, 2, UDP_BLOCKED)
            print(f"# UDP 47418 dropped in the peer's host {BLOCK_AFTER_S} s after start", flush=True)
            stays_listed(watcher, peer.id, WATCH_S, "the peer whose heartbeats stopped stays listed")
            check(watcher.id in listed(peer), "the blocked peer still lists the watcher")

            # 2. A peer that only mDNS reaches is killed; another program answers in its place.
            check(lonely.id in listed(watcher), "the peer that only mDNS reaches is listed")
            lonely.kill()
            impostor = lab.exec_popen(4, "/usr/bin/python3", "-c", OTHER_PING_SERVER,
                                      str(lonely.port), stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
            procs.append(impostor)
            check(impostor.stdout.readline().strip() == "ready",
                  f"another /ping server at {lonely.addr}:{lonely.port}")
            print("# killed, another program answering /ping in its place", flush=True)
            gone_and_stays_gone(watcher, lonely.id, "the killed peer")

            # 3. A ghost at the real peer's address and port, announced from the killed one's host.
            ghost = {"instance": "Ghost LAN", "server": "ghost-lan.local.", "address": real.addr,
                     "id": "ghost-lan-0000", "name": "Ghost LAN", "http": real.port}
            announcer = Announcer(lab, 4, [ghost])
            procs.append(announcer.proc)
            check(announcer.ok, "a hostile host announces Ghost LAN")
            check(within(lambda: ghost["id"] in listed(watcher), 10),
                  "the watcher hears the ghost's record")
            print("# Ghost LAN at the real peer's address", flush=True)
            gone_and_stays_gone(watcher, ghost["id"], "Ghost LAN")
            check(real.id in listed(watcher), "the real peer stays listed")
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            for inst in instances:
                inst.close(timeout=5)
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
