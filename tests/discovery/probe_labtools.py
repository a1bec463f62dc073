"""For the lab tests of the /ping probe with instances of the program: mDNS records announced by a
lab host with python3-zeroconf (services of the program's type that name any id, name, HTTP port
and address, as a hostile host on the LAN may announce them), and an instance's device list."""
import json
import subprocess

import labrun

# Runs in a lab host: announces the records given as JSON on argv[1] (a list of {"instance",
# "server", "address", "id", "name", "http"}), prints "announced" and keeps them until killed.
ANNOUNCER = r"""
import asyncio, json, socket, sys
from zeroconf import IPVersion
from zeroconf.asyncio import AsyncServiceInfo, AsyncZeroconf
TYPE = "_vobrent._tcp.local."
records = json.loads(sys.argv[1])
async def main():
    azc = AsyncZeroconf(ip_version=IPVersion.V4Only)
    infos = [AsyncServiceInfo(TYPE, f"{r['instance']}.{TYPE}", port=47418,
                              addresses=[socket.inet_aton(r["address"])], server=r["server"],
                              properties={"id": r["id"], "name": r["name"], "v": "1",
                                          "http": str(r["http"])})
             for r in records]
    tasks = await asyncio.gather(*(azc.async_register_service(i, cooperating_responders=True)
                                   for i in infos))
    await asyncio.gather(*tasks)
    print("announced", flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
"""


class Announcer:
    """A python3-zeroconf process in lab host `i` that announces `records` until stop()."""

    def __init__(self, lab, i, records):
        self.proc = lab.exec_popen(i, "/usr/bin/python3", "-c", ANNOUNCER, json.dumps(records),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.ok = self.proc.stdout.readline().strip() == "announced"
        if not self.ok:
            self.proc.kill()
            print(self.proc.stderr.read()[-2000:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def listed(inst):
    """The instance's device list as {id: device}; empty when it does not answer."""
    ok, devices = inst.call("list_devices")
    return {d["id"]: d for d in devices} if ok else {}


def within(fn, timeout):
    """Whether fn() turns true within `timeout` s, asked twice a second (a device list each)."""
    return labrun.within(fn, timeout, interval=0.5)
