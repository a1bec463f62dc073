#!/usr/bin/env python3
"""Addresses that belong to no other host are never stored from the network: a host of the test
LAN announces mDNS records and sends heartbeats that name 127.0.0.1, 0.0.0.0, multicast and
broadcast addresses, the instance's own address and its subnet's network and broadcast
addresses, and the instance lists none of them.

    lab_no_host_address_test.py PATH/TO/discovery_probe

Host 1 runs the instance; host 3 announces (plain mDNS answers, sent every second):
  - "Boss PC", whose host has the one address 127.0.0.1: never listed;
  - "Self PC", whose host has the instance's own address and the subnet's network and broadcast
    addresses: never listed;
  - "Multi PC", whose host has 224.0.0.251, 0.0.0.0, 255.255.255.255, 127.0.0.1, those three and
    host 3's own address: listed at host 3's address alone;
sends heartbeats whose `ip` is one of 127.0.0.1, 224.0.0.1, the instance's own address or the
subnet's network or broadcast address: listed at host 3's address, the datagram's source; and,
through a raw socket, heartbeats whose source is the instance's own address or the subnet's
network or broadcast address: never listed. Needs root (the lab is made of network namespaces);
prints "skipped: needs root" otherwise.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import check  # noqa: E402
from labtools import RAW_ANNOUNCER, REPEATED_HEARTBEATS, Probe, run_lab_script, start_script, table_of  # noqa: E402

PREFIX, SUBNET = "vlb", "192.168.127"
FOUND_WITHIN_S = 10
NO_HOST = ["224.0.0.251", "0.0.0.0", "255.255.255.255", "127.0.0.1"]
# Addresses that are no other host's as seen from host 1: its own, its subnet's network and
# broadcast addresses.
OWN = [f"{SUBNET}.11", f"{SUBNET}.0", f"{SUBNET}.255"]
TOOL = os.path.join(HERE, "forged_heartbeats.py")


def forge_from(lab, sources, target):
    """Heartbeats under the ids "forged-…" from each of `sources` to `target`, 10 a second for
    3 s, through a raw socket in host 2."""
    for k, source in enumerate(sources):
        lab.exec(2, "/usr/bin/python3", TOOL, "--sources", source, "--to", target, "--ids", "1",
                 "--first-id", str(k), "--http", "1", "--rate", "10", "--count", "30")

def test_no_host_addresses(lab, probe_path, started):
    observer = Probe(lab, 1, probe_path, "Observer", "observer-0001", 53311)
    started.append(observer)
    observer.started_ms()
    mark = observer.mark()
    hostile = lab.addr(3)
    assert lab.addr(1) == OWN[0]
    services = [
        {"instance": "Boss PC-b0550001", "host": "boss-pc", "addresses": ["127.0.0.1"],
         "id": "b0550001-boss", "name": "Boss PC", "http": 53399},
        {"instance": "Self PC-5e1f0003", "host": "self-pc", "addresses": OWN,
         "id": "5e1f0003-self", "name": "Self PC", "http": 53397},
        {"instance": "Multi PC-a1170002", "host": "multi-pc",
         "addresses": NO_HOST + OWN + [hostile],
         "id": "a1170002-multi", "name": "Multi PC", "http": 53398},
    ]
    beats = [{"http": 1, "id": f"beat-{n}", "ip": ip, "name": f"Beat {n}", "u": 1, "v": 1}
             for n, ip in enumerate(["127.0.0.1", "224.0.0.1"] + OWN)]
    started.append(start_script(lab, 3, RAW_ANNOUNCER, hostile, json.dumps(services)))
    started.append(start_script(lab, 3, REPEATED_HEARTBEATS, lab.addr(1), json.dumps(beats)))

    wanted = ["a1170002-multi"] + [b["id"] for b in beats]
    found = observer.wait_table(lambda t: all(i in t for i in wanted), FOUND_WITHIN_S, mark)
    check(found is not None, f"{observer.name} lists Multi PC and the heartbeats")
    time.sleep(3)  # the records go on arriving: Boss PC had its chance
    last = observer.request("devices", "devices", timeout=20)
    check(last is not None, f"{observer.name} answers for its table")
    table = table_of(last) if last else {}
    multi = table.get("a1170002-multi")
    check(multi is not None and multi["ip"] == hostile and multi["allIps"] == [hostile],
          f"Multi PC is listed at {hostile} alone: {multi and multi['allIps']}")
    for b in beats:
        d = table.get(b["id"])
        check(d is not None and d["ip"] == hostile and d["allIps"] == [hostile],
              f"a heartbeat naming {b['ip']} is listed at its source {hostile}: "
              f"{d and d['allIps']}")
    forge_from(lab, OWN, lab.addr(1))
    time.sleep(1)
    with observer.cond:
        lines = [o for o in observer.lines[mark:] if o.get("event") == "devices-changed"]
    stored = sorted({a for o in lines for d in o["payload"] for a in d["allIps"]
                     if a in NO_HOST + OWN})
    for record, where in (("b0550001-boss", "127.0.0.1"), ("5e1f0003-self", " and ".join(OWN))):
        seen = [o["t"] for o in lines if record in table_of(o)]
        check(not seen, f"a record at {where} is never listed ({len(seen)} events list it)")
    forged = sorted({i for o in lines for i in table_of(o) if i.startswith("forged-")})
    check(not forged, f"heartbeats from {OWN} are never listed: {forged}")
    check(not stored, f"no listed device ever has one of {NO_HOST + OWN}: {stored}")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 3, test_no_host_addresses))
