#!/usr/bin/env python3
"""Transfers between two instances of the real program (vobrent-headless) in the test LAN: accept,
refuse, a folder batch with a missing file, cancellation, resume after the receiver was killed,
and a sender whose first address for the peer is dead.

A sends, B receives; the test plays both users over the headless protocol."""

import contextlib
import hashlib
import os
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402

PREFIX, SUBNET = "vxf", "192.168.95"
DEAD_IP = SUBNET + ".250"  # no lab host has it
MIB = 1024 * 1024
BIG = 64 * MIB  # about 10 s over the throttled link, well under a second without it
# A throttled A -> B link keeps a big transfer running long enough to interrupt it.
THROTTLE = ["tc", "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", "50mbit", "burst",
            "32kbit", "latency", "400ms"]
UNREACHABLE = "全部 IP 均不可达: "
REFUSED = "对方拒绝了此文件（或未在 120 秒内确认）"
check = labrun.check


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(4 * MIB), b""):
            h.update(piece)
    return h.hexdigest()


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n
    return path


class Side:
    """One instance with its user folders."""

    def __init__(self, lab, host, program, root, launcher=()):
        self.lab, self.host, self.program, self.launcher = lab, host, program, launcher
        self.env = labrun.user_dirs(root)
        self.inbox = labrun.inbox(self.env)
        self.inst = None
        self.start()

    def start(self):
        self.inst = labrun.Instance(self.lab, self.host, self.program, self.env, self.launcher)
        ok, info = self.inst.call("get_self_info")
        assert ok, info
        self.id = info["id"]

    def call(self, cmd, args=None):
        ok, result = self.inst.call(cmd, args)
        assert ok, f"{cmd}: {result}"
        return result

    def history(self, direction):
        """The records of one direction, oldest first."""
        return [r for r in self.call("get_history") if r["direction"] == direction]

    def log(self):
        return labrun.log_text(self.env, errors="replace")  # read while the program runs

    def inbox_files(self):
        return sorted(os.listdir(self.inbox)) if os.path.isdir(self.inbox) else []

    def partial(self, mid, name):
        return os.path.join(self.inbox, f".vobrent-incoming-{mid}-{name}")


@contextlib.contextmanager
def two_sides(lab, base, program, b_launcher=()):
    """A in lab host 1 and B in host 2 (started through `b_launcher`), each listing the other with
    its HTTP port; both are closed on leaving."""
    sides = []
    try:
        sides.append(Side(lab, 1, program, os.path.join(base, "a")))
        sides.append(Side(lab, 2, program, os.path.join(base, "b"), b_launcher))
        a, b = sides
        a.inst.http_port()
        b.inst.http_port()
        wait_peers(a, b)
        yield a, b
    finally:
        for s in sides:
            if s.inst and s.inst.proc.poll() is None:
                s.inst.close(timeout=5)


def run_cases(cases):
    """Runs each (title, case); an AssertionError fails its case and the run goes on."""
    for title, case in cases:
        print(f"-- {title}", flush=True)
        t0 = time.time()
        try:
            case()
        except AssertionError as e:
            traceback.print_exc()
            check(False, f"{title}: {e}")
        print(f"   ({time.time() - t0:.1f} s)", flush=True)


def peer_entry(side, other):
    for d in side.call("list_devices"):
        if d["id"] == other.id:
            return d
    return None


def wait_peers(a, b):
    for me, other in ((a, b), (b, a)):
        labrun.wait_for(lambda: (peer_entry(me, other) or {}).get("httpPort"),
                        f"{me.host} lists {other.host} with an HTTP port", timeout=30)


def outcome(inst, key, since=0):
    """The send-done or send-failed of the transfer or batch item `key` as (name, payload), or
    None while there is none."""
    got = inst.events_since(since, ("send-done", "send-failed"), lambda p: p["id"] == key)
    return got[0] if got else None


def final_event(inst, key, since=0, timeout=60):
    def find():
        got = outcome(inst, key, since)
        if not got and inst.proc.poll() is not None:
            raise AssertionError(f"the sender ended (exit status {inst.proc.returncode}) before "
                                 f"the outcome of {key}")
        return got
    return labrun.wait_for(find, f"outcome of {key}", timeout=timeout, interval=0.05)


def answer_offers(b, since, name, accept, until, timeout=60):
    """Plays B's user: answers every offer of `name` made after `since` until until() holds (a
    send that fails on one of the peer's addresses offers the file again through the next)."""
    answered = []

    def answer_new_offers():
        if until():
            return True
        offers = b.inst.events_since(since, ("incoming-transfer",), lambda p: p["name"] == name)
        for _, offer in offers[len(answered):]:
            b.inst.call("respond_incoming", {"mid": offer["mid"], "accept": accept})
            answered.append(offer)
        return False
    labrun.wait_for(answer_new_offers, f"offers of {name} to end", timeout=timeout, interval=0.05)
    return len(answered)


def send_accepted(a, b, src, key, timeout=60):
    """A sends `src` to B, whose user accepts it; A's final (event, payload)."""
    ma, mb = a.inst.mark(), b.inst.mark()
    a.call("send_file", {"id": key, "deviceId": b.id, "filePath": src})
    answer_offers(b, mb, os.path.basename(src), True, lambda: outcome(a.inst, key, ma), timeout)
    return final_event(a.inst, key, ma, timeout)


def about(field, value):
    """A payload predicate: an object whose `field` is `value` (devices-changed carries a list)."""
    return lambda p: isinstance(p, dict) and p.get(field) == value


def about_batch(batch):
    return lambda p: about("batch", batch)(p) or about("batchId", batch)(p)


def progress_of(inst, key, since=0):
    return [p for _, p in inst.events_since(since, ("send-progress",), lambda p: p["id"] == key)]


def throttle(lab, on):
    if on:
        lab.exec(1, *THROTTLE)
    else:
        lab.exec(1, "tc", "qdisc", "del", "dev", "eth0", "root", check=False)


def leftover_ends(b, mid, name, since):
    """A send cut off mid-body ends its offer at B by itself: the page hears that the sender has
    gone, no answer is taken any more, and the unaccepted partial file is gone."""
    labrun.wait_for(lambda: b.inst.events_since(since, ("incoming-transfer",),
                                                lambda p: p["name"] == name), "offer reached B")
    ended = b.inst.wait_event("incoming-ended", lambda p: p["name"] == name, timeout=30,
                              since=since)
    check(ended["reason"] == "sender-gone" and ended["mid"] == mid,
          f"B's page hears that the sender of {name} has gone ({ended})")
    answer = b.inst.call("respond_incoming", {"mid": mid, "accept": False})
    check(answer == (False, "没有待确认的传输"), f"the ended offer takes no answer ({answer})")
    labrun.wait_for(lambda: not os.path.exists(b.partial(mid, name)), "partial file removed")


# ---- the cases -------------------------------------------------------------------------------

def test_send_and_accept(a, b, files):
    src = files["accept"]
    name = os.path.basename(src)
    ma, mb = a.inst.mark(), b.inst.mark()
    a.call("send_file", {"id": "t1", "deviceId": b.id, "filePath": src})
    offers = answer_offers(b, mb, name, True, lambda: outcome(a.inst, "t1", ma))
    event, done = final_event(a.inst, "t1", ma)
    check(offers == 1 and event == "send-done", f"one offer, accepted: {event} {done}")
    check(list(done) == ["hash", "id", "ok", "path"] and done["ok"] is True,
          "send-done carries hash, id, ok, path in that order, ok true")
    offer = b.inst.wait_event("incoming-transfer", lambda p: p["name"] == name, since=mb)
    a_ip = a.lab.addr(a.host)
    check(offer == {"dir": b.inbox, "ip": a_ip, "mid": a.id, "name": name,
                    "size": os.path.getsize(src)},
          "incoming-transfer names A's address and id, the file, its size and B's save folder")
    check(b.inst.events_since(mb, ("incoming-done",)) ==
          [("incoming-done", {"ip": a_ip, "mid": a.id, "name": name,
                              "size": os.path.getsize(src)})],
          "one incoming-done for the file")
    dest = os.path.join(b.inbox, name)
    check(done["path"] == dest and os.path.exists(dest) and sha256(dest) == sha256(src),
          "the file lies under its own name in B's save folder, byte-identical")

    events = a.inst.events_since(ma, ("send-progress", "send-done"), lambda p: p["id"] == "t1")
    sent = [p["sent"] for e, p in events if e == "send-progress"]
    check(events[-1][0] == "send-done" and sent == sorted(sent) and sent[-1] == os.path.getsize(src)
          and all(p["total"] == os.path.getsize(src) for e, p in events if e == "send-progress"),
          f"send-progress rises to the size before send-done ({len(sent)} events)")

    sent_rec = a.history("send")[-1]
    recv_rec = b.history("recv")[-1]
    check(sent_rec["fileName"] == name and sent_rec["status"] == "success"
          and sent_rec["hash"] == done["hash"] and sent_rec["resumed"] is False
          and sent_rec["size"] == os.path.getsize(src)
          and sent_rec["deviceName"] == peer_entry(a, b)["name"],
          f"A's history: a successful send record ({sent_rec})")
    check(recv_rec["fileName"] == name and recv_rec["deviceName"] == a.id
          and recv_rec["status"] == "success"
          and recv_rec["hash"] == done["hash"] and recv_rec["resumed"] is False,
          f"B's history: a successful recv record with A's id ({recv_rec})")


def test_refuse(a, b, files):
    src = files["refuse"]
    name = os.path.basename(src)
    ma, mb = a.inst.mark(), b.inst.mark()
    before = len(b.history("recv"))
    a.call("send_file", {"id": "t2", "deviceId": b.id, "filePath": src})
    answer_offers(b, mb, name, False, lambda: outcome(a.inst, "t2", ma))
    event, payload = final_event(a.inst, "t2", ma)
    check(event == "send-failed" and payload == {"error": REFUSED, "id": "t2"},
          f"a refusal ends in send-failed with the refusal's text: {payload}")
    check(not [f for f in b.inbox_files() if name in f],
          "B's save folder holds neither a partial nor a final file")
    check(not b.inst.events_since(mb, ("incoming-done",)) and len(b.history("recv")) == before,
          "B: no incoming-done, no history record")
    rec = a.history("send")[-1]
    check(rec["fileName"] == name and rec["status"] == "failed" and rec["hash"] == "",
          "A's history: a failed send record without hash")


def test_batch_with_missing_file(a, b, files):
    missing = os.path.join(os.path.dirname(files["batch0"]), "missing.bin")
    paths = [files["batch0"], missing, files["batch2"]]
    ma, mb = a.inst.mark(), b.inst.mark()
    sends_before = len(a.history("send"))
    a.call("send_files", {"batchId": "b1", "deviceId": b.id, "filePaths": paths})
    batch_over = lambda: a.inst.events_since(ma, ("batch-done",), lambda p: p["batchId"] == "b1")
    for p in (paths[0], paths[2]):
        answer_offers(b, mb, os.path.basename(p), True,
                      lambda p=p: batch_over() or outcome(a.inst, f"b1:{paths.index(p)}", ma))
    labrun.wait_for(batch_over, "batch-done")

    ours = a.inst.events_since(ma, None, about_batch("b1"))
    finals = [(e, p) for e, p in ours if e != "send-progress"]
    check([(e, p.get("index")) for e, p in finals] ==
          [("send-done", 0), ("send-failed", 1), ("send-done", 2), ("batch-done", None)],
          f"done 0, failed 1, done 2, batch-done: {[(e, p.get('index')) for e, p in finals]}")
    done0, failed1, done2, bdone = (p for _, p in finals)
    check(list(done0) == ["batch", "hash", "id", "index", "ok", "path"]
          and done0["id"] == "b1:0" and done2["id"] == "b1:2" and done0["ok"] and done2["ok"],
          "batch items' send-done: keys in order, ids b1:0 and b1:2, ok")
    check(list(failed1) == ["batch", "error", "id", "index"] and failed1["id"] == "b1:1"
          and failed1["error"].startswith(UNREACHABLE) and "No such file" in failed1["error"],
          f"the missing file: send-failed b1:1 with the system's text ({failed1['error']})")
    check(bdone == {"batchId": "b1", "total": 3}, "batch-done last, total 3")
    # Each item's progress comes between the previous item's outcome and its own.
    position = {("final", p.get("index")): i for i, (e, p) in enumerate(ours) if e != "send-progress"}
    in_order = True
    for i, (e, p) in enumerate(ours):
        if e == "send-progress":
            k = p["index"]
            in_order &= p["id"] == f"b1:{k}" and k != 1 and position[("final", k)] > i
            in_order &= k == 0 or position[("final", k - 1)] < i
    check(in_order and any(e == "send-progress" for e, _ in ours), "per-item progress in item order")
    for k in (0, 2):
        dest = os.path.join(b.inbox, os.path.basename(paths[k]))
        check(os.path.exists(dest) and sha256(dest) == sha256(paths[k]),
              f"item {k} arrived byte-identical")
    check(len(a.history("send")) == sends_before, "a batch writes no send record on A")


def test_cancel_single(lab, a, b, files):
    src = files["big"]
    name = os.path.basename(src)
    ma, mb = a.inst.mark(), b.inst.mark()
    throttle(lab, True)
    try:
        sends_before = len(a.history("send"))
        a.call("send_file", {"id": "c1", "deviceId": b.id, "filePath": src})
        a.inst.wait_event("send-progress", lambda p: p["id"] == "c1" and p["sent"] >= 12 * MIB,
                          since=ma)
        a.call("cancel_send", {"id": "c1"})
        after = a.inst.last_mark
        time.sleep(3)  # a send still running would report progress about every 0.7 s
        check(not a.inst.events_since(after, predicate=about("id", "c1")),
              "after cancel_send: no further event for c1")
        check(not a.inst.events_since(ma, ("send-done", "send-failed"), lambda p: p["id"] == "c1"),
              "no send-done or send-failed for c1")
        check(len(a.history("send")) == sends_before, "no history record for the cancelled send")
    finally:
        throttle(lab, False)
    leftover_ends(b, a.id, name, mb)
    check(not [f for f in b.inbox_files() if name in f], "B keeps nothing of the cancelled file")


def test_cancel_batch(lab, a, b, files):
    paths = [files["big"], files["batch0"], files["batch2"]]
    ma, mb = a.inst.mark(), b.inst.mark()
    throttle(lab, True)
    try:
        a.call("send_files", {"batchId": "cb", "deviceId": b.id, "filePaths": paths})
        a.inst.wait_event("send-progress", lambda p: p["id"] == "cb:0" and p["sent"] >= 8 * MIB,
                          since=ma)
        a.call("cancel_send", {"id": "cb:0"})  # an item id names no send
        after_item = a.inst.last_mark
        check(bool(a.inst.wait_event("send-progress", lambda p: p["id"] == "cb:0", since=after_item)),
              "cancel_send with an item id stops nothing: progress goes on")
        a.call("cancel_send", {"id": "cb"})
        after = a.inst.last_mark
        time.sleep(3)
        check(not a.inst.events_since(after, predicate=about_batch("cb")),
              "after cancel_send of the batch: no further event")
        check(not a.inst.events_since(ma, ("send-done", "send-failed", "batch-done"),
                                      about_batch("cb")),
              "no item outcome and no batch-done")
    finally:
        throttle(lab, False)
    leftover_ends(b, a.id, os.path.basename(paths[0]), mb)
    later = [p["name"] for _, p in b.inst.events_since(mb, ("incoming-transfer",))]
    check(later == [os.path.basename(paths[0])], f"the later items were never offered ({later})")


def test_resume_after_receiver_killed(lab, a, b, files):
    src = files["big"]
    name = os.path.basename(src)
    partial = b.partial(a.id, name)
    ma, mb = a.inst.mark(), b.inst.mark()
    throttle(lab, True)
    try:
        a.call("send_file", {"id": "r1", "deviceId": b.id, "filePath": src})
        b.inst.wait_event("incoming-transfer", lambda p: p["name"] == name, since=mb)
        b.call("respond_incoming", {"mid": a.id, "accept": True})
        labrun.wait_for(lambda: os.path.exists(partial) and os.path.getsize(partial) >= 16 * MIB,
                        "16 MiB in B's partial file", timeout=60)
        b.inst.kill()
        held = os.path.getsize(partial)
        event, payload = final_event(a.inst, "r1", ma)
        check(event == "send-failed" and payload["error"].startswith(UNREACHABLE + "网络中断: "),
              f"killing B fails A's send with a broken connection: {payload}")
    finally:
        throttle(lab, False)
    check(0 < held < BIG, f"B left a partial file of {held} bytes")

    b.start()
    b.inst.http_port()
    wait_peers(a, b)
    ma, mb = a.inst.mark(), b.inst.mark()
    a.call("send_file", {"id": "r2", "deviceId": b.id, "filePath": src})
    answer_offers(b, mb, name, True, lambda: outcome(a.inst, "r2", ma))
    event, done = final_event(a.inst, "r2", ma)
    check(event == "send-done" and done["ok"], f"the second send succeeds: {event} {done}")
    sent = [p["sent"] for p in progress_of(a.inst, "r2", ma)]
    check(sent and sent[0] > held and sent[0] - held <= 4 * MIB,
          f"it starts from the partial file: first progress {sent[:1]} after {held} bytes held")
    dest = os.path.join(b.inbox, name)
    check(done["path"] == dest and sha256(dest) == sha256(src) and not os.path.exists(partial),
          "the resumed file is byte-identical and the partial file is gone")
    rec = b.history("recv")[-1]
    check(rec["fileName"] == name and rec["resumed"] is True and rec["hash"] == done["hash"],
          f"B's history records the file as resumed ({rec})")
    os.remove(dest)


def test_dead_first_address(a, b, files, b_addr):
    src = files["accept"]
    name = os.path.basename(src)
    b.call("set_fixed_ip", {"ip": DEAD_IP})
    # B now announces the dead address; its real one stays among the addresses A has heard.
    def listed_under_dead_address():
        d = peer_entry(a, b)
        return d and d["ip"] == DEAD_IP and b_addr in d["allIps"]
    labrun.wait_for(listed_under_dead_address, "A lists B under the announced dead address",
                    timeout=30)
    ma, mb = a.inst.mark(), b.inst.mark()
    a.call("send_file", {"id": "d1", "deviceId": b.id, "filePath": src})
    answer_offers(b, mb, name, True, lambda: outcome(a.inst, "d1", ma))
    event, done = final_event(a.inst, "d1", ma)
    check(event == "send-done" and done["ok"], f"the send reaches B through its second address: {done}")
    logged = f"ip={DEAD_IP} 失败: 无法连接设备: "
    labrun.within(lambda: logged in a.log(), 5)  # the log reaches its file from its own thread
    check(logged in a.log(), "A logged the failed first address")
    check(len(b.inst.events_since(mb, ("incoming-transfer",))) == 1, "B was offered the file once")
    check(sha256(done["path"]) == sha256(src), "and the file is byte-identical")


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-transfer-lab-",
                                     ignore_cleanup_errors=True) as base:
        src = labrun.fresh_dir(base, "src")
        files = {
            "accept": write_random(os.path.join(src, "季度 报告.bin"), 20 * MIB + 123),
            "refuse": write_random(os.path.join(src, "refused.bin"), 3 * MIB),
            "batch0": write_random(os.path.join(src, "photo-0.jpg"), 1 * MIB + 7),
            "batch2": write_random(os.path.join(src, "photo-2.jpg"), 5 * MIB),
            "big": write_random(os.path.join(src, "big.bin"), BIG),
        }
        with labrun.Lab(PREFIX, SUBNET, 2) as lab, two_sides(lab, base, program) as (a, b):
            run_cases([
                ("send and accept", lambda: test_send_and_accept(a, b, files)),
                ("refuse", lambda: test_refuse(a, b, files)),
                ("batch with a missing file", lambda: test_batch_with_missing_file(a, b, files)),
                ("cancel a single send", lambda: test_cancel_single(lab, a, b, files)),
                ("cancel a batch", lambda: test_cancel_batch(lab, a, b, files)),
                ("resume after the receiver was killed",
                 lambda: test_resume_after_receiver_killed(lab, a, b, files)),
                ("dead first address", lambda: test_dead_first_address(a, b, files, lab.addr(2))),
            ])
            codes = [s.inst.close() for s in (a, b)]
            check(codes == [0, 0], f"both programs end with 0 when their input closes ({codes})")
            for s in (a, b):
                if s.inst.proc.returncode:
                    print("".join(s.inst.stderr)[-3000:])
    labrun.finish("all transfer checks passed", started)


if __name__ == "__main__":
    main()
