#!/usr/bin/env python3
"""Heartbeats with 1,000 invented ids, each from a forged source address of its own (one host with
a raw socket, 2,000 datagrams a second), against an instance: a real peer that it listed before
the flood (its address answered /ping with its id) stays listed throughout, and a real peer
started 15 s into the flood is listed within 10 s and stays listed to the end.

    lab_forged_flood_test.py PATH/TO/discovery_probe

The instance runs in host 1, the listed peer in host 2, the new peer in host 3, the flooder in
host 4. 200 forged sources are addresses of the lab's subnet that no host holds, 800 lie outside
it; the instance's host reaches those through no route (where a LAN's router would take its
replies), so that they cost no ARP look-ups in the kernel's neighbour table, which all labs on
the machine share. Needs root (the lab is made of network namespaces); prints "skipped: needs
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
from labtools import Probe, listed_after_start, run_lab_script, table_of  # noqa: E402

PREFIX, SUBNET = "vfk", "192.168.152"
OUTSIDE = "10.99.0.0/16"
FORGED_SOURCES = ([f"{SUBNET}.{i}" for i in range(50, 250)]
                  + [f"10.99.{i // 250}.{1 + i % 250}" for i in range(800)])
RATE = 2000
PEER_AFTER_S = 15
LISTED_WITHIN_S = 10
FLOOD_S = 45

# Runs in the flooding host: heartbeat number k, forever, comes from source k mod S of the JSON
# list argv[1] and carries the id "forged-" and that number, to argv[2] at argv[3] a second for
# argv[4] seconds with the HTTP port argv[5]; prints forged_heartbeats.send's summary.
FLOODER = r"""
import json, sys
sys.path.insert(0, sys.argv[6])
import forged_heartbeats as fh
sources, to, rate, duration, http = json.loads(sys.argv[1]), sys.argv[2], float(sys.argv[3]), \
    float(sys.argv[4]), int(sys.argv[5])
def plan():
    k = 0
    while True:
        i = k % len(sources)
        yield (sources[i], to, fh.heartbeat(f"forged-{i:06d}", f"Forged {i}", "", http),
               fh.DISCOVERY_PORT, fh.DISCOVERY_PORT)
        k += 1
print(json.dumps(fh.send(plan(), rate, duration)), flush=True)
"""


def devices_changed(probe, mark):
    with probe.cond:
        return [o for o in probe.lines[mark:] if o.get("event") == "devices-changed"]


def test_forged_flood(lab, probe_path, started):
    observer = Probe(lab, 1, probe_path, "Observer", "0b5e0000-0001", 53311)
    listed_peer = Probe(lab, 2, probe_path, "Listed", "11573d00-0002", 53312)
    started += [observer, listed_peer]
    listed_peer.addr = lab.addr(2)
    check(observer.wait_table(lambda t: listed_peer.id in t, 10) is not None,
          "the observer lists the real peer before the flood")
    asked = listed_peer.wait_line(lambda o: o.get("event") == "ping" and o["from"] == lab.addr(1),
                                  15)
    check(asked is not None, "the observer has asked the real peer's /ping (its id answered)")

    lab.exec(1, "ip", "route", "add", "unreachable", OUTSIDE)
    mark = observer.mark()
    flooder = lab.exec_popen(4, "/usr/bin/python3", "-c", FLOODER, json.dumps(FORGED_SOURCES),
                             lab.addr(1), str(RATE), str(FLOOD_S), "53999", HERE,
                             stdout=subprocess.PIPE, text=True)
    started.append(flooder)
    flood_started = time.time() * 1000
    print(f"# {len(FORGED_SOURCES)} ids from as many forged sources at {RATE}/s for {FLOOD_S} s",
          flush=True)
    time.sleep(PEER_AFTER_S)
    new_peer = Probe(lab, 3, probe_path, "Newcomer", "2e3c0000-0003", 53313)
    started.append(new_peer)
    after = listed_after_start(observer, new_peer, mark, LISTED_WITHIN_S)
    check(after is not None and after <= LISTED_WITHIN_S,
          f"the peer started {PEER_AFTER_S} s into the flood is listed "
          f"{after and round(after, 2)} s after its start")
    sent = json.loads(flooder.stdout.readline() or "{}")
    flooder.wait()
    flood_ended = time.time() * 1000
    print(f"# flood: {sent}", flush=True)

    events = [e for e in devices_changed(observer, mark) if e["t"] <= flood_ended]
    forged = [sum(1 for i in table_of(e) if i.startswith("forged-")) for e in events]
    check(max(forged or [0]) >= 400,
          f"the flood fills the table: up to {max(forged or [0])} forged ids in {len(events)} events")
    missing = [round((e["t"] - flood_started) / 1000, 1) for e in events
               if listed_peer.id not in table_of(e)]
    check(not missing, f"the peer listed before the flood is in every event of it "
                       f"({len(missing)} without it, at {missing[:5]} s)")
    settled_at = new_peer.started_ms() + (after + 5) * 1000 if after is not None else flood_ended
    gaps = [round((e["t"] - flood_started) / 1000, 1) for e in events
            if e["t"] >= settled_at and new_peer.id not in table_of(e)]
    check(after is not None and not gaps,
          f"the new peer stays listed from 5 s after it was first listed to the flood's end "
          f"({len(gaps)} events without it, at {gaps[:5]} s)")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 4, test_forged_flood))
