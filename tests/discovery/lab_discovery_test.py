#!/usr/bin/env python3
"""Discovery in the test LAN: instances find each other on both channels, a silent peer leaves
the tables 15 to 17 s after it was last heard and comes back, each channel works alone, a busy
UDP port leaves mDNS working, a rename reaches the peers, and the published record reads right to
an independent mDNS browser (python3-zeroconf).

    lab_discovery_test.py PATH/TO/discovery_probe

Also: two instances whose ids share their first 8 characters settle the clash of their host and
instance names and are both resolved. Needs root (the lab is made of network namespaces); prints "skipped: needs root" otherwise.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
from labrun import Lab, check, outcome, skip_unless_root  # noqa: E402
from labtools import PortHolder, Probe, probe_arg, set_firewall, table_of  # noqa: E402

PREFIX = os.environ.get("VOBRENT_LAB_PREFIX", "vd")
FIND_TIMEOUT = 4  # both channels normally answer within about a second
def sees(probe, other, source=None, name=None):
    def pred(table):
        d = table.get(other.id)
        return (d is not None and (source is None or d["source"] == source)
                and (name is None or d["name"] == name))
    return pred


def absent(other):
    return lambda table: other.id not in table


def test_find_each_other(probes):
    for p in probes:
        others = [o for o in probes if o is not p]
        line = p.wait_table(lambda t: all(o.id in t for o in others), FIND_TIMEOUT)
        check(line is not None, f"{p.name} finds {[o.name for o in others]} within {FIND_TIMEOUT} s")
        for o in others:
            check(p.wait_table(sees(p, o, "mdns"), FIND_TIMEOUT) is not None,
                  f"{p.name} hears {o.name} over mDNS")
            check(p.wait_table(sees(p, o, "udp"), FIND_TIMEOUT) is not None,
                  f"{p.name} hears {o.name} over UDP")
    line = probes[0].wait_table(lambda t: probes[1].id in t, 1)
    if line:
        d = table_of(line)[probes[1].id]
        check(d["ip"] == probes[1].addr and probes[1].addr in d["allIps"],
              f"{probes[1].name}'s address is {probes[1].addr}: {d['ip']} {d['allIps']}")


ZEROCONF_BROWSER = r"""
import json, time
from zeroconf import IPVersion, ServiceBrowser, Zeroconf
TYPE = "_vobrent._tcp.local."
zc = Zeroconf(ip_version=IPVersion.V4Only)
names = set()
class Listener:
    def add_service(self, zc, t, n): names.add(n)
    def update_service(self, zc, t, n): names.add(n)
    def remove_service(self, zc, t, n): pass
ServiceBrowser(zc, TYPE, Listener())
time.sleep(3)
out = []
for n in sorted(names):
    info = zc.get_service_info(TYPE, n, timeout=3000)
    if info:
        out.append({"name": n, "server": info.server, "port": info.port,
                    "txt": {k.decode(): None if v is None else v.decode()
                            for k, v in info.properties.items()},
                    "addresses": info.parsed_addresses()})
zc.close()
print(json.dumps(out))
"""


def browse_independently(lab, host):
    """The records that python3-zeroconf finds from `host`; None when it cannot run."""
    res = lab.exec(host, "/usr/bin/python3", "-c", ZEROCONF_BROWSER, check=False, timeout=30)
    if not check(res.returncode == 0, "python3-zeroconf browses the lab (install-deps.sh)"):
        print(res.stderr[-2000:])
        return None
    return json.loads(res.stdout)


def test_independent_browser(lab, browser_host, probe, http):
    records = browse_independently(lab, browser_host)
    if records is None:
        return
    short = probe.id[:8]
    want = f"{probe.name}-{short}._vobrent._tcp.local."
    rec = next((r for r in records if r["name"] == want), None)
    if not check(rec is not None, f"record {want} among {[r['name'] for r in records]}"):
        return
    check(rec["server"] == f"vobrent-{short}.local.", f"host name {rec['server']}")
    check(rec["port"] == 47418, f"port {rec['port']}")
    check(rec["txt"] == {"id": probe.id, "name": probe.name, "v": "1", "http": str(http)},
          f"TXT {rec['txt']}")
    check(rec["addresses"] == [probe.addr], f"addresses {rec['addresses']}")


def test_cut_and_heal(lab, watchers, victim):
    marks = [w.mark() for w in watchers]
    lab.run("cut", lab.host(victim.host_index))
    time.sleep(0.3)
    last_heard = []
    for w in watchers:
        line = w.request("devices", "devices")
        last_heard.append(table_of(line)[victim.id]["lastSeenMs"] if line else None)
    for w, mark, heard in zip(watchers, marks, last_heard):
        gone = w.wait_table(absent(victim), 25, mark)
        if not check(gone is not None and heard is not None,
                     f"{w.name} drops the cut {victim.name}"):
            continue
        silent = (gone["t"] - heard) / 1000
        # 15 s of silence, then at most one 2 s janitor tick (plus scheduling slack). Both times
        # are whole milliseconds, so a drop just past 15 s may read up to 2 ms short of it.
        check(14.998 < silent <= 17.3, f"{w.name} dropped {victim.name} after {silent:.2f} s of silence")
    marks = [w.mark() for w in watchers]
    victim_mark = victim.mark()
    lab.run("heal", lab.host(victim.host_index))
    for w, mark in zip(watchers, marks):
        check(w.wait_table(sees(w, victim), 8, mark) is not None,
              f"{w.name} finds {victim.name} again after heal")
    check(victim.wait_table(lambda t: all(w.id in t for w in watchers), 8, victim_mark) is not None,
          f"{victim.name} finds the others again after heal")


def only_channel(watcher, newcomer, channel, other_channel, seconds=3.0):
    """newcomer shows up in watcher's table via `channel` and never via `other_channel`."""
    found = watcher.wait_table(sees(watcher, newcomer, channel), FIND_TIMEOUT)
    check(found is not None, f"{watcher.name} finds {newcomer.name} over {channel}")
    wrong = watcher.wait_table(sees(watcher, newcomer, other_channel), seconds)
    check(wrong is None, f"{watcher.name} never hears {newcomer.name} over {other_channel}")


def main():
    skip_unless_root()
    probe_path = probe_arg(__doc__)
    if probe_path is None:
        return 2
    lab = Lab(PREFIX)
    probes = []
    holder = None
    started = time.monotonic()

    def start(i, name, device_id, http=0):
        p = Probe(lab, i, probe_path, name, device_id, http)
        p.addr = lab.addr(i)
        probes.append(p)
        return p

    try:
        lab.up(4)  # host 4 runs only the independent browser
        p1 = start(1, "Alpha", "a1a1a1a1-0001", 53311)
        p2 = start(2, "Beta", "b2b2b2b2-0002", 53312)
        p3 = start(3, "Gamma", "c3c3c3c3-0003", 53313)

        print("# three instances", flush=True)
        test_find_each_other([p1, p2, p3])
        test_independent_browser(lab, 4, p1, 53311)

        print("# a cut link", flush=True)
        test_cut_and_heal(lab, [p1, p2], p3)

        print("# UDP 47418 blocked in host 2", flush=True)
        p2.stop()
        set_firewall(lab, 2, "udp dport 47418 drop; udp sport 47418 drop;")
        p2 = start(2, "Beta-mdns", "b2b2mdns-0002")
        only_channel(p1, p2, "mdns", "udp")
        check(p2.wait_table(sees(p2, p1, "mdns"), FIND_TIMEOUT) is not None,
              f"{p2.name} finds {p1.name} over mDNS")

        print("# mDNS blocked in host 2", flush=True)
        p2.stop()
        set_firewall(lab, 2, "udp dport 5353 drop; udp sport 5353 drop;")
        p2 = start(2, "Beta-udp", "b2b2udp0-0002")
        only_channel(p1, p2, "udp", "mdns")
        check(p2.wait_table(sees(p2, p1, "udp"), FIND_TIMEOUT) is not None,
              f"{p2.name} finds {p1.name} over UDP")

        print("# port 47418 taken in host 2", flush=True)
        p2.stop()
        set_firewall(lab, 2, None)
        holder = PortHolder(lab, 2)
        check(holder.ok, "a second process holds UDP 47418 in host 2")
        p2 = start(2, "Beta-busy", "b2b2busy-0002")
        check(p1.wait_table(sees(p1, p2, "mdns"), FIND_TIMEOUT) is not None,
              f"{p1.name} finds {p2.name} over mDNS")
        check(p2.wait_table(sees(p2, p1, "mdns"), FIND_TIMEOUT) is not None,
              f"{p2.name} finds {p1.name} over mDNS")
        flags = p2.request("flags", "flags")
        check(flags is not None and flags["udpOk"] is False and flags["mdnsOk"] is True,
              f"{p2.name} reports udpOk false and mdnsOk true: {flags}")
        flags = p1.request("flags", "flags")
        check(flags is not None and flags["udpOk"] and flags["mdnsOk"]
              and flags["localIps"] == [p1.addr], f"{p1.name} reports both channels: {flags}")

        print("# a rename", flush=True)
        mark = p3.mark()
        new_name = "阿尔法" + "改名后的名字" * 3  # 63 bytes: too long for the instance name
        p1.send("rename " + new_name)
        for channel in ("mdns", "udp"):
            check(p3.wait_table(sees(p3, p1, channel, new_name), 7, mark) is not None,
                  f"{p3.name} sees the new name of {p1.name} over {channel}")

        print("# two hosts with one host name and one instance name", flush=True)
        p2.stop()
        holder.stop()
        holder = None
        twins = [start(2, "Twin", "dddddddd-0001"), start(4, "Twin", "dddddddd-0002")]
        for twin in twins:
            line = p1.wait_table(sees(p1, twin, "mdns"), 8)
            if check(line is not None, f"{p1.name} resolves {twin.id} over mDNS despite the clash"):
                d = table_of(line)[twin.id]
                check(d["ip"] == twin.addr, f"{twin.id} keeps its own address: {d['allIps']}")
        records = browse_independently(lab, 3) or []
        twin_records = sorted((r["name"], r["server"], r["txt"].get("id")) for r in records
                              if r["name"].startswith("Twin-dddddddd"))
        check(len(twin_records) == 2 and len({r[1] for r in twin_records}) == 2
              and {r[2] for r in twin_records} == {t.id for t in twins},
              f"the clash was settled with alternative names: {twin_records}")
    finally:
        for p in probes:
            p.stop()
        if holder:
            holder.stop()
        lab.down()
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
