#!/usr/bin/env python3
"""Heartbeat datagrams from forged IPv4 source addresses, for the discovery tests in the test LAN.

A raw socket (IP_HDRINCL) writes the IPv4 and UDP headers itself, so each datagram can carry a
source address that no host holds: a receiver's replies to it then wait on ARP look-ups that
nobody answers. Python 3 standard library only.

Run it ONLY inside a lab host (`lab exec HOST python3 /abs/path/forged_heartbeats.py ...`): it
refuses to send from the machine's own network namespace.

    forged_heartbeats.py --sources 192.168.141.60-192.168.141.249 [--to ADDR] [--ids N]
                         [--first-id K] [--id-prefix TEXT] [--name TEXT] [--ip TEXT]
                         [--http PORT] [--u 0|1] [--rate R] [--duration S] [--count N]
                         [--sport PORT] [--dport PORT]

Datagram k (from 0) comes from source address k mod S of the range and carries id number
first-id + (k mod N), written "<id-prefix><number, 6 digits>"; without --ids every datagram has a
new id. In --name and --ip, "{n}" stands for the id's number and "{source}" for the datagram's
source address; an empty --ip (the default) makes the receiver store the source address. The
destination is 255.255.255.255 unless --to names one. It sends at --rate datagrams a second (0: as
fast as it can) until --duration seconds or --count datagrams, whichever comes first, then prints
one JSON line: {"sent": .., "failed": .., "seconds": ..}.

As a module: heartbeat(), packet() and send() do the same for a test's own schedule.
"""
import argparse
import ipaddress
import json
import os
import socket
import struct
import sys
import time

DISCOVERY_PORT = 47418
# Each forged source that a receiver answers takes one entry of the kernel's neighbour table while
# its ARP look-up is pending. That table is one for the whole machine (1,024 entries across every
# network namespace), so a flood keeps well below it and leaves room for the other labs.
MAX_SOURCES = 256


def heartbeat(device_id, name, ip="", http=0, u=0):
    """The datagram's payload: compact JSON, keys in byte order, non-ASCII as UTF-8."""
    hb = {"http": http, "id": device_id, "ip": ip, "name": name, "u": u, "v": 1}
    return json.dumps(hb, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def checksum(data):
    """The Internet checksum (RFC 1071) of `data`."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def packet(source, destination, payload, sport=DISCOVERY_PORT, dport=DISCOVERY_PORT, ident=0):
    """One IPv4 packet holding one UDP datagram, both checksums filled in."""
    src, dst = socket.inet_aton(source), socket.inet_aton(destination)
    udp_len = 8 + len(payload)
    pseudo = src + dst + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    udp_sum = checksum(pseudo + udp) or 0xFFFF  # 0 would mean "no checksum"
    udp = udp[:6] + struct.pack("!H", udp_sum) + udp[8:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, ident & 0xFFFF, 0, 64,
                         socket.IPPROTO_UDP, 0, src, dst)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp


def address_range(text):
    """The addresses of "A.B.C.D" or "FIRST-LAST" (inclusive), in order."""
    first, _, last = text.partition("-")
    lo, hi = ipaddress.IPv4Address(first.strip()), ipaddress.IPv4Address((last or first).strip())
    if hi < lo:
        raise ValueError(f"empty address range {text!r}")
    count = int(hi) - int(lo) + 1
    if count > MAX_SOURCES:
        raise ValueError(f"{count} source addresses: at most {MAX_SOURCES}")
    return [str(lo + k) for k in range(count)]


def in_lab_namespace():
    """True inside a named network namespace (a lab host: `ip netns` names each one under
    /run/netns), false in the machine's own, which has no name there."""
    own = os.stat("/proc/self/ns/net")
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for name in names:
        try:
            st = os.stat(os.path.join("/run/netns", name))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (own.st_dev, own.st_ino):
            return True
    return False


def raw_socket():
    if not in_lab_namespace():
        raise SystemExit("forged_heartbeats: run me inside a lab host (lab exec), never outside")
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)  # IP_HDRINCL implied
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return s


def send(datagrams, rate=0.0, duration=None):
    """Sends (source, destination, payload, sport, dport) tuples from an iterable at `rate` a
    second (0: as fast as it can) for at most `duration` seconds. Returns {"sent", "failed",
    "seconds"}; a send that the kernel refuses counts as failed."""
    s = raw_socket()
    sent = failed = 0
    start = time.monotonic()
    try:
        for k, (source, destination, payload, sport, dport) in enumerate(datagrams):
            now = time.monotonic()
            if duration is not None and now - start >= duration:
                break
            if rate:
                ahead = start + k / rate - now
                if ahead > 0:
                    time.sleep(ahead)
            try:
                s.sendto(packet(source, destination, payload, sport, dport, k), (destination, 0))
                sent += 1
            except OSError:
                failed += 1
    finally:
        s.close()
    return {"sent": sent, "failed": failed, "seconds": round(time.monotonic() - start, 3)}


def schedule(sources, to="255.255.255.255", ids=0, first_id=0, id_prefix="forged-",
             name="Forged {n}", ip="", http=0, u=0, count=None, sport=DISCOVERY_PORT,
             dport=DISCOVERY_PORT):
    """The datagrams of the command line's plan (see the module's text), endless without count."""
    k = 0
    while count is None or k < count:
        source = sources[k % len(sources)]
        n = first_id + (k % ids if ids else k)
        fields = {"n": n, "source": source}
        payload = heartbeat(f"{id_prefix}{n:06d}", name.format(**fields), ip.format(**fields),
                            http, u)
        yield source, to, payload, sport, dport
        k += 1


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sources", required=True, type=address_range,
                   help='forged source addresses: "A.B.C.D" or "FIRST-LAST"')
    p.add_argument("--to", default="255.255.255.255", help="destination address")
    p.add_argument("--ids", type=int, default=0, help="distinct ids (0: a new id every time)")
    p.add_argument("--first-id", type=int, default=0)
    p.add_argument("--id-prefix", default="forged-")
    p.add_argument("--name", default="Forged {n}")
    p.add_argument("--ip", default="")
    p.add_argument("--http", type=int, default=0)
    p.add_argument("--u", type=int, default=0)
    p.add_argument("--rate", type=float, default=1000.0, help="datagrams a second (0: no pause)")
    p.add_argument("--duration", type=float, help="seconds")
    p.add_argument("--count", type=int, help="datagrams")
    p.add_argument("--sport", type=int, default=DISCOVERY_PORT)
    p.add_argument("--dport", type=int, default=DISCOVERY_PORT)
    a = p.parse_args(argv)
    if a.duration is None and a.count is None:
        p.error("give --duration or --count")
    plan = schedule(a.sources, a.to, a.ids, a.first_id, a.id_prefix, a.name, a.ip, a.http, a.u,
                    a.count, a.sport, a.dport)
    print(json.dumps(send(plan, a.rate, a.duration)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
