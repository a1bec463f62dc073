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
