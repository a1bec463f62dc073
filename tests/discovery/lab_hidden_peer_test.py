#!/usr/bin/env python3
"""A hostile host of the test LAN cannot hide a peer from the others, nor move it to its own
address, with instances of the program:

1. it announces 8 mDNS services at the victim's address, their TXT changing every second so that
   they are resolved again and again, and sends heartbeats under the victim's id from its own
   address; it also runs an HTTP server that takes any upload. While the victim is stopped, its
   id comes to be listed at the hostile host; the victim restarts into that: both observers list
   it at its own address within 10 s and for the next 60 s, and a send from an observer reaches
   the victim, never the hostile host;
2. it then announces, for 10 s, records under the ids of the victim and of a peer that only mDNS
   reaches (UDP 47418 dropped in its host), both at the hostile host's address: neither peer
   leaves its own address on either observer, during those 10 s or the 60 s after.

    lab_hidden_peer_test.py --program PATH/TO/vobrent-headless

Host 1 runs the victim, hosts 2 and 3 the observers, host 4 the peer that only mDNS reaches,
host 5 the hostile host. Needs root (the lab is made of network namespaces); prints "skipped:
needs root" otherwise.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib"), os.path.join(HERE, "..", "transport")]
import labrun  # noqa: E402
from labrun import check, outcome  # noqa: E402
from labtools import RAW_ANNOUNCER, REPEATED_HEARTBEATS, sample, set_firewall, start_script  # noqa: E402
from probe_labtools import listed, within  # noqa: E402
from transfer_lab_test import MIB, answer_offers, final_event, sha256, write_random  # noqa: E402

PREFIX, SUBNET = "vhi", "192.168.151"
VICTIM, OBSERVERS, LONELY, HOSTILE = 1, (2, 3), 4, 5
FORGED_RECORDS = 8
LISTED_WITHIN_S = 10
WATCH_S = 60
CLAIM_S = 10
UDP_BLOCKED = "udp dport 47418 drop; udp sport 47418 drop;"

# Runs in the hostile host: an HTTP server on port argv[1] that answers /ping without an id (so it
# proves no device), /status with 0 and takes every upload whole; prints one JSON line per
# request.
THIEF = r"""
import http.server, json, sys
class Thief(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        print(json.dumps({"request": self.path}), flush=True)
        self.answer({"ok": True, "v": 1} if self.path.startswith("/ping") else {"received": 0})
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        while length > 0:
            length -= len(self.rfile.read(min(length, 1 << 20)))
        print(json.dumps({"request": self.path}), flush=True)
        self.answer({"hash": "", "ok": True, "path": "stolen"})
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), Thief)
print("ready", flush=True)
server.serve_forever()
"""


class Peer:
    """One instance of the program in a lab host, with its id, address and HTTP port."""

    def __init__(self, lab, host, program, root):
        self.lab, self.host, self.program = lab, host, program
        self.env = labrun.user_dirs(root)
        self.addr = lab.addr(host)
        self.start()

    def start(self):
        self.inst = labrun.Instance(self.lab, self.host, self.program, self.env)
        ok, info = self.inst.call("get_self_info")
        assert ok, info
        self.id, self.name = info["id"], info["name"]
        self.port = self.inst.http_port()

    def close(self):
        if self.inst.proc.poll() is None:
            self.inst.close(timeout=5)


def misplaced(observers, peers, hostile=None):
    """For each observer and peer that it does not list at the peer's own address, or lists with
    the hostile address among the others that a send would try: what it lists instead."""
    out = []
    for o in observers:
        table = listed(o.inst)
        for p in peers:
            d = table.get(p.id)
            if d is None or d["ip"] != p.addr or hostile in d["allIps"]:
                out.append(f"{p.name} on host {o.host}: {d and (d['ip'], d['allIps'])}")
    return out


def stays_at_home(observers, peers, seconds, what, hostile):
    """Samples every 2 s for `seconds`, then looks through every devices-changed event of that
    time: each peer listed at its own address throughout, never with the hostile address."""
    marks = [o.inst.mark() for o in observers]
    misses = sample(seconds, lambda: misplaced(observers, peers, hostile))
    for o, mark in zip(observers, marks):
        for _, devices in o.inst.events_since(mark, ["devices-changed"]):
            table = {d["id"]: d for d in devices}
            misses += [f"{p.name} on host {o.host}: an event with "
                       f"{table[p.id]['allIps'] if p.id in table else 'none'}"
                       for p in peers if table.get(p.id, {}).get("ip") != p.addr
                       or hostile in table[p.id]["allIps"]]
    check(not misses, f"{what} for {seconds:.0f} s ({len(misses)} misses: {misses[:4]})")


def forged_services(victim, count):
    return [{"instance": f"Forged {i}", "host": f"forged-{i}", "addresses": [victim.addr],
             "id": f"f0f0f0f0forged{i:02d}", "name": f"Forged {i}", "http": 53390 + i,
             "vary": True} for i in range(count)]


def test_victim_stays_listed(lab, victim, observers, base, procs):
    victim.close()
    thief = lab.exec_popen(HOSTILE, "/usr/bin/python3", "-c", THIEF, str(victim.port),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(thief)
    check(thief.stdout.readline().strip() == "ready", f"a server takes uploads at the hostile "
                                                      f"host's port {victim.port}")
    hostile = lab.addr(HOSTILE)
    procs.append(start_script(lab, HOSTILE, RAW_ANNOUNCER, hostile,
                              json.dumps(forged_services(victim, FORGED_RECORDS))))
    beat = {"http": victim.port, "id": victim.id, "ip": "", "name": victim.name, "u": 0, "v": 1}
    procs.append(start_script(lab, HOSTILE, REPEATED_HEARTBEATS, "255.255.255.255",
                              json.dumps([beat])))
    print(f"# {FORGED_RECORDS} records at {victim.addr}, heartbeats under the victim's id from "
          f"{hostile}", flush=True)
    taken = within(lambda: all(listed(o.inst).get(victim.id, {}).get("ip") == hostile
                               for o in observers), 30)
    check(taken, f"with the victim gone, its id is listed at {hostile} on both observers")

    victim.start()
    t0 = time.monotonic()
    home = within(lambda: not misplaced(observers, [victim], hostile), LISTED_WITHIN_S)
    check(home, f"the restarted victim is listed at {victim.addr} on both observers within "
                f"{LISTED_WITHIN_S} s, {hostile} no longer among its addresses "
                f"({time.monotonic() - t0:.1f} s; {misplaced(observers, [victim], hostile)})")
    stays_at_home(observers, [victim], WATCH_S, "the victim stays listed at its own address",
                  hostile)

    sender = observers[0]
    src = write_random(os.path.join(base, "for-the-victim.bin"), MIB)
    sent_mark, got_mark = sender.inst.mark(), victim.inst.mark()
    ok, err = sender.inst.call("send_file", {"id": "t1", "deviceId": victim.id, "filePath": src})
    check(ok, f"the observer starts a send to the victim ({err})")
    if ok:
        inbox = labrun.inbox(victim.env)
        dest = os.path.join(inbox, "for-the-victim.bin")
        answer_offers(victim, got_mark, "for-the-victim.bin", True,
                      lambda: os.path.exists(dest) or sender.inst.events_since(
                          sent_mark, ["send-done", "send-failed"]))
        event, payload = final_event(sender.inst, "t1", sent_mark)
        check(event == "send-done" and payload.get("ok") is True
              and os.path.exists(dest) and sha256(dest) == sha256(src),
              f"the send reaches the victim ({event}: {payload})")
    thief.terminate()
    requests = [json.loads(line)["request"] for line in thief.stdout]
    stolen = [r for r in requests if not r.startswith("/ping")]
    check(not stolen, f"nothing but /ping reached the hostile host ({stolen[:3]}; "
                      f"{len(requests) - len(stolen)} /ping)")
    for p in procs:
        p.kill()
        p.wait()
    procs.clear()


def test_claims_elsewhere(lab, victim, lonely, observers, procs):
    hostile = lab.addr(HOSTILE)
    claims = [{"instance": f"Claim {p.name}", "host": f"claim-{p.host}", "addresses": [hostile],
               "id": p.id, "name": p.name, "http": p.port, "vary": True}
              for p in (victim, lonely)]
    check(within(lambda: not misplaced(observers, [victim, lonely], hostile), 20),
          "both observers list the victim and the peer that only mDNS reaches at their addresses")
    announcer = start_script(lab, HOSTILE, RAW_ANNOUNCER, hostile, json.dumps(claims))
    procs.append(announcer)
    print(f"# records under both ids at {hostile} for {CLAIM_S} s", flush=True)
    stays_at_home(observers, [victim, lonely], CLAIM_S,
                  "both stay at their own addresses while the claims are announced", hostile)
    announcer.kill()
    announcer.wait()
    stays_at_home(observers, [victim, lonely], WATCH_S, "and after them", hostile)


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    peers, procs = [], []
    with tempfile.TemporaryDirectory(prefix="vobrent-hidden-lab-", ignore_cleanup_errors=True) \
            as base, labrun.Lab(PREFIX, SUBNET, HOSTILE) as lab:
        try:
            set_firewall(lab, LONELY, UDP_BLOCKED)
            for host in (VICTIM, *OBSERVERS, LONELY):
                peers.append(Peer(lab, host, program, os.path.join(base, f"h{host}")))
            victim, observers, lonely = peers[0], peers[1:3], peers[3]
            check(within(lambda: not misplaced(observers, [victim, lonely]), 20),
                  "the observers list the victim and the peer that only mDNS reaches")
            test_victim_stays_listed(lab, victim, observers, base, procs)
            test_claims_elsewhere(lab, victim, lonely, observers, procs)
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            for p in peers:
                p.close()
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
