#!/usr/bin/env python3
"""The test LAN tool itself (tests/lablib/lab), as the lab tests rely on it.

The root namespace's interfaces and addresses are the same before, during and after a lab; each
host has its own host name, machine id, private HOME, XDG folders and TMPDIR, and `exec` is the
command itself (same pid), also as another user with folders of that user's own; a link cut
takes the carrier away, a silent cut keeps it, both stop the traffic and heal brings it back;
the hosts' routes carry cubic; `up` again keeps the hosts' identity and drops hosts beyond the new
count; two labs side by side do not hear each other; `down` ends the lab's processes (a child
left behind by a shell included) and no other; bad commands fail with their reason.
Needs root, ip, bridge and nft; prints "skipped: needs root ..." otherwise."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labrun  # noqa: E402
from labrun import check, finish  # noqa: E402

PREFIX, SUBNET = "vlt", "10.77.41"
OTHER_PREFIX, OTHER_SUBNET = "vlu", "10.77.42"
OTHER_USER = 4321

# Run in a host: tries a TCP connection and prints how it went. "refused" means that the other
# host answered (nothing listens on port 9), so that the path is open.
REACH = """
import socket, sys
s = socket.socket()
s.settimeout(float(sys.argv[2]))
try:
    s.connect((sys.argv[1], 9))
    print("connected")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print("unreachable", e)
"""

# Run in a host: listens on TCP port 5000 until one client has come and gone.
LISTENER = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5000))
s.listen()
print("ready", flush=True)
c, _ = s.accept()
c.recv(1)
"""

# Run in a host: connects to port 5000 and prints the connection's congestion control.
CONGESTION = """
import socket, sys
s = socket.create_connection((sys.argv[1], 5000), timeout=5)
print(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).rstrip(b"\\0").decode())
"""

# Run in a host: prints every UDP datagram that port 47999 receives within two seconds.
HEAR = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 47999))
s.settimeout(30)  # the shouts start one after another, which takes a while on a busy machine
print("ready", flush=True)
try:
    while True:
        print(s.recv(100).decode(), flush=True)
        s.settimeout(2)  # then whatever else comes soon after the first
except socket.timeout:
    pass
"""

SHOUT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for _ in range(3):
    s.sendto(sys.argv[1].encode(), ("255.255.255.255", 47999))
"""


def root_interfaces():
    """The root namespace's interfaces and addresses, as the lab must leave them."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    addrs = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True).stdout
    names = sorted(line.split(":")[1].strip() for line in links.splitlines())
    return names, sorted(" ".join(line.split()[1:4]) for line in addrs.splitlines())


def reach(lab, src, dst, timeout=1.0):
    out = lab.exec(src, "python3", "-c", REACH, lab.addr(dst), str(timeout)).stdout.strip()
    return out


def carrier(lab, i):
    return lab.exec(i, "cat", "/sys/class/net/eth0/carrier", check=False).stdout.strip()


def check_identity(lab):
    script = ('hostname; cat /etc/machine-id; pwd; echo "$HOME"; echo "$XDG_CONFIG_HOME"; '
              'echo "$XDG_STATE_HOME"; echo "$XDG_RUNTIME_DIR"; echo "$TMPDIR"; '
              'getent hosts "$0" | cut -d" " -f1')
    with open("/etc/machine-id") as f:
        root_id = f.read().strip()
    seen = {}
    for i in (1, 2):
        lines = lab.exec(i, "sh", "-c", script, lab.host(3 - i)).stdout.split("\n")
        name, mid, cwd, home, *dirs, other = lines[:9]
        seen[i] = (mid, home, *dirs)
        check(name == lab.host(i), f"host {i} is named {lab.host(i)} (got {name!r})")
        check(len(mid) == 32 and mid != root_id, f"host {i} has a machine id of its own ({mid})")
        check(cwd == home and all(os.path.isdir(d) for d in [home, *dirs])
              and not home.startswith(os.path.expanduser("~")),
              f"host {i} starts in a private HOME with its XDG folders ({home})")
        check(other == lab.addr(3 - i), f"host {i} finds {lab.host(3 - i)} by name ({other})")
    check(not set(seen[1]) & set(seen[2]), "the two hosts share no machine id and no folder")
    return seen


def check_exec_is_the_command(lab, seen):
    proc = lab.exec_popen(1, "sh", "-c", "echo $$", stdout=subprocess.PIPE)
    out, _ = proc.communicate(timeout=10)
    check(out.strip() == str(proc.pid), f"exec becomes the command (pid {proc.pid}, got {out!r})")
    argv = lab.command(1, ["sh", "-c", 'id -u; cat /etc/machine-id; echo "$HOME"; '
                           'stat -c %u "$HOME" "$XDG_RUNTIME_DIR"; hostname'], user=OTHER_USER)
    res = subprocess.run(argv, env=lab.env, capture_output=True, text=True)
    uid, mid, home, owner, runtime_owner, name = (res.stdout.split("\n") + [""] * 6)[:6]
    check(res.returncode == 0 and uid == str(OTHER_USER) and owner == runtime_owner == uid,
          f"exec --user runs as {OTHER_USER} with folders it owns ({res.stdout!r} {res.stderr!r})")
    check(mid == seen[1][0] and name == lab.host(1) and home != seen[1][1],
          "that user shares the host's machine id and name, not root's HOME there")


def check_cuts(lab):
    check(reach(lab, 1, 2) == "refused", "host 1 reaches host 2")
    for mode, expected_carrier in (("link", "0"), ("silent", "1")):
        lab.run("cut", lab.host(2), mode)
        check(carrier(lab, 2) == expected_carrier,
              f"cut {mode}: host 2's carrier is {expected_carrier} (got {carrier(lab, 2)!r})")
        out = reach(lab, 1, 2)
        check(out.startswith("unreachable"), f"cut {mode}: host 1 no longer reaches host 2 ({out})")
        lab.run("heal", lab.host(2))
        check(eventually(lambda: reach(lab, 1, 2) == "refused", 10) and carrier(lab, 2) == "1",
              f"heal after cut {mode}: reachable again")


def check_cubic(lab):
    routes = lab.exec(1, "ip", "-4", "route", "show").stdout.splitlines()
    check(routes and all("congctl cubic" in r for r in routes),
          f"every route carries cubic {routes}")
    listener = lab.exec_popen(2, "python3", "-c", LISTENER, stdout=subprocess.PIPE)
    try:
        check(listener.stdout.readline().strip() == "ready", "listener in host 2")
        algo = lab.exec(1, "python3", "-c", CONGESTION, lab.addr(2)).stdout.strip()
        check(algo == "cubic", f"a connection between hosts uses cubic (got {algo!r})")
    finally:
        listener.kill()
        listener.wait()


def check_up_again(lab, seen):
    lab.run("up", "3")
    lab.run("up", "2")
    mid = lab.exec(1, "cat", "/etc/machine-id").stdout.strip()
    check(mid == seen[1][0], "up again keeps a host's machine id")
    check(not os.path.exists(f"/run/netns/{lab.host(3)}"), "up 2 after up 3 removes host 3")
    check(reach(lab, 1, 2) == "refused" and lab.run("status", check=False).returncode == 0,
          "the lab is whole after up again")


def check_side_by_side(lab, other):
    hear_here = lab.exec_popen(2, "python3", "-c", HEAR, stdout=subprocess.PIPE)
    hear_there = other.exec_popen(1, "python3", "-c", HEAR, stdout=subprocess.PIPE)
    ready = [p.stdout.readline().strip() for p in (hear_here, hear_there)]
    check(ready == ["ready", "ready"], "listeners in both labs")
    lab.exec(1, "python3", "-c", SHOUT, "from-" + lab.prefix)
    other.exec(2, "python3", "-c", SHOUT, "from-" + other.prefix)
    here = hear_here.communicate(timeout=40)[0].split()
    there = hear_there.communicate(timeout=40)[0].split()
    check(here and set(here) == {"from-" + lab.prefix},
          f"a broadcast stays in its lab ({lab.prefix} heard {here})")
    check(there and set(there) == {"from-" + other.prefix},
          f"a broadcast stays in its lab ({other.prefix} heard {there})")


def check_down(lab, other):
    inside = lab.exec_popen(1, "sleep", "600")
    # A shell that leaves its child behind: the child is reparented, still in the lab.
    orphan = int(lab.exec(2, "sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!").stdout)
    elsewhere = other.exec_popen(1, "sleep", "600")
    outside = subprocess.Popen(["sleep", "600"])
    try:
        listed = {int(line.split()[1]) for line in lab.run("pids").stdout.splitlines()}
        check({inside.pid, orphan} <= listed and elsewhere.pid not in listed,
              f"pids lists the lab's processes and no other ({sorted(listed)})")
        lab.down()
        check(inside.wait(timeout=10) is not None, "down ends a process in the lab")
        check(eventually(lambda: not alive(orphan), 10),
              "down ends a child that its shell left behind")
        check(elsewhere.poll() is None and outside.poll() is None,
              "down leaves the other lab's process and a process outside running")
        check(not any(n.startswith(lab.prefix) for n in os.listdir("/run/netns"))
              and not os.path.exists(f"/var/tmp/lab-{lab.prefix}"),
              "down removes the lab's namespaces and its state folder")
        check(other.run("status", check=False).returncode == 0, "the other lab is still whole")
    finally:
        for p in (elsewhere, outside):
            p.kill()
            p.wait()


def eventually(fn, timeout):
    deadline = time.monotonic() + timeout
    while not fn():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def check_bad_commands(lab):
    """Each wrong command fails with its reason and changes nothing."""
    cases = [(("up", "0"), 1, "1 <= N"),
             (("exec", lab.host(9), "true"), 1, "is not up"),
             (("exec", lab.host(1), "no-such-command-here"), 127, "No such file"),
             (("exec", "--user", "0", lab.host(1), "true"), 1, "other than root"),
             (("cut", lab.host(1), "sideways"), 1, "usage"),
             (("heal", "nohost"), 1, "bad host"),
             (("frobnicate",), 2, "usage")]
    for args, code, text in cases:
        res = lab.run(*args, check=False)
        check(res.returncode == code and text in res.stderr,
              f"lab {' '.join(args)}: exit {code} with {text!r} (got {res.returncode}, "
              f"{res.stderr.strip()[-80:]!r})")
    bad = subprocess.run([*lab.argv, "up", "1"], env=dict(lab.env, LAB_SUBNET="8.8.8"),
                         capture_output=True, text=True)
    check(bad.returncode == 1 and "private" in bad.stderr, "a public subnet is refused")
    check(reach(lab, 1, 2) == "refused", "the lab works after the bad commands")


def main():
    labrun.skip_unless_root()
    started = time.monotonic()
    before = root_interfaces()
    lab = labrun.Lab(PREFIX, SUBNET, 2)
    other = labrun.Lab(OTHER_PREFIX, OTHER_SUBNET, 2)
    try:
        lab.up(2)
        other.up(2)
        check(root_interfaces() == before, "a lab adds nothing to the root namespace's interfaces")
        seen = check_identity(lab)
        check_exec_is_the_command(lab, seen)
        check_cuts(lab)
        check_cubic(lab)
        check_up_again(lab, seen)
        check_side_by_side(lab, other)
        check_bad_commands(lab)
        check_down(lab, other)
    finally:
        lab.down()
        other.down()
    check(root_interfaces() == before, "the root namespace's interfaces are as they were")
    finish("lab tool: all checks passed", started)


if __name__ == "__main__":
    main()
