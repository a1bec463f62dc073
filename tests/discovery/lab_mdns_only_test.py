#!/usr/bin/env python3
"""A peer that only mDNS reaches (UDP 47418 dropped in its host) stays listed while it is online,
leaves the others' tables within 20 s when its link is cut, comes back within a few seconds when
the link returns, and leaves again within 20 s when it is killed. Peers that hear each other's
heartbeats ask each other's /ping once, to prove the address the heartbeats come from.

    lab_mdns_only_test.py PATH/TO/discovery_probe

VOBRENT_MDNS_WATCH_S sets how long the online peer is watched (default 60 s: four times the 15 s
expiry; 300 for the long run); VOBRENT_LAB_PREFIX and VOBRENT_LAB_SUBNET move it to another lab. Needs root (the lab is made of network namespaces); prints
"skipped: needs root" otherwise.
"""
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
from labrun import Lab, check, outcome, skip_unless_root  # noqa: E402
from labtools import Probe, probe_arg, set_firewall, table_of  # noqa: E402

PREFIX = os.environ.get("VOBRENT_LAB_PREFIX", "vdg")
SUBNET = os.environ.get("VOBRENT_LAB_SUBNET", "192.168.118")
WATCH_S = float(os.environ.get("VOBRENT_MDNS_WATCH_S", "60"))
FIND_TIMEOUT = 4
GONE_WITHIN_S = 20
BACK_WITHIN_S = 8


def listed(probe, other):
    line = probe.request("devices", "devices")
    return line is not None and other.id in table_of(line)


def removals(probe, other, mark):
    """devices-changed lines from `mark` on that leave `other` out."""
    with probe.cond:
        lines = probe.lines[mark:]
    return [o for o in lines if o.get("event") == "devices-changed" and other.id not in table_of(o)]


def pings_from(probe, addr):
    with probe.cond:
        return sum(1 for o in probe.lines if o.get("event") == "ping" and o.get("from") == addr)


def test_stays_listed(watchers, lonely):
    for w in watchers:
        check(w.wait_table(lambda t: lonely.id in t and t[lonely.id]["source"] == "mdns",
                           FIND_TIMEOUT) is not None, f"{w.name} finds {lonely.name} over mDNS")
    check(lonely.wait_table(lambda t: all(w.id in t for w in watchers), FIND_TIMEOUT) is not None,
          f"{lonely.name} finds {[w.name for w in watchers]}")
    marks = {p.name: p.mark() for p in watchers + [lonely]}
    started = time.monotonic()
    misses = []
    while time.monotonic() - started < WATCH_S:
        time.sleep(2)
        for w in watchers:
            if not listed(w, lonely):
                misses.append(f"{w.name} at {time.monotonic() - started:.0f} s")
        if not all(listed(lonely, w) for w in watchers):
            misses.append(f"{lonely.name}'s own list at {time.monotonic() - started:.0f} s")
    for w in watchers:
        misses += [f"{w.name} dropped it at t={o['t']}" for o in removals(w, lonely, marks[w.name])]
    for w in watchers:
        misses += [f"{lonely.name} dropped {w.name} at t={o['t']}"
                   for o in removals(lonely, w, marks[lonely.name])]
    check(not misses, f"{lonely.name} and its peers stay listed for {WATCH_S:.0f} s: {misses[:5]}")
    for w in watchers:
        print(f"# {w.name} asked {lonely.name}'s /ping {pings_from(lonely, w.addr)} times, "
              f"{lonely.name} asked {w.name}'s {pings_from(w, lonely.addr)} times", flush=True)


def test_one_probe_between_heartbeat_peers(a, b):
    """Each asks the other's /ping once, to prove the address its heartbeats come from (once more
    should the first probe find no answer on a busy machine), and never for a sign of life."""
    counts = (pings_from(a, b.addr), pings_from(b, a.addr))
    check(all(1 <= n <= 2 for n in counts),
          f"{a.name} and {b.name} hear each other's heartbeats and ask each other's /ping once "
          f"over {WATCH_S:.0f} s {counts}")


def wait_gone(lab, watchers, lonely, what, act):
    marks = [w.mark() for w in watchers]
    act()
    at_ms = time.time() * 1000
    for w, mark in zip(watchers, marks):
        gone = w.wait_table(lambda t: lonely.id not in t, GONE_WITHIN_S + 5, mark)
        after = (gone["t"] - at_ms) / 1000 if gone else None
        check(gone is not None and after <= GONE_WITHIN_S,
              f"{w.name} drops {lonely.name} {after and round(after, 1)} s after {what}")


def main():
    skip_unless_root()
    probe_path = probe_arg(__doc__)
    if probe_path is None:
        return 2
    lab = Lab(PREFIX, SUBNET)
    probes = []
    started = time.monotonic()

    def start(i, name, device_id, http):
        p = Probe(lab, i, probe_path, name, device_id, http)
        p.addr = lab.addr(i)
        probes.append(p)
        return p

    try:
        lab.up(3)
        set_firewall(lab, 2, "udp dport 47418 drop; udp sport 47418 drop;")
        p1 = start(1, "Alpha", "a1a1a1a1-0001", 53311)
        p2 = start(2, "Lonely", "b2b2b2b2-0002", 53312)
        p3 = start(3, "Gamma", "c3c3c3c3-0003", 53313)

        print(f"# UDP 47418 dropped in {p2.name}'s host: a {WATCH_S:.0f} s watch", flush=True)
        test_stays_listed([p1, p3], p2)
        test_one_probe_between_heartbeat_peers(p1, p3)

        print("# its link cut, then healed", flush=True)
        wait_gone(lab, [p1, p3], p2, "the cut", lambda: lab.run("cut", lab.host(2)))
        marks = [w.mark() for w in (p1, p3)]
        lab.run("heal", lab.host(2))
        for w, mark in zip((p1, p3), marks):
            back = w.wait_table(lambda t: p2.id in t, BACK_WITHIN_S, mark)
            check(back is not None, f"{w.name} lists {p2.name} again within {BACK_WITHIN_S} s")

        print("# killed without a goodbye", flush=True)
        wait_gone(lab, [p1, p3], p2, "the kill", p2.stop)
    finally:
        for p in probes:
            p.stop()
        lab.down()
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
