#!/usr/bin/env python3
"""Multicast routing and address translation between two wires, judged on
the captures.

    mcast_peers.py --build DIR --loader FILE --image IMAGE [--case forward|pim|nat]

The guest has two PCI LANCE cards, each on a tap in a network namespace of
its own (root only; "skipped" otherwise): A (10.78.1.0/24) holds the
sender, B (10.78.2.0/24) a receiver joined to the group. The guest's first
program (user/tests/mcastlab.cpp) does the routing.

forward: the guest is the multicast routing daemon: both cards are vifs,
and it answers the upcall for the sender's pair with a cache entry that
forwards to B above TTL 3. A sends to the group with TTL 5 (the datagram
that draws the upcall), then a table of TTLs. On B's capture: every
datagram above the threshold leaves with its TTL less one and valid
checksums, none at or below it leaves, and the daemon heard exactly one
upcall.

pim: the same daemon with the register interface and asserts. A peer on A
sends version-2 PIM registers to the guest: good ones are unwrapped and
forwarded from "pimreg" to B; a bad sum, a unicast datagram inside and a
null register are dropped. A pair routed to the register slot reaches the
daemon whole, and the register pair's source heard natively on A is on
the wrong interface: one assert.

nat: the guest forwards with a translation rule and route: A is seen on
B as 10.78.9.1, B's answer comes back, and B's port unreachable reaches A
quoting A's own datagram.
"""
import argparse
import fcntl
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import check, failures  # noqa: E402

SKIPPED = 77  # ctest's SKIP_RETURN_CODE
GROUP = "239.9.9.9"
PORT = 5500
THRESHOLD = 3
# TTL at the sender -> forwarded to B or not; three datagrams each.
TTLS = ((5, True), (4, True), (3, False), (2, False), (1, False))
EACH = 3
TUNSETIFF = 0x400454CA
IFF_TAP_NO_PI = 0x0002 | 0x1000


class TwoWires:
    """Two namespaces, each with a tap whose file the emulator inherits, so
    that one emulator's two cards sit on two separate wires."""

    def __init__(self):
        tag = os.getpid()
        self.sides = {"a": ("vxmca-%d" % tag, "vxmca%d" % (tag % 100000), "10.78.1.1"),
                      "b": ("vxmcb-%d" % tag, "vxmcb%d" % (tag % 100000), "10.78.2.1")}
        self.tmp = tempfile.mkdtemp(prefix="mcastlab-")
        self.pcap = {k: os.path.join(self.tmp, "wire-%s.pcap" % k) for k in self.sides}
        self.fds = {}
        self.home = None

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        try:
            for key, (ns, tap, addr) in self.sides.items():
                netlab.ip(["netns", "add", ns])
                netlab.ip(["-n", ns, "link", "set", "lo", "up"])
                netlab.ip(["-n", ns, "tuntap", "add", "dev", tap, "mode", "tap"])
                netlab.ip(["-n", ns, "addr", "add", addr + "/24", "dev", tap])
                netlab.ip(["-n", ns, "link", "set", tap, "up"])
                self.enter(key)
                fd = os.open("/dev/net/tun", os.O_RDWR)
                fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", tap.encode(), IFF_TAP_NO_PI))
                os.set_inheritable(fd, True)
                self.fds[key] = fd
                self.leave()
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def enter(self, key):
        netlab._setns("/run/netns/" + self.sides[key][0])

    def leave(self):
        libc_setns = netlab.ctypes.CDLL(None, use_errno=True).setns
        libc_setns(self.home, netlab.CLONE_NEWNET)

    def __exit__(self, *exc):
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}
        if self.home is not None:
            self.leave()
            os.close(self.home)
            self.home = None
        for ns, _, _ in self.sides.values():
            netlab.ip(["netns", "del", ns], check=False)
        return False

    def qemu_args(self):
        args = ["-nic", "none"]
        for n, key in enumerate(("a", "b")):
            args += ["-netdev", "tap,id=n%d,fd=%d" % (n, self.fds[key]),
                     "-device", "pcnet,netdev=n%d,mac=52:54:00:12:34:%02x" % (n, 0x56 + n),
                     "-object", "filter-dump,id=f%d,netdev=n%d,file=%s" % (n, n, self.pcap[key])]
        return args


class Guest(netlab.Guest):
    """netlab's guest, started with the taps' files kept open."""

    def __init__(self, build, loader, image, wire, append):
        self.log = os.path.join(wire.tmp, "serial-%s.log" % image)
        cmd = [sys.executable, netlab.RUN_QEMU, os.path.join(build, image), "--build", build, "--loader", loader,
               "--log", self.log, "-m", "64", "--smp", "1",
               "--initrd", os.path.join(build, "images", "root.img.gz"), "--append", "root=/dev/ram0"]
        for a in append:
            cmd += ["--append", a]
        self.q = subprocess.Popen(cmd + ["--"] + wire.qemu_args(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, pass_fds=list(wire.fds.values()))


def group_receiver(wire):
    """A socket on B joined to the group on B's wire."""
    wire.enter("b")
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("", PORT))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  socket.inet_aton(GROUP) + socket.inet_aton(wire.sides["b"][2]))
    rx.settimeout(2)
    wire.leave()
    return rx


def drain(rx):
    """What the receiver got until it stayed quiet for its time-out."""
    got = []
    try:
        while True:
            got.append(rx.recv(2048).decode(errors="replace"))
    except socket.timeout:
        pass
    return got


def recv_from(sock):
    """A datagram and its sender, or nothing after the socket's time-out."""
    try:
        return sock.recvfrom(2048)
    except socket.timeout:
        return b"", ("", 0)


def guest_ready(g, pattern, what, timeout):
    if g.wait_for(pattern, timeout):
        return True
    print(g.text())
    check(False, what)
    return False


def run_forward(args):
    count = 1 + len(TTLS) * EACH
    wire = TwoWires()
    with wire:
        wire.enter("a")
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(wire.sides["a"][2]))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        wire.leave()
        rx = group_receiver(wire)
        g = Guest(args.build, args.loader, args.image, wire, ["init=/tests/mcastlab", args.image, "forward", str(count)])
        got = []
        try:
            if not guest_ready(g, r"^mcastlab: ready$", "the guest's daemon got ready", args.timeout):
                return 1

            def send(ttl, tag):
                tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
                tx.sendto(("ttl%d-%s" % (ttl, tag)).encode(), (GROUP, PORT))

            send(5, "first")
            resolved = g.wait_for(r"^mcastlab: resolved .*$", 30)
            check(resolved is not None and resolved.group(0).endswith(
                "type 1 vif 0 %s -> %s: 0" % (wire.sides["a"][2], GROUP)),
                "the first datagram reached the daemon as an upcall from slot 0 and was resolved (%s)" %
                (resolved.group(0) if resolved else "no line"))
            for ttl, _ in TTLS:
                for i in range(EACH):
                    send(ttl, str(i))
                    time.sleep(0.05)
            got = drain(rx)
            done = g.wait_for(r"^mcastlab: upcalls (\d+)$", 90)
            pkts = g.wait_for(r"^mcastlab: cache packets (-?\d+)$", 1)
            check(pkts is not None and int(pkts.group(1)) == count,
                  "the cache entry counted all %d datagrams (%s)" % (count, pkts.group(1) if pkts else "no line"))
            check(done is not None and done.group(1) == "1",
                  "the daemon heard exactly one upcall for the pair (%s)" % (done.group(1) if done else "no line"))
        finally:
            g.stop()
            tx.close()
            rx.close()
        text = g.text()

    want = ["ttl5-first"] + ["ttl%d-%d" % (ttl, i) for ttl, fwd in TTLS if fwd for i in range(EACH)]
    check(sorted(got) == sorted(want), "B's receiver got exactly the datagrams above the threshold (%r)" % got)
    rows = netlab.rows(wire.pcap["b"], ["ip.src", "ip.ttl", "data.data", "ip.checksum.status",
                                        "udp.checksum.status"], "ip.dst == %s && udp" % GROUP)
    ttls = sorted(int(r["ip.ttl"]) for r in rows)
    want_ttls = sorted([4] + [ttl - 1 for ttl, fwd in TTLS if fwd for _ in range(EACH)])
    check(ttls == want_ttls, "datagrams leave on B with TTL - 1, none at or below %d (%r)" % (THRESHOLD, ttls))
    check(all(r["ip.src"] == wire.sides["a"][2] for r in rows), "forwarded datagrams keep the sender's source")
    bad = netlab.bad_checksums(wire.pcap["b"])
    check(rows and not bad and all(r["ip.checksum.status"] == "1" and r["udp.checksum.status"] == "1" for r in rows),
          "tshark verifies every IPv4 and UDP checksum on B (%d frames%s)" % (len(rows), ", bad %r" % bad if bad else ""))
    return finish(wire, text)



def finish(wire, text):
    if failures:
        print(text)
        netlab.keep(wire.tmp)
    else:
        shutil.rmtree(wire.tmp, ignore_errors=True)
    return 1 if failures else 0


def payloads(pcap, display_filter):
    """The UDP payloads of the capture's frames that pass the filter."""
    return [bytes.fromhex(r["data.data"].replace(":", "")).decode(errors="replace")
            for r in netlab.rows(pcap, ["data.data"], display_filter) if r["data.data"]]


def udp_datagram(src, dst, ttl, payload, dport=PORT, sport=4000):
    """An IPv4 UDP datagram, both checksums filled."""
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    ulen = 8 + len(payload)
    usum = netlab.csum(s + d + struct.pack("!BBH", 0, 17, ulen) + struct.pack("!HHHH", sport, dport, ulen, 0) +
                       payload) or 0xFFFF
    udp = struct.pack("!HHHH", sport, dport, ulen, usum) + payload
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0x4242, 0, ttl, 17, 0, s, d)
    hdr = hdr[:10] + struct.pack("!H", netlab.csum(hdr)) + hdr[12:]
    return hdr + udp


def register(inner, covers="header", null=False):
    """A version-2 PIM register around inner. Its sum covers the 8-byte
    header or the whole message; "bad" verifies over neither."""
    def with_sum(c):
        return struct.pack("!BBHI", 0x21, 0, c, 0x40000000 if null else 0) + inner
    head, whole = netlab.csum(with_sum(0)[:8]), netlab.csum(with_sum(0))
    if covers == "bad":
        c = next(c for c in range(1, 4) if c not in (head, whole))
    else:
        c = head if covers == "header" else whole
    return with_sum(c)


def run_pim(args):
    """The guest as a PIM router: registers from a peer on A are unwrapped
    and forwarded from "pimreg" to B; bad ones are dropped; a pair heard
    on A goes whole to the daemon through the register slot; and the
    register pair's source heard natively on A is on the wrong interface,
    which the daemon hears as one assert."""
    inner_src, guest_a = "10.78.1.77", "10.78.1.2"
    group2 = "239.9.9.10"
    wire = TwoWires()
    with wire:
        ns_a, tap_a, addr_a = wire.sides["a"]
        netlab.ip(["-n", ns_a, "addr", "add", inner_src + "/24", "dev", tap_a])
        wire.enter("a")
        pim = socket.socket(socket.AF_INET, socket.SOCK_RAW, 103)
        native = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        native.bind((inner_src, 0))
        native2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for tx, addr in ((native, inner_src), (native2, addr_a)):
            tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
            tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
            tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 5)
        wire.leave()
        rx = group_receiver(wire)
        good = [("reg-first", 5, "header"), ("reg-whole-0", 5, "whole"), ("reg-whole-1", 5, "whole"),
                ("reg-low-0", THRESHOLD, "header"), ("reg-low-1", THRESHOLD, "whole")]
        natives = ["native-0", "native-1"]
        count = len(good) + len(natives)
        g = Guest(args.build, args.loader, args.image, wire, ["init=/tests/mcastlab", args.image, "pim", str(count)])
        got = []
        try:
            if not guest_ready(g, r"^mcastlab: ready$", "the guest's daemon got ready", args.timeout):
                return 1

            def send_register(payload, ttl, covers, dst=GROUP, null=False):
                pim.sendto(register(udp_datagram(inner_src, dst, ttl, payload.encode()), covers, null),
                           (guest_a, 0))

            # Registers the guest must drop: a sum that verifies over
            # neither span, a unicast datagram inside, a null register.
            send_register("bad-sum", 5, "bad")
            send_register("bad-unicast", 5, "header", dst=wire.sides["b"][2])
            send_register("bad-null", 5, "header", null=True)
            time.sleep(1)
            name, ttl, covers = good[0]
            send_register(name, ttl, covers)
            first = g.wait_for(r"^mcastlab: resolved .*$", 30)
            check(first is not None and first.group(0).endswith("type 1 vif 2 %s -> %s: 0" % (inner_src, GROUP)),
                  "the first good register's datagram came in on the register slot and was resolved (%s)" %
                  (first.group(0) if first else "no line"))
            for name, ttl, covers in good[1:]:
                send_register(name, ttl, covers)
                time.sleep(0.05)
            native2.sendto(b"native-g2", (group2, PORT))
            whole = g.wait_for(r"^mcastlab: upcall type 3 .*$", 30)
            inner_len = 20 + 8 + len("native-g2")
            check(whole is not None and whole.group(0).endswith(
                "vif 2 %s -> %s length %d" % (addr_a, group2, 20 + inner_len)),
                "a pair routed to the register slot reached the daemon whole (%s)" %
                (whole.group(0) if whole else "no line"))
            for name in natives:
                native.sendto(name.encode(), (GROUP, PORT))
            got = drain(rx)
            g.wait_for(r"^mcastlab: upcalls (\d+)$", 90)
        finally:
            g.stop()
            for sk in (pim, native, native2, rx):
                sk.close()
        text = g.text()

    def line(pattern):
        m = re.search(pattern, text, re.M)
        return m.group(1) if m else None

    upcalls = re.findall(r"^mcastlab: upcall (type \d vif \d \S+ -> \S+)", text, re.M)
    want = ["type 1 vif 2 %s -> %s" % (inner_src, GROUP), "type 1 vif 0 %s -> %s" % (addr_a, group2),
            "type 3 vif 2 %s -> %s" % (addr_a, group2), "type 2 vif 0 %s -> %s" % (inner_src, GROUP)]
    check(upcalls == want, "the daemon heard exactly the upcalls %r (%r)" % (want, upcalls))
    check(line(r"^mcastlab: pimreg received (-?\d+)$") == str(len(good)),
          "pimreg received only the %d good registers (%s)" % (len(good), line(r"^mcastlab: pimreg received (.*)$")))
    check(line(r"^mcastlab: cache packets (-?\d+)$") == str(count),
          "the register pair's entry counted all %d datagrams" % count)
    check(line(r"^mcastlab: cache wrong (-?\d+)$") == str(len(natives)),
          "both native datagrams counted as on the wrong interface")
    above = [n for n, ttl, _ in good if ttl > THRESHOLD]
    check(sorted(got) == sorted(above), "B's receiver got exactly the registers' datagrams above the threshold (%r)"
          % got)
    seen = payloads(wire.pcap["b"], "udp")
    check(sorted(seen) == sorted(above), "B's wire saw only those (%r)" % seen)
    rows = netlab.rows(wire.pcap["b"], ["ip.src", "ip.ttl", "ip.checksum.status", "udp.checksum.status"],
                       "ip.dst == %s && udp" % GROUP)
    check(rows and all(r["ip.src"] == inner_src and r["ip.ttl"] == "4" and r["ip.checksum.status"] == "1" and
                       r["udp.checksum.status"] == "1" for r in rows),
          "they left unwrapped, from the inner source, with TTL 4 and valid checksums (%r)" % rows)
    return finish(wire, text)


def run_nat(args):
    """Forwarding with translation: A's host is seen on B as 10.78.9.1 (a
    policy rule), B's answers to 10.78.9.1 reach A (a translation route),
    and B's port unreachable reaches A quoting A's own datagram."""
    mapped = "10.78.9.1"
    wire = TwoWires()
    with wire:
        (ns_a, _, addr_a), (ns_b, _, addr_b) = wire.sides["a"], wire.sides["b"]
        netlab.ip(["-n", ns_a, "route", "add", "10.78.2.0/24", "via", "10.78.1.2"])
        netlab.ip(["-n", ns_b, "route", "add", "10.78.9.0/24", "via", "10.78.2.2"])
        wire.enter("a")
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind((addr_a, 0))
        client.settimeout(5)
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind((addr_a, 0))
        closed.settimeout(5)
        wire.leave()
        wire.enter("b")
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind((addr_b, PORT))
        server.settimeout(5)
        wire.leave()
        g = Guest(args.build, args.loader, args.image, wire, ["init=/tests/mcastlab", args.image, "nat", "0"])
        try:
            if not guest_ready(g, r"^mcastlab: translating$", "the guest set its translation up", args.timeout):
                return 1
            client.sendto(b"nat-hello", (addr_b, PORT))
            data, peer = recv_from(server)
            check(data == b"nat-hello" and peer[0] == mapped,
                  "B heard A's datagram from the rule's mapped address (%r from %r)" % (data, peer))
            if peer[1]:
                server.sendto(b"nat-reply", peer)
            reply, whence = recv_from(client)
            check(reply == b"nat-reply" and whence[0] == addr_b,
                  "B's answer to the mapped address reached A (%r from %r)" % (reply, whence))
            closed.connect((addr_b, PORT + 1))
            closed.send(b"nat-closed")
            try:
                closed.recv(2048)
                refused = "an answer"
            except ConnectionRefusedError:
                refused = "refused"
            except socket.timeout:
                refused = "nothing"
            check(refused == "refused", "B's port unreachable reached A's socket as a refusal (%s)" % refused)
        finally:
            g.stop()
            for sk in (client, closed, server):
                sk.close()
        text = g.text()

    b_rows = netlab.rows(wire.pcap["b"], ["ip.src", "ip.checksum.status", "udp.checksum.status"], "ip.dst == %s && udp && !icmp" % addr_b)
    check(b_rows and all(r["ip.src"] == mapped and r["ip.checksum.status"] == "1" and
                         r["udp.checksum.status"] == "1" for r in b_rows),
          "on B every datagram of A's comes from %s with valid checksums (%r)" % (mapped, b_rows))
    icmp = netlab.rows(wire.pcap["a"], ["ip.src", "ip.dst", "ip.checksum.status", "icmp.checksum.status"],
                       "icmp.type == 3 && icmp.code == 3", occurrence="a")
    check(len(icmp) == 1 and icmp[0]["ip.src"].split(",") == [addr_b, addr_a] and
          icmp[0]["ip.dst"].split(",") == [addr_a, addr_b] and icmp[0]["icmp.checksum.status"] == "1" and
          icmp[0]["ip.checksum.status"].split(",")[0] == "1",
          "on A the port unreachable goes to %s quoting A's own datagram, the outer header and ICMP sums "
          "valid (%r)" % (addr_a, icmp))
    return finish(wire, text)


CASES = {"forward": run_forward, "pim": run_pim, "nat": run_nat}


def run(args):
    if netlab.lab_skipped("two-wire lab"):
        return SKIPPED
    return CASES[args.case](args)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", default="kernel-smp")
    ap.add_argument("--case", choices=sorted(CASES), default="forward")
    ap.add_argument("--timeout", type=int, default=90)
    args = ap.parse_args()
    rc = run(args)
    if rc == 0 and not failures:
        print("PASS")
    return rc


if __name__ == "__main__":
    sys.exit(main())
