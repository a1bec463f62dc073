#!/usr/bin/env python3
"""A started instance's heartbeats name its HTTP port from its first moments on, in the test LAN.

The heartbeat sender may start before the HTTP server has bound its port, and its first
heartbeat then names port 0. Peers that heard it cannot send to the instance (nor check it with
/ping) until a heartbeat names the port: one that follows only after the usual interval of 5 s
leaves a just restarted peer listed and unreachable for that long. So the instance is started
STARTS times, with the same user folders (as after a restart), while a listener on another host
records every heartbeat that the instance broadcasts: each time, a heartbeat that names the port
comes within PORT_WITHIN_S of the first one.

    lab_port_announce_test.py --program PATH/TO/vobrent-headless

Host 1 runs the instance, host 2 the listener. Needs root (the lab is made of network
namespaces); prints "skipped: needs root" otherwise.
"""
import json
import os
import queue
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "lablib")]
import labrun  # noqa: E402
from labrun import check, outcome  # noqa: E402
from labtools import start_script  # noqa: E402

PREFIX, SUBNET = "vpa", "192.168.161"
INSTANCE, LISTENER = 1, 2
STARTS = 6
# Under the heartbeat interval of 5 s, with room for a busy machine: the port follows the
# server's bind, not the next beat.
PORT_WITHIN_S = 4
FIRST_BEAT_WITHIN_S = 20

# Runs in the listener's host: prints, for every heartbeat, when it came, its source and port.
LISTEN = r"""
import json, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 47418))
print("ready", flush=True)
while True:
    data, (source, _) = s.recvfrom(65536)
    try:
        beat = json.loads(data)
    except ValueError:
        continue
    print(json.dumps({"at": time.monotonic(), "from": source, "http": beat.get("http")}),
          flush=True)
"""


def heartbeats(listener):
    """A queue that the listener's lines fill, read on a thread of its own."""
    lines = queue.Queue()

    def read():
        for line in listener.stdout:
            lines.put(json.loads(line))
    threading.Thread(target=read, daemon=True).start()
    return lines


def next_beat(lines, source, deadline):
    """The next heartbeat from `source` before `deadline` (time.monotonic()), or None."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            beat = lines.get(timeout=left)
        except queue.Empty:
            return None
        if beat["from"] == source:
            return beat


def drain(lines):
    while not lines.empty():
        lines.get_nowait()


def one_start(lab, program, env, lines, n):
    """Starts the instance once; what its heartbeats named, with when, relative to the first."""
    source = lab.addr(INSTANCE)
    drain(lines)
    inst = labrun.Instance(lab, INSTANCE, program, env)
    try:
        first = next_beat(lines, source, time.monotonic() + FIRST_BEAT_WITHIN_S)
        if not check(first is not None, f"start {n}: the instance's heartbeats reach the LAN"):
            return
        port = inst.http_port()
        seen = [(0.0, first["http"])]
        beat = first
        while beat is not None and beat["http"] != port:
            beat = next_beat(lines, source, first["at"] + PORT_WITHIN_S)
            if beat is not None:
                seen.append((round(beat["at"] - first["at"], 2), beat["http"]))
        check(beat is not None, f"start {n}: a heartbeat names port {port} within "
                                f"{PORT_WITHIN_S} s of the first one (seen: {seen})")
    finally:
        inst.close()


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-port-lab-", ignore_cleanup_errors=True) \
            as base, labrun.Lab(PREFIX, SUBNET, LISTENER) as lab:
        listener = start_script(lab, LISTENER, LISTEN)
        try:
            if check(listener.poll() is None, "the listener takes heartbeats"):
                lines = heartbeats(listener)
                env = labrun.user_dirs(os.path.join(base, "instance"))
                for n in range(1, STARTS + 1):
                    one_start(lab, program, env, lines, n)
        finally:
            listener.kill()
            listener.wait()
    return outcome(started)


if __name__ == "__main__":
    sys.exit(main())
