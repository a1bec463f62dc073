#!/usr/bin/env python3
"""A receiver with two addresses answers for good: a refusal, and an upload refused because an
earlier one from the same sender still waits for its user. The sender asks through one address
only, the receiver's user sees one prompt, and the sender's text says what happened (not that
every address was unreachable).

A sends, B (two addresses on its interface) receives; the test plays both users."""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lablib"))
sys.path.insert(0, HERE)
import labrun  # noqa: E402
import transfer_lab_test as xfer  # noqa: E402  (its sides and helpers; its main() does not run)

PREFIX, SUBNET = "vrf", "192.168.121"
SECOND_ADDRESS = SUBNET + ".200"
MIB = 1024 * 1024
REFUSED = "对方拒绝了此文件（或未在 120 秒内确认）"
STILL_PENDING = "对方仍有一个来自本机的传输在等待确认"
check = labrun.check


def failure_lines(a, since_text):
    """A's WARN lines about failed attempts written after the log held `since_text`. The log is
    written by a thread of its own, so the lines may reach the file a moment after the event: they
    are waited for up to 5 s."""
    def lines():
        return [l for l in a.log()[len(since_text):].splitlines() if " 失败: " in l and "ip=" in l]
    if labrun.within(lines, 5):
        time.sleep(0.5)  # lines queued with it, about other attempts, follow it into the file
    return lines()


def test_refusal(a, b, files):
    src = files["refused"]
    name = os.path.basename(src)
    ma, mb, log_before = a.inst.mark(), b.inst.mark(), a.log()
    a.call("send_file", {"id": "r1", "deviceId": b.id, "filePath": src})
    offers = xfer.answer_offers(b, mb, name, False, lambda: xfer.outcome(a.inst, "r1", ma))
    event, payload = xfer.final_event(a.inst, "r1", ma)
    check(event == "send-failed" and payload == {"error": REFUSED, "id": "r1"},
          f"a refusal ends the send with a truthful text: {event} {payload}")
    check(offers == 1 and len(b.inst.events_since(mb, ("incoming-transfer",))) == 1,
          f"B's user was asked once ({offers} offers)")
    lines = failure_lines(a, log_before)
    check(len(lines) == 1 and REFUSED in lines[0] and "尝试下一个" not in lines[0],
          f"A tried one address and did not move on: {lines}")
    rec = a.history("send")[-1]
    check(rec["fileName"] == name and rec["status"] == "failed", "A recorded a failed send")


def test_upload_still_pending(a, b, files):
    held, second = files["held"], files["second"]
    ma, mb = a.inst.mark(), b.inst.mark()
    # The first upload's body is all there; it now waits for B's user, who does not answer yet.
    a.call("send_file", {"id": "h1", "deviceId": b.id, "filePath": held})
    b.inst.wait_event("incoming-transfer", lambda p: p["name"] == os.path.basename(held), since=mb)
    labrun.wait_for(lambda: any(p["sent"] == p["total"] for p in xfer.progress_of(a.inst, "h1", ma)),
                    "the held upload's body sent")
    log_before = a.log()
    a.call("send_file", {"id": "d1", "deviceId": b.id, "filePath": second})
    event, payload = xfer.final_event(a.inst, "d1", ma)
    check(event == "send-failed" and payload == {"error": STILL_PENDING, "id": "d1"},
          f"a second upload while the first waits ends with a truthful text: {event} {payload}")
    lines = failure_lines(a, log_before)
    check(len(lines) == 1 and STILL_PENDING in lines[0] and "尝试下一个" not in lines[0],
          f"A tried one address and did not move on: {lines}")
    check([p["name"] for _, p in b.inst.events_since(mb, ("incoming-transfer",))]
          == [os.path.basename(held)], "B's user was only offered the held file")
    b.call("respond_incoming", {"mid": a.id, "accept": False})
    event, payload = xfer.final_event(a.inst, "h1", ma)
    check(event == "send-failed" and payload["error"] == REFUSED,
          f"the held upload, refused, ends with the refusal's text: {payload}")


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-refusal-lab-",
                                     ignore_cleanup_errors=True) as base:
        src = labrun.fresh_dir(base, "src")
        files = {
            "refused": xfer.write_random(os.path.join(src, "refused.bin"), 3 * MIB),
            "held": xfer.write_random(os.path.join(src, "held.bin"), 2 * MIB),
            "second": xfer.write_random(os.path.join(src, "second.bin"), 1 * MIB),
        }
        with labrun.Lab(PREFIX, SUBNET, 2) as lab:
            lab.exec(2, "ip", "addr", "add", SECOND_ADDRESS + "/24", "dev", "eth0")
            with xfer.two_sides(lab, base, program) as (a, b):
                both = {lab.addr(2), SECOND_ADDRESS}
                labrun.wait_for(lambda: both <= set((xfer.peer_entry(a, b) or {}).get("allIps", [])),
                                "A lists both of B's addresses", timeout=30)
                xfer.run_cases([
                    ("refusal", lambda: test_refusal(a, b, files)),
                    ("upload still pending", lambda: test_upload_still_pending(a, b, files)),
                ])
    labrun.finish("all refusal checks passed", started)


if __name__ == "__main__":
    main()
