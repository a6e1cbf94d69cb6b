#!/usr/bin/env python3
"""IPv4 and group membership of a guest image against the host kernel as
peer, on the lab's tap wire (root only; "skipped" otherwise).

    ipv4_peers.py --build DIR --loader FILE --image IMAGE

The guest (/tests/ipv4lab) sets eth0 up itself and takes commands over
UDP. Checked: the host's pings of 56 and 4000 bytes (fragments both ways,
reassembled on both sides); echo requests with record-route and
time-stamp options answered with the guest's entry added; ARP requests
answered, a probe from 0.0.0.0 too; crafted bad headers counted in
InHdrErrors of /proc/net/snmp; fragments sent last first reassembled; a
missing middle fragment answered by ICMP 11/1 when the reassembly times
out; an unknown protocol by 3/2 and a closed UDP port by 3/3. Group
membership: reports after a join carry the router alert and TTL 1;
version 2 and version 1 queries are answered within their delay (version
1 by type 0x12 and no leave after); a leave goes to 224.0.0.2.
"""
import os
import re
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import check, failures  # noqa: E402

SKIPPED = 77  # ctest's SKIP_RETURN_CODE
CMD_PORT = 7000
GROUP = "239.1.2.3"
GUEST, PEER = netlab.GUEST_ADDR, netlab.PEER_ADDR


def ip_header(proto, payload_len, ident=0x4242, frag=0, ttl=64, options=b"", src=PEER, dst=GUEST, tos=0):
    ihl = (20 + len(options)) // 4
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, tos, ihl * 4 + payload_len, ident, frag, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + options
    return h[:10] + struct.pack("!H", netlab.csum(h)) + h[12:]


def echo_request(ident, seq, data):
    m = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return m[:2] + struct.pack("!H", netlab.csum(m)) + m[4:]


class Wire:
    """The peer's tools on the tap: a packet socket for crafted frames,
    a raw ICMP socket of the host kernel for what comes back."""

    def __init__(self):
        self.pkt = netlab.packet_socket(netlab.TAP, 0x0003)  # every frame, to see replies too
        self.mac = self.pkt.getsockname()[4]
        self.icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.cmd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def close(self):
        for s in (self.pkt, self.icmp, self.cmd):
            s.close()

    def send_ip(self, packet):
        self.pkt.send(netlab.mac_bytes(netlab.GUEST_MAC) + self.mac + b"\x08\x00" + packet)

    def drain(self):
        for s in (self.pkt, self.icmp):
            s.setblocking(False)
            try:
                while True:
                    s.recv(65536)
            except BlockingIOError:
                pass
            s.setblocking(True)

    def frame_from_guest(self, pred, timeout):
        """The first IPv4 or ARP frame from the guest's MAC that pred
        accepts (given the frame), or None."""
        end = time.time() + timeout
        while time.time() < end:
            r, _, _ = select.select([self.pkt], [], [], max(0.0, end - time.time()))
            if not r:
                break
            f = self.pkt.recv(65536)
            if f[6:12] == netlab.mac_bytes(netlab.GUEST_MAC) and pred(f):
                return f
        return None

    def icmp_from_guest(self, pred, timeout):
        """(type, code, the rest of the message) of the first ICMP message
        from the guest pred accepts, as the host kernel delivers it."""
        end = time.time() + timeout
        while time.time() < end:
            r, _, _ = select.select([self.icmp], [], [], max(0.0, end - time.time()))
            if not r:
                break
            d, (src, _) = self.icmp.recvfrom(65536)
            hl = (d[0] & 15) * 4
            m = (d[hl], d[hl + 1], d[hl:])
            if src == GUEST and pred(m):
                return m
        return None

    def command(self, text):
        self.cmd.sendto(text.encode(), (GUEST, CMD_PORT))


def snmp(g, w, seen):
    """The guest's Ip counters by name, read after seen earlier lines."""
    w.command("snmp")
    end = time.time() + 10
    while time.time() < end:
        text = g.text()
        if text.count("ipv4lab: snmp done") > seen:
            lines = re.findall(r"^ipv4lab: snmp (Ip:.*)$", text, re.M)[-2:]
            if len(lines) == 2:
                names, values = lines[0].split()[1:], lines[1].split()[1:]
                return dict(zip(names, (int(v) for v in values)))
        time.sleep(0.2)
    return {}


def pings(w):
    """The host kernel's own echo requests of 56 and 4000 bytes."""
    for n, size in enumerate((56, 4000)):
        data = bytes((i * 7 + n) & 255 for i in range(size))
        w.icmp.sendto(echo_request(0x7701, n, data), (GUEST, 0))
        got = w.icmp_from_guest(lambda m: m[0] == 0 and m[2][4:8] == struct.pack("!HH", 0x7701, n), 5)
        check(got is not None and got[2][8:] == data and netlab.csum(got[2]) == 0,
              "a %d-byte ping of the host answered with the same data" % size)


def option_pings(w):
    """Echo requests with record-route and time-stamp-only options: the
    guest answers with its entry added and the pointer past it."""
    cases = [
        ("record route", b"\x07\x27\x04" + b"\0" * 36 + b"\x01", 0),
        ("time stamps only", b"\x44\x28\x05\x00" + b"\0" * 36, 1),
    ]
    for n, (name, opt, kind) in enumerate(cases):
        w.drain()
        icmp = echo_request(0x7702, n, b"options" * 8)
        w.send_ip(ip_header(1, len(icmp), ident=0x5100 + n, options=opt) + icmp)
        f = w.frame_from_guest(lambda f: f[12:14] == b"\x08\x00" and f[23] == 1 and (f[14] & 15) > 5 and
                               f[14 + (f[14] & 15) * 4] == 0, 5)
        if f is None:
            check(False, "an echo request with %s answered" % name)
            continue
        o = f[34:14 + (f[14] & 15) * 4]
        # The guest notes itself on receipt and again on sending the reply.
        if kind == 0:
            ok = o[0] == 7 and o[2] >= 8 and o[3:7] == socket.inet_aton(GUEST)
        else:
            ok = o[0] == 0x44 and o[2] >= 9 and o[4:8] != b"\0\0\0\0"
        check(ok and netlab.csum(f[14:34 + len(o)]) == 0,
              "an echo request with %s answered with the guest's entry (%s)" % (name, o[:12].hex()))


def arp_requests(w):
    # A probe's answer names the probed address as its target: the prober
    # has no address of its own yet.
    cases = [("the peer", socket.inet_aton(PEER), socket.inet_aton(PEER)),
             ("a probe from 0.0.0.0", b"\0\0\0\0", socket.inet_aton(GUEST))]
    for name, sender, target in cases:
        w.drain()
        req = (b"\xff" * 6 + w.mac + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x04\x00\x01" + w.mac + sender +
               b"\0" * 6 + socket.inet_aton(GUEST))
        w.pkt.send(req)
        f = w.frame_from_guest(lambda f: f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x02", 3)
        check(f is not None and f[22:28] == netlab.mac_bytes(netlab.GUEST_MAC) and f[28:32] ==
              socket.inet_aton(GUEST) and f[38:42] == target and f[0:6] == w.mac,
              "an ARP request from %s answered with the guest's MAC" % name)


def bad_headers(g, w):
    icmp = echo_request(0x7703, 1, b"x" * 32)
    good = ip_header(1, len(icmp)) + icmp
    cases = [
        ("a bad header checksum", good[:10] + b"\x12\x34" + good[12:]),
        ("version 5", bytes([0x55]) + good[1:10] + b"\0\0" + good[12:]),
        ("header length 4 words", bytes([0x44]) + good[1:10] + b"\0\0" + good[12:]),
        ("a total length under the header's", good[:2] + b"\x00\x10" + good[4:10] + b"\0\0" + good[12:]),
    ]
    before = snmp(g, w, g.text().count("ipv4lab: snmp done"))
    for _, packet in cases:
        if packet[10:12] == b"\0\0" and packet[0] >> 4 == 4 and (packet[0] & 15) >= 5:
            packet = packet[:10] + struct.pack("!H", netlab.csum(packet[:(packet[0] & 15) * 4])) + packet[12:]
        w.send_ip(packet)
    time.sleep(0.5)
    after = snmp(g, w, g.text().count("ipv4lab: snmp done"))
    grown = after.get("InHdrErrors", 0) - before.get("InHdrErrors", 0)
    check("InHdrErrors" in before and grown == len(cases),
          "%s raise InHdrErrors by %d (%s -> %s)" % (", ".join(c[0] for c in cases), len(cases),
                                                       before.get("InHdrErrors"), after.get("InHdrErrors")))


def fragments(icmp, size, ident):
    """(offset in bytes, more fragments, payload) pieces of icmp."""
    return [(off, off + size < len(icmp), icmp[off:off + size]) for off in range(0, len(icmp), size)]


def send_fragments(w, pieces, ident):
    for off, more, data in pieces:
        w.send_ip(ip_header(1, len(data), ident=ident, frag=(0x2000 if more else 0) | off // 8) + data)


def fragment_checks(w, reassembly):
    """reassembly: the guest's ipfrag_time in seconds."""
    data = bytes((i * 11) & 255 for i in range(2400))
    icmp = echo_request(0x7704, 1, data)
    w.drain()
    send_fragments(w, list(reversed(fragments(icmp, 1000, 0x6001))), 0x6001)
    got = w.icmp_from_guest(lambda m: m[0] == 0 and m[2][4:8] == struct.pack("!HH", 0x7704, 1), 5)
    check(got is not None and got[2][8:] == data, "three fragments sent last first reassemble into a ping")

    icmp = echo_request(0x7704, 2, data)
    pieces = fragments(icmp, 1000, 0x6002)
    sent = time.time()
    send_fragments(w, [pieces[0], pieces[2]], 0x6002)
    # A loaded emulator fires the timer late, never early.
    got = w.icmp_from_guest(lambda m: m[0] == 11, reassembly + 20)
    took = time.time() - sent
    quoted_id = struct.unpack("!H", got[2][12:14])[0] if got else None
    check(got is not None and got[1] == 1 and quoted_id == 0x6002 and reassembly - 0.5 <= took < reassembly + 15,
          "a missing middle fragment gives ICMP 11/1 quoting the datagram after %.1f s (ipfrag_time %d s)" %
          (took, reassembly))


def unreachables(w):
    udp = struct.pack("!HHHH", 40000, 5999, 12, 0) + b"abcd"
    cases = [("an unknown protocol", 253, b"\0" * 16, 2), ("a UDP datagram to a closed port", 17, udp, 3)]
    for name, proto, payload, code in cases:
        w.drain()
        w.send_ip(ip_header(proto, len(payload), ident=0x7000 + proto) + payload)
        got = w.icmp_from_guest(lambda m: m[0] == 3, 3)
        check(got is not None and got[1] == code and got[2][8 + 9] == proto,
              "%s gives ICMP 3/%d (%s)" % (name, code, got[:2] if got else "none"))


def igmp_query(w, version):
    """A general query: version 2 with a 5 s delay, or version 1 (code 0)."""
    code = 50 if version == 2 else 0
    msg = struct.pack("!BBH4s", 0x11, code, 0, b"\0\0\0\0")
    msg = msg[:2] + struct.pack("!H", netlab.csum(msg)) + msg[4:]
    w.pkt.send(b"\x01\x00\x5e\x00\x00\x01" + w.mac + b"\x08\x00" +
               ip_header(2, len(msg), ttl=1, options=b"\x94\x04\x00\x00", dst="224.0.0.1", tos=0xc0) + msg)
    return time.time()


def wait_line(g, pattern, timeout=10):
    m = g.wait_for(pattern, timeout)
    return m.group(0) if m else None


class IgmpWatch:
    """The guest's IGMP messages as they cross the tap, on a packet socket
    of its own (the fragment checks drain the Wire's at the same time)."""

    def __init__(self):
        self.sock = netlab.packet_socket(netlab.TAP, 0x0800)

    def close(self):
        self.sock.close()

    def wait(self, types, timeout):
        """The time the first IGMP message of one of types about GROUP from
        the guest came, or None after timeout seconds."""
        end = time.time() + timeout
        while time.time() < end:
            r, _, _ = select.select([self.sock], [], [], max(0.0, end - time.time()))
            if not r:
                break
            f = self.sock.recv(65536)
            if f[6:12] != netlab.mac_bytes(netlab.GUEST_MAC) or len(f) < 34 or f[23] != 2:
                continue
            igmp = f[14 + (f[14] & 15) * 4:]
            if len(igmp) >= 8 and igmp[0] in types and igmp[4:8] == socket.inet_aton(GROUP):
                return time.time()
        return None


def igmp_run(g, w):
    """Returns the times of the queries: (version 2, version 1, the second
    leave). Each step waits for the guest's message on the wire (bounded
    by the longest delay it may take) rather than for a fixed time."""
    watch = IgmpWatch()
    try:
        return igmp_steps(g, w, watch)
    finally:
        watch.close()


def igmp_steps(g, w, watch):
    w.command("join " + GROUP)
    check(wait_line(g, r"^ipv4lab: join %s 0$" % re.escape(GROUP)) is not None, "the guest joined " + GROUP)
    check(watch.wait((0x16,), 5) is not None, "the join sent a report")
    t2 = igmp_query(w, 2)
    # The query's delay is 5 s: the answer comes within it.
    check(watch.wait((0x16,), 6) is not None, "the version 2 query drew a report")
    w.command("leave " + GROUP)
    check(wait_line(g, r"^ipv4lab: leave %s 0$" % re.escape(GROUP)) is not None, "the guest left " + GROUP)
    check(watch.wait((0x17,), 5) is not None, "the leave is on the wire")
    w.command("join " + GROUP)
    wait_line(g, r"(?s)leave %s 0.*^ipv4lab: join %s 0$" % (re.escape(GROUP), re.escape(GROUP)))
    # The join's own report is sent before the version 1 query.
    check(watch.wait((0x16,), 5) is not None, "the second join sent a report")
    before = snmp(g, w, g.text().count("ipv4lab: snmp done"))
    t1 = igmp_query(w, 1)
    # A version 1 query has no delay field: the answer comes within 10 s.
    answered = watch.wait((0x12,), 11) is not None
    after = snmp(g, w, g.text().count("ipv4lab: snmp done"))
    # One more is the snmp command itself.
    check(after.get("InReceives", 0) >= before.get("InReceives", 0) + 2,
          "the guest received the query to 224.0.0.1 (InReceives %s -> %s)" %
          (before.get("InReceives"), after.get("InReceives")))
    check(answered, "the version 1 query drew a report")
    w.command("show /proc/net/igmp")
    second_leave = time.time()
    w.command("leave " + GROUP)
    # A leave would go out within the call: a second more lets it reach the
    # capture.
    wait_line(g, r"(?s)leave %s 0.*^ipv4lab: leave %s 0$" % (re.escape(GROUP), re.escape(GROUP)))
    time.sleep(1)
    return t2, t1, second_leave


def judge_igmp(pcap):
    """Judged on the capture's own clock: the queries' times are those of
    the crafted frames on the wire."""
    rows = netlab.rows(pcap, ["frame.time_epoch", "ip.src", "ip.dst", "ip.ttl", "ip.opt.type", "igmp.type",
                              "igmp.maddr"], "igmp")
    for r in rows:
        r["t"] = float(r["frame.time_epoch"])
    queries = [r["t"] for r in rows if r["ip.src"] == PEER and r["igmp.type"] == "0x11"]
    rows = [r for r in rows if r["ip.src"] == GUEST]
    if len(queries) != 2:
        check(False, "both queries are on the wire (%r)" % queries)
        return
    t2, t1 = queries
    reports = [r for r in rows if r["igmp.type"] in ("0x16", "0x12") and r["igmp.maddr"] == GROUP]
    first = [r for r in reports if r["t"] < t2]
    check(first and all(r["ip.ttl"] == "1" and r["ip.opt.type"].startswith("148") for r in first) and
          all(r["ip.dst"] == GROUP for r in first),
          "a join sends reports to the group with TTL 1 and the router alert (%r)" %
          [(r["ip.ttl"], r["ip.opt.type"]) for r in first])
    v2 = [r for r in reports if t2 <= r["t"] <= t2 + 5.75 and r["igmp.type"] == "0x16"]
    check(v2, "a version 2 query with a 5 s delay is answered by a 0x16 report within it")
    leaves = [r for r in rows if r["igmp.type"] == "0x17"]
    check(len(leaves) == 1 and leaves[0]["ip.dst"] == "224.0.0.2" and leaves[0]["igmp.maddr"] == GROUP and
          t2 < leaves[0]["t"] < t1, "a leave goes to 224.0.0.2 (%r)" % [(r["ip.dst"], r["t"]) for r in leaves])
    v1 = [r for r in reports if t1 <= r["t"] <= t1 + 10.75 and r["igmp.type"] == "0x12"]
    check(v1, "a version 1 query is answered by a 0x12 report within 10 s")
    late = [r for r in rows if r["t"] > t1 and r["igmp.type"] == "0x17"]
    check(not late, "no leave after a version 1 query (%r)" % [r["igmp.type"] for r in late])


def run(args):
    if netlab.lab_skipped("tap lab"):
        return SKIPPED
    wire = netlab.TapWire()
    with wire:
        w = Wire()
        g = netlab.Guest(args.build, args.loader, args.image, wire, ["init=/tests/ipv4lab", args.image])
        try:
            if not g.wait_for(r"^ipv4lab: ready$", args.timeout):
                print(g.text())
                check(False, "the guest did not get ready")
                return 1
            pings(w)
            option_pings(w)
            arp_requests(w)
            bad_headers(g, w)
            w.command("show /proc/net/snmp")
            m = re.search(r"^ipv4lab: ipfrag_time (\d+)$", g.text(), re.M)
            reassembly = int(m.group(1)) if m else 30
            check(reassembly == 5, "the guest gives up reassembly after 5 s (ipfrag_time %d)" % reassembly)
            # The reassembly time-out runs while the groups are checked.
            frag = threading.Thread(target=fragment_checks, args=(w, reassembly))
            frag.start()
            # The installation image keeps group lists but sends no IGMP.
            times = igmp_run(g, w) if args.image != "kernel-boot" else None
            frag.join()
            # The guest's errors to the peer draw on a bucket that fills by
            # one a second from boot, up to six: by now it holds enough.
            unreachables(w)
        finally:
            g.stop()
            w.close()
        text = g.text()
    if times:
        judge_igmp(wire.pcap)
    frags = netlab.rows(wire.pcap, ["ip.src", "ip.flags.mf", "ip.frag_offset"],
                        "icmp && (ip.flags.mf == 1 || ip.frag_offset > 0)")
    both = {r["ip.src"] for r in frags}
    check(both == {GUEST, PEER}, "the 4000-byte ping went in fragments both ways (%r)" % sorted(both))
    bad = netlab.rows(wire.pcap, ["frame.number", "ip.src"], "ip.checksum.status == 0 && ip.src == %s" % GUEST)
    check(not bad, "tshark finds no bad header checksum from the guest")
    if failures:
        print(text)
        netlab.keep(wire.tmp)
    else:
        wire.cleanup()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(netlab.lab_main(run))
