#!/usr/bin/env python3
"""A receiver killed right after it answered 200 to an upload keeps that upload's history record.

An upload's 200 tells the sender that the file arrived; the record that the receiver made of it
must then already be in history.json, where a SIGKILL cannot take it away. A raw upload (curl)
from a second lab host goes to the headless program, whose user accepts at once; the moment curl
has the answer the receiver is killed, its history.json is read, and the program is started
again on the same folders."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402

PREFIX, SUBNET = "vsh", "192.168.115"
ROUNDS = 3
MID = "lab-sender"
check = labrun.check


def start_receiver(lab, program, env):
    inst = labrun.Instance(lab, 2, program, env)
    return inst, inst.http_port()


def upload(lab, addr, port, path):
    """Starts a raw POST /upload of `path` from host 1; curl prints the body, then the status."""
    name = os.path.basename(path)
    url = (f"http://{addr}:{port}/upload?mid={MID}&name={name}"
           f"&size={os.path.getsize(path)}&resume=false")
    return lab.exec_popen(1, "curl", "-sS", "-H", "Expect:", "-X", "POST", "--data-binary",
                          f"@{path}", "-w", "\n%{http_code}", url,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def history_file(env):
    path = os.path.join(env["XDG_CONFIG_HOME"], labrun.APP, "history.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


def main():
    program = labrun.program_arg()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vobrent-history-lab-") as base, \
            labrun.Lab(PREFIX, SUBNET, 2) as lab:
        env = labrun.user_dirs(os.path.join(base, "receiver"))
        addr = lab.addr(2)
        inst = None
        try:
            inst, port = start_receiver(lab, program, env)
            for i in range(ROUNDS):
                name = f"kill-after-200-{i}.bin"
                src = os.path.join(base, name)
                with open(src, "wb") as f:
                    f.write(os.urandom(64 * 1024 + i))
                since = inst.mark()
                curl = upload(lab, addr, port, src)
                offer = inst.wait_event("incoming-transfer", lambda p: p["name"] == name,
                                        since=since)
                inst.call("respond_incoming", {"mid": offer["mid"], "accept": True})
                out, err = curl.communicate(timeout=30)
                inst.kill()  # at once: the sender has been told that the file arrived
                body, _, status = out.rpartition("\n")
                check(status == "200" and json.loads(body)["ok"] is True,
                      f"round {i}: the upload was answered 200 ok ({status} {body} {err})")
                names = [r["fileName"] for r in history_file(env)]
                check(names == [f"kill-after-200-{k}.bin" for k in range(i + 1)],
                      f"round {i}: history.json holds the record after SIGKILL ({names})")

                inst, port = start_receiver(lab, program, env)
                got = inst.call("get_history")[1]
                check([r["fileName"] for r in got][-1:] == [name]
                      and got[-1]["deviceName"] == MID and got[-1]["direction"] == "recv",
                      f"round {i}: the restarted program lists the record")
            code = inst.close()
            check(code == 0, f"the program ends with 0 when its input closes ({code})")
        finally:
            if inst and inst.proc.poll() is None:
                inst.kill()
    labrun.finish("history record survives a kill after the 200", started)


if __name__ == "__main__":
    main()
