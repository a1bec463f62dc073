#!/usr/bin/env python3
"""A host announces 64 mDNS records whose addresses (on the LAN's subnet) drop every TCP SYN, so
that every /ping probe of three instances of the program runs into its time-out, 32 at a time,
for three minutes: every instance keeps running, and still lists its real peers.

    lab_probe_storm_test.py --program PATH/TO/vobrent-headless

VOBRENT_STORM_S sets how long the storm lasts (default 180 s). Needs root (the lab is made of
network namespaces); prints "skipped: needs root" otherwise.
"""
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
import labrun  # noqa: E402
from labrun import check, outcome  # noqa: E402
from labtools import set_firewall  # noqa: E402
from probe_labtools import Announcer, listed, within  # noqa: E402

PREFIX, SUBNET = "vps", "192.168.121"
STORM_S = float(os.environ.get("VOBRENT_STORM_S", "180"))
RECORDS = 64
HOSTILE = 4  # the lab host that announces the records


def silent_records():
    """64 records, each at an address of its own that the hostile host holds and never answers."""
    return [{"instance": f"Silent {i}", "server": f"silent-{i}.local.",
             "address": f"{SUBNET}.{100 + i}", "id": f"silent{i:04d}", "name": f"Silent {i}",
             "http": 53390} for i in range(RECORDS)]


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    watchers = []
    announcer = None
    with tempfile.TemporaryDirectory(prefix="vobrent-storm-lab-", ignore_cleanup_errors=True) as base, \
            labrun.Lab(PREFIX, SUBNET, HOSTILE) as lab:
        try:
            records = silent_records()
            for r in records:
                lab.exec(HOSTILE, "ip", "addr", "add", f"{r['address']}/24", "dev", "eth0")
            # Every connection to those addresses waits for the prober's own time-out.
            set_firewall(lab, HOSTILE, "tcp flags & (syn | ack) == syn drop;")
            for i in range(1, HOSTILE):
                env = labrun.user_dirs(os.path.join(base, f"w{i}"))
                watchers.append(labrun.Instance(lab, i, program, env))
            ids = [w.call("get_self_info")[1]["id"] for w in watchers]
            for w in watchers:
                w.http_port()
            announcer = Announcer(lab, HOSTILE, records)
            if not check(announcer.ok, f"{lab.host(HOSTILE)} announces {RECORDS} records"):
                return outcome(started)
            fakes = {r["id"] for r in records}
            for n, w in enumerate(watchers, 1):
                check(within(lambda: fakes <= set(listed(w)), 30),
                      f"instance {n} lists the {RECORDS} silent records (so probes them)")

            print(f"# a {STORM_S:.0f} s storm of probes that time out", flush=True)
            deadline = time.monotonic() + STORM_S
            while time.monotonic() < deadline and all(w.proc.poll() is None for w in watchers):
                time.sleep(1)
            for n, w in enumerate(watchers, 1):
                code = w.proc.poll()
                check(code is None, f"instance {n} runs through the storm (exit status {code})")
                if code is not None:
                    print("".join(w.stderr)[-3000:])
            for n, (w, own) in enumerate(zip(watchers, ids), 1):
                if w.proc.poll() is None:
                    peers = set(ids) - {own}
                    check(peers <= set(listed(w)), f"instance {n} still lists its peers")
        finally:
            if announcer:
                announcer.stop()
            for w in watchers:
                w.close(timeout=5)
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
