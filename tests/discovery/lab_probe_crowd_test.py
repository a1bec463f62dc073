#!/usr/bin/env python3
"""mDNS records at addresses that nobody holds cannot crowd out the /ping probes that keep a peer
listed whose heartbeats do not arrive (UDP 47418 dropped in its host):

1. 230 such records: the peer stays listed for 60 s;
2. 600 (2 or 3 ports at each of those addresses): the peer, restarted, is listed again within
   10 s and stays listed for 40 s, and for 30 s more once the announcer has stopped (its records
   stay in the caches).

    lab_probe_crowd_test.py PATH/TO/discovery_probe

The observer runs in host 1, the peer in host 2, the announcer in host 3. Needs root (the lab is
made of network namespaces); prints "skipped: needs root" otherwise.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import check  # noqa: E402
from labtools import (RAW_ANNOUNCER, Probe, listed_after_start, run_lab_script, sample,  # noqa: E402
                      set_firewall, start_script, table_of)

PREFIX, SUBNET = "vcr", "192.168.153"
UNUSED = [f"{SUBNET}.{i}" for i in range(20, 250)]  # 230 addresses; lab hosts are .11 to .13
UDP_BLOCKED = "udp dport 47418 drop; udp sport 47418 drop;"
FIRST_WATCH_S = 60
BACK_WITHIN_S = 10
SECOND_WATCH_S = 40
AFTER_STOP_S = 30


def silent_records(count):
    """`count` records spread over the unused addresses, one HTTP port after another at each."""
    return [{"instance": f"Silent {i}", "host": f"silent-{i}",
             "addresses": [UNUSED[i % len(UNUSED)]], "id": f"5e1e0000{i:04d}",
             "name": f"Silent {i}", "http": 53400 + i // len(UNUSED)} for i in range(count)]


def listed(observer, peer):
    line = observer.request("devices", "devices")
    return line is not None and peer.id in table_of(line)


def stays_listed(observer, peer, seconds, what):
    mark = observer.mark()
    misses = sample(seconds, lambda: [] if listed(observer, peer) else ["missing"])
    with observer.cond:
        dropped = [o["t"] for o in observer.lines[mark:]
                   if o.get("event") == "devices-changed" and peer.id not in table_of(o)]
    check(not misses and not dropped, f"{what} for {seconds} s ({misses[:5]}; "
                                      f"{len(dropped)} events without it)")


def test_probe_crowd(lab, probe_path, started):
    set_firewall(lab, 2, UDP_BLOCKED)
    observer = Probe(lab, 1, probe_path, "Observer", "0b5e0000-0001", 53311)
    peer = Probe(lab, 2, probe_path, "Lonely", "10e1e000-0002", 53312)
    started += [observer, peer]
    check(observer.wait_table(lambda t: peer.id in t, 10) is not None,
          "the observer finds the peer over mDNS")
    check(peer.wait_line(lambda o: o.get("event") == "ping" and o["from"] == lab.addr(1), 15)
          is not None, "the observer has asked the peer's /ping (it answered with its id)")
    hostile = lab.addr(3)

    announcer = start_script(lab, 3, RAW_ANNOUNCER, hostile, json.dumps(silent_records(230)))
    started.append(announcer)
    print(f"# 230 records at {UNUSED[0]} to {UNUSED[-1]}", flush=True)
    stays_listed(observer, peer, FIRST_WATCH_S, "the peer stays listed among 230 silent records")
    announcer.kill()
    announcer.wait()

    announcer = start_script(lab, 3, RAW_ANNOUNCER, hostile, json.dumps(silent_records(600)))
    started.append(announcer)
    print("# 600 records; the peer restarts", flush=True)
    time.sleep(5)
    mark = observer.mark()
    peer.stop()
    gone = observer.wait_table(lambda t: peer.id not in t, 25, mark)
    check(gone is not None, "the stopped peer leaves the observer's table")
    mark = observer.mark()
    peer = Probe(lab, 2, probe_path, "Lonely", "10e1e000-0002", 53312)
    started.append(peer)
    after = listed_after_start(observer, peer, mark, BACK_WITHIN_S)
    check(after is not None and after <= BACK_WITHIN_S,
          f"the restarted peer is listed again {after and round(after, 1)} s after its start")
    stays_listed(observer, peer, SECOND_WATCH_S, "the restarted peer stays listed among 600")
    announcer.kill()
    announcer.wait()
    print("# the announcer stopped; its records stay cached", flush=True)
    stays_listed(observer, peer, AFTER_STOP_S, "the peer stays listed after it")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 3, test_probe_crowd))
