#!/usr/bin/env python3
"""What a receiving program (vobrent-headless) holds for its peers stays bounded, in the test LAN:
leftover files go at start-up, uploads whose peer hung up after the whole body end at once and
leave nothing behind, and many slow uploads at once keep its memory low and give it back.

B receives; raw HTTP clients in host 1 play the peers (this script, run there with --client)."""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402
from transfer_lab_test import MIB, run_cases  # noqa: E402

PREFIX, SUBNET = "vru", "192.168.113"
HOUR = 3600
PARTIAL = ".vobrent-incoming-"
PER_SOURCE = 8  # uploads from one address (the receiver lets one address hold only a few)
WAITING_BOUND = 64  # offers from all addresses that the receiver keeps waiting for its user
check = labrun.check


# ---- the peers (run in host 1) ---------------------------------------------------------------

def upload_head(mid, name, size):
    return (f"POST /upload?mid={mid}&name={name}&size={size} HTTP/1.1\r\nHost: b\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()


def say(**what):
    print(json.dumps(what), flush=True)


def client_hang_up(ip, port, count, size):
    """`count` uploads that send their whole body and then close without waiting for the answer."""
    body = os.urandom(size)
    for i in range(count):
        with socket.create_connection((ip, port)) as s:
            s.sendall(upload_head(f"gone{i}", f"g{i}.bin", size) + body)
    say(sent=count)


def client_slow(ip, port, count, bursts, burst, pause, sources):
    """`count` uploads at once, each sending `bursts` bursts of `burst` bytes with a pause after
    each round; then each reads its answer. They come from the addresses `sources` (a comma-separated
    list), PER_SOURCE from each: the receiver bounds what one address may hold."""
    piece = os.urandom(burst)
    sources = sources.split(",")
    socks = []
    for i in range(count):
        s = socket.create_connection((ip, port), source_address=(sources[i // PER_SOURCE], 0))
        s.sendall(upload_head(f"slow{i}", f"s{i}.bin", bursts * burst))
        socks.append(s)
    for r in range(bursts):
        for s in socks:
            try:
                s.sendall(piece)
            except OSError:
                pass  # answered early (its offer made way for another) and closed
        say(round=r + 1)
        time.sleep(pause)
    statuses = []
    for s in socks:
        s.settimeout(120)
        try:
            statuses.append(int(s.recv(64).split(b" ")[1]))
        except (OSError, IndexError, ValueError):
            statuses.append(0)
        s.close()
    say(statuses=statuses)


# ---- the checks ------------------------------------------------------------------------------

def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t), follow_symlinks=False)


def touch(path, seconds_old):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"x")
    age(path, seconds_old)


class Receiver:
    def __init__(self, lab, program, root):
        self.lab, self.program = lab, program
        self.env = labrun.user_dirs(root)
        self.config = os.path.join(self.env["XDG_CONFIG_HOME"], labrun.APP)
        self.inbox = labrun.inbox(self.env)
        self.inst = None

    def start(self):
        self.inst = labrun.Instance(self.lab, 2, self.program, self.env)
        self.port = self.inst.http_port()

    def call(self, cmd, args=None):
        ok, result = self.inst.call(cmd, args)
        assert ok, f"{cmd}: {result}"
        return result

    def partials(self, mid_prefix=""):
        """The partial files of uploads whose mid starts with `mid_prefix`."""
        return sorted(f for f in os.listdir(self.inbox) if f.startswith(PARTIAL + mid_prefix))


def run_client(lab, *args):
    """Starts this script in host 1 as a peer; its JSON lines are read with next_line()."""
    return lab.exec_popen(1, "python3", os.path.abspath(__file__), "--client", *map(str, args),
                          stdout=subprocess.PIPE)


def next_line(proc):
    line = proc.stdout.readline()
    if not line:
        raise AssertionError(f"the peer ended early (status {proc.wait()})")
    return json.loads(line)


def test_leftovers_go_at_start_up(b):
    stale = [os.path.join(b.config, ".settings.json.tmp-0123456789ab"),
             os.path.join(b.config, ".history.json.tmp-ba9876543210"),
             os.path.join(b.inbox, PARTIAL + "old-a.bin")]
    kept = [os.path.join(b.config, ".history.json.tmp-00000000000f"),  # may be a write going on
            os.path.join(b.inbox, PARTIAL + "young-a.bin"),
            os.path.join(b.inbox, "a.bin")]
    for p in stale + kept:
        touch(p, 25 * HOUR)
    age(kept[0], 60)
    age(kept[1], 23 * HOUR)
    b.start()
    labrun.wait_for(lambda: not any(os.path.exists(p) for p in stale),
                    "stale temporary and partial files removed")
    check(True, "start-up removes the stale temporary files and a day-old partial file")
    check(all(os.path.exists(p) for p in kept),
          "it keeps a young temporary file, a younger partial file and received files")
    for p in kept:
        os.remove(p)


def test_hang_ups_after_whole_bodies(lab, b, count=5, size=8 * MIB):
    """`count` peers send whole bodies to B and hang up: each offer ends at once, as one whose body
    broke off, long before the 120 s that the user may take."""
    since = b.inst.mark()
    peer = run_client(lab, "hang-up", lab.addr(2), b.port, count, size)
    next_line(peer)
    peer.wait()
    started = time.time()
    labrun.wait_for(lambda: len(b.inst.events_since(since, ("incoming-ended",))) == count,
                    f"{count} offers ended", timeout=20)
    ended = [p["reason"] for _, p in b.inst.events_since(since, ("incoming-ended",))]
    check(ended == ["sender-gone"] * count and
          len(b.inst.events_since(since, ("incoming-transfer",))) == count,
          f"every offer whose sender hung up ended {time.time() - started:.1f} s after ({ended})")
    labrun.wait_for(lambda: not b.partials("gone"), "partial files removed", timeout=20)
    check(True, "no partial file remains after the hang-ups")
    answers = [b.inst.call("respond_incoming", {"mid": f"gone{i}", "accept": True})[1]
               for i in range(count)]
    check(answers == ["没有待确认的传输"] * count, "the ended offers take no answer")


def test_many_slow_uploads(lab, b, count=200, bursts=2, burst=4 * MIB):
    pid = b.inst.proc.pid
    before = rss_kib(pid, "VmRSS")
    since = b.inst.mark()
    # Host 1 gets an address of its own for each few uploads.
    net = lab.addr(1).rsplit(".", 1)[0]
    sources = [f"{net}.{100 + i}" for i in range((count + PER_SOURCE - 1) // PER_SOURCE)]
    for src in sources:
        lab.exec(1, "ip", "addr", "add", f"{src}/24", "dev", "eth0")
    peer = run_client(lab, "slow", lab.addr(2), b.port, count, bursts, burst, 0.5,
                      ",".join(sources))
    for _ in range(bursts):
        next_line(peer)
    # All addresses together keep WAITING_BOUND offers waiting: later addresses' offers take the
    # place of earlier ones, or are refused at once.
    def waiting():
        offered = {p["mid"] for _, p in b.inst.events_since(since, ("incoming-transfer",))}
        ended = {p["mid"] for _, p in b.inst.events_since(since, ("incoming-ended",))}
        return sorted(offered - ended)
    labrun.wait_for(lambda: len(b.partials("slow")) == len(waiting()) and
                    all(os.path.getsize(os.path.join(b.inbox, f)) == bursts * burst
                        for f in b.partials("slow")), "the bodies stored", timeout=120)
    kept = waiting()
    answers = [b.inst.call("respond_incoming", {"mid": mid, "accept": False})[0] for mid in kept]
    statuses = next_line(peer)["statuses"]
    peer.wait()
    peak = rss_kib(pid, "VmHWM")
    check(len(kept) == WAITING_BOUND and answers == [True] * len(kept),
          f"{len(kept)} slow uploads waited at the end and were refused")
    check(sorted(statuses) == [403] * len(kept) + [503] * (count - len(kept)),
          f"the others were answered 503 ({statuses.count(503)} of {count})")
    check(peak < 128 * 1024,
          f"the receiver's peak memory stays under 128 MiB ({peak / 1024:.0f} MiB; "
          f"{before / 1024:.0f} MiB before)")
    try:
        labrun.wait_for(lambda: rss_kib(pid, "VmRSS") < before + 32 * 1024, "memory given back",
                        timeout=20)
    except AssertionError:
        pass
    after = rss_kib(pid, "VmRSS")
    check(after < before + 32 * 1024,
          f"the memory goes back once they end ({after / 1024:.0f} MiB resident)")
    check(not b.partials("slow"), "no partial file remains")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--client", nargs="+")
    parser.add_argument("--prefix", default=PREFIX)
    parser.add_argument("--subnet", default=SUBNET)
    args = parser.parse_args()
    if args.client:
        mode, rest = args.client[0], args.client[1:]
        ip, port, numbers = rest[0], int(rest[1]), rest[2:]
        if mode == "hang-up":
            client_hang_up(ip, port, int(numbers[0]), int(numbers[1]))
        else:
            client_slow(ip, port, int(numbers[0]), int(numbers[1]), int(numbers[2]),
                        float(numbers[3]), numbers[4])
        return
    labrun.skip_unless_root()
    program = os.path.abspath(args.program)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-limits-lab-", ignore_cleanup_errors=True) as base:
        with labrun.Lab(args.prefix, args.subnet, 2) as lab:
            b = Receiver(lab, program, os.path.join(base, "b"))
            try:
                run_cases([("leftovers go at start-up", lambda: test_leftovers_go_at_start_up(b)),
                           ("hang-ups after whole bodies",
                            lambda: test_hang_ups_after_whole_bodies(lab, b)),
                           ("many slow uploads", lambda: test_many_slow_uploads(lab, b))])
                check(b.inst.close() == 0, "the receiver ends with 0 when its input closes")
            finally:
                if b.inst and b.inst.proc.poll() is None:
                    b.inst.close(timeout=5)
    labrun.finish("all receiver limit checks passed", started)


if __name__ == "__main__":
    main()
