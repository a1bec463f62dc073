#!/usr/bin/env python3
"""Addresses that belong to no other host are never stored from the network: a host of the test
LAN announces mDNS records and sends heartbeats that name 127.0.0.1, 0.0.0.0, multicast and
broadcast addresses, and an instance lists none of them.

    lab_no_host_address_test.py PATH/TO/discovery_probe

Host 1 runs the instance; host 3 announces (plain mDNS answers, sent every second):
  - "Boss PC", whose host has the one address 127.0.0.1: never listed;
  - "Multi PC", whose host has 224.0.0.251, 0.0.0.0, 255.255.255.255, 127.0.0.1 and host 3's
    own address: listed at host 3's address alone;
and sends heartbeats whose `ip` is 127.0.0.1 or 224.0.0.1: listed at host 3's address, the
datagram's source. Needs root (the lab is made of network namespaces); prints "skipped: needs
root" otherwise.
"""
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import check  # noqa: E402
from labtools import Probe, run_lab_script, table_of  # noqa: E402

PREFIX, SUBNET = "vlb", "192.168.127"
FOUND_WITHIN_S = 10
NO_HOST = ["224.0.0.251", "0.0.0.0", "255.255.255.255", "127.0.0.1"]

# Runs in a lab host: announces the services given as JSON on argv[2] (a list of {"instance",
# "host", "addresses", "id", "name", "http"}) every second from argv[1], the host's address, as
# unsolicited mDNS answers (PTR, SRV, TXT, and one A record per address), until killed.
ANNOUNCER = r"""
import json, socket, struct, sys, time
own, services = sys.argv[1], json.loads(sys.argv[2])
TYPE = ["_vobrent", "_tcp", "local"]
def name(labels):
    return b"".join(bytes([len(l.encode())]) + l.encode() for l in labels) + b"\0"
def rr(owner, rtype, rdata, flush=True):
    return owner + struct.pack("!HHIH", rtype, 0x8001 if flush else 1, 120, len(rdata)) + rdata
def answers(s):
    instance, host = name([s["instance"]] + TYPE), name([s["host"], "local"])
    txt = b"".join(bytes([len(t)]) + t for t in (f"{k}={s[k]}".encode() for k in ("id", "name", "http")))
    out = [rr(name(TYPE), 12, instance, flush=False),
           rr(instance, 33, struct.pack("!HHH", 0, 0, 47418) + host),
           rr(instance, 16, txt + b"\x03v=1")]
    out += [rr(host, 1, socket.inet_aton(a)) for a in s["addresses"]]
    return out
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 5353))  # mDNS answers come from port 5353
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
print("announcing", flush=True)
while True:
    for s in services:
        rrs = answers(s)
        sock.sendto(struct.pack("!HHHHHH", 0, 0x8400, 0, len(rrs), 0, 0) + b"".join(rrs),
                    ("224.0.0.251", 5353))
    time.sleep(1)
"""

# Runs in a lab host: sends each heartbeat of argv[2] (a JSON list) to argv[1]:47418 every second
# from port 47418 until killed.
HEARTBEATS = r"""
import json, socket, sys, time
target, beats = sys.argv[1], json.loads(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 47418))
print("sending", flush=True)
while True:
    for hb in beats:
        s.sendto(json.dumps(hb, separators=(",", ":")).encode(), (target, 47418))
    time.sleep(1)
"""


def start_script(lab, i, code, *args):
    proc = lab.exec_popen(i, "/usr/bin/python3", "-c", code, *args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    first = proc.stdout.readline().strip()
    if not first:
        print(proc.stderr.read()[-2000:])
    return proc


def test_no_host_addresses(lab, probe_path, started):
    observer = Probe(lab, 1, probe_path, "Observer", "observer-0001", 53311)
    started.append(observer)
    observer.started_ms()
    mark = observer.mark()
    hostile = lab.addr(3)
    services = [
        {"instance": "Boss PC-b0550001", "host": "boss-pc", "addresses": ["127.0.0.1"],
         "id": "b0550001-boss", "name": "Boss PC", "http": 53399},
        {"instance": "Multi PC-a1170002", "host": "multi-pc", "addresses": NO_HOST + [hostile],
         "id": "a1170002-multi", "name": "Multi PC", "http": 53398},
    ]
    beats = [{"http": 1, "id": f"beat-{n}", "ip": ip, "name": f"Beat {n}", "u": 1, "v": 1}
             for n, ip in enumerate(["127.0.0.1", "224.0.0.1"])]
    started.append(start_script(lab, 3, ANNOUNCER, hostile, json.dumps(services)))
    started.append(start_script(lab, 3, HEARTBEATS, lab.addr(1), json.dumps(beats)))

    wanted = ["a1170002-multi"] + [b["id"] for b in beats]
    found = observer.wait_table(lambda t: all(i in t for i in wanted), FOUND_WITHIN_S, mark)
    check(found is not None, f"{observer.name} lists Multi PC and the heartbeats")
    time.sleep(3)  # the records go on arriving: Boss PC had its chance
    last = observer.request("devices", "devices")
    table = table_of(last) if last else {}
    multi = table.get("a1170002-multi")
    check(multi is not None and multi["ip"] == hostile and multi["allIps"] == [hostile],
          f"Multi PC is listed at {hostile} alone: {multi and multi['allIps']}")
    for b in beats:
        d = table.get(b["id"])
        check(d is not None and d["ip"] == hostile and d["allIps"] == [hostile],
              f"a heartbeat naming {b['ip']} is listed at its source {hostile}: "
              f"{d and d['allIps']}")
    with observer.cond:
        lines = [o for o in observer.lines[mark:] if o.get("event") == "devices-changed"]
    stored = sorted({a for o in lines for d in o["payload"] for a in d["allIps"] if a in NO_HOST})
    boss = [o["t"] for o in lines if "b0550001-boss" in table_of(o)]
    check(not boss, f"Boss PC at 127.0.0.1 is never listed ({len(boss)} events list it)")
    check(not stored, f"no listed device ever has one of {NO_HOST}: {stored}")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 3, test_no_host_addresses))
