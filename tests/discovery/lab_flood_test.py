#!/usr/bin/env python3
"""Discovery under a flood of crafted heartbeats from one host of the test LAN: the table, each
device's address list, the devices-changed events and the replies stay bounded, and a real peer
stays listed throughout.

    lab_flood_test.py PATH/TO/discovery_probe [--gui PATH/TO/vobrent]

The victim is a discovery_probe in host 1, a real peer runs in host 2 and the flooder in host 3
sends its datagrams to the victim's address only. Floods:
  - one id with 1,000 different 500-byte `ip` texts (none is an address: the source stands in);
  - one id with 1,000 different dotted addresses (its address list keeps the 16 most recent);
  - 3,000 fake ids from one address (it holds 8 places, with one warning);
  - 3,000 fake ids from 100 addresses of the flooder (the table stops at 512), then more from
    one more address (no room once it holds as many as any other: one warning);
  - 20,000 identical heartbeats from one source (at most one reply a second).
With --gui, the desktop program runs under Xvfb in host 4 while 20,000 fake ids from 100
addresses arrive in 20 s: its RSS and its web process's RSS stay within 2x of their idle values.
Needs root (the lab is made of network namespaces); prints "skipped: needs root" otherwise.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib"), os.path.join(HERE, "..", "e2e")]
from labrun import Lab, check, outcome, skip_unless_root  # noqa: E402
from labtools import Probe, add_addresses, flood, status_kib, table_of  # noqa: E402

PREFIX, SUBNET = "vdf", "192.168.117"
FIRST_DISPLAY = 176
MAX_DEVICES = 512
MAX_ADDRESSES = 16
PER_SOURCE = 8  # places one source address may hold
FLOOD_SOURCES = 100
# devices-changed goes out at most once per 100 ms; the bound leaves room for scheduling.
EVENTS_PER_SECOND = 12
# Datagrams a second. A busy machine may still drop some in the victim's socket buffer: the
# fake-id flood sends enough ids to fill the table all the same.
FLOOD_RATE = 2000
FAKE_IDS = 3000
# What the victim may grow by: the table at its limit costs about 3 MiB.
VICTIM_GROWTH_KIB = 16 * 1024

def events_since(probe, mark):
    with probe.cond:
        return [o for o in probe.lines[mark:] if o.get("event") == "devices-changed"]


def volume(events):
    return sum(len(json.dumps(e["payload"], ensure_ascii=False).encode()) for e in events)


def settle(probe, seconds=1.0):
    """Waits until the probe has printed nothing for `seconds` (the last coalesced event is out)."""
    count = probe.mark()
    while True:
        time.sleep(seconds)
        now = probe.mark()
        if now == count:
            return
        count = now


def report(name, sent, events, extra=""):
    print(f"# {name}: {sent['sent']} datagrams in {sent['seconds']:.2f} s -> {len(events)} "
          f"devices-changed, {volume(events) / 1e6:.3f} MB{extra}", flush=True)


def event_bound(sent):
    return 2 + EVENTS_PER_SECOND * (sent["seconds"] + 1.5)


def real_peer_listed_throughout(events, peer, what):
    missing = sum(1 for e in events if peer.id not in table_of(e))
    check(missing == 0, f"{peer.name} is listed in every event during {what} ({missing} without)")


def test_ip_texts(lab, victim, peer, flooder_addr):
    mark = victim.mark()
    sent = flood(lab, 3, victim.addr, "ips", 1000, FLOOD_RATE)
    settle(victim)
    events = events_since(victim, mark)
    report("1,000 500-byte ip texts, one id", sent, events)
    seen = [table_of(e).get("flood-one") for e in events if "flood-one" in table_of(e)]
    check(bool(seen), "the flooding id is listed")
    check(all(d["ip"] == flooder_addr and d["allIps"] == [flooder_addr] for d in seen),
          f"a text that is no address is never stored; the source {flooder_addr} stands in")
    check(len(events) <= event_bound(sent), f"{len(events)} events for the flood")
    real_peer_listed_throughout(events, peer, "the ip-text flood")


def test_dotted_addresses(lab, victim, peer):
    mark = victim.mark()
    # The last addresses come once the victim has read the rest: a victim that gets little CPU
    # (every LAN test at once on two cores) drops what overflows its socket's receive buffer, and
    # the newest addresses must be the ones it sees.
    first = flood(lab, 3, victim.addr, "dotted", 1000 - MAX_ADDRESSES, FLOOD_RATE)
    settle(victim)
    tail = flood(lab, 3, victim.addr, "dotted", MAX_ADDRESSES, FLOOD_RATE,
                 first=1000 - MAX_ADDRESSES)
    settle(victim)
    sent = {"sent": first["sent"] + tail["sent"], "seconds": first["seconds"] + tail["seconds"]}
    events = events_since(victim, mark)
    sizes = [len(table_of(e)["flood-dotted"]["allIps"]) for e in events
             if "flood-dotted" in table_of(e)]
    report("1,000 dotted addresses, one id", sent, events, f", allIps at most {max(sizes or [0])}")
    check(sizes and max(sizes) <= MAX_ADDRESSES, f"allIps holds at most {MAX_ADDRESSES}: {sizes[-5:]}")
    last = victim.request("devices", "devices")
    d = table_of(last).get("flood-dotted") if last else None
    newest = [f"10.77.{i // 256}.{i % 256}" for i in range(1000 - MAX_ADDRESSES, 1000)]
    check(d is not None and d["ip"] == newest[-1] and sorted(d["allIps"]) == sorted(newest),
          f"allIps keeps the {MAX_ADDRESSES} most recent: {d and d['allIps'][:3]}...")
    check(len(events) <= event_bound(first) + event_bound(tail),
          f"{len(events)} events for the flood")
    real_peer_listed_throughout(events, peer, "the address flood")


def flooders_in(event):
    """The entries of the flooder's own address: its fake ids and the ids of the earlier floods."""
    return sum(1 for i in table_of(event) if i.startswith(("fake-", "flood-")))


def test_fake_ids(lab, victim, peer, log_dir):
    mark = victim.mark()
    sent = flood(lab, 3, victim.addr, "ids", FAKE_IDS, FLOOD_RATE)
    settle(victim)
    events = events_since(victim, mark)
    held = [flooders_in(e) for e in events]
    report(f"{FAKE_IDS:,} fake ids from one address", sent, events,
           f", at most {max(held or [0])} listed")
    check(held and max(held) == PER_SOURCE, f"one address holds {PER_SOURCE} places, no more")
    check(len(events) <= event_bound(sent), f"{len(events)} events for the flood")
    real_peer_listed_throughout(events, peer, "the fake-id flood")
    # A second flood within the minute: still a single warning.
    again = flood(lab, 3, victim.addr, "ids", 300, FLOOD_RATE)
    settle(victim)
    warnings = log_lines(log_dir, "暂不记录来自它的更多设备")
    check(len(warnings) == 1, f"one warning for a full address within a minute: {warnings}")
    print(f"# a second flood of {again['sent']} ids: {len(warnings)} warning line(s)", flush=True)


def test_fake_ids_from_many_addresses(lab, victim, peer, log_dir, sources):
    mark = victim.mark()
    sent = flood(lab, 3, victim.addr, "ids", FAKE_IDS, FLOOD_RATE, sources=sources[:-1])
    settle(victim)
    events = events_since(victim, mark)
    sizes = [len(e["payload"]) for e in events]
    report(f"{FAKE_IDS:,} fake ids from {len(sources) - 1} addresses", sent, events,
           f", at most {max(sizes or [0])} listed")
    check(sizes and max(sizes) == MAX_DEVICES, f"the table fills up to {MAX_DEVICES}, no further")
    check(len(events) <= event_bound(sent), f"{len(events)} events for the flood")
    real_peer_listed_throughout(events, peer, "the fake-id flood from many addresses")
    # New ids from one more address: the full table makes room for a few of them, taken from the
    # addresses that hold the most. Within the minute, still a single warning.
    mark = victim.mark()
    flood(lab, 3, victim.addr, "ids", 300, FLOOD_RATE, sources=sources[-1:], first=FAKE_IDS)
    settle(victim)
    sizes = [len(e["payload"]) for e in events_since(victim, mark)]
    last = victim.request("devices", "devices")
    mine = [d for d in (last or {}).get("payload", []) if d["ip"] == sources[-1]]
    check(0 < len(mine) <= PER_SOURCE and max(sizes or [0]) <= MAX_DEVICES,
          f"one more address gets {len(mine)} places; the table holds {max(sizes or [0])} at most")
    warnings = log_lines(log_dir, "设备表已满")
    check(len(warnings) == 1, f"one warning for a full table within a minute: {warnings}")


def test_replies(lab, victim, peer):
    mark = victim.mark()
    sent = flood(lab, 3, victim.addr, "same", 20000, 10 * FLOOD_RATE)
    settle(victim)
    events = events_since(victim, mark)
    report("20,000 heartbeats from one source", sent, events, f", {sent['replies']} replies")
    check(sent["replies"] <= sent["seconds"] + 3,
          f"at most one reply a second: {sent['replies']} in {sent['seconds'] + 2:.1f} s")
    check(sent["replies"] >= 1, "the source still gets its reply")
    real_peer_listed_throughout(events, peer, "the one-source flood")


def log_lines(log_dir, needle):
    lines = []
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), encoding="utf-8", errors="replace") as f:
            lines += [line.rstrip("\n") for line in f if needle in line]
    return lines


# ---------------------------------------------------------------------------------------------
# The desktop program under the same kind of flood.


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def web_process(pid):
    procs = [p for p in descendants(pid) if comm(p).startswith("WebKitWebProces")]
    return procs[0] if procs else None


class RssSampler:
    """Samples the RSS of the program and of its web process every 0.25 s."""

    def __init__(self, program_pid, web_pid):
        self.pids = {"program": program_pid, "web process": web_pid}
        self.peak = {k: 0 for k in self.pids}
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_flag.is_set():
            for k, pid in self.pids.items():
                self.peak[k] = max(self.peak[k], status_kib(pid, "VmRSS"))
            time.sleep(0.25)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        return self.peak


def settled_rss(pids, limit_s=40):
    """The RSS of each process once it has stopped growing: the page has loaded and drawn its
    first lists when both change by less than 1 % over 3 s (or after `limit_s`)."""
    history = []
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        history.append([status_kib(p, "VmRSS") for p in pids])
        if len(history) > 3 and all(abs(now - then) <= then / 100
                                    for now, then in zip(history[-1], history[-4])):
            break
        time.sleep(1)
    return dict(zip(("program", "web process"), history[-1]))


def test_gui(lab, program, state, sources):
    from gui_harness import start_xvfb, stop
    xvfb, display = start_xvfb(state, FIRST_DISPLAY)
    gui = None
    try:
        env = {"DISPLAY": display, "NO_AT_BRIDGE": "1", "DBUS_SESSION_BUS_ADDRESS": "disabled:",
               "GSETTINGS_BACKEND": "memory"}
        with open(os.path.join(state, "program.log"), "wb") as out:
            gui = subprocess.Popen(lab.command(4, [program], env), env=lab.env, stdout=out,
                                   stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        web = None
        while web is None and time.monotonic() < deadline and gui.poll() is None:
            time.sleep(0.5)
            web = web_process(gui.pid)
        if not check(web is not None, "the desktop program starts its web process"):
            return
        idle = settled_rss((gui.pid, web))
        sampler = RssSampler(gui.pid, web)
        sent = flood(lab, 3, lab.addr(4), "ids", 20000, rate=1000, sources=sources)
        time.sleep(10)  # what was queued during the flood reaches the page
        peak = sampler.stop()
        for k in ("program", "web process"):
            ratio = peak[k] / idle[k] if idle[k] else float("inf")
            print(f"# GUI, {sent['sent']} fake ids in {sent['seconds']:.1f} s: {k} RSS idle "
                  f"{idle[k] / 1024:.0f} MiB, peak {peak[k] / 1024:.0f} MiB ({ratio:.2f}x)",
                  flush=True)
            check(ratio <= 2.0, f"the {k}'s RSS stays within 2x of its idle value")
        check(gui.poll() is None, "the desktop program is still running")
    finally:
        if gui is not None and gui.poll() is None:
            gui.send_signal(signal.SIGTERM)
            try:
                gui.wait(timeout=10)
            except subprocess.TimeoutExpired:
                gui.kill()
                gui.wait()
        stop(xvfb)


def main():
    skip_unless_root()
    p = argparse.ArgumentParser()
    p.add_argument("probe")
    p.add_argument("--gui", help="also flood the desktop program (needs Xvfb)")
    p.add_argument("--state-dir", help="where the desktop program's output goes")
    args = p.parse_args()
    probe_path = os.path.abspath(args.probe)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that finally tears the lab down
    lab = Lab(PREFIX, SUBNET)
    probes = []
    log_dir = tempfile.mkdtemp(prefix="vobrent-flood-log-")
    started = time.monotonic()
    try:
        lab.up(4 if args.gui else 3)
        lab.env["VOBRENT_PROBE_LOG_DIR"] = log_dir  # the victim's log, for its warnings
        victim = Probe(lab, 1, probe_path, "Victim", "victim00-0001", 53311)
        del lab.env["VOBRENT_PROBE_LOG_DIR"]
        peer = Probe(lab, 2, probe_path, "Peer", "peer0000-0002", 53312)
        probes += [victim, peer]
        victim.addr = lab.addr(1)
        flooder_addr = lab.addr(3)
        check(victim.wait_table(lambda t: peer.id in t, 5) is not None,
              f"{victim.name} lists {peer.name}")
        time.sleep(1)
        idle = status_kib(victim.proc.pid, "VmRSS")

        print("# floods against a discovery instance", flush=True)
        test_ip_texts(lab, victim, peer, flooder_addr)
        test_dotted_addresses(lab, victim, peer)
        test_fake_ids(lab, victim, peer, log_dir)
        sources = add_addresses(lab, 3, FLOOD_SOURCES + 1)
        test_fake_ids_from_many_addresses(lab, victim, peer, log_dir, sources)
        test_replies(lab, victim, peer)
        hwm = status_kib(victim.proc.pid, "VmHWM")
        print(f"# victim RSS idle {idle} KiB, peak {hwm} KiB", flush=True)
        check(hwm - idle <= VICTIM_GROWTH_KIB,
              f"the victim grows by {hwm - idle} KiB at most, not with the floods' size")
        last = victim.request("devices", "devices")
        check(last is not None and peer.id in table_of(last), f"{peer.name} is still listed")

        if args.gui:
            print("# the desktop program under 20,000 fake ids in 20 s", flush=True)
            state = os.path.abspath(args.state_dir or tempfile.mkdtemp(prefix="vobrent-gui-"))
            shutil.rmtree(state, ignore_errors=True)
            os.makedirs(state)
            test_gui(lab, os.path.abspath(args.gui), state, sources[:-1])
    finally:
        for p in probes:
            p.stop()
        lab.down()
        shutil.rmtree(log_dir, ignore_errors=True)
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
