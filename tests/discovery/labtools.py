"""Running discovery probes in the test LAN (shared by the lab test and the benchmark).

Everything that broadcasts or multicasts runs through `lab exec`, inside the lab's namespaces.
"""
import json
import os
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
