#!/usr/bin/env python3
"""Two users logged in at once on one computer are two devices: each user's program (here
vobrent-headless, under its own uid with its own home) announces an id of its own, a peer lists
both, and a file sent to one user is offered to that user only and lands in that user's folder.

Only one program on a host can bind the heartbeat port UDP 47418: the user who starts second
runs without the UDP listener ("udpOk" false), still sends heartbeats (its peers, the first
user's program among them, hear it over UDP) and hears its peers over mDNS alone. The test pins
that as it is.

The uids have no entry in /etc/passwd: the program must need nothing but its environment."""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lablib"))
sys.path.insert(0, os.path.join(HERE, "..", "transport"))
import labrun  # noqa: E402
import transfer_lab_test as xfer  # noqa: E402  (its sides and helpers; its main() does not run)

PREFIX, SUBNET = "vus", "192.168.143"
USERS = {"ann": 60101, "bob": 60102}  # numeric uids that no passwd entry names
check = labrun.check


def as_user(uid):
    """The launcher that runs the program as `uid` (group `uid`, no supplementary groups)."""
    return ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")


def user_root(base, name, uid):
    """The user's own folders, owned by the user (the test runs as root)."""
    root = labrun.fresh_dir(base, name)
    labrun.user_dirs(root)
    os.makedirs(os.path.join(root, "runtime"), mode=0o700)
    for folder, _, files in os.walk(root):
        os.chown(folder, uid, uid)
        for f in files:
            os.chown(os.path.join(folder, f), uid, uid)
    return root


class User(xfer.Side):
    """One user's program in lab host 1, under the user's uid."""

    def __init__(self, lab, program, base, name):
        uid = USERS[name]
        self.name, self.uid = name, uid
        root = user_root(base, name, uid)
        # Side makes the XDG folders (already there and the user's own) and starts the program.
        self._runtime = os.path.join(root, "runtime")
        super().__init__(lab, 1, program, root, as_user(uid))

    def start(self):
        self.env["XDG_RUNTIME_DIR"] = self._runtime
        self.env["COMPUTERNAME"] = f"同一台电脑-{self.name}"
        super().start()

    def info(self):
        return self.call("get_self_info")


def listed(side, other_id):
    return [d for d in side.call("list_devices") if d["id"] == other_id]


def listed_with_port(side, other_id, port):
    found = listed(side, other_id)
    return found[0] if len(found) == 1 and found[0]["httpPort"] == port else None


def offers_since(side, since):
    return [p for _, p in side.inst.events_since(since, ("incoming-transfer",))]


def check_two_devices(lab, peer, ann, bob):
    check(ann.id != bob.id, f"the two users announce two ids ({ann.id}, {bob.id})")
    host = lab.addr(1)
    ports = {}
    for user in (ann, bob):
        labrun.wait_for(lambda: user.info()["mdnsOk"], f"{user.name}'s mDNS runs", timeout=30)
        ports[user.name] = user.inst.http_port()
        entry = labrun.wait_for(lambda: listed_with_port(peer, user.id, ports[user.name]),
                                f"the peer lists {user.name} with its port", timeout=30)
        check(entry["ip"] == host, f"the peer lists {user.name} at host 1's address: {entry}")
    check(ports["ann"] != ports["bob"], f"each user's program serves its own port: {ports}")
    # Listed for a while, each entry keeps its own port: nothing flips between the two.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        now = {u.name: [d["httpPort"] for d in listed(peer, u.id)] for u in (ann, bob)}
        if now != {"ann": [ports["ann"]], "bob": [ports["bob"]]}:
            check(False, f"the peer's entries keep their ports: {now}, expected {ports}")
            break
        time.sleep(0.5)
    else:
        check(True, "the peer's two entries keep their own ports for 5 s")


def check_udp_port_sharing(peer, ann, bob):
    """The first user holds UDP 47418; the second runs without the listener, and hears its peers
    (the other user's program among them) over mDNS alone."""
    a, b = ann.info(), bob.info()
    check(a["udpOk"] and not b["udpOk"],
          f"only the first user's program listens on UDP 47418 (udpOk {a['udpOk']}, {b['udpOk']})")
    check("UDP 端口 47418 监听失败（可能被占用）" in bob.log(),
          "the second user's log says that the UDP port is taken")
    for other in (peer, ann):
        entry = labrun.wait_for(lambda: listed(bob, other.id), "bob lists his peers", timeout=30)
        check(entry[0]["source"] == "mdns", f"bob hears of {other.id} over mDNS: {entry}")
    labrun.wait_for(lambda: listed(ann, bob.id), "ann lists bob's program", timeout=30)
    check(True, "ann lists bob's program on the same host")


def check_offer_reaches_only(lab, peer, target, other, src, key):
    mt, mo, mp = target.inst.mark(), other.inst.mark(), peer.inst.mark()
    peer.call("send_file", {"id": key, "deviceId": target.id, "filePath": src})
    xfer.answer_offers(target, mt, os.path.basename(src), True,
                       lambda: xfer.outcome(peer.inst, key, mp))
    event, payload = xfer.final_event(peer.inst, key, mp)
    check(event == "send-done", f"the send to {target.name} succeeds: {event} {payload}")
    check(len(offers_since(target, mt)) == 1, f"{target.name} was offered the file once")
    check(offers_since(other, mo) == [], f"{other.name} was offered nothing: {offers_since(other, mo)}")
    name = os.path.basename(src)
    check(name in target.inbox_files(), f"the file is in {target.name}'s folder")
    check(name not in other.inbox_files(), f"the file is not in {other.name}'s folder")
    stat = os.stat(os.path.join(target.inbox, name))
    check(stat.st_uid == target.uid, f"{target.name} owns the received file (uid {stat.st_uid})")


def main():
    program = labrun.program_arg()
    check(shutil.which("setpriv") is not None, "setpriv is installed")
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-two-users-lab-",
                                     ignore_cleanup_errors=True) as base:
        os.chmod(base, 0o755)  # the users reach their own folders below it
        src = labrun.fresh_dir(base, "src")
        files = {n: xfer.write_random(os.path.join(src, f"for-{n}.bin"), 300_000) for n in USERS}
        with labrun.Lab(PREFIX, SUBNET, 2) as lab:
            sides = []
            try:
                peer = xfer.Side(lab, 2, program, os.path.join(base, "peer"))
                sides.append(peer)
                ann = User(lab, program, base, "ann")
                sides.append(ann)
                labrun.wait_for(lambda: ann.info()["udpOk"], "ann's UDP listener runs")
                bob = User(lab, program, base, "bob")
                sides.append(bob)
                xfer.run_cases([
                    ("two devices", lambda: check_two_devices(lab, peer, ann, bob)),
                    ("one UDP port", lambda: check_udp_port_sharing(peer, ann, bob)),
                    ("a file for ann", lambda: check_offer_reaches_only(
                        lab, peer, ann, bob, files["ann"], "to-ann")),
                    ("a file for bob", lambda: check_offer_reaches_only(
                        lab, peer, bob, ann, files["bob"], "to-bob")),
                ])
            finally:
                for side in sides:
                    if side.inst and side.inst.proc.poll() is None:
                        side.inst.close(timeout=5)
    labrun.finish("two users on one host are two devices", started)


if __name__ == "__main__":
    main()
