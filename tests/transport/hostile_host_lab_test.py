#!/usr/bin/env python3
"""One hostile host cannot stop others from sending: a receiver (vobrent-headless) limited to 1,024
descriptors is attacked from one lab host while a legitimate sender on another host sends 1 MiB
every 15 s, each of which must arrive within 20 s; the receiver's memory and descriptors stay
bounded throughout. The attacks, one after another, each for a bounded time:

1. GET /ping and /status announcing a body of 10^12 bytes and sending none; peers that pipeline
   requests and read no answer; uploads that trickle a byte every 30 s (all at once, hundreds).
2. A chunked trickle: 8 uploads sending 6 bytes every 20 s.
3. Hundreds of one-byte uploads whose sender hangs up at once, again and again.
4. A stranger holding an upload under the legitimate sender's id (its sends must not get 409).
5. A stranger's upload that stalls: none of its bytes stay in the save folder.
6. A burst from 56 addresses of one host: 8 one-byte uploads from each (as many as the receiver
   has connections), all hung up 5 s later.

A (host 1) sends, B (host 2) receives, host 3 attacks (this script, run there with --attack)."""

import argparse
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
import labrun  # noqa: E402
import labtools  # noqa: E402
from transfer_lab_test import MIB, run_cases, sha256, two_sides, write_random  # noqa: E402

PREFIX, SUBNET = "vhh", "192.168.119"
DESCRIPTORS = 1024
SEND_EVERY, SEND_LIMIT = 15, 20  # seconds
STALL_WINDOW = 30  # the receiver's body stall rule: 64 KiB in each 30 s of waiting
BURST_ADDRESSES, PER_ADDRESS = 56, 8  # 448 offers: the receiver's connections at 1,024 descriptors
WAITING_BOUND = 64  # offers from all addresses that the receiver keeps waiting for its user
PARTIAL = ".vobrent-incoming-"
check = labrun.check


# ---- the attacker (run in host 3) ------------------------------------------------------------

def head(target, extra=""):
    return f"{target} HTTP/1.1\r\nHost: b\r\n{extra}\r\n".encode()


def upload(mid, name, size, chunked=False):
    framing = "Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {size}\r\n"
    return head(f"POST /upload?mid={mid}&name={name}&size={size}", framing)


class Held:
    """Connections that the attacker keeps open: each one closed by the receiver is opened again
    (at most `reopen` a second, so that the attacker does not spin)."""

    def __init__(self, ip, port, count, opening, reopen=20, rcvbuf=None):
        self.ip, self.port, self.count, self.opening = ip, port, count, opening
        self.reopen, self.rcvbuf = reopen, rcvbuf
        self.socks = {}
        self.opened = 0

    def connect(self, i):
        s = socket.socket()
        if self.rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        s.settimeout(2)
        try:
            s.connect((self.ip, self.port))
            s.sendall(self.opening(i))
            s.setblocking(False)
        except OSError:
            s.close()
            return
        self.socks[i] = s
        self.opened += 1

    def refill(self):
        budget = self.reopen
        for i in range(self.count):
            if i not in self.socks and budget > 0:
                self.connect(i)
                budget -= 1

    def drop(self, i):
        self.socks.pop(i).close()

    def closed_by_peer(self):
        """Drops the connections that the receiver answered or closed (an answer is its end: a
        connection that the attacker keeps waits for none)."""
        for i, s in list(self.socks.items()):
            try:
                if s.recv(1, socket.MSG_PEEK) is not None:
                    self.drop(i)
            except BlockingIOError:
                pass
            except OSError:
                self.drop(i)

    def send_each(self, data):
        for i, s in list(self.socks.items()):
            try:
                s.send(data)
            except BlockingIOError:
                pass
            except OSError:
                self.drop(i)

    def close(self):
        for i in list(self.socks):
            self.drop(i)


def attack_busy(ip, port, seconds):
    """GETs announcing 10^12 body bytes, pipelined requests never read, uploads trickling a byte
    every 30 s."""
    big = "Content-Length: 1000000000000\r\n"
    idle = Held(ip, port, 300, lambda i: head(
        "GET /ping" if i % 2 else f"GET /status?mid=x{i}&name=y", big))
    pings = head("GET /ping") * 2000
    deaf = Held(ip, port, 150, lambda i: pings, rcvbuf=4096)
    trickle = Held(ip, port, 100, lambda i: upload(f"trickle{i}", f"t{i}.bin", 1000))
    end = time.monotonic() + seconds
    last_byte = 0
    while time.monotonic() < end:
        for held in (idle, trickle):
            held.closed_by_peer()
        deaf.send_each(pings)  # a reset shows as a failed send
        now = time.monotonic()
        if now - last_byte >= 30:
            trickle.send_each(b"x")
            last_byte = now
        for held in (idle, deaf, trickle):
            held.refill()
        time.sleep(0.5)
    say(opened=idle.opened + deaf.opened + trickle.opened)
    for held in (idle, deaf, trickle):
        held.close()


def keep_sending(held, seconds, piece, every):
    """Keeps `held` open for `seconds`, each connection sending `piece` every `every` s."""
    end = time.monotonic() + seconds
    last = 0
    while time.monotonic() < end:
        held.closed_by_peer()
        held.refill()
        if time.monotonic() - last >= every:
            held.send_each(piece)
            last = time.monotonic()
        time.sleep(0.5)
    say(opened=held.opened)
    held.close()


def attack_chunked(ip, port, seconds):
    """8 chunked uploads, each sending 6 bytes (a chunk of one byte) every 20 s."""
    held = Held(ip, port, 8, lambda i: upload(f"chunky{i}", f"c{i}.bin", 1000, chunked=True))
    keep_sending(held, seconds, b"1\r\nx\r\n", 20)


def attack_hang_ups(ip, port, seconds):
    """Rounds of 460 one-byte uploads whose sender hangs up right after the head."""
    end = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < end:
        for i in range(460):
            try:
                with socket.create_connection((ip, port), timeout=2) as s:
                    s.sendall(upload(f"gone{sent}", f"g{sent}.bin", 1))
                sent += 1
            except OSError:
                pass
        time.sleep(5)
    say(sent=sent)


def attack_victim_id(ip, port, seconds, victim):
    """Holds an upload under the victim's id, sending just enough (70 KiB every 20 s) that no stall
    rule ends it; opened again whenever it ends."""
    held = Held(ip, port, 1, lambda i: upload(victim, "held.bin", 10 ** 9))
    keep_sending(held, seconds, b"h" * (70 * 1024), 20)


def attack_stall(ip, port, seconds):
    """Sends 1 MiB of a 10 MiB upload, then nothing, keeping the connection open."""
    s = socket.create_connection((ip, port))
    s.sendall(upload("stranger", "stall.bin", 10 * MIB) + os.urandom(MIB))
    say(sent=MIB)
    time.sleep(seconds)
    s.close()


def attack_burst(ip, port, seconds, sources):
    """From each address of `sources` (comma-separated), PER_ADDRESS one-byte uploads sent whole;
    all hung up 5 s later."""
    started = time.monotonic()
    socks = []
    for a, src in enumerate(sources.split(",")):
        for k in range(PER_ADDRESS):
            try:
                s = socket.create_connection((ip, port), timeout=2, source_address=(src, 0))
                s.sendall(upload(f"burst{a}x{k}", f"b{k}.bin", 1) + b"x")
                socks.append(s)
            except OSError:
                pass
    time.sleep(5)
    for s in socks:
        s.close()
    say(opened=len(socks))
    time.sleep(max(0.0, seconds - (time.monotonic() - started)))


def say(**what):
    print(json.dumps(what), flush=True)


ATTACKS = {"busy": attack_busy, "chunked": attack_chunked, "hang-ups": attack_hang_ups,
           "victim-id": attack_victim_id, "stall": attack_stall, "burst": attack_burst}


# ---- the checks ------------------------------------------------------------------------------

class Watch:
    """Samples B's resident memory and open descriptors every half second."""

    def __init__(self, pid):
        self.pid = pid
        self.rss = self.fds = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.5):
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.rss = max(self.rss, int(line.split()[1]))
                self.fds = max(self.fds, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                return

    def reset(self):
        self.rss = self.fds = 0


def offer_of(b, since, name):
    got = b.inst.events_since(since, ("incoming-transfer",), lambda p: p["name"] == name)
    return got[0][1] if got else None


def send_legitimately(a, b, src, key):
    """A sends `src`; B's user accepts A's offer of it (named by its address too, where offers
    carry one). Returns (A's final event, its payload, the seconds it took)."""
    ma, mb = a.inst.mark(), b.inst.mark()
    started = time.monotonic()
    a.call("send_file", {"id": key, "deviceId": b.id, "filePath": src})
    answered = set()

    def done():
        got = a.inst.events_since(ma, ("send-done", "send-failed"), lambda p: p["id"] == key)
        if got:
            return got[0]
        offers = b.inst.events_since(mb, ("incoming-transfer",),
                                     lambda p: p["name"] == os.path.basename(src)
                                     and p["mid"] == a.id)
        for _, p in offers:
            where = json.dumps(p, sort_keys=True)
            if where not in answered:
                answered.add(where)
                args = {"mid": p["mid"], "accept": True}
                if "ip" in p:
                    args["ip"] = p["ip"]
                b.inst.call("respond_incoming", args)
        return None
    try:
        event, payload = labrun.wait_for(done, f"outcome of {key}", timeout=SEND_LIMIT + 10,
                                         interval=0.05)
    except AssertionError:
        return "none", {}, time.monotonic() - started
    return event, payload, time.monotonic() - started


def under_attack(lab, a, b, src, watch, kind, seconds, *extra, max_fds=200):
    """Runs attack `kind` from host 3 for `seconds` while A sends `src` every SEND_EVERY s; checks
    each send and the bounds (at most `max_fds` descriptors). Returns B's event mark from before
    the attack."""
    since = b.inst.mark()
    watch.reset()
    attacker = lab.exec_popen(3, "python3", os.path.abspath(__file__), "--attack", kind,
                              lab.addr(2), str(b.port), str(seconds), *map(str, extra),
                              stdout=subprocess.PIPE)
    try:
        time.sleep(3)  # the attack is under way
        end = time.monotonic() + seconds - 3
        sends = []
        while time.monotonic() < end:
            next_send = time.monotonic() + SEND_EVERY
            key = f"{kind}-{len(sends)}"
            event, payload, took = send_legitimately(a, b, src, key)
            ok = event == "send-done" and payload.get("ok") and took <= SEND_LIMIT
            sends.append((ok, round(took, 1), payload.get("error", "")))
            if ok:
                check(sha256(payload["path"]) == sha256(src), f"{key} arrived byte-identical")
            time.sleep(max(0, next_send - time.monotonic()))
        said = attacker.stdout.readline()
        attacker.wait(timeout=60)
    finally:
        if attacker.poll() is None:
            attacker.kill()
            attacker.wait()
    print(f"   attacker: {said.strip()}; B's peak: {watch.rss / 1024:.0f} MiB resident, "
          f"{watch.fds} descriptors", flush=True)
    check(all(ok for ok, _, _ in sends) and len(sends) >= 3,
          f"every legitimate send during the attack arrived within {SEND_LIMIT} s "
          f"({sends})")
    # One address holds 32 connections at most (and as many partial files): far below the limit.
    check(watch.rss < 64 * 1024, f"B's memory stays bounded ({watch.rss / 1024:.0f} MiB)")
    check(watch.fds < max_fds, f"B's descriptors stay bounded ({watch.fds} of {DESCRIPTORS})")
    return since


def offers_from(b, since, prefix):
    return b.inst.events_since(since, ("incoming-transfer",),
                               lambda p: p["mid"].startswith(prefix))


def test_busy_connections(lab, a, b, src, watch):
    under_attack(lab, a, b, src, watch, "busy", 75)


def test_chunked_trickle(lab, a, b, src, watch):
    under_attack(lab, a, b, src, watch, "chunked", 60)


def test_hang_ups(lab, a, b, src, watch):
    since = under_attack(lab, a, b, src, watch, "hang-ups", 60)
    time.sleep(5)
    offers = offers_from(b, since, "gone")
    ended = b.inst.events_since(since, ("incoming-ended",), lambda p: p["mid"].startswith("gone"))
    check(len(ended) == len(offers),
          f"every offer whose sender hung up has ended ({len(ended)} of {len(offers)})")


def test_victim_id(lab, a, b, src, watch):
    since = under_attack(lab, a, b, src, watch, "victim-id", 60, a.id)
    held = b.inst.events_since(since, ("incoming-transfer",),
                               lambda p: p["name"] == "held.bin" and p["mid"] == a.id)
    check(held, f"the stranger's upload under A's id was offered ({len(held)} times)")


def test_stalled_stranger(lab, a, b, src, watch):
    since = under_attack(lab, a, b, src, watch, "stall", STALL_WINDOW + 20)
    offered = offers_from(b, since, "stranger")
    check(len(offered) == 1, "the stranger's upload was offered")
    left = [f for f in os.listdir(b.inbox) if "stall.bin" in f]
    check(not left, f"none of the stranger's bytes stay in the save folder ({left})")
    check(b.inst.events_since(since, ("incoming-ended",), lambda p: p["mid"] == "stranger"),
          "the page is told that the stranger's offer ended")


def most_waiting(b, since, prefix):
    """The most offers whose mid starts with `prefix` that waited at once, from B's events."""
    waiting, most = set(), 0
    for name, p in b.inst.events_since(since, ("incoming-transfer", "incoming-ended",
                                               "incoming-done")):
        if not p["mid"].startswith(prefix):
            continue
        key = (p["ip"], p["mid"])
        if name == "incoming-transfer":
            waiting.add(key)
        else:
            waiting.discard(key)
        most = max(most, len(waiting))
    return most


def test_burst(lab, a, b, src, watch):
    """The connections that a burst of whole one-byte uploads holds open while the user decides."""
    sources = labtools.add_addresses(lab, 3, BURST_ADDRESSES)
    # The burst itself holds up to the receiver's connections for its 5 s.
    since = under_attack(lab, a, b, src, watch, "burst", 60, ",".join(sources),
                         max_fds=DESCRIPTORS - 100)
    offers = offers_from(b, since, "burst")
    ended = b.inst.events_since(since, ("incoming-ended",), lambda p: p["mid"].startswith("burst"))
    check(offers and len(ended) == len(offers),
          f"every offer of the burst has ended ({len(ended)} of {len(offers)})")
    most = most_waiting(b, since, "burst")
    check(most <= WAITING_BOUND, f"at most {WAITING_BOUND} offers waited at once ({most})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--attack", nargs="+")
    parser.add_argument("--only", choices=sorted(ATTACKS))
    args = parser.parse_args()
    if args.attack:
        kind, ip, port, seconds, *extra = args.attack
        ATTACKS[kind](ip, int(port), float(seconds), *extra)
        return
    labrun.skip_unless_root()
    program = os.path.abspath(args.program)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-hostile-lab-",
                                     ignore_cleanup_errors=True) as base:
        src = write_random(os.path.join(labrun.fresh_dir(base, "src"), "legit.bin"), MIB)
        limited = ["prlimit", f"--nofile={DESCRIPTORS}:{DESCRIPTORS}"]
        with labrun.Lab(PREFIX, SUBNET, 3) as lab, \
                two_sides(lab, base, program, b_launcher=limited) as (a, b):
            b.port = b.call("get_self_info")["httpPort"]
            watch = Watch(b.inst.proc.pid)
            # The hang-ups last: a receiver that keeps their offers would lend them to the next.
            cases = [("busy connections", "busy", test_busy_connections),
                     ("a chunked trickle", "chunked", test_chunked_trickle),
                     ("a stranger under the sender's id", "victim-id", test_victim_id),
                     ("a stranger's stalled upload", "stall", test_stalled_stranger),
                     ("a burst of offers from 56 addresses, hung up", "burst", test_burst),
                     ("uploads whose sender hangs up", "hang-ups", test_hang_ups)]
            run_cases([(title, lambda t=test: t(lab, a, b, src, watch))
                       for title, kind, test in cases if args.only in (None, kind)])
            watch.stop.set()
            check("accept error" not in b.log(), "B never failed to accept a connection")
    labrun.finish("all hostile-host checks passed", started)


if __name__ == "__main__":
    main()
