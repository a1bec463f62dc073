#!/usr/bin/env python3
"""The receiver started again at once, on the port that its earlier run's connections still hold:
after a SIGKILL with an upload waiting for the user's answer, and after a normal quit right after
a transfer to a sender that keeps its connection open. Each time the connection that the old
process closed first stays in TIME_WAIT for a minute.

A sends, B receives and is restarted."""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402
from transfer_lab_test import (MIB, final_event, peer_entry, run_cases,  # noqa: E402
                               send_accepted, sha256, two_sides, wait_peers, write_random)

PREFIX, SUBNET = "vrc", "192.168.111"
check = labrun.check

# An HTTP/1.1 client that keeps its connection, as a phone client may: /ping, /status and an
# upload on one connection, then it waits for the server to close it and closes its end.
KEEP_ALIVE_SENDER = r"""
import http.client, sys
host, port, name, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
c = http.client.HTTPConnection(host, port, timeout=60)
for target in ("/ping", "/status?mid=keep-alive&name=" + name):
    c.request("GET", target)
    c.getresponse().read()
c.request("POST", f"/upload?mid=keep-alive&name={name}&size={size}&resume=false", body=b"k" * size)
r = c.getresponse()
r.read()
print("answer", r.status, flush=True)
c.sock.recv(1)
c.close()
print("closed", flush=True)
"""


def status_from(lab, host, url):
    """GET `url` from lab host `host`; the decoded JSON answer, or None without one."""
    code = ("import sys, urllib.request\n"
            "print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())")
    got = lab.exec(host, "python3", "-c", code, url, check=False)
    return json.loads(got.stdout) if got.returncode == 0 else None


def restart_on_same_port(b, port):
    """Starts B again at once; True when it listens on `port` within a second of answering its
    first command (the old connections' TIME_WAIT lasts a minute)."""
    b.start()
    t0 = time.time()
    try:
        labrun.wait_for(lambda: b.call("get_self_info")["httpPort"] == port,
                        f"B listens on {port} again", timeout=1, interval=0.02)
    except AssertionError as e:
        print(f"   {e}; B's log ends:\n{b.log()[-600:]}", flush=True)
        return False
    print(f"   listening again {time.time() - t0:.2f} s after start-up", flush=True)
    return True


def test_kill_while_an_upload_waits(lab, a, b, src):
    name = os.path.basename(src)
    size = os.path.getsize(src)
    port = b.call("get_self_info")["httpPort"]
    partial = b.partial(a.id, name)
    ma, mb = a.inst.mark(), b.inst.mark()
    a.call("send_file", {"id": "k1", "deviceId": b.id, "filePath": src})
    b.inst.wait_event("incoming-transfer", lambda p: p["name"] == name, since=mb)
    # The whole body is in; the upload waits for B's user, who does not answer.
    labrun.wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) == size,
                    "the whole body in B's partial file", timeout=60)
    b.inst.kill()
    check(restart_on_same_port(b, port), f"after SIGKILL B listens on its port {port} again")
    event, _ = final_event(a.inst, "k1", ma)
    check(event == "send-failed", f"A's send ends when B goes ({event})")

    query = urllib.parse.urlencode({"mid": a.id, "name": name})
    got = status_from(lab, 1, f"http://{lab.addr(2)}:{port}/status?{query}")
    check(got == {"received": size}, f"/status reports the partial file ({got})")

    wait_peers(a, b)
    event, done = send_accepted(a, b, src, "k2")
    check(event == "send-done" and done["ok"], f"the resend succeeds: {event} {done}")
    dest = os.path.join(b.inbox, name)
    check(done.get("path") == dest and sha256(dest) == sha256(src) and not os.path.exists(partial),
          "the resumed file is byte-identical and the partial file is gone")
    rec = b.history("recv")[-1]
    check(rec["fileName"] == name and rec["resumed"] is True, f"B records it as resumed ({rec})")


def test_quit_right_after_a_transfer(lab, a, b, src):
    port = b.call("get_self_info")["httpPort"]
    mb = b.inst.mark()
    client = lab.exec_popen(1, "python3", "-c", KEEP_ALIVE_SENDER, lab.addr(2), str(port),
                            "ka.bin", str(64 * 1024), stdout=subprocess.PIPE)
    try:
        offer = b.inst.wait_event("incoming-transfer", lambda p: p["name"] == "ka.bin", since=mb)
        b.call("respond_incoming", {"mid": offer["mid"], "accept": True})
        answer = client.stdout.readline().strip()
        check(answer == "answer 200", f"the keep-alive sender's upload is stored ({answer})")
        code = b.inst.close()
        check(code == 0, f"B quits normally ({code})")
        check(client.stdout.readline().strip() == "closed", "the sender closes after B")
    finally:
        client.kill()
        client.wait()
    restarted_ms = time.time() * 1000
    check(restart_on_same_port(b, port), f"after a quit B listens on its port {port} again")

    wait_peers(a, b)
    # A's entry from before the quit names the same port too: a sighting of B since the restart
    # that names the port is what a send may rely on.
    def seen_since_restart():
        entry = peer_entry(a, b)
        return entry and entry["httpPort"] == port and entry["lastSeenMs"] >= restarted_ms
    labrun.wait_for(seen_since_restart, "A lists the restarted B with its port", timeout=30)
    event, done = send_accepted(a, b, src, "q1")
    check(event == "send-done" and done["ok"] and sha256(done["path"]) == sha256(src),
          f"B serves again: a send arrives byte-identical ({event})")


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-restart-lab-",
                                     ignore_cleanup_errors=True) as base:
        src_dir = labrun.fresh_dir(base, "src")
        waiting = write_random(os.path.join(src_dir, "waiting.bin"), 8 * MIB + 5)
        after = write_random(os.path.join(src_dir, "after.bin"), 1 * MIB + 3)
        with labrun.Lab(PREFIX, SUBNET, 2) as lab, two_sides(lab, base, program) as (a, b):
            run_cases([
                ("SIGKILL while an upload waits for the answer",
                 lambda: test_kill_while_an_upload_waits(lab, a, b, waiting)),
                ("quit right after a transfer",
                 lambda: test_quit_right_after_a_transfer(lab, a, b, after)),
            ])
    labrun.finish("all restart checks passed", started)


if __name__ == "__main__":
    main()
