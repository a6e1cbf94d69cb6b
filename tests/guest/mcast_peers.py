#!/usr/bin/env python3
"""Multicast forwarding between two wires, judged on the capture.

    mcast_peers.py --build DIR --loader FILE --image IMAGE

The guest has two PCI LANCE cards, each on a tap in a network namespace of
its own (root only; "skipped" otherwise): A (10.78.1.0/24) holds the
sender, B (10.78.2.0/24) a receiver joined to the group. The guest's first
program is the multicast routing daemon: both cards are vifs, and it
answers the upcall for the sender's pair with a cache entry that forwards
to B above TTL 3. A sends to the group with TTL 5 (the datagram that
draws the upcall), then a table of TTLs. On B's capture: every datagram
above the threshold leaves with its TTL less one and valid checksums, none
at or below it leaves, and the daemon heard exactly one upcall.
"""
import argparse
import fcntl
import os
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


def run(args):
    why = netlab.TapWire.available()
    if why:
        print("skipped: the two-wire lab needs root, a tun device and ip (%s)" % why)
        return SKIPPED
    count = 1 + len(TTLS) * EACH
    wire = TwoWires()
    with wire:
        wire.enter("a")
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(wire.sides["a"][2]))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        wire.leave()
        wire.enter("b")
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("", PORT))
        rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton(GROUP) + socket.inet_aton(wire.sides["b"][2]))
        rx.settimeout(2)
        wire.leave()
        g = Guest(args.build, args.loader, args.image, wire, ["init=/tests/mcastlab", args.image, str(count)])
        got = []
        try:
            if not g.wait_for(r"^mcastlab: ready$", args.timeout):
                print(g.text())
                check(False, "the guest's daemon got ready")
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
            try:
                while True:
                    got.append(rx.recv(2048).decode(errors="replace"))
            except socket.timeout:
                pass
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
    if failures:
        print(text)
        print("kept: " + wire.tmp)
    else:
        shutil.rmtree(wire.tmp, ignore_errors=True)
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", default="kernel-smp")
    ap.add_argument("--timeout", type=int, default=90)
    args = ap.parse_args()
    rc = run(args)
    if rc == 0 and not failures:
        print("PASS")
    return rc


if __name__ == "__main__":
    sys.exit(main())
