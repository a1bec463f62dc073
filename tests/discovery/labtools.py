"""Running discovery probes in the test LAN (shared by the discovery lab tests and the benchmark).

Everything that broadcasts or multicasts runs through `lab exec`, inside the lab's namespaces.
"""
import json
import os
import signal
import sys
import tempfile
import subprocess
import threading
import time


class Probe:
    """One discovery_probe in a lab host; collects its JSON lines with the time they arrived."""

    def __init__(self, lab, i, probe_path, name, device_id, http=0):
        self.name, self.id, self.host_index = name, device_id, i
        # Its stderr (sanitizer reports, for one) is kept when VOBRENT_PROBE_STDERR_DIR is set.
        err_dir = os.environ.get("VOBRENT_PROBE_STDERR_DIR")
        err = open(os.path.join(err_dir, f"{lab.host(i)}-{device_id}.err"), "w") if err_dir \
            else subprocess.DEVNULL
        # `lab exec` ends in exec, so this process is the probe itself.
        self.proc = lab.exec_popen(i, probe_path, "--name", name, "--id", device_id, "--http",
                                   str(http), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=err, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                obj = json.loads(raw)
            except ValueError:
                continue
            with self.cond:
                self.lines.append(obj)
                self.cond.notify_all()

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def wait_line(self, pred, timeout, start=0):
        """The first line from index `start` on that satisfies pred, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for obj in self.lines[start:]:
                    if pred(obj):
                        return obj
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def started_ms(self):
        line = self.wait_line(lambda o: o.get("event") == "started", 10)
        return line["t"] if line else None

    def wait_table(self, pred, timeout, start=0):
        """The first devices-changed line whose table ({id: device}) satisfies pred."""
        def check(o):
            return o.get("event") == "devices-changed" and pred(table_of(o))
        return self.wait_line(check, timeout, start)

    def request(self, command, event, timeout=5):
        at = self.mark()
        self.send(command)
        return self.wait_line(lambda o: o.get("event") == event, timeout, at)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


def table_of(line):
    return {d["id"]: d for d in line.get("payload", [])}


def listed_after_start(observer, peer, mark, within):
    """Seconds from the start of Probe `peer` until a devices-changed line of `observer` from
    index `mark` on lists it; None when none does within `within` s (and 5 s of slack)."""
    start_ms = peer.started_ms()
    line = observer.wait_table(lambda t: peer.id in t, within + 5, mark)
    return (line["t"] - start_ms) / 1000 if line and start_ms else None


def sample(seconds, misses_now, interval=2):
    """Calls misses_now() every `interval` s for `seconds` s; returns what it found missing, each
    with the time it was found."""
    misses = []
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        time.sleep(interval)
        misses += [f"{m} at {time.monotonic() - started:.0f} s" for m in misses_now()]
    return misses


class PortHolder:
    """A process in a lab host that holds UDP port 47418."""

    def __init__(self, lab, i):
        code = ("import socket,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.bind(('0.0.0.0',47418))\n"
                "print('bound',flush=True)\n"
                "time.sleep(3600)\n")
        self.proc = lab.exec_popen(i, "/usr/bin/python3", "-c", code, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.ok = self.proc.stdout.readline().strip() == "bound"

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# Runs in a flooding host: sends `count` crafted heartbeats to TARGET:47418 at `rate` a second
# (0: as fast as it can) from port 47418, counts the target's replies, prints a summary.
# Modes: "ips" (one id, 500-byte `ip` texts), "dotted" (one id, a new dotted address each time,
# numbered from FIRST on),
# "ids" (a new id each time, numbered from FIRST on; with DISTINCT, ids go round: each of DISTINCT
# ids again and again),
# "same" (one id, one heartbeat over and over). SOURCES (comma-separated addresses of the host)
# spreads the datagrams over those source addresses in turn; by default the host's own.
FLOODER = r"""
import json, socket, sys, time
target, mode, count, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
distinct = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[5] != "0" else count
sources = sys.argv[6].split(",") if len(sys.argv) > 6 and sys.argv[6] else ["0.0.0.0"]
first = int(sys.argv[7]) if len(sys.argv) > 7 else 0
socks = []
for source in sources:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((source, 47418))
    s.setblocking(False)
    socks.append(s)
replies = 0
def drain():
    global replies
    for s in socks:
        while True:
            try:
                data, (addr, _) = s.recvfrom(4096)
            except BlockingIOError:
                break
            replies += addr == target and b'"u":1' in data  # not the LAN's broadcasts
def heartbeat(i):
    hb = {"http": 1, "id": "flood-one", "ip": "", "name": "Flood", "u": 0, "v": 1}
    if mode == "ips":
        hb["ip"] = f"{i:05d}" + "x" * 495
    elif mode == "dotted":
        n = first + i
        hb["id"], hb["ip"] = "flood-dotted", f"10.77.{n // 256}.{n % 256}"
    elif mode == "ids":
        n = first + i % distinct
        hb["id"], hb["name"] = f"fake-{n:06d}", f"Fake {n}"
    return json.dumps(hb, separators=(",", ":")).encode()
start = time.monotonic()
for i in range(count):
    while True:
        try:
            socks[i % len(socks)].sendto(heartbeat(i), (target, 47418))
            break
        except BlockingIOError:
            time.sleep(0.001)
    if rate:
        ahead = start + (i + 1) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    drain()
sent_s = time.monotonic() - start
end = time.monotonic() + 2
while time.monotonic() < end:
    drain()
    time.sleep(0.01)
print(json.dumps({"sent": count, "seconds": sent_s, "replies": replies}))
"""


def flood(lab, host, target, mode, count, rate=0, distinct=0, sources=(), first=0):
    """Floods target from lab host `host`; returns {"sent", "seconds", "replies"}. See FLOODER for
    `distinct`, `sources` (addresses given to the host with add_addresses) and `first`."""
    extra = [str(distinct), ",".join(sources), str(first)]
    res = lab.exec(host, "/usr/bin/python3", "-c", FLOODER, target, mode, str(count), str(rate),
                   *extra, timeout=120)
    return json.loads(res.stdout)


def add_addresses(lab, host, count, first=100):
    """Gives lab host `host` `count` more addresses in the lab's subnet, from .`first` on, so that
    it can send from many source addresses; returns them."""
    subnet = lab.addr(host).rsplit(".", 1)[0]
    addrs = [f"{subnet}.{first + k}" for k in range(count)]
    lab.exec(host, "ip", "-batch", "-", input="".join(f"addr add {a}/24 dev eth0\n" for a in addrs))
    return addrs


FORGED_HEARTBEATS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "forged_heartbeats.py")


def forged_heartbeats(lab, host, *args, timeout=180):
    """Runs forged_heartbeats.py with `args` in lab host `host`; returns its summary."""
    res = lab.exec(host, "/usr/bin/python3", FORGED_HEARTBEATS, *args, timeout=timeout)
    return json.loads(res.stdout)


def udp_drops(lab, host, port=47418):
    """The datagrams that the kernel has dropped, since they were opened, at the UDP sockets bound
    to `port` in lab host `host` (a full receive buffer, for one): the last column of
    /proc/net/udp."""
    lines = lab.exec(host, "cat", "/proc/net/udp").stdout.splitlines()[1:]
    return sum(int(f[-1]) for f in (line.split() for line in lines)
               if f[1].endswith(f":{port:04X}"))


# The heartbeats that heartbeats_through_forged_flood counts: as many as an entry keeps addresses.
PEER_HEARTBEATS = 16
COUNTED_PEER = "counted-000000"


def listed(probe, device_id, timeout=10):
    """Whether the Probe's table holds `device_id` within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if device_id in table_of(probe.request("devices", "devices") or {}):
            return True
        time.sleep(0.2)
    return False


def heartbeats_through_forged_flood(lab, target, flooder, sources, rate, seconds, sender,
                                    round_no=1):
    """A hostile host's flood, and a peer's heartbeats in the middle of it: lab host `flooder`
    sends ordinary heartbeats under new ids from the forged `sources` ("FIRST-LAST", addresses
    that no host holds, so that no ARP look-up for them is answered) to `target`, the Probe of an
    instance, at `rate` a second for `seconds`; meanwhile lab host `sender` sends PEER_HEARTBEATS
    ordinary heartbeats from its own address under the id COUNTED_PEER, each naming another
    address in `ip` (10.50.<round_no>.k). The entry's `allIps` keeps the 16 most recent
    addresses, so the table tells which of them the instance processed. The peer is listed
    before the flood begins, so that a full table has no say in what counts. Returns {"flood":
    the flood's summary, "sent", "processed", "drops": what the instance's socket dropped
    meanwhile}, or None when the peer could not be listed before the flood."""
    addr = lab.addr(target.host_index)

    def peer_heartbeats(*args):
        return forged_heartbeats(lab, sender, "--sources", lab.addr(sender), "--to", addr,
                                 "--ids", "1", "--id-prefix", "counted-", "--name",
                                 "Counted peer", *args)

    peer_heartbeats("--ip", "10.50.0.1", "--count", "1")
    if not listed(target, COUNTED_PEER):
        return None
    drops = udp_drops(lab, target.host_index)
    flood_result = {}
    flooder_thread = threading.Thread(target=lambda: flood_result.update(forged_heartbeats(
        lab, flooder, "--sources", sources, "--to", addr, "--rate", str(rate),
        "--duration", str(seconds))))
    flooder_thread.start()
    time.sleep(1)  # the flood is under way: the instance's send buffer already holds replies
    net = f"10.50.{round_no}"
    sent = peer_heartbeats("--ip", net + ".{k}", "--count", str(PEER_HEARTBEATS),
                           "--rate", str(PEER_HEARTBEATS / (seconds - 2)))
    flooder_thread.join()
    drops = udp_drops(lab, target.host_index) - drops
    time.sleep(1)
    table = table_of(target.request("devices", "devices") or {})
    seen = set(table.get(COUNTED_PEER, {}).get("allIps", []))
    ips = {f"{net}.{k}" for k in range(PEER_HEARTBEATS)}
    return {"flood": flood_result, "sent": sent["sent"], "processed": len(seen & ips),
            "drops": drops}


# Runs in a lab host: announces the services given as JSON on argv[2] (a list of {"instance",
# "host", "addresses", "id", "name", "http"}, and "vary": true for one whose TXT changes every
# time, so that browsers resolve it again and again) every second from argv[1], the host's
# address, as unsolicited mDNS answers (PTR, SRV, TXT, and one A record per address), until killed.
RAW_ANNOUNCER = r"""
import json, socket, struct, sys, time
own, services = sys.argv[1], json.loads(sys.argv[2])
TYPE = ["_vobrent", "_tcp", "local"]
def name(labels):
    return b"".join(bytes([len(l.encode())]) + l.encode() for l in labels) + b"\0"
def rr(owner, rtype, rdata, flush=True):
    return owner + struct.pack("!HHIH", rtype, 0x8001 if flush else 1, 120, len(rdata)) + rdata
def answers(s, round):
    instance, host = name([s["instance"]] + TYPE), name([s["host"], "local"])
    items = [f"{k}={s[k]}" for k in ("id", "name", "http")] + ["v=1"]
    items += [f"n={round}"] if s.get("vary") else []
    txt = b"".join(bytes([len(t)]) + t for t in (i.encode() for i in items))
    out = [rr(name(TYPE), 12, instance, flush=False),
           rr(instance, 33, struct.pack("!HHH", 0, 0, 47418) + host),
           rr(instance, 16, txt)]
    out += [rr(host, 1, socket.inet_aton(a)) for a in s["addresses"]]
    return out
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("", 5353))  # mDNS answers come from port 5353
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
print("announcing", flush=True)
round = 0
while True:
    for s in services:
        rrs = answers(s, round)
        sock.sendto(struct.pack("!HHHHHH", 0, 0x8400, 0, len(rrs), 0, 0) + b"".join(rrs),
                    ("224.0.0.251", 5353))
    round += 1
    time.sleep(1)
"""

# Runs in a lab host: sends each heartbeat of argv[2] (a JSON list) to argv[1]:47418 (which may be
# 255.255.255.255) every second from port 47418 until killed.
REPEATED_HEARTBEATS = r"""
import json, socket, sys, time
target, beats = sys.argv[1], json.loads(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("0.0.0.0", 47418))
print("sending", flush=True)
while True:
    for hb in beats:
        s.sendto(json.dumps(hb, separators=(",", ":")).encode(), (target, 47418))
    time.sleep(1)
"""


def start_script(lab, i, code, *args):
    """Starts one of the scripts above in lab host i; returns its process once it has said that it
    runs (its stderr is printed when it ended instead)."""
    proc = lab.exec_popen(i, "/usr/bin/python3", "-c", code, *args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    first = proc.stdout.readline().strip()
    if not first:
        print(proc.stderr.read()[-2000:])
    return proc


def status_kib(pid, key):
    """A /proc/PID/status figure in KiB (VmRSS, VmHWM); 0 when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def set_firewall(lab, i, rules):
    """Replaces the host's test table with `rules` (nft syntax inside both chains)."""
    lab.exec(i, "nft", "delete", "table", "inet", "vobrent_test", check=False)
    if not rules:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".nft", delete=False) as f:
        f.write("table inet vobrent_test {\n"
                f"  chain input {{ type filter hook input priority 0; {rules} }}\n"
                f"  chain output {{ type filter hook output priority 0; {rules} }}\n"
                "}\n")
    try:
        lab.exec(i, "nft", "-f", f.name)
    finally:
        os.unlink(f.name)


def probe_arg(usage):
    """The probe's path, the script's one argument (None after printing `usage` when missing).

    Also makes SIGTERM end the script through its finally blocks, so that the lab comes down."""
    if len(sys.argv) != 2:
        print(usage)
        return None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return os.path.abspath(sys.argv[1])


def run_lab_script(usage, prefix, subnet, hosts, body):
    """The frame of a discovery lab script: needs root and the probe's path (the one argument),
    builds a lab of `hosts` hosts, runs body(lab, probe_path, started) where `started` is a list
    that collects what body starts (Probe, or a process with kill()), then stops those and tears
    the lab down. Returns the exit code."""
    from labrun import Lab, outcome, skip_unless_root
    skip_unless_root()
    probe_path = probe_arg(usage)
    if probe_path is None:
        return 2
    lab = Lab(prefix, subnet)
    started, begun = [], time.monotonic()
    try:
        lab.up(hosts)
        body(lab, probe_path, started)
    finally:
        for p in started:
            if isinstance(p, Probe):
                p.stop()
            else:
                p.kill()
                p.wait()
        lab.down()
    return outcome(begun)
