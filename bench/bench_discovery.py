#!/usr/bin/env python3
"""Discovery figures, measured in the test LAN (needs root; prints figures, asserts nothing):

  1. how long after an instance starts two running peers have it in their tables, and how long
     until it has both of them (any channel, then UDP and mDNS separately);
  2. the idle CPU time and memory of an instance that has 10 peers;
  3. that instance under a flood of ordinary heartbeats under new ids from 200 forged source
     addresses that no host holds (its replies wait on ARP look-ups that nobody answers): the
     share of a peer's heartbeats that it processed meanwhile, what its socket dropped, and its
     CPU time;
  4. that instance under floods of crafted heartbeats from one host (from its one address, or
     from 100 addresses of it): per flood its size, the devices-changed events it emitted (count
     and bytes), the replies it sent back, and its peak memory.

    bench_discovery.py PATH/TO/discovery_probe [ROUNDS]
"""
import json
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # keep the source folder clean
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "discovery"), os.path.join(TESTS, "lablib")]
from labrun import Lab, skip_unless_root  # noqa: E402
from labtools import (PEER_HEARTBEATS, Probe, add_addresses, flood,  # noqa: E402
                      heartbeats_through_forged_flood, status_kib)

PREFIX = os.environ.get("VOBRENT_BENCH_LAB_PREFIX", "vdb")
PEERS_FOR_IDLE = 10
IDLE_SECONDS = 20
FLOODER_HOST = PEERS_FOR_IDLE + 2  # runs no instance: the flooder needs port 47418
# (mode, datagrams, datagrams a second, source addresses, what); see labtools.FLOODER.
FLOODS = (("ips", 1000, 2000, 1, "one id, 500-byte ip texts"),
          ("dotted", 1000, 2000, 1, "one id, new addresses"),
          ("ids", 1000, 2000, 1, "new ids"),
          ("ids", 3000, 2000, 100, "new ids from 100 addresses"),
          ("same", 20000, 20000, 1, "one heartbeat from one source"))
# The forged-source flood: addresses that no lab host holds (hosts are .11 to .22), datagrams a
# second, seconds, rounds.
FORGED_FIRST, FORGED_LAST = 50, 249
FORGED_RATE, FORGED_S, FORGED_ROUNDS = 1000, 30, 3


def first_seen_ms(probe, other_id, start_ms, source=None, timeout=8):
    def pred(table):
        d = table.get(other_id)
        return d is not None and (source is None or d["source"] == source)
    line = probe.wait_table(pred, timeout)
    return None if line is None else line["t"] - start_ms


def has_all_ms(probe, ids, start_ms, source=None, timeout=8):
    def pred(table):
        return all(i in table and (source is None or table[i]["source"] == source) for i in ids)
    line = probe.wait_table(pred, timeout)
    return None if line is None else line["t"] - start_ms


def summary(values):
    got = [v for v in values if v is not None]
    if not got:
        return "never"
    missed = len(values) - len(got)
    text = f"median {statistics.median(got):6.0f} ms  min {min(got):6.0f}  max {max(got):6.0f}"
    return text + (f"  ({missed} missed)" if missed else "")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def quiet(probe, seconds=1.0):
    """Waits until the probe has printed nothing for `seconds`."""
    count = probe.mark()
    while True:
        time.sleep(seconds)
        if probe.mark() == count:
            return
        count = probe.mark()


def forged_flood_figures(lab, victim, sender):
    subnet = lab.addr(1).rsplit(".", 1)[0]
    sources = f"{subnet}.{FORGED_FIRST}-{subnet}.{FORGED_LAST}"
    print(f"{FORGED_RATE} heartbeats a second under new ids from {FORGED_LAST - FORGED_FIRST + 1} "
          f"forged addresses for {FORGED_S} s, against the instance with 10 peers; "
          f"{PEER_HEARTBEATS} heartbeats of a peer meanwhile:")
    shares = []
    for r in range(FORGED_ROUNDS):
        quiet(victim)
        before, t0 = cpu_seconds(victim.proc.pid), time.monotonic()
        got = heartbeats_through_forged_flood(lab, victim, FLOODER_HOST, sources, FORGED_RATE,
                                              FORGED_S, sender, r + 1)
        if got is None:
            print("  (the counted peer was not listed before the flood)")
            continue
        cpu = (cpu_seconds(victim.proc.pid) - before) / (time.monotonic() - t0)
        shares.append(got["processed"] / got["sent"] if got["sent"] else 0)
        print(f"  round {r + 1}: {got['processed']:2d} of {got['sent']} processed, "
              f"{got['drops']:6d} of {got['flood'].get('sent', 0)} datagrams dropped by its "
              f"socket, CPU {100 * cpu:.1f} % of one core")
    if shares:
        print(f"  share of the peer's heartbeats processed: median "
              f"{statistics.median(shares):.2f}")
    # The next floods start from the 10 peers alone: the forged ids have expired.
    victim.wait_table(lambda t: not any(i.startswith("forged-") for i in t), 30, victim.mark())


def flood_figures(lab, victim):
    addr = lab.addr(1)
    print("floods from one host against the instance with 10 peers:")
    many = add_addresses(lab, FLOODER_HOST, max(n for *_, n, _ in FLOODS))
    for mode, count, rate, sources, what in FLOODS:
        quiet(victim)
        rss_before, mark = rss_kib(victim.proc.pid), victim.mark()
        sent = flood(lab, FLOODER_HOST, addr, mode, count, rate,
                     sources=many[:sources] if sources > 1 else ())
        quiet(victim)
        with victim.cond:
            events = [o for o in victim.lines[mark:] if o.get("event") == "devices-changed"]
        size = sum(len(json.dumps(e["payload"], ensure_ascii=False).encode()) for e in events)
        print(f"  {count:6d} datagrams ({what}) in {sent['seconds']:5.2f} s: "
              f"{len(events):5d} devices-changed, {size / 1e6:8.3f} MB, "
              f"{sent['replies']:6d} replies, RSS {rss_before} -> {rss_kib(victim.proc.pid)} KiB")
    print(f"  peak RSS of the instance: {status_kib(victim.proc.pid, 'VmHWM')} KiB")


def main():
    skip_unless_root()
    probe_path = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    lab = Lab(PREFIX)
    probes = []
    try:
        lab.up(FLOODER_HOST)
        peers = [Probe(lab, i, probe_path, f"Peer{i}", f"peer000{i}-bench", 53400 + i)
                 for i in (1, 2)]
        probes += peers
        time.sleep(3)

        rows = {k: [] for k in ("peers have it", "peers have it (udp)", "peers have it (mdns)",
                                "it has peers", "it has peers (udp)", "it has peers (mdns)")}
        for r in range(rounds):
            newcomer = Probe(lab, 3, probe_path, f"New{r}", f"new{r:05d}-bench", 53500)
            probes.append(newcomer)
            start = newcomer.started_ms()
            for source, key in ((None, ""), ("udp", " (udp)"), ("mdns", " (mdns)")):
                seen = [first_seen_ms(p, newcomer.id, start, source) for p in peers]
                rows["peers have it" + key].append(None if None in seen else max(seen))
                rows["it has peers" + key].append(
                    has_all_ms(newcomer, [p.id for p in peers], start, source))
            newcomer.stop()
            time.sleep(1)
        print(f"time from an instance's start ({rounds} rounds, 2 running peers):")
        for key, values in rows.items():
            print(f"  {key:22s} {summary(values)}")

        for i in range(3, PEERS_FOR_IDLE + 2):
            probes.append(Probe(lab, i, probe_path, f"Idle{i}", f"idle{i:04d}-bench", 53600 + i))
        watched = peers[0]
        if watched.wait_table(lambda t: len(t) >= PEERS_FOR_IDLE, 15) is None:
            print("  (not every idle peer was found)")
        time.sleep(20)  # let the start-up traffic settle (mDNS queries back off)
        pid = watched.proc.pid
        before, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        used, elapsed = cpu_seconds(pid) - before, time.monotonic() - t0
        print(f"idle instance with {PEERS_FOR_IDLE} peers, over {elapsed:.0f} s:")
        print(f"  CPU {used * 1000 / elapsed:.2f} ms/s ({100 * used / elapsed:.3f} % of one core)"
              f", RSS {rss_kib(pid)} KiB")

        forged_flood_figures(lab, watched, peers[1].host_index)
        flood_figures(lab, watched)
    finally:
        for p in probes:
            p.stop()
        lab.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())
