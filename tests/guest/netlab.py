#!/usr/bin/env python3
"""The network lab: a guest image with the emulator's PCI LANCE card on a
wire whose other end the test controls, and the capture of that wire.

Two wires:
  - TapWire: a tap inside a fresh network namespace; the host kernel's own
    stack is the peer there (address PEER_ADDR), and the test's threads run
    inside the namespace. Needs root, /dev/net/tun, ip and a / that is a
    mount point: lab_skipped() says which of them is missing and the test
    reports "skipped".
  - UserWire: the emulator's user network (restricted, with host ports
    forwarded to the guest); needs no root.

Both capture every frame the card sends or receives (filter-dump) into a
pcap file that tshark judges (rows()).

    with TapWire() as w:
        g = Guest(build, loader, "kernel-smp", w, ["init=/tests/tcplab", ...])
        g.wait_for(r"^tcplab: ready$")
        ...
        g.stop()
"""
import ctypes
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

from log_lines import read_whole_lines
from netcards_wire import free_udp_port  # noqa: F401 (the relay's emulator end)

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")

GUEST_MAC = "52:54:00:12:34:56"
TAP = "vxlab0"
PEER_ADDR = "10.77.0.1"
GUEST_ADDR = "10.77.0.2"
CLONE_NEWNET = 0x40000000


class LabError(Exception):
    pass


def ip(cmd, check=True):
    r = subprocess.run(["ip"] + cmd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise LabError("ip %s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r


def _setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise LabError("setns %s: %s" % (path, os.strerror(ctypes.get_errno())))
    finally:
        os.close(fd)


def _leave_home(wire, ns):
    """Moves this thread into the namespace ns, keeping the way back."""
    wire.home = os.open("/proc/self/ns/net", os.O_RDONLY)
    _setns("/run/netns/" + ns)


def _go_home(wire):
    """Moves this thread back to the namespace it left on entering."""
    if wire.home is not None:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.setns(wire.home, CLONE_NEWNET)
        os.close(wire.home)
        wire.home = None


class _Lab:
    """A lab of network namespaces, entered with `with`: build() makes them
    and moves this thread into the one it works from (a failure part-way
    removes what was made); leaving moves it back and deletes every
    namespace of namespaces()."""

    home = None

    def __enter__(self):
        try:
            self.build()
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        _go_home(self)
        for n in self.namespaces():
            ip(["netns", "del", n], check=False)
        return False


def root_is_mount_point(mountinfo="/proc/self/mountinfo"):
    """Whether this process's / is a mount point, by the mount table it
    sees (in a chroot into a plain directory, no entry is mounted on /);
    None when the table cannot be read."""
    try:
        with open(mountinfo) as f:
            return any(len(fields) > 4 and fields[4] == "/" for fields in (line.split() for line in f))
    except OSError:
        return None


def lab_skipped(lab):
    """True, with "skipped: the LAB " and what fails said, when the labs
    cannot be built here."""
    why = TapWire.available()
    if why:
        print("skipped: the %s %s" % (lab, why))
    return why is not None


def keep(path):
    """Names the work directory of a failed test, kept for its logs and
    captures. Under sudo it goes to the user who ran sudo, as tools/test
    hands back ctest's log: made by root with mode 0700, it would be
    root's alone."""
    uid, gid = os.environ.get("SUDO_UID"), os.environ.get("SUDO_GID")
    if os.geteuid() == 0 and uid:
        try:
            for top, dirs, files in os.walk(path):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.lchown(name, int(uid), int(gid or uid))
        except (OSError, ValueError) as e:
            print("cannot hand %s to uid %s: %s" % (path, uid, e))
    print("kept: " + path)


class TapWire(_Lab):
    """A tap in a namespace of its own, named for this process. Entering
    moves this process (and whatever it starts later: threads, the
    emulator) into the namespace; leaving moves it back and deletes the
    namespace with its tap."""

    def __init__(self):
        self.ns = "vxlab-%d" % os.getpid()
        self.tmp = tempfile.mkdtemp(prefix="netlab-")
        self.pcap = os.path.join(self.tmp, "wire.pcap")
        self.home = None

    @staticmethod
    def available():
        """None when the lab can be built here, else what fails, as the
        rest of a sentence that begins "the lab"."""
        if os.geteuid() != 0:
            return "needs root (not root)"
        if not os.path.exists("/dev/net/tun"):
            return "needs a tun device (no /dev/net/tun)"
        if not shutil.which("ip"):
            return "needs the ip command (iproute2: tools/install-deps installs it)"
        if root_is_mount_point() is False:
            # ip works in a namespace only after making / a slave mount,
            # which the kernel refuses for a directory that is no mount.
            return ("needs / to be a mount point, and here it is not (a chroot?): make the root directory "
                    "one before entering it, with mount --rbind DIR DIR")
        # Root in a container may still be refused namespaces or taps.
        probe = "vxlab-probe-%d" % os.getpid()
        made = ip(["netns", "add", probe], check=False)
        if made.returncode != 0:
            return "cannot make a network namespace (%s)" % made.stderr.strip()
        tap = ip(["-n", probe, "tuntap", "add", "dev", "vxprobe0", "mode", "tap"], check=False)
        ip(["netns", "del", probe], check=False)
        if tap.returncode != 0:
            return "cannot make a tap (%s)" % tap.stderr.strip()
        return None

    def namespaces(self):
        return [self.ns]

    def build(self):
        ip(["netns", "add", self.ns])
        ip(["-n", self.ns, "link", "set", "lo", "up"])
        ip(["-n", self.ns, "tuntap", "add", "dev", TAP, "mode", "tap"])
        ip(["-n", self.ns, "addr", "add", PEER_ADDR + "/24", "dev", TAP])
        ip(["-n", self.ns, "link", "set", TAP, "up"])
        _leave_home(self, self.ns)
        # The peer offers everything a SYN can carry.
        for name in ("tcp_sack", "tcp_timestamps", "tcp_window_scaling"):
            with open("/proc/sys/net/ipv4/" + name, "w") as f:
                f.write("1\n")

    def qemu_args(self):
        return ["-nic", "none",
                "-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % TAP,
                "-device", "pcnet,netdev=n0,mac=" + GUEST_MAC,
                "-object", "filter-dump,id=f0,netdev=n0,file=" + self.pcap]

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class UserWire:
    """The emulator's user network, restricted to the guest and the host
    ports forwarded to it (guest port -> host port on 127.0.0.1)."""

    def __init__(self, guest_ports):
        self.tmp = tempfile.mkdtemp(prefix="netlab-")
        self.pcap = os.path.join(self.tmp, "wire.pcap")
        self.forwards = {p: free_tcp_port() for p in guest_ports}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def qemu_args(self):
        fwd = "".join(",hostfwd=tcp:127.0.0.1:%d-10.0.2.15:%d" % (h, g) for g, h in self.forwards.items())
        return ["-nic", "none",
                "-netdev", "user,id=n0,restrict=on" + fwd,
                "-device", "pcnet,netdev=n0,mac=" + GUEST_MAC,
                "-object", "filter-dump,id=f0,netdev=n0,file=" + self.pcap]

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# The lab's guests use no IDE drive: probing the board's two interfaces
# takes seconds of each boot (run-qemu already leaves out the legacy ones).
NO_IDE_PROBE = "ide0=noprobe ide1=noprobe"


class Guest:
    """One image booted from the root image with the wire's card; its
    serial console goes to a log the test reads."""

    def __init__(self, build, loader, image, wire, append, memory=64):
        self.log = os.path.join(wire.tmp, "serial-%s.log" % image)
        cmd = [sys.executable, RUN_QEMU, os.path.join(build, image), "--build", build, "--loader", loader,
               "--log", self.log, "-m", str(memory), "--smp", "1",
               "--initrd", os.path.join(build, "images", "root.img.gz"), "--append", "root=/dev/ram0",
               "--append", NO_IDE_PROBE]
        if image == "kernel-enterprise":
            cmd += ["--cpu", "pentium2"]  # it refuses older processors
        for a in append:
            cmd += ["--append", a]
        self.q = subprocess.Popen(cmd + ["--"] + wire.qemu_args(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def text(self):
        """The log's whole lines: a line the guest is still writing is left
        out until it ends (or the emulator has)."""
        return read_whole_lines(self.log, ended=self.q.poll() is not None)

    def wait_for(self, pattern, timeout):
        """The first match of pattern (multi-line) in the log's whole lines,
        or None after timeout seconds, a panic or the emulator's end."""
        end = time.time() + timeout
        rx = re.compile(pattern, re.M)
        while True:
            exited = self.q.poll() is not None
            t = read_whole_lines(self.log, ended=exited)
            m = rx.search(t)
            if m:
                return m
            if time.time() > end or "Kernel panic" in t or exited:
                return None
            time.sleep(0.2)

    def stop(self):
        if self.q.poll() is None:
            self.q.kill()
        self.q.wait()


def rows(pcap, fields, display_filter=None, occurrence="f"):
    """tshark's rows of the capture: one dict a frame, raw sequence numbers
    and every checksum verified. occurrence "a" gives every occurrence of a
    field (a quoted header's beside the outer one), joined by commas.
    TCP streams are not reassembled: no check reads a field above TCP, and
    reassembling a lossy 16 MB stream, with its holes and retransmits,
    took tshark minutes where a pass without it takes two seconds."""
    cmd = ["tshark", "-r", pcap, "-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE",
           "-o", "udp.check_checksum:TRUE", "-o", "tcp.desegment_tcp_streams:FALSE",
           "-T", "fields", "-E", "separator=;", "-E", "occurrence=" + occurrence]
    for f in fields:
        cmd += ["-e", f]
    if display_filter:
        cmd += ["-Y", display_filter]
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise LabError("tshark: " + out.stderr.strip())
    return [dict(zip(fields, line.split(";"))) for line in out.stdout.splitlines() if line]


def bad_checksums(pcap):
    """Frames tshark finds a bad IPv4, TCP or UDP checksum in. A TCP checksum
    of 0xffff where 0x0000 is expected is the same ones' complement sum, and
    receivers take it: the host's checksum offload writes that form now and
    then, so it is not counted."""
    return rows(pcap, ["frame.number", "ip.src", "ip.dst"],
                "ip.checksum.status == 0 || udp.checksum.status == 0"
                " || (tcp.checksum.status == 0 && tcp.checksum != 0xffff)")


CHECKSUM_FIELDS = ["ip.checksum.status", "udp.checksum.status", "tcp.checksum.status", "tcp.checksum"]


def checked_rows(pcap, fields):
    """rows() of every IPv4 frame, and those of them that bad_checksums()
    finds, from one pass of tshark over the capture (a pass over a large
    one takes seconds). A field that occurs more than once in a frame (a
    header quoted in an ICMP error) gives its first occurrence, as in
    rows(); the checksums of every occurrence are judged."""
    names = fields + [f for f in CHECKSUM_FIELDS if f not in fields]
    every, bad = [], []
    for r in rows(pcap, names, "ip", occurrence="a"):
        split = {k: v.split(",") for k, v in r.items()}
        row = {k: split[k][0] for k in fields}
        sums = zip(split["tcp.checksum.status"], split["tcp.checksum"])
        if ("0" in split["ip.checksum.status"] or "0" in split["udp.checksum.status"] or
                any(st == "0" and sum_ != "0xffff" for st, sum_ in sums)):
            bad.append(row)
        every.append(row)
    return every, bad


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def mac_bytes(mac):
    return bytes(int(x, 16) for x in mac.split(":"))


def tcp_frame(src_mac, dst_mac, src, dst, sport, dport, seq, ack, flags, options=b"", window=8192,
              payload=b"", offset=None):
    """An Ethernet frame carrying one IPv4 TCP segment, checksums filled.
    offset overrides the header's data offset (in 32-bit words) to make a
    malformed segment."""
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    off = (20 + len(options)) // 4 if offset is None else offset
    th = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, off << 4, flags, window, 0, 0) + options + payload
    th = th[:16] + struct.pack("!H", csum(s + d + struct.pack("!BBH", 0, 6, len(th)) + th)) + th[18:]
    return ipv4_frame(src_mac, dst_mac, src, dst, 6, th)


def ipv4_frame(src_mac, dst_mac, src, dst, proto, body):
    """An Ethernet frame carrying one IPv4 datagram of protocol proto."""
    iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    iph = iph[:10] + struct.pack("!H", csum(iph)) + iph[12:]
    return mac_bytes(dst_mac) + mac_bytes(src_mac) + b"\x08\x00" + iph + body


def unreachable_frame(src_mac, src, frame, code, mtu=0):
    """An ICMP destination-unreachable error of code (4, fragmentation
    needed, with next-hop MTU mtu) from src about the IPv4 datagram in
    frame (quoting its header and the first 8 bytes after it), addressed
    to that datagram's sender."""
    ip_part = frame[14:]
    quoted = ip_part[:(ip_part[0] & 15) * 4 + 8]
    icmp = struct.pack("!BBHHH", 3, code, 0, 0, mtu) + quoted
    icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
    return ipv4_frame(src_mac, frame[6:12].hex(":"), src, socket.inet_ntoa(ip_part[12:16]), 1, icmp)


def packet_socket(ifname, proto):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(proto))
    s.bind((ifname, proto))
    return s


def answer_arp(sock, names, stop):
    """Answers ARP requests for the addresses in names (address -> MAC)
    until stop is set: stations the host kernel knows nothing of."""
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            f = sock.recv(2048)
        except socket.timeout:
            continue
        if len(f) < 42 or f[12:14] != b"\x08\x06" or f[20:22] != b"\x00\x01":
            continue
        target = socket.inet_ntoa(f[38:42])
        if target not in names:
            continue
        mac = mac_bytes(names[target])
        reply = (f[6:12] + mac + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x04\x00\x02" +
                 mac + f[38:42] + f[22:28] + f[28:32])
        sock.send(reply)


def parse_tcp(f):
    """(src, dst, sport, dport, seq, ack, flags, options, payload, window)
    of an Ethernet frame carrying IPv4 TCP, else None."""
    if len(f) < 54 or f[12:14] != b"\x08\x00" or f[23] != 6:
        return None
    ihl = (f[14] & 15) * 4
    total = struct.unpack("!H", f[16:18])[0]
    t = f[14 + ihl:14 + total]
    sport, dport, seq, ack, off, flags, window = struct.unpack("!HHIIBBH", t[:16])
    hl = (off >> 4) * 4
    return (socket.inet_ntoa(f[26:30]), socket.inet_ntoa(f[30:34]), sport, dport, seq, ack, flags,
            bytes(t[20:hl]), bytes(t[hl:]), window)


class RelayWire(TapWire):
    """The tap lab with a relay between the guest's card and the tap: the
    emulator sends the card's frames as datagrams to the relay, which
    writes them to the tap and sends the tap's frames back. It drops TCP
    segments that carry data, at a rate and by a seed fixed here, so runs
    lose the same share of segments."""

    TUNSETIFF = 0x400454CA
    IFF_TAP, IFF_NO_PI = 0x0002, 0x1000

    def __init__(self, rate=0.003, seed=20261215, most=40):
        super().__init__()
        self.rate, self.seed, self.most = rate, seed, most
        self.dropped = {"to guest": 0, "from guest": 0}
        self.stop = None

    def __enter__(self):
        super().__enter__()
        import fcntl
        import random
        import threading
        try:
            self.tun = os.open("/dev/net/tun", os.O_RDWR)
            fcntl.ioctl(self.tun, self.TUNSETIFF, struct.pack("16sH", TAP.encode(), self.IFF_TAP | self.IFF_NO_PI))
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind(("127.0.0.1", 0))
            self.udp.settimeout(0.2)
            self.port = self.udp.getsockname()[1]
            self.qemu_port = free_udp_port()
        except Exception:
            self.__exit__(None, None, None)
            raise
        self.stop = threading.Event()
        rng = {k: random.Random(self.seed + n) for n, k in enumerate(self.dropped)}
        self.threads = [threading.Thread(target=self._to_tap, args=(rng["from guest"],), daemon=True),
                        threading.Thread(target=self._to_guest, args=(rng["to guest"],), daemon=True)]
        for t in self.threads:
            t.start()
        return self

    def _drop(self, frame, rng, way):
        seg = parse_tcp(frame)
        if seg is None or not seg[8] or self.dropped[way] >= self.most:
            return False
        if rng.random() < self.rate:
            self.dropped[way] += 1
            return True
        return False

    def _to_tap(self, rng):
        while not self.stop.is_set():
            try:
                f = self.udp.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not self._drop(f, rng, "from guest"):
                os.write(self.tun, f)

    def _to_guest(self, rng):
        import select
        while not self.stop.is_set():
            if not select.select([self.tun], [], [], 0.2)[0]:
                continue
            try:
                f = os.read(self.tun, 65536)
            except OSError:
                return
            if not self._drop(f, rng, "to guest"):
                self.udp.sendto(f, ("127.0.0.1", self.qemu_port))

    def __exit__(self, *exc):
        if self.stop is not None:
            self.stop.set()
            for t in self.threads:
                t.join(2)
            self.stop = None
            self.udp.close()
            os.close(self.tun)
        return super().__exit__(*exc)

    def qemu_args(self):
        return ["-nic", "none",
                "-netdev", "dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=%d,"
                "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (self.qemu_port, self.port),
                "-device", "pcnet,netdev=n0,mac=" + GUEST_MAC,
                "-object", "filter-dump,id=f0,netdev=n0,file=" + self.pcap]



# The two-wire lab: a guest with two cards between two networks.
INSIDE_PEER = "10.78.1.1"
INSIDE_GUEST = "10.78.1.2"
OUTSIDE_PEER = "10.78.2.1"
OUTSIDE_GUEST = "10.78.2.2"
INSIDE_MAC = "52:54:00:12:34:01"
OUTSIDE_MAC = "52:54:00:12:34:02"


class TwoWires(_Lab):
    """Two taps, each in a namespace of its own ("inside" and "outside",
    named for this process), with the host kernel as the peer on each and
    the guest's first card on the inside, its second on the outside. The
    emulator is started in a third namespace that holds both taps; once it
    has opened them, moved() hands each tap to its side. Each wire has its
    capture (pcap_inside, pcap_outside)."""

    SIDES = (("inside", "vxin0", INSIDE_PEER, INSIDE_MAC), ("outside", "vxout0", OUTSIDE_PEER, OUTSIDE_MAC))

    def __init__(self):
        pid = os.getpid()
        self.lab = "vxnat-lab-%d" % pid
        self.ns = {"inside": "vxnat-in-%d" % pid, "outside": "vxnat-out-%d" % pid}
        self.tmp = tempfile.mkdtemp(prefix="netlab-")
        self.pcap_inside = os.path.join(self.tmp, "inside.pcap")
        self.pcap_outside = os.path.join(self.tmp, "outside.pcap")
        self.home = None

    def namespaces(self):
        return [self.lab] + list(self.ns.values())

    def build(self):
        for n in self.namespaces():
            ip(["netns", "add", n])
            ip(["-n", n, "link", "set", "lo", "up"])
        for side, tap, addr, mac in self.SIDES:
            ip(["-n", self.lab, "tuntap", "add", "dev", tap, "mode", "tap"])
            ip(["-n", self.lab, "link", "set", tap, "up"])
        _leave_home(self, self.lab)

    def qemu_args(self):
        args = ["-nic", "none"]
        for i, (side, tap, addr, mac) in enumerate(self.SIDES):
            pcap = self.pcap_inside if side == "inside" else self.pcap_outside
            args += ["-netdev", "tap,id=n%d,ifname=%s,script=no,downscript=no" % (i, tap),
                     "-device", "pcnet,netdev=n%d,mac=%s" % (i, mac),
                     "-object", "filter-dump,id=f%d,netdev=n%d,file=%s" % (i, i, pcap)]
        return args

    def moved(self, timeout=30):
        """Waits until the emulator holds both taps (their carrier is up),
        then moves each to its side with the peer's address; the inside
        peer routes the outside network through the guest. False when the
        emulator never opened them."""
        end = time.time() + timeout
        for side, tap, addr, mac in self.SIDES:
            while "LOWER_UP" not in ip(["-n", self.lab, "link", "show", tap]).stdout:
                if time.time() > end:
                    return False
                time.sleep(0.1)
        for side, tap, addr, mac in self.SIDES:
            ns = self.ns[side]
            ip(["-n", self.lab, "link", "set", tap, "netns", ns])
            ip(["-n", ns, "addr", "add", addr + "/24", "dev", tap])
            ip(["-n", ns, "link", "set", tap, "up"])
        ip(["-n", self.ns["inside"], "route", "add", "10.78.2.0/24", "via", INSIDE_GUEST])
        return True

    def check_checksums(self):
        """Checks that each wire carried IPv4 and tshark finds no bad
        checksum in it."""
        for side, pcap in (("inside", self.pcap_inside), ("outside", self.pcap_outside)):
            every, bad = checked_rows(pcap, ["frame.number", "ip.src", "ip.dst"])
            n = len(every)
            check(n > 0 and not bad, "tshark finds no bad checksum in %d IPv4 frames on the %s wire%s" %
                  (n, side, " (bad: %r)" % bad[:5] if bad else ""))

    def boot(self, args, program):
        """Starts args.image with /tests/PROGRAM on both wires and waits for
        "PROGRAM: ready": the guest, or None (the failure checked and the
        emulator stopped) when the emulator did not open both taps or the
        program never got ready."""
        g = Guest(args.build, args.loader, args.image, self, ["init=/tests/" + program, args.image])
        if not self.moved():
            check(False, "the emulator opened both taps")
        elif not g.wait_for(r"^%s: ready$" % program, args.timeout):
            print(g.text())
            check(False, "the guest got ready")
        else:
            return g
        g.stop()
        return None

    def socket_in(self, side, *args):
        """A socket of the side's namespace (created there by this thread,
        which comes back to the lab afterwards)."""
        _setns("/run/netns/" + self.ns[side])
        try:
            return socket.socket(*args)
        finally:
            _setns("/run/netns/" + self.lab)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


# The verdict of a lab test: every check is printed, and the failed ones
# are kept for the run's exit status.
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


SKIPPED = 77  # ctest's SKIP_RETURN_CODE


def two_wire_run(args, program, drive, judge, shown):
    """A lab test on the two wires: boots /tests/PROGRAM, runs drive(w, g)
    while the guest is up, stops it and runs judge(w, text, what drive
    returned) on its serial log. On a failure the log's lines that match
    shown are printed and the captures kept, else they are removed. The
    exit status (SKIPPED when the lab cannot be built here)."""
    if lab_skipped("two-wire lab"):
        return SKIPPED
    w = TwoWires()
    with w:
        g = w.boot(args, program)
        if g is None:
            return 1
        try:
            driven = drive(w, g)
        finally:
            g.stop()
        text = g.text()
    judge(w, text, driven)
    if failures:
        print("\n".join(l for l in text.splitlines() if re.search(shown, l)))
        keep(w.tmp)
    else:
        w.cleanup()
    return 1 if failures else 0


def lab_main(run):
    """The command line of a lab script (--build, --loader, --image and
    --timeout, the seconds the guest has to get ready): runs run(args) and
    says PASS when nothing failed; the exit status."""
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--timeout", type=int, default=90)
    rc = run(ap.parse_args())
    if rc == 0 and not failures:
        print("PASS")
    return rc
