#!/usr/bin/env python3
"""One host of the test LAN cannot keep new peers off the list: it refreshes 600 invented ids
every 5 s (120 datagrams a second) at an instance; a real peer started 15 s into the flood is
listed by that instance within 10 s, and the flood never holds more than a few places in its
table.

    lab_lockout_test.py PATH/TO/discovery_probe

The instance runs in host 1, the peer in host 2, the flooder in host 3. Needs root (the lab is
made of network namespaces); prints "skipped: needs root" otherwise.
"""
import os
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import check  # noqa: E402
from labtools import Probe, flood, listed_after_start, run_lab_script, table_of  # noqa: E402

PREFIX, SUBNET = "vlo", "192.168.126"
FAKE_IDS = 600
REFRESH_S = 5
FLOOD_S = 40
PEER_AFTER_S = 15
LISTED_WITHIN_S = 10
# What one source address may hold in the table (discovery/source_quota.h).
PER_SOURCE = 8


def test_lockout(lab, probe_path, started):
    victim = Probe(lab, 1, probe_path, "Victim", "victim00-0001", 53311)
    started.append(victim)
    victim.started_ms()
    mark = victim.mark()

    rate = FAKE_IDS / REFRESH_S
    result = {}
    flooder = threading.Thread(target=lambda: result.update(
        flood(lab, 3, lab.addr(1), "ids", int(rate * FLOOD_S), rate, distinct=FAKE_IDS)))
    flooder.start()
    print(f"# {FAKE_IDS} ids refreshed every {REFRESH_S} s from one host for {FLOOD_S} s",
          flush=True)
    time.sleep(PEER_AFTER_S)
    peer = Probe(lab, 2, probe_path, "Peer", "peer0000-0002", 53312)
    started.append(peer)
    after = listed_after_start(victim, peer, mark, LISTED_WITHIN_S)
    check(after is not None and after <= LISTED_WITHIN_S,
          f"{peer.name}, started {PEER_AFTER_S} s into the flood, is listed "
          f"{after and round(after, 2)} s after its start")
    flooder.join()
    print(f"# flood: {result.get('sent')} datagrams in {result.get('seconds', 0):.1f} s",
          flush=True)

    with victim.cond:
        events = [o for o in victim.lines[mark:] if o.get("event") == "devices-changed"]
    fakes = [sum(1 for i in table_of(e) if i.startswith("fake-")) for e in events]
    check(fakes and max(fakes) <= PER_SOURCE,
          f"the flood holds at most {PER_SOURCE} places: at most {max(fakes or [0])} listed "
          f"in {len(events)} events")
    last = victim.request("devices", "devices")
    check(last is not None and peer.id in table_of(last),
          f"{peer.name} is still listed after the flood")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 3, test_lockout))
