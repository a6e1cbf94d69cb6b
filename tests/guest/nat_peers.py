#!/usr/bin/env python3
"""Masquerading and the packet filter of a guest image between two real
networks, judged on both wires' captures.

    nat_peers.py --build DIR --loader FILE --image IMAGE

The guest has two cards, on taps in the namespaces "inside" and "outside"
with the host kernel as the peer on each (root only; "skipped" otherwise),
and routes between them, masquerading what comes from inside
(user/tests/natlab.cpp sets the rules up).

Masquerading: a UDP echo, a TCP echo of 64 KB and three pings from the
inside peer to the outside one (an echo left unanswered goes again once,
and only when one of the guest's cards logged a missed frame meanwhile: a
busy guest's card drops what its full ring cannot take; the verdict says
how many went again). On
the outside wire every datagram of theirs comes from the guest's outside
address, with ports (and echo identifiers) in 61000-65095; on the inside
wire the answers carry the client's own port and identifier again; tshark
finds no bad checksum on either wire. /proc/net/ip_masquerade lists the
UDP, TCP and ICMP entries with the ports seen on the wire, and the UDP
entry goes 6 s after its last datagram (the timeout set through option 72).

The filter against the peers: a UDP datagram from outside to a port with a
DENY input rule draws nothing; one to a port with a REJECT input rule draws
ICMP port unreachable (3/3); one from inside to a port with a REJECT
forward rule draws host unreachable (3/1) and never reaches the outside.

The virtual server: a datagram from outside to a UDP service on the
guest's outside address, served by the inside peer through direct routing,
leaves on the inside wire to the peer's MAC, still addressed to the
virtual address.
"""
import hashlib
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import check  # noqa: E402

UDP_PORT, TCP_PORT, DENY_PORT, REJECT_PORT, FWD_REJECT_PORT = 7000, 7010, 7001, 7002, 7003
VS_PORT = 7100
ECHO_ID = 0x1234
# An echo goes again when its reply has not come within ECHO_WAIT seconds
# and a card of the guest logged a missed frame since it was sent: a card
# whose receive ring is full while the guest is busy (right after the TCP
# echo, say) drops the frame, as a real one would. Once only for each echo,
# and never for an echo lost without such a line: a NAT that drops the
# first datagram of a mapping fails. LOG_WAIT is the time a missed frame's
# line may take to reach the serial log after the reply was due.
ECHO_WAIT, LOG_WAIT = 1, 1
# The card's interrupt logs its status register with the error bit set;
# the missed-frame bit is the one that counts a frame its ring could not
# take (rx_dropped).
CARD_ERROR = re.compile(r"\b(eth[0-9]): error: ([0-9a-f]{4})\b")
CSR0_MISS = 0x1000
BULK = 64 << 10
MASQ_LOW, MASQ_HIGH = 61000, 65095
IP_RECVERR = 11


def hexaddr(a):
    return "%08X" % struct.unpack("!I", socket.inet_aton(a))[0]


def tables(text):
    """Every /proc/net/ip_masquerade the guest printed, as lists of entry
    lines (the heading left out)."""
    out, cur = [], []
    for line in re.findall(r"^natlab: masq (.*)$", text, re.M):
        if line == "end":
            out.append(cur)
            cur = []
        elif not line.startswith("Prc"):
            cur.append(line.split())
    return out


def entry(table, proto, dport):
    """The entry of proto from the inside peer to the outside peer's dport
    (any port for ICMP): its fields, or None."""
    for f in table:
        if (len(f) >= 5 and f[0] == proto and f[1].startswith(hexaddr(netlab.INSIDE_PEER) + ":") and
                f[2].startswith(hexaddr(netlab.OUTSIDE_PEER) + ":") and
                (dport is None or f[2].endswith(":%04X" % dport))):
            return f
    return None


def icmp_echo(ident, seq, payload):
    h = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + payload
    return h[:2] + struct.pack("!H", netlab.csum(h)) + h[4:]


def tcp_server(srv, result):
    try:
        c, _ = srv.accept()
        c.settimeout(30)
        got = b""
        while len(got) < BULK:
            b = c.recv(65536)
            if not b:
                break
            got += b
        c.sendall(got)
        c.close()
        result.append(got)
    except OSError as e:
        print("the outside TCP peer stopped: %s" % e)


def missed_frames(text):
    """The frames the guest's cards missed so far, as their error lines in
    its log count them, by card."""
    out = {}
    for m in CARD_ERROR.finditer(text):
        if int(m.group(2), 16) & CSR0_MISS:
            out[m.group(1)] = out.get(m.group(1), 0) + 1
    return out


def exchanges(w, g):
    """The three masqueraded exchanges; the time of the last UDP datagram."""
    out_udp = w.socket_in("outside", socket.AF_INET, socket.SOCK_DGRAM)
    out_udp.bind((netlab.OUTSIDE_PEER, UDP_PORT))
    out_udp.settimeout(20)
    in_udp = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    in_udp.bind((netlab.INSIDE_PEER, 0))
    in_udp.settimeout(20)
    msg = os.urandom(300)
    ok = False
    try:
        in_udp.sendto(msg, (netlab.OUTSIDE_PEER, UDP_PORT))
        data, addr = out_udp.recvfrom(2048)
        out_udp.sendto(data, addr)
        back, frm = in_udp.recvfrom(2048)
        ok = back == msg and frm == (netlab.OUTSIDE_PEER, UDP_PORT)
        print("the outside peer saw the datagram from %s:%d" % addr)
    except OSError as e:
        print("UDP: %s" % e)
    last_udp = time.time()
    check(ok, "a UDP datagram from inside reached the outside peer and its answer came back")
    in_port = in_udp.getsockname()[1]
    in_udp.close()
    out_udp.close()

    srv = w.socket_in("outside", socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((netlab.OUTSIDE_PEER, TCP_PORT))
    srv.listen(1)
    srv.settimeout(30)
    result = []
    t = threading.Thread(target=tcp_server, args=(srv, result), daemon=True)
    t.start()
    data = os.urandom(BULK)
    c = w.socket_in("inside", socket.AF_INET, socket.SOCK_STREAM)
    c.settimeout(30)
    back = b""
    try:
        c.connect((netlab.OUTSIDE_PEER, TCP_PORT))
        c.sendall(data)
        while len(back) < BULK:
            b = c.recv(65536)
            if not b:
                break
            back += b
    except OSError as e:
        print("TCP: %s" % e)
    c.close()
    t.join(10)
    srv.close()
    check(back == data and result == [data],
          "64 KB over TCP from inside came back with the same SHA-256 (%s)" % hashlib.sha256(back).hexdigest()[:16])

    raw = w.socket_in("inside", socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    answered, resent = 0, []
    for seq in range(1, 4):
        before = missed_frames(g.text())
        raw.sendto(icmp_echo(ECHO_ID, seq, b"natlab-%d" % seq), (netlab.OUTSIDE_PEER, 0))
        reply = echo_reply(raw, seq, time.time() + ECHO_WAIT)
        if reply is None:
            # The reply may still come while the log is read.
            reply = echo_reply(raw, seq, time.time() + LOG_WAIT)
            missed = {card: n - before.get(card, 0) for card, n in missed_frames(g.text()).items()
                      if n > before.get(card, 0)}
            if reply is None and missed:
                resent.append("echo %d after %s" % (seq, ", ".join(
                    "%s's %d missed frame%s" % (card, n, "s"[:n > 1]) for card, n in sorted(missed.items()))))
                raw.sendto(icmp_echo(ECHO_ID, seq, b"natlab-%d" % seq), (netlab.OUTSIDE_PEER, 0))
                reply = echo_reply(raw, seq, time.time() + ECHO_WAIT)
            elif reply is None:
                print("echo %d: no reply, and no card of the guest missed a frame: not sent again" % seq)
        answered += reply == ECHO_ID
    raw.close()
    check(answered == 3, "three pings from inside answered with their own identifier (%d; %d sent again%s)" %
          (answered, len(resent), ": " + "; ".join(resent) if resent else ""))
    return last_udp, in_port


def echo_reply(raw, seq, end):
    """The identifier of the outside peer's echo reply of sequence seq that
    reaches raw before the time end, or None."""
    while True:
        left = end - time.time()
        if left <= 0:
            return None
        raw.settimeout(left)
        try:
            pkt, frm = raw.recvfrom(2048)
        except socket.timeout:
            return None
        ihl = (pkt[0] & 15) * 4
        typ, _, _, ident, s = struct.unpack("!BBHHH", pkt[ihl:ihl + 8])
        if typ == 0 and frm[0] == netlab.OUTSIDE_PEER and s == seq:
            return ident


def filter_probes(w):
    """Datagrams into the filter's DENY and REJECT rules."""
    s = w.socket_in("outside", socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for port in (DENY_PORT, REJECT_PORT):
        s.sendto(b"probe %d" % port, (netlab.OUTSIDE_GUEST, port))
    s.close()
    s = w.socket_in("outside", socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"to the virtual service", (netlab.OUTSIDE_GUEST, VS_PORT))
    s.close()
    s = w.socket_in("inside", socket.AF_INET, socket.SOCK_DGRAM)
    # Without the error queue the host reports no host unreachable.
    s.setsockopt(socket.SOL_IP, IP_RECVERR, 1)
    s.connect((netlab.OUTSIDE_PEER, FWD_REJECT_PORT))
    s.send(b"probe forward")
    s.settimeout(3)
    try:
        s.recv(100)
        err = 0
    except OSError as e:
        err = e.errno or -1
    s.close()
    check(err == 113, "a datagram into a REJECT forward rule fails at the inside peer with -113 (errno %r)" % err)


def judge(w, text, in_port):
    w.check_checksums()

    fields = ["ip.src", "ip.dst", "ip.proto", "udp.srcport", "udp.dstport", "tcp.srcport", "tcp.dstport",
              "icmp.type", "icmp.code", "icmp.ident"]
    out = netlab.rows(w.pcap_outside, fields, "ip")
    inside = netlab.rows(w.pcap_inside, fields, "ip")
    g, p = netlab.OUTSIDE_GUEST, netlab.OUTSIDE_PEER
    check(not [r for r in out if r["ip.src"].startswith("10.78.1.")],
          "no datagram from the inside network's addresses on the outside wire")

    def ports(rows, key, pred):
        return sorted({int(r[key]) for r in rows if r[key] and pred(r)})

    udp = ports(out, "udp.srcport", lambda r: r["ip.src"] == g and r["udp.dstport"] == str(UDP_PORT))
    tcp = ports(out, "tcp.srcport", lambda r: r["ip.src"] == g and r["tcp.dstport"] == str(TCP_PORT))
    ident = ports(out, "icmp.ident", lambda r: r["ip.src"] == g and r["icmp.type"] == "8")
    for what, found in (("UDP source port", udp), ("TCP source port", tcp), ("echo identifier", ident)):
        check(len(found) == 1 and MASQ_LOW <= found[0] <= MASQ_HIGH,
              "the outside wire: the %s from the guest's outside address lies in %d-%d (%r)" %
              (what, MASQ_LOW, MASQ_HIGH, found))
    replies = ports(inside, "icmp.ident", lambda r: r["ip.dst"] == netlab.INSIDE_PEER and r["icmp.type"] == "0")
    check(replies == [ECHO_ID], "the inside wire: echo replies carry the identifier %#x again (%r)" % (ECHO_ID, replies))
    back = ports(inside, "udp.dstport", lambda r: r["ip.dst"] == netlab.INSIDE_PEER and r["udp.srcport"] == str(UDP_PORT))
    check(back == [in_port], "the inside wire: the UDP answer goes to the client's own port %d (%r)" % (in_port, back))

    seen = {}
    for t in tables(text):
        for proto, dport in (("UDP", UDP_PORT), ("TCP", TCP_PORT), ("ICMP", None)):
            e = entry(t, proto, dport)
            if e and proto not in seen:
                seen[proto] = int(e[3], 16)
    check(seen.get("UDP") in udp and seen.get("TCP") in tcp and seen.get("ICMP") in ident,
          "/proc/net/ip_masquerade lists the UDP, TCP and ICMP entries with the ports seen on the wire (%r)" % seen)

    # The filter.
    def icmp_from_guest(rows, code, port):
        return [r for r in rows if r["icmp.type"] == "3" and r["icmp.code"] == str(code) and r["udp.dstport"] == str(port)]
    probe = [r for r in out if r["ip.dst"] == g and not r["icmp.type"] and r["udp.dstport"] == str(DENY_PORT)]
    check(len(probe) == 1 and
          not [r for r in out if r["ip.src"] == g and r["icmp.type"] and r["udp.dstport"] == str(DENY_PORT)],
          "a datagram into a DENY input rule (seen on the wire: %d) draws no answer" % len(probe))
    check(len([r for r in icmp_from_guest(out, 3, REJECT_PORT) if r["ip.src"] == g]) == 1,
          "a datagram into a REJECT input rule draws ICMP 3/3 from the guest")
    check(len([r for r in icmp_from_guest(inside, 1, FWD_REJECT_PORT) if r["ip.src"] == netlab.INSIDE_GUEST]) == 1 and
          not [r for r in out if r["udp.dstport"] == str(FWD_REJECT_PORT) and not r["icmp.type"]],
          "a datagram into a REJECT forward rule draws ICMP 3/1 on the inside and never leaves outside")


def peer_mac(w, side, tap):
    link = netlab.ip(["-n", w.ns[side], "link", "show", tap]).stdout
    m = re.search(r"link/ether ([0-9a-f:]{17})", link)
    return m.group(1) if m else "?"


def judge_direct_routing(w, mac):
    """The client's datagram to the virtual service leaves on the inside
    wire as it came: to the real server's MAC, still addressed to the
    virtual address and from the client."""
    rows = netlab.rows(w.pcap_inside, ["eth.dst", "ip.src", "ip.dst", "udp.dstport"], "udp.dstport == %d" % VS_PORT)
    fwd = [r for r in rows if r["eth.dst"] == mac]
    check(len(fwd) == 1 and fwd[0]["ip.dst"] == netlab.OUTSIDE_GUEST and fwd[0]["ip.src"] == netlab.OUTSIDE_PEER,
          "direct routing: the datagram to the virtual service goes to the real server's MAC %s, "
          "addressed to the virtual address from the client (%r)" % (mac, rows))


def drive(w, g):
    last_udp, in_port = exchanges(w, g)
    filter_probes(w)
    mac = peer_mac(w, "inside", "vxin0")
    # The UDP entry expires 6 s after its last datagram; the slow
    # timer and the emulator's pace leave a few seconds of slack.
    gone = None
    end = time.time() + 20
    while time.time() < end:
        ts = tables(g.text())
        if ts and any(entry(t, "UDP", UDP_PORT) for t in ts) and not entry(ts[-1], "UDP", UDP_PORT):
            gone = time.time() - last_udp
            break
        time.sleep(0.25)
    check(gone is not None and 5 <= gone <= 12,
          "the masqueraded UDP entry went 6 s after its last datagram (%s s)" %
          ("%.1f" % gone if gone is not None else "never"))
    return in_port, mac


def judge_run(w, text, driven):
    in_port, mac = driven
    judge(w, text, in_port)
    judge_direct_routing(w, mac)


def run(args):
    return netlab.two_wire_run(args, "natlab", drive, judge_run, r"^natlab")

if __name__ == "__main__":
    sys.exit(netlab.lab_main(run))
