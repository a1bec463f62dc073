#!/usr/bin/env python3
"""A hostile host floods an instance with ordinary heartbeats under new ids from 200 forged
source addresses (1,000 a second for 30 s): the instance answers each source, nobody answers its
ARP look-ups for them, and its replies fill its socket's send buffer. Its listener must go on
receiving all the same:
  - every one of a peer's 16 heartbeats sent during the flood is processed;
  - a real peer whose /ping is blocked, so that only its heartbeats keep it, stays listed;
  - once the flood is over, a heartbeat from a real host gets its reply again.

    lab_forged_sources_test.py PATH/TO/discovery_probe

The instance runs in host 1, the real peer in host 2 (which also sends the counted heartbeats),
the flooder in host 3 (raw socket: forged_heartbeats.py). Needs root (the lab is made of network
namespaces); prints "skipped: needs root" otherwise.
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import check  # noqa: E402
from labtools import (PEER_HEARTBEATS, Probe, flood, heartbeats_through_forged_flood,  # noqa: E402
                      run_lab_script, set_firewall, table_of)

PREFIX, SUBNET = "vfs", "192.168.147"
# Addresses that no lab host holds (hosts are .11 to .13). 200 of them: enough to fill the send
# buffer many times over, few enough for the machine's neighbour table (forged_heartbeats.py).
FORGED = f"{SUBNET}.50-{SUBNET}.249"
FLOOD_RATE = 1000
FLOOD_S = 30
PEER_HTTP = 53312


def test_forged_sources(lab, probe_path, started):
    observer = Probe(lab, 1, probe_path, "Observer", "observer-0001", 53311)
    peer = Probe(lab, 2, probe_path, "Peer", "peer0000-0002", PEER_HTTP)
    started += [observer, peer]
    # Only the peer's heartbeats keep it listed: the observer's /ping cannot reach it.
    set_firewall(lab, 2, f"tcp dport {PEER_HTTP} drop;")
    if not check(observer.wait_table(lambda t: peer.id in t, 15) is not None,
                 f"{observer.name} lists {peer.name}"):
        return
    mark = observer.mark()
    print(f"# {FLOOD_RATE} heartbeats a second under new ids from {FORGED} for {FLOOD_S} s",
          flush=True)
    got = heartbeats_through_forged_flood(lab, observer, 3, FORGED, FLOOD_RATE, FLOOD_S, 2)
    if not check(got is not None, f"{observer.name} lists the counted peer before the flood"):
        return
    flood_sent = got["flood"]
    print(f"# flood: {flood_sent.get('sent')} datagrams in {flood_sent.get('seconds')} s; the "
          f"observer's socket dropped {got['drops']} datagrams meanwhile", flush=True)
    check(got["sent"] == PEER_HEARTBEATS and got["processed"] == got["sent"],
          f"the observer processed every heartbeat of a peer during the flood: "
          f"{got['processed']} of {got['sent']}")

    with observer.cond:
        events = [o for o in observer.lines[mark:] if o.get("event") == "devices-changed"]
    without = sum(1 for e in events if peer.id not in table_of(e))
    last = observer.request("devices", "devices")
    check(without == 0 and last is not None and peer.id in table_of(last),
          f"{peer.name}, kept only by its heartbeats, stays listed through the flood "
          f"({without} of {len(events)} events without it)")

    # The replies that waited on ARP are gone by now: the next heartbeat from a real host is
    # answered again.
    replies = flood(lab, 3, lab.addr(1), "same", 10, 2)["replies"]
    check(replies >= 1, f"after the flood a real host's heartbeats get replies ({replies})")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 3, test_forged_sources))
