"""The test LAN: hosts in network namespaces on one bridge, for tests that start instances.

A lab of prefix P is a switch namespace "Psw" holding the bridge br0 and hosts "P1".."PN", each
with one interface eth0 whose address is SUBNET.(10+i)/24. Every veth pair is made inside the
switch namespace and its far end moved straight into its host, so nothing is created in, or
changed on, the root namespace's interfaces, and what the hosts broadcast or multicast never
leaves the lab. Labs of different prefixes are separate bridges, so several run side by side.

A command run in a host (`exec`) enters the host's network namespace, gets a mount namespace of
its own in which the host's /etc/machine-id, /etc/hosts and /etc/resolv.conf and a sysfs of the
host's namespace are mounted, and a UTS namespace whose host name is the host's name. It then
becomes the command itself (exec), so that a caller's process handle ends the command.

What belongs to a lab is written down (the namespaces, in the lab's state folder) before it is
made, so that `down` removes exactly that and ends only the processes inside those namespaces
and their descendants. Standard library only; needs root and iproute2's `ip` and `bridge`."""

import ctypes
import errno
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time

BRIDGE = "br0"
MAX_HOSTS = 99
DEFAULT_PREFIX = "vb"
DEFAULT_SUBNET = "192.168.77"
# The per-host files that `exec` mounts over the root's /etc.
ETC_FILES = ("machine-id", "hosts", "resolv.conf")
# The private folders of a user in a host, and the variables that name them.
USER_DIRS = (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
             ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
             ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp"))
# What the lab tests need on the machine (the tool itself needs root, ip and bridge, both from
# iproute2; the tests' firewalls need nft).
REQUIREMENTS = ("root", "ip", "bridge", "nft")

_PREFIX_RE = re.compile(r"^[a-z]{1,6}$")
_SUBNET_RE = re.compile(r"^(10\.\d{1,3}|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d{1,3}$")


class LabError(Exception):
    """A command that cannot be done; its text is what the user reads."""


def missing_requirements():
    """What the lab tests need and this machine lacks, named as in REQUIREMENTS."""
    missing = [] if os.geteuid() == 0 else ["root"]
    return missing + [tool for tool in REQUIREMENTS[1:] if shutil.which(tool) is None]


# ---- namespaces through libc (Python 3.11 has no os.setns or os.unshare) -----------------------

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWNET = 0x40000000
MS_RDONLY = 0x1
MS_BIND = 0x1000
MS_REC = 0x4000
MS_SLAVE = 0x80000
MNT_DETACH = 0x2

_libc = None


def _c(name, *args):
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    if getattr(_libc, name)(*args) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{name}: {os.strerror(err)}")


def _enc(text):
    return None if text is None else text.encode()


def _setns(path, kind):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        _c("setns", fd, kind)
    finally:
        os.close(fd)


def _mount(source, target, fstype, flags):
    _c("mount", _enc(source), _enc(target), _enc(fstype), ctypes.c_ulong(flags), None)


class _InNetns:
    """Runs the body in a network namespace and comes back to this one (single-threaded)."""

    def __init__(self, path):
        self.path = path
        self.home = None

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        _setns(self.path, CLONE_NEWNET)

    def __exit__(self, *exc):
        try:
            _c("setns", self.home, CLONE_NEWNET)
        finally:
            os.close(self.home)


# ---- the lab ------------------------------------------------------------------------------------


class Lab:
    """One lab, known by its prefix; the subnet comes from the caller or from the running lab."""

    def __init__(self, prefix=None, subnet=None, state=None):
        self.prefix = prefix or DEFAULT_PREFIX
        if not _PREFIX_RE.match(self.prefix):
            raise LabError("LAB_PREFIX must be 1-6 letters a-z")
        self.switch = self.prefix + "sw"
        self.state = state or f"/var/tmp/lab-{self.prefix}"
        self.registry = os.path.join(self.state, "namespaces")
        stored = self._read("subnet")
        self.subnet = subnet or stored or DEFAULT_SUBNET
        if not _SUBNET_RE.match(self.subnet) or any(int(o) > 255 for o in self.subnet.split(".")):
            raise LabError("LAB_SUBNET must be a private /24 prefix like 192.168.77")
        self.stored_subnet = stored

    # -- names and places

    def host(self, name):
        """"3" or "vb3" -> "vb3"."""
        if name.isdigit():
            name = self.prefix + name
        m = re.fullmatch(re.escape(self.prefix) + r"(\d+)", name)
        if not m or not 1 <= int(m.group(1)) <= MAX_HOSTS:
            raise LabError(f"bad host '{name}' (want {self.prefix}N or N, 1 <= N <= {MAX_HOSTS})")
        return name

    def index(self, host):
        return int(self.host(host)[len(self.prefix):])

    def addr(self, host):
        return f"{self.subnet}.{10 + self.index(host)}"

    def host_dir(self, host):
        return os.path.join(self.state, "hosts", self.host(host))

    def etc_file(self, host, name):
        """The host's own copy of /etc/`name`."""
        return os.path.join(self.host_dir(host), "etc", name)

    def _mac(self, kind, i):
        o = [int(x) for x in self.subnet.split(".")]
        return "02:%02x:%02x:%02x:%02x:%02x" % (o[1], o[2], kind, i >> 8, i & 0xFF)

    def _read(self, name):
        try:
            with open(os.path.join(self.state, name)) as f:
                return f.read().strip()
        except OSError:
            return ""

    def _write(self, name, text):
        with open(os.path.join(self.state, name), "w") as f:
            f.write(text + "\n")

    # -- the registry of namespaces

    def registered(self):
        try:
            with open(self.registry) as f:
                return [line.strip() for line in f if line.strip()]
        except OSError:
            return []

    def _register(self, ns):
        if ns not in self.registered():
            with open(self.registry, "a") as f:
                f.write(ns + "\n")

    def _unregister(self, ns):
        keep = [n for n in self.registered() if n != ns]
        with open(self.registry + ".new", "w") as f:
            f.write("".join(n + "\n" for n in keep))
        os.replace(self.registry + ".new", self.registry)

    def _lock(self):
        os.makedirs(os.path.dirname(self.state.rstrip("/")) or "/", exist_ok=True)
        fd = os.open(self.state.rstrip("/") + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        deadline = time.monotonic() + 60
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(fd)
                    raise LabError(f"lab {self.prefix} is busy (lock held for 60 s)")
                time.sleep(0.05)

    # -- namespaces

    @staticmethod
    def ns_path(ns):
        return f"/run/netns/{ns}"

    def ns_ok(self, ns):
        return ip("-n", ns, "link", "show", "lo", check=False).returncode == 0

    def _ensure_ns(self, ns):
        self._register(ns)  # before it exists: a crash in between leaves nothing unknown
        if os.path.exists(self.ns_path(ns)) and not self.ns_ok(ns):
            log(f"repairing the stale namespace {ns}")
            self._delete_ns(ns)
        if not os.path.exists(self.ns_path(ns)):
            ip("netns", "add", ns)

    def _delete_ns(self, ns):
        if ip("netns", "del", ns, check=False).returncode != 0 and os.path.exists(self.ns_path(ns)):
            # A mount point left without its namespace.
            subprocess.run(["umount", "-l", self.ns_path(ns)], stderr=subprocess.DEVNULL)
            try:
                os.unlink(self.ns_path(ns))
            except OSError:
                pass

    def _sysctl(self, ns, values):
        with _InNetns(self.ns_path(ns)):
            for key, value in values.items():
                with open("/proc/sys/" + key.replace(".", "/"), "w") as f:
                    f.write(value)

    # -- commands

    def up(self, n):
        if not 1 <= n <= MAX_HOSTS:
            raise LabError(f"usage: lab up N   (1 <= N <= {MAX_HOSTS})")
        lock = self._lock()
        try:
            os.makedirs(os.path.join(self.state, "hosts"), exist_ok=True)
            if self.stored_subnet and self.stored_subnet != self.subnet and self.registered():
                raise LabError(f"lab {self.prefix} is up on {self.stored_subnet}.0/24: "
                               "bring it down first")
            self._write("subnet", self.subnet)
            self._up_switch()
            ports = set(links(self.switch))
            for i in range(1, n + 1):
                self._up_host(i, n, ports)
            for ns in self.registered():
                if ns != self.switch and self.index(ns) > n:
                    log(f"removing the extra host {ns}")
                    self._remove(ns)
            self._write("n", str(n))
        finally:
            os.close(lock)
        log(f"up: {self.switch} + {self.prefix}1..{self.prefix}{n} on {self.subnet}.0/24")

    def _up_switch(self):
        sw = self.switch
        self._ensure_ns(sw)
        # No addresses and no IPv6 on the switch: it only forwards, and says nothing of its own.
        self._sysctl(sw, {"net.ipv6.conf.all.disable_ipv6": "1",
                          "net.ipv6.conf.default.disable_ipv6": "1"})
        cmds = ["link set lo up"]
        if BRIDGE not in links(sw):
            cmds.append(f"link add {BRIDGE} type bridge")
        # Ports forward at once (no STP), and every multicast frame goes to every port (no IGMP
        # snooping), as on a plain switch.
        cmds += [f"link set {BRIDGE} type bridge stp_state 0 forward_delay 0 mcast_snooping 0",
                 f"link set {BRIDGE} up"]
        ip_batch(sw, cmds)

    def _up_host(self, i, n, ports):
        h, port, addr = f"{self.prefix}{i}", f"port{i}", f"{self.subnet}.{10 + i}"
        self._ensure_ns(h)
        self._write_etc(h, n)
        v6 = "0" if os.environ.get("LAB_IPV6", "1") != "0" else "1"
        self._sysctl(h, {"net.ipv6.conf.all.disable_ipv6": v6,
                         "net.ipv6.conf.default.disable_ipv6": v6})
        has_eth0 = "eth0" in links(h)
        cmds = []
        if not has_eth0 or port not in ports:
            if has_eth0:
                log(f"{h}: eth0 without its switch port, making the pair again")
                ip("-n", h, "link", "del", "eth0", check=False)
            if port in ports:
                cmds.append(f"link del {port}")
            # Made in the switch, its far end goes straight into the host.
            cmds.append(f"link add {port} address {self._mac(2, i)} type veth "
                        f"peer name eth0 address {self._mac(1, i)} netns {h}")
        ip_batch(self.switch, cmds + [f"link set {port} master {BRIDGE}", f"link set {port} up"])
        ip_batch(h, [
            "link set lo up",
            "link set eth0 multicast on up",
            f"addr replace {addr}/24 broadcast {self.subnet}.255 dev eth0",
            # cubic, the stock Linux default, on the routes: the machine's own default may be
            # another (bbr throttles veth links to a quarter), and a namespace may only take as
            # its default what the root namespace allows
            f"route replace {self.subnet}.0/24 dev eth0 proto kernel scope link src {addr} "
            "congctl cubic",
            # a default route through eth0, so that 255.255.255.255 is routable
            "route replace default dev eth0 congctl cubic"])
        # Forwarding, also where an earlier silent cut left the port disabled (a port takes a
        # state only once both ends are up).
        port_state(self.switch, port, 3)
        for _, sub in USER_DIRS:
            os.makedirs(os.path.join(self.host_dir(h), sub), exist_ok=True)
        os.chmod(os.path.join(self.host_dir(h), "runtime"), 0o700)

    def _write_etc(self, h, n):
        """The host's own /etc files: a machine id of its own (made once), every lab host by name
        in hosts, and a resolver that fails at once (nothing in the lab waits on DNS)."""
        os.makedirs(os.path.dirname(self.etc_file(h, "hosts")), exist_ok=True)
        mid = self.etc_file(h, "machine-id")
        if not os.path.exists(mid):
            with open(mid, "w") as f:
                f.write(os.urandom(16).hex() + "\n")
            os.chmod(mid, 0o444)
        hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" + "".join(
            f"{self.subnet}.{10 + j}\t{self.prefix}{j}\n" for j in range(1, n + 1))
        with open(self.etc_file(h, "hosts"), "w") as f:
            f.write(hosts)
        with open(self.etc_file(h, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def cut(self, host, mode="link"):
        h, port = self._port(host)
        if mode == "link":  # the switch's port goes down: the host sees NO-CARRIER
            ip("-n", self.switch, "link", "set", port, "down")
        elif mode == "silent":  # the port is disabled: carrier stays, every frame is dropped
            port_state(self.switch, port, 0)
        else:
            raise LabError("usage: lab cut HOST [link|silent]")
        log(f"cut {h} ({mode})")

    def heal(self, host):
        h, port = self._port(host)
        ip("-n", self.switch, "link", "set", port, "up")
        port_state(self.switch, port, 3)
        log(f"healed {h}")

    def _port(self, host):
        h = self.host(host)
        port = f"port{self.index(h)}"
        if not self.ns_ok(self.switch) or port not in links(self.switch):
            raise LabError(f"{h} is not up")
        return h, port

    def down(self, force=False):
        lock = self._lock()
        try:
            names = set(self.registered())
            if force and os.path.isdir("/run/netns"):
                pattern = re.compile(re.escape(self.prefix) + r"(sw|\d+)")
                names |= {n for n in os.listdir("/run/netns") if pattern.fullmatch(n)}
            hosts = sorted(n for n in names if n != self.switch)
            end_processes([self.ns_path(n) for n in names])
            for ns in hosts + ([self.switch] if self.switch in names else []):
                self._remove(ns)
            shutil.rmtree(self.state, ignore_errors=True)
            try:
                os.unlink(self.state.rstrip("/") + ".lock")
            except OSError:
                pass
        finally:
            os.close(lock)
        log("down")

    def _remove(self, ns):
        end_processes([self.ns_path(ns)])
        if os.path.exists(self.ns_path(ns)):
            self._delete_ns(ns)
        if ns != self.switch:
            shutil.rmtree(self.host_dir(ns), ignore_errors=True)
        self._unregister(ns)

    def status(self):
        """What exists, as text, and whether the lab is up and whole."""
        names = self.registered()
        if not names:
            return f"lab: down (nothing registered in {self.state})", False
        ok = True
        out = [f"lab: state={self.state} hosts={self._read('n') or '?'} "
               f"subnet={self.subnet}.0/24"]
        if self.ns_ok(self.switch):
            out.append(f"[{self.switch}] bridge ports:")
            out += ["    " + line for line in ip("-n", self.switch, "-br", "link", "show", "master",
                                                    BRIDGE).stdout.splitlines()]
        else:
            out.append(f"[{self.switch}] MISSING")
            ok = False
        for ns in sorted((n for n in names if n != self.switch), key=self.index):
            if not self.ns_ok(ns):
                out.append(f"[{ns}] MISSING OR BROKEN")
                ok = False
                continue
            addr = ip("-n", ns, "-br", "-4", "addr", "show", "dev", "eth0", check=False).stdout
            out.append(f"[{ns}] {' '.join(addr.split())}  machine-id {self._machine_id(ns)}")
            pids = netns_pids(self.ns_path(ns))
            if pids:
                out.append("    pids: " + " ".join(map(str, pids)))
        return "\n".join(out), ok

    def _machine_id(self, h):
        try:
            with open(self.etc_file(h, "machine-id")) as f:
                return f.read().strip()
        except OSError:
            return "?"

    def pids(self, host=None):
        """(host, pid, command line) of every process in the lab's hosts (or one host)."""
        only = self.host(host) if host else None
        rows = []
        for ns in self.registered():
            if (only and ns != only) or not os.path.exists(self.ns_path(ns)):
                continue
            for pid in netns_pids(self.ns_path(ns)):
                rows.append((ns, pid, cmdline(pid)))
        return rows

    # -- running a command in a host

    def exec(self, host, argv, user=None):
        """Becomes `argv` inside host `host`; `user` is (uid, gid) for a user other than root,
        who gets private folders of their own in the host. Does not return."""
        h = self.host(host)
        if not os.path.exists(self.ns_path(h)):
            raise LabError(f"{h} is not up")
        if not os.path.exists(self.etc_file(h, "machine-id")):
            raise LabError(f"{h} has no files in {self.state}: run lab up again")
        env = dict(os.environ, LAB_HOST=h, LAB_ADDR=self.addr(h), LAB_STATE=self.state)
        env.update(self._user_dirs(h, user))
        _setns(self.ns_path(h), CLONE_NEWNET)
        _c("unshare", CLONE_NEWNS | CLONE_NEWUTS)
        # Mounts made here stay here; the root's mounts (its /tmp, X sockets) still show.
        _mount(None, "/", None, MS_REC | MS_SLAVE)
        # A sysfs of this namespace, so that /sys/class/net lists the host's interfaces.
        ro = os.statvfs("/sys").f_flag & os.ST_RDONLY
        _c("umount2", b"/sys", MNT_DETACH)
        _mount(h, "/sys", "sysfs", MS_RDONLY if ro else 0)
        for name in ETC_FILES:
            target = os.path.join("/etc", name)
            if name == "machine-id" or os.path.exists(target):
                _mount(self.etc_file(h, name), target, None, MS_BIND)
        _c("sethostname", h.encode(), ctypes.c_size_t(len(h)))
        if user:
            os.setgroups([])
            os.setgid(user[1])
            os.setuid(user[0])
        os.chdir(env["HOME"])
        try:
            os.execvpe(argv[0], argv, env)
        except OSError as e:
            log(f"{argv[0]}: {e.strerror}")
            # the shell's codes: not found, found but not runnable
            sys.exit(127 if e.errno == errno.ENOENT else 126)

    def _user_dirs(self, h, user):
        """HOME, the XDG folders and TMPDIR of root (or of `user`) in host h."""
        base = self.host_dir(h)
        if user:
            base = os.path.join(base, "users", f"{user[0]}")
        env = {}
        for var, sub in USER_DIRS:
            path = os.path.join(base, sub)
            os.makedirs(path, exist_ok=True)
            if user:
                os.chown(path, user[0], user[1])
            env[var] = path
        if user:
            os.chown(base, user[0], user[1])
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        return env


# ---- processes ---------------------------------------------------------------------------------


def _ns_key(path):
    try:
        st = os.stat(path)
        return st.st_dev, st.st_ino
    except OSError:
        return None


def _all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def netns_pids(ns_path):
    """The processes whose network namespace is the one bound at ns_path."""
    key = _ns_key(ns_path)
    if key is None:
        return []
    return [pid for pid in _all_pids() if _ns_key(f"/proc/{pid}/ns/net") == key]


def _live_parents():
    """{pid: parent pid} of every process that is not a zombie."""
    parents = {}
    for pid in _all_pids():
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            # the command name may hold spaces and parentheses: the fields follow its last ')'
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            if state not in "ZX":
                parents[pid] = int(ppid)
        except (OSError, ValueError):
            pass
    return parents


def lab_processes(ns_paths):
    """The processes inside the given namespaces, and their descendants wherever they are (a
    sandboxed child may have made a network namespace of its own)."""
    keys = {k for k in map(_ns_key, ns_paths) if k}
    if not keys:
        return set()
    parents = _live_parents()
    found = {pid for pid in parents if _ns_key(f"/proc/{pid}/ns/net") in keys}
    while True:
        more = {pid for pid, ppid in parents.items() if ppid in found and pid not in found}
        if not more:
            break
        found |= more
    found.discard(os.getpid())
    return found


def _signal(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def end_processes(ns_paths, grace=3.0):
    """SIGTERM to the lab's processes, SIGKILL to those left after `grace` s; by pid only."""
    termed = set()
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        pids = lab_processes(ns_paths)
        if not pids:
            return
        _signal(pids - termed, signal.SIGTERM)  # a process forked since gets its own
        termed |= pids
        time.sleep(0.05)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        pids = lab_processes(ns_paths)
        if not pids:
            return
        log(f"SIGKILL {' '.join(map(str, sorted(pids)))}")
        _signal(pids, signal.SIGKILL)
        time.sleep(0.1)
    log(f"still running after SIGKILL: {' '.join(map(str, sorted(lab_processes(ns_paths))))}")


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


# ---- ip ----------------------------------------------------------------------------------------


def ip(*args, check=True):
    res = subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and res.returncode != 0:
        raise LabError(f"ip {' '.join(args)}: {res.stderr.strip()}")
    return res


def ip_batch(ns, commands):
    res = subprocess.run(["ip", "-n", ns, "-batch", "-"], input="\n".join(commands) + "\n",
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise LabError(f"ip -n {ns}: {res.stderr.strip()}")


def port_state(ns, port, state):
    """Sets a bridge port's state: 0 disabled (drops every frame), 3 forwarding."""
    res = subprocess.run(["bridge", "-n", ns, "link", "set", "dev", port, "state", str(state)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise LabError(f"bridge -n {ns} link set dev {port} state {state}: {res.stderr.strip()}")


def links(ns):
    """The names of the interfaces in namespace ns."""
    out = ip("-n", ns, "-o", "link", "show", check=False).stdout
    return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines()]


def log(text):
    print(f"lab: {text}", file=sys.stderr, flush=True)
