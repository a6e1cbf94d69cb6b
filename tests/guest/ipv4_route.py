#!/usr/bin/env python3
"""Plain IPv4 forwarding of a guest image between two real networks, and
the errors it answers, judged on both wires' captures.

    ipv4_route.py --build DIR --loader FILE --image IMAGE

The guest has two cards, on taps in the namespaces "inside" and "outside"
with the host kernel as the peer on each (root only; "skipped" otherwise),
and routes between them (user/tests/routelab.cpp sets it up; the outside
link's MTU is 1000). The inside peer routes 10.78.2.0/24 and 10.78.3.0/24
through the guest; the guest sends 10.78.3.0/24 back to 10.78.1.3, a
station on the inside network whose ARP this script answers.

- A datagram forwarded to the outside peer leaves with its TTL less
  exactly 1 (64 and 2); one sent with TTL 1 draws time exceeded (11/0)
  and never leaves outside; 1500 bytes without don't-fragment leave in
  two fragments.
- A path-MTU walk from the inside peer, with don't-fragment set and the
  error queue on, the way a path tracer does it: the first 1500-byte
  datagram draws fragmentation needed (3/4) carrying 1000, the peer learns
  1000, and a datagram of that size then reaches the outside peer.
- A datagram for 10.78.3.5 goes back out the link it came on: the guest
  sends a host redirect (5/1) to 10.78.1.3, and the peer's route lookup
  shows that gateway afterwards.
- A frame from 127.0.0.1 arriving on eth0 is logged as a martian source
  and draws no reply.
- Bad IP options draw parameter problem (12/0) with the pointer at the
  bad byte.
- Port unreachables to one peer: a burst gets 6, then about 1 a second.
- Routing netlink gives -101 for a destination without a route.
- tshark finds no bad checksum on either wire.
"""
import errno
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import check  # noqa: E402

TTL_PORT, TTL1_PORT, PMTU_PORT, REDIRECT_PORT, TTL2_PORT, FRAG_PORT = 7201, 7202, 7203, 7204, 7205, 7206
CLOSED_PORT = 7300
BURST_SPORT, TRICKLE_SPORT = 7301, 7302
OUTSIDE_MTU = 1000
STATION, STATION_MAC = "10.78.1.3", "02:00:00:4e:01:03"
FAR = "10.78.3.5"
IP_RECVERR, IP_MTU_DISCOVER, IP_PMTUDISC_DONT, IP_PMTUDISC_DO, IP_MTU = 11, 10, 0, 2, 14
MSG_ERRQUEUE = 0x2000
MARTIAN_ID = 0x4d41
OPTION_ID = 0x4f50
# Bad option lists (padded to whole words) and the offset of the faulty
# byte in the IP header.
BAD_OPTIONS = (
    ("a record-route pointer before its first slot", bytes([7, 7, 2, 0, 0, 0, 0, 0]), 22),
    ("an option longer than the list", bytes([7, 9, 4, 0, 0, 0, 0, 0]), 20),
    ("a time stamp too short for its head, after two no-ops", bytes([1, 1, 68, 3, 5, 0, 0, 0]), 23),
)


def ns_run(w, side, *cmd):
    return subprocess.run(["ip", "netns", "exec", w.ns[side]] + list(cmd), capture_output=True, text=True)


def peer_setup(w):
    """The inside peer's routes through the guest, the station it knows,
    and redirects accepted."""
    ins = w.ns["inside"]
    netlab.ip(["-n", ins, "route", "add", "10.78.3.0/24", "via", netlab.INSIDE_GUEST])
    netlab.ip(["-n", ins, "neigh", "add", STATION, "lladdr", STATION_MAC, "dev", "vxin0", "nud", "permanent"])
    for conf in ("all", "vxin0"):
        ns_run(w, "inside", "sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/%s/accept_redirects" % conf)


def icmp_echo(ident, seq, payload):
    h = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    return h[:2] + struct.pack("!H", netlab.csum(h)) + h[4:]


def ip_frame(src_mac, src, dst, payload, options=b"", ident=1):
    """An Ethernet frame to the guest's inside card carrying one IPv4
    datagram of ICMP, header checksum filled."""
    ihl = (20 + len(options)) // 4
    iph = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, ihl * 4 + len(payload), ident, 0, 64, 1, 0,
                      socket.inet_aton(src), socket.inet_aton(dst)) + options
    iph = iph[:10] + struct.pack("!H", netlab.csum(iph)) + iph[12:]
    return netlab.mac_bytes(netlab.INSIDE_MAC) + src_mac + b"\x08\x00" + iph + payload


def udp_pair(w, port):
    """A bound outside socket on port and an inside socket to send from."""
    out = w.socket_in("outside", socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((netlab.OUTSIDE_PEER, port))
    out.settimeout(3)
    ins = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    return out, ins


def ttl_probes(w):
    """Datagrams forwarded to the outside peer: TTL 64 and TTL 2 (both go
    through), TTL 1 (stopped), and 1472 bytes without don't-fragment (sent
    in fragments over the outside MTU)."""
    for port, ttl, payload in ((TTL_PORT, 64, b"one hop"), (TTL2_PORT, 2, b"two hops left"),
                               (FRAG_PORT, 64, os.urandom(1472))):
        out, ins = udp_pair(w, port)
        ins.setsockopt(socket.SOL_IP, socket.IP_TTL, ttl)
        ins.setsockopt(socket.SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT)
        ins.sendto(payload, (netlab.OUTSIDE_PEER, port))
        try:
            got = out.recv(2048)
        except socket.timeout:
            got = None
        check(got == payload, "a %d-byte datagram with TTL %d from inside reached the outside peer through the guest"
              % (len(payload), ttl))
        out.close()
        ins.close()
    out, ins = udp_pair(w, TTL1_PORT)
    ins.setsockopt(socket.SOL_IP, socket.IP_TTL, 1)
    ins.sendto(b"last hop", (netlab.OUTSIDE_PEER, TTL1_PORT))
    time.sleep(0.5)
    ins.close()
    out.close()


def read_error(s, timeout):
    """(origin, type, code, info) of the next error-queue record, or None."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            _, anc, _, _ = s.recvmsg(2048, 512, MSG_ERRQUEUE)
        except BlockingIOError:
            select.select([s], [], [], 0.1)
            continue
        for level, kind, data in anc:
            if level == socket.SOL_IP and kind == IP_RECVERR and len(data) >= 16:
                _, origin, typ, code, _, info = struct.unpack("=IBBBBI", data[:12])
                return origin, typ, code, info
    return None


def arrival_or_error(out, s, timeout):
    """Waits for the datagram at out or an error-queue record on s: (the
    bytes that arrived, None) or (None, (origin, type, code, info)), or
    (None, None) after timeout seconds."""
    end = time.time() + timeout
    while time.time() < end:
        r, _, _ = select.select([out, s], [], [], max(0.0, end - time.time()))
        if out in r:
            return out.recv(4096), None
        err = read_error(s, 0.1) if s in r else None
        if err:
            return None, err
    return None, None


def pmtu_walk(w):
    """Probes the path the way a path tracer does: the largest datagram the
    current MTU allows, with don't-fragment set; a frag-needed error or
    -90 lowers the MTU and the walk goes on. (learnt MTU, size that arrived,
    the errors seen)."""
    out, _ = udp_pair(w, PMTU_PORT)
    s = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
    s.setsockopt(socket.SOL_IP, IP_RECVERR, 1)
    s.connect((netlab.OUTSIDE_PEER, PMTU_PORT))
    s.setblocking(False)
    mtu, arrived, errors = 1500, None, []
    for _ in range(6):
        try:
            s.send(b"m" * (mtu - 28))
        except OSError as e:
            if e.errno != errno.EMSGSIZE:
                raise
            mtu = s.getsockopt(socket.SOL_IP, IP_MTU)
            continue
        got, err = arrival_or_error(out, s, 4)
        if got is not None:
            arrived = len(got)
            break
        if err:
            errors.append(err)
            if err[:3] == (2, 3, 4):
                mtu = err[3]
    learnt = s.getsockopt(socket.SOL_IP, IP_MTU)
    s.close()
    out.close()
    return learnt, arrived, errors


def redirect_probe(w):
    """A datagram for FAR from the inside peer: (the peer's route lookup
    afterwards)."""
    s = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((netlab.INSIDE_PEER, 0))
    # The peer applies a redirect for UDP only while a socket of the flow is
    # open.
    s.connect((FAR, REDIRECT_PORT))
    s.send(b"back the way it came")
    time.sleep(1)
    route = netlab.ip(["-n", w.ns["inside"], "route", "get", FAR]).stdout
    s.close()
    return route


def crafted_frames(raw, mac):
    raw.send(ip_frame(mac, "127.0.0.1", netlab.INSIDE_GUEST, icmp_echo(MARTIAN_ID, 1, b"martian"), ident=0x7f01))
    time.sleep(0.3)
    for seq, (_, opts, _) in enumerate(BAD_OPTIONS, 1):
        raw.send(ip_frame(mac, netlab.INSIDE_PEER, netlab.INSIDE_GUEST, icmp_echo(OPTION_ID, seq, b"options"),
                          opts, ident=0x0b00 + seq))
        time.sleep(0.3)


def unreachable_burst(w):
    """20 datagrams to a closed port at once, then one every 0.1 s for 4 s;
    the time the trickle began."""
    burst = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    burst.bind((netlab.INSIDE_PEER, BURST_SPORT))
    for i in range(20):
        burst.sendto(b"burst %d" % i, (netlab.INSIDE_GUEST, CLOSED_PORT))
    trickle = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    trickle.bind((netlab.INSIDE_PEER, TRICKLE_SPORT))
    for i in range(40):
        trickle.sendto(b"trickle %d" % i, (netlab.INSIDE_GUEST, CLOSED_PORT))
        time.sleep(0.1)
    time.sleep(0.5)
    burst.close()
    trickle.close()


def judge_wires(w):
    w.check_checksums()
    f = ["frame.time_epoch", "eth.dst", "ip.src", "ip.dst", "ip.ttl", "udp.srcport", "udp.dstport",
         "icmp.type", "icmp.code", "icmp.mtu", "icmp.redir_gw", "icmp.pointer", "icmp.seq", "icmp.checksum.status"]
    ins = netlab.rows(w.pcap_inside, f, "ip")
    out = netlab.rows(w.pcap_outside, f, "ip")
    g = netlab.INSIDE_GUEST

    def errors(typ, code, port=None):
        return [r for r in ins if r["ip.src"] == g and r["ip.dst"] == netlab.INSIDE_PEER and
                r["icmp.type"] == str(typ) and r["icmp.code"] == str(code) and
                (port is None or r["udp.dstport"] == str(port))]

    mine = [r for r in ins if r["ip.src"] == g and r["icmp.type"]]
    bad = [r["icmp.type"] for r in mine if r["icmp.checksum.status"] != "1"]
    check(mine and not bad, "tshark finds every one of the guest's %d ICMP messages' checksums good%s" %
          (len(mine), " (bad: types %r)" % bad if bad else ""))
    for port in (TTL_PORT, TTL2_PORT):
        sent = [r["ip.ttl"] for r in ins if r["udp.dstport"] == str(port) and not r["icmp.type"]]
        fwd = [r["ip.ttl"] for r in out if r["udp.dstport"] == str(port) and not r["icmp.type"]]
        check(len(sent) == 1 and len(fwd) == 1 and int(fwd[0]) == int(sent[0]) - 1,
              "forwarding takes exactly 1 from the TTL (inside %r, outside %r)" % (sent, fwd))
    frags = netlab.rows(w.pcap_outside, ["ip.id", "ip.len", "ip.frag_offset", "ip.flags.mf"],
                        "ip.src == %s && (ip.flags.mf == 1 || ip.frag_offset > 0)" % netlab.INSIDE_PEER)
    check(len(frags) == 2 and len({r["ip.id"] for r in frags}) == 1 and
          all(int(r["ip.len"]) <= OUTSIDE_MTU for r in frags) and
          sum(int(r["ip.len"]) - 20 for r in frags) == 1480,
          "a 1500-byte datagram without don't-fragment leaves outside in two fragments of at most %d bytes (%r)" %
          (OUTSIDE_MTU, [(r["ip.len"], r["ip.frag_offset"], r["ip.flags.mf"]) for r in frags]))
    check(len(errors(11, 0, TTL1_PORT)) == 1 and
          not [r for r in out if r["udp.dstport"] == str(TTL1_PORT)],
          "a TTL-1 datagram draws time exceeded (11/0) and never leaves outside")

    big = errors(3, 4, PMTU_PORT)
    check(len(big) >= 1 and all(r["icmp.mtu"] == str(OUTSIDE_MTU) for r in big),
          "a don't-fragment datagram over the outside MTU draws 3/4 carrying %d (%r)" %
          (OUTSIDE_MTU, [r["icmp.mtu"] for r in big]))
    too_big = [r for r in out if r["udp.dstport"] == str(PMTU_PORT) and not r["icmp.type"]]
    check(len(too_big) == 1, "only the datagram that fits leaves outside (%d)" % len(too_big))

    redir = [r for r in ins if r["ip.src"] == g and r["icmp.type"] == "5"]
    check(len(redir) == 1 and redir[0]["icmp.code"] == "1" and redir[0]["icmp.redir_gw"] == STATION and
          redir[0]["ip.dst"] == netlab.INSIDE_PEER and redir[0]["udp.dstport"] == str(REDIRECT_PORT),
          "a datagram going back out its arrival link draws a host redirect (5/1) to %s (%r)" %
          (STATION, [(r["icmp.code"], r["icmp.redir_gw"]) for r in redir]))
    hop = [r for r in ins if r["udp.dstport"] == str(REDIRECT_PORT) and not r["icmp.type"] and
           r["eth.dst"] == STATION_MAC]
    check(len(hop) == 1 and hop[0]["ip.ttl"] == "63",
          "the redirected datagram is still forwarded to the station, TTL 63 (%r)" % [r["ip.ttl"] for r in hop])

    martians = [r for r in ins if r["ip.src"] == "127.0.0.1"]
    check(len(martians) == 1 and not [r for r in ins if r["ip.dst"] == "127.0.0.1"],
          "the datagram from 127.0.0.1 (seen on the wire: %d) draws no reply" % len(martians))

    problems = [r for r in ins if r["ip.src"] == g and r["icmp.type"] == "12"]
    for seq, (what, _, offset) in enumerate(BAD_OPTIONS, 1):
        p = [r for r in problems if r["icmp.seq"] == str(seq)]
        check(len(p) == 1 and p[0]["icmp.code"] == "0" and p[0]["icmp.pointer"] == str(offset),
              "%s draws parameter problem 12/0 pointing at byte %d (%r)" %
              (what, offset, [(r["icmp.code"], r["icmp.pointer"]) for r in p]))
    check(not [r for r in ins if r["ip.src"] == g and r["icmp.type"] == "0" and r["icmp.seq"] in ("1", "2", "3")
               and r["ip.dst"] == netlab.INSIDE_PEER],
          "no echo reply to a datagram with a bad option")

    def times(sport):
        return [float(r["frame.time_epoch"]) for r in errors(3, 3, CLOSED_PORT) if r["udp.srcport"] == str(sport)]
    # The quoted header's ports: the first UDP header tshark sees in an
    # error is the quoted one.
    burst, trickle = times(BURST_SPORT), times(TRICKLE_SPORT)
    check(len(burst) == 6, "a burst of 20 datagrams to a closed port draws 6 port unreachables (%d)" % len(burst))
    gaps = [b - a for a, b in zip(burst[-1:] + trickle, trickle)]
    # A loaded emulator delivers ticks late: the gaps may stretch, but the
    # trickle never gets the burst's pace.
    check(2 <= len(trickle) <= 5 and all(0.7 <= d <= 2.0 for d in gaps),
          "then one every 10th of a second for 4 s draws about one a second (%d, gaps %s)" %
          (len(trickle), " ".join("%.2f" % d for d in gaps)))


def drive(w, g):
    stop = threading.Event()
    try:
        peer_setup(w)
        arp = w.socket_in("inside", socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
        arp.bind(("vxin0", 0x0806))
        responder = threading.Thread(target=netlab.answer_arp, args=(arp, {STATION: STATION_MAC}, stop),
                                     daemon=True)
        responder.start()

        ttl_probes(w)
        raw = w.socket_in("inside", socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        raw.bind(("vxin0", 0x0800))
        raw_mac = raw.getsockname()[4]
        crafted_frames(raw, raw_mac)
        raw.close()
        # The time exceeded and parameter problems drew on the peer's
        # error bucket; fragmentation needed and redirects do not.
        drawn = time.time()
        m = g.wait_for(r"martian source 0100007f for 02014e0a, dev eth0\s*\n\s*ll header: (.*?)\s*$", 5)
        want = " ".join("%02x" % b for b in netlab.mac_bytes(netlab.INSIDE_MAC) + raw_mac) + " 08 00"
        check(m is not None and m.group(1) == want,
              "the guest logs the martian source 127.0.0.1 arriving on eth0 with the frame's link header (%s)" %
              (m.group(1) if m else "no line"))

        learnt, arrived, errs = pmtu_walk(w)
        check(learnt == OUTSIDE_MTU and arrived == OUTSIDE_MTU - 28 and (2, 3, 4, OUTSIDE_MTU) in errs,
              "the path-MTU walk learns %d from the guest's 3/4 and then gets %d bytes through "
              "(learnt %r, arrived %r, errors %r)" % (OUTSIDE_MTU, OUTSIDE_MTU - 28, learnt, arrived, errs))
        route = netlab.ip(["-n", w.ns["inside"], "route", "get", netlab.OUTSIDE_PEER]).stdout
        check("mtu %d" % OUTSIDE_MTU in route, "the inside peer's route to the outside peer shows mtu %d (%s)" %
              (OUTSIDE_MTU, route.strip()))
        route = redirect_probe(w)
        check(re.search(r"\bvia %s\b" % re.escape(STATION), route) is not None,
              "after the redirect the inside peer routes %s via %s (%s)" % (FAR, STATION, " | ".join(
                  l.strip() for l in route.splitlines())))

        # Let the bucket fill up again (6 s at one a second) before the
        # burst.
        time.sleep(max(0.0, drawn + 7 - time.time()))
        unreachable_burst(w)
    finally:
        stop.set()


def judge(w, text, _):
    for addr, want in (("10.78.2.1", "0"), ("192.0.2.1", "-101")):
        m = re.search(r"^routelab: route-get %s: (-?\d+)$" % re.escape(addr), text, re.M)
        check(m is not None and m.group(1) == want, "routing netlink answers a route request for %s with %s (%s)" %
              (addr, want, m.group(1) if m else "none"))
    judge_wires(w)


def run(args):
    return netlab.two_wire_run(args, "routelab", drive, judge, r"routelab|martian")

if __name__ == "__main__":
    sys.exit(netlab.lab_main(run))
