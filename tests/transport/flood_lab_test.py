#!/usr/bin/env python3
"""A receiver limited to 1,024 descriptors, as desktop sessions usually are, flooded with 1,100
connections that send nothing: a real sender is still served during the flood, and the receiver
closes every idle connection within its head time-out.

A floods and sends, B receives."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402
from transfer_lab_test import (MIB, run_cases, send_accepted, sha256, two_sides,  # noqa: E402
                               write_random)

PREFIX, SUBNET = "vrd", "192.168.112"
DESCRIPTORS = 1024
FLOOD = 1100
HEAD_TIMEOUT = 30  # the server's, in seconds
check = labrun.check

# Opens `count` connections one after another (stopping after three that cannot connect), says
# how many it holds, then waits up to `wait` seconds for the server to close them all and says
# how many it closed and the longest life among them.
FLOODER = r"""
import json, resource, selectors, socket, sys, time
host, port, count, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, count + 100))
sel = selectors.DefaultSelector()
opened, failures = {}, 0
for i in range(count):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect((host, port))
    except OSError:
        s.close()
        failures += 1
        if failures == 3:
            break
        continue
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, i)
    opened[i] = time.monotonic()
print(json.dumps({"opened": len(opened)}), flush=True)
lives = []
end = time.monotonic() + wait
while sel.get_map() and time.monotonic() < end:
    for key, _ in sel.select(timeout=0.5):
        try:
            key.fileobj.recv(1)
        except OSError:
            pass
        lives.append(time.monotonic() - opened[key.data])
        sel.unregister(key.fileobj)
        key.fileobj.close()
print(json.dumps({"closed": len(lives), "longest": max(lives, default=0)}), flush=True)
"""


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def test_flood(lab, a, b, src):
    check(open_files_limit(b.inst.proc.pid) == DESCRIPTORS,
          f"B runs with at most {DESCRIPTORS} descriptors")
    port = b.call("get_self_info")["httpPort"]
    flood = lab.exec_popen(1, "python3", "-c", FLOODER, lab.addr(2), str(port), str(FLOOD),
                           str(HEAD_TIMEOUT + 10), stdout=subprocess.PIPE)
    try:
        opened = json.loads(flood.stdout.readline())["opened"]
        check(opened == FLOOD, f"A holds {opened} idle connections to B")

        # Long before the flood ends by itself (B closing its connections, or its own end).
        event, done = send_accepted(a, b, src, "f1", timeout=20)
        check(event == "send-done" and done["ok"] and sha256(done["path"]) == sha256(src),
              f"a send during the flood arrives byte-identical ({event})")
        check(flood.poll() is None, "the flood still held its connections meanwhile")
        check("accept error" not in b.log(), "B never failed to accept a connection")

        ended = json.loads(flood.stdout.readline())
        print(f"   longest life of an idle connection: {ended['longest']:.1f} s", flush=True)
        check(ended["closed"] == opened,
              f"B closed all idle connections within its head time-out ({ended['closed']})")
    finally:
        flood.kill()
        flood.wait()


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-flood-lab-",
                                     ignore_cleanup_errors=True) as base:
        src = write_random(os.path.join(labrun.fresh_dir(base, "src"), "during.bin"), 2 * MIB + 9)
        limited = ["prlimit", f"--nofile={DESCRIPTORS}:{DESCRIPTORS}"]
        with labrun.Lab(PREFIX, SUBNET, 2) as lab, \
                two_sides(lab, base, program, b_launcher=limited) as (a, b):
            run_cases([("1,100 idle connections and a send", lambda: test_flood(lab, a, b, src))])
    labrun.finish("all flood checks passed", started)


if __name__ == "__main__":
    main()
