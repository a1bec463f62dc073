#!/usr/bin/env python3
"""A peer that only mDNS reaches (UDP 47418 dropped in its host) comes back within 30 s after its
link was cut for 200 s, longer than its host records live in the others' caches. The cut is
silent (the peer's host keeps its carrier, its frames are dropped), so that the peer has no
reason to announce itself again when the link is back.

    lab_long_cut_test.py PATH/TO/discovery_probe

VOBRENT_CUT_S sets the cut's length (default 200 s). The observer runs in host 1, the peer in
host 2. Needs root (the lab is made of network namespaces); prints "skipped: needs root"
otherwise.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import check  # noqa: E402
from labtools import Probe, run_lab_script, set_firewall  # noqa: E402

PREFIX, SUBNET = "vcu", "192.168.154"
CUT_S = float(os.environ.get("VOBRENT_CUT_S", "200"))
GONE_WITHIN_S = 20
BACK_WITHIN_S = 30


def test_long_cut(lab, probe_path, started):
    set_firewall(lab, 2, "udp dport 47418 drop; udp sport 47418 drop;")
    observer = Probe(lab, 1, probe_path, "Observer", "0b5e0000-0001", 53311)
    peer = Probe(lab, 2, probe_path, "Lonely", "10e1e000-0002", 53312)
    started += [observer, peer]
    check(observer.wait_table(lambda t: peer.id in t, 10) is not None,
          "the observer finds the peer over mDNS")
    time.sleep(10)  # listed through /ping by now

    mark = observer.mark()
    lab.run("cut", lab.host(2), "silent")
    cut_at = time.monotonic()
    print(f"# the peer's link cut silently for {CUT_S:.0f} s", flush=True)
    check(observer.wait_table(lambda t: peer.id not in t, GONE_WITHIN_S, mark) is not None,
          f"the observer drops the peer within {GONE_WITHIN_S} s")
    time.sleep(max(0.0, cut_at + CUT_S - time.monotonic()))
    mark = observer.mark()
    lab.run("heal", lab.host(2))
    healed = time.time() * 1000
    back = observer.wait_table(lambda t: peer.id in t, BACK_WITHIN_S + 30, mark)
    after = (back["t"] - healed) / 1000 if back else None
    check(after is not None and after <= BACK_WITHIN_S,
          f"the peer is listed again {after and round(after, 1)} s after the heal "
          f"(within {BACK_WITHIN_S} s)")


if __name__ == "__main__":
    sys.exit(run_lab_script(__doc__, PREFIX, SUBNET, 2, test_long_cut))
