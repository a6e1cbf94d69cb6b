#!/usr/bin/env python3
"""TCP of a guest image against the host kernel in a network namespace,
judged on the wire's capture (root only; "skipped" otherwise).

    tcp_checks.py --build DIR --loader FILE --image IMAGE --check NAME

resets: an ACK to a closed guest port draws a RST whose seq is the ACK's
        ack; a segment whose data offset is 4 draws nothing and counts one
        InErrs in /proc/net/snmp.
close:  the guest closes first: after the peer's FIN /proc/net/tcp shows
        the connection in state 06 with timer 3. A connection closed with
        the peer's bytes unread sends a RST.
cookies: 200 SYNs (MSS 100) for a queue of eight, each acknowledged with
        the guest's own initial sequence number: each draws a RST and none
        makes a connection; a normal connect still works. With MSS 1460
        such an ACK is the valid one of the next smaller size's cookie and
        makes a sound connection. A cookie acknowledged
        more than 301 ticks after the last one was sent draws a RST, one
        acknowledged at once makes a connection; the two floods give one
        "possible SYN flooding" line, a third a minute later another.
timewait: the guest closes first: a repeated FIN is ACKed again with the
        same window; an old duplicate SYN draws nothing; a SYN with a
        higher sequence opens the same pair again with the ISN old
        snd_nxt + 128000; with tcp_rfc1337 1 a RST leaves
        TIME-WAIT, with 0 it ends it (a FIN then draws a RST).
small:  1-byte writes to a peer that acknowledges late: in the default
        mode one goes at once and the next two wait for its ACK; with
        TCP_NODELAY all go at once; with TCP_CORK they wait until uncorked
        and go in one segment.
keepalive: with tcp_keepalive_time 10 s an idle connection to the peer
        draws probes (seq = snd_nxt - 1, no data) that the peer answers,
        75 s apart (the keepalive scan's round).
urgent: an out-of-band send carries URG with the pointer past its last
        byte and the peer reads it with SIOCATMARK; the peer's urgent byte
        under tcp_stdurg 0 and 1. Then MSG_WAITALL: the peer's 200-byte
        segments, 0.3 s apart, make one read of the whole 1000 bytes; an
        alarm signal or the peer's close ends the wait with what came.
pmtu:   fragmentation needed with MTU 576, then 296, makes the guest send
        its unacknowledged data again in smaller segments at once and keep
        that size; nothing is lost.
unreach: a port unreachable about unacknowledged data leaves the
        connection up (the data is sent again); when nothing is
        acknowledged, the guest gives up with error 111, the kept error.
relay:  16 MB of random bytes each way through a relay that drops a few
        data segments each way by a fixed seed: the SHA-256 still match,
        and tshark shows fast retransmits and SACK blocks.
flood:  with tcp_syncookies on, crafted SYNs fill the listener's queue:
        one "possible SYN flooding" line; the cookie's SYN-ACK offers
        only the MSS, and an ACK of the cookie + 1 completes a connection
        that carries no time stamps and sends no SACK blocks; a normal
        connect still works.
"""
import argparse
import contextlib
import hashlib
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from tcp_peers import SKIPPED, check, exchange, failures  # noqa: E402

READY = r"^tcplab: ready$"
# A station the lab answers ARP for; the host kernel knows nothing of it,
# so crafted segments from it draw no interference.
FAKE = "10.77.0.60"
FAKE_MAC = "02:00:00:00:00:60"
CLOSED_PORT = 5009
SYN_OPTIONS = (b"\x02\x04\x05\xb4" b"\x04\x02" b"\x08\x0a\x00\x00\x10\x00\x00\x00\x00\x00"
               b"\x01" b"\x03\x03\x07")
FIELDS = ["frame.number", "ip.src", "ip.dst", "tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.seq_raw",
          "tcp.ack_raw", "tcp.options", "tcp.len", "tcp.window_size_value"]


class Sniffer:
    """Every TCP segment the guest sends to FAKE (or to the address to),
    kept in order, with its frame and the time it was seen."""

    def __init__(self, to=FAKE):
        self.sock = netlab.packet_socket(netlab.TAP, 0x0800)
        self.sock.settimeout(0.2)
        self.to = to
        self.segs, self.frames, self.times = [], [], []
        self.stop = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                f = self.sock.recv(65536)
            except socket.timeout:
                continue
            seg = netlab.parse_tcp(f)
            if seg and seg[0] == netlab.GUEST_ADDR and seg[1] == self.to:
                self.frames.append(f)
                self.times.append(time.time())
                self.segs.append(seg)

    def wait(self, pred, timeout=10, since=0):
        """The first segment from index since on that pred accepts."""
        end = time.time() + timeout
        while time.time() < end:
            s = next((s for s in self.segs[since:] if pred(s)), None)
            if s:
                return s
            time.sleep(0.05)
        return None

    def send(self, sport, dport, seq, ack, flags, **kw):
        self.sock.send(netlab.tcp_frame(FAKE_MAC, netlab.GUEST_MAC, FAKE, netlab.GUEST_ADDR,
                                        sport, dport, seq, ack, flags, **kw))

    def close(self):
        self.stop.set()
        self.t.join()
        self.sock.close()


def option_kinds(options):
    """The kinds of the options in a TCP options field, in order."""
    kinds, i = [], 0
    while i < len(options) and options[i] != 0:
        kinds.append(options[i])
        i += 1 if options[i] == 1 else max(options[i + 1] if i + 1 < len(options) else 1, 2)
    return kinds


def tcp_counters(text, tag):
    m = re.search(r"^tcplab: snmp %s Tcp:(.*)$" % tag, text, re.M)
    return [int(v) for v in m.group(1).split()] if m else None


def resets(g, args, sn):
    if not g.wait_for(READY, args.timeout):
        return False
    sn.send(40001, CLOSED_PORT, 5000, 0x12345678, 0x10)
    rst = sn.wait(lambda s: s[2] == CLOSED_PORT and s[3] == 40001)
    check(rst is not None and rst[6] == 0x04 and rst[4] == 0x12345678,
          "an ACK to a closed port draws RST with seq = its ack (%s)" %
          ("flags %#x seq %#x ack %#x" % (rst[6], rst[4], rst[5]) if rst else "no reply"))
    # Data offset 4: a header shorter than the fixed one.
    sn.send(40002, CLOSED_PORT, 7000, 0x2345, 0x10, offset=4)
    after = g.wait_for(r"^tcplab: snmp after .*$", 20)
    text = g.text()
    before, after = tcp_counters(text, "before"), tcp_counters(text, "after")
    # InErrs is the thirteenth value of the Tcp line.
    check(before is not None and after is not None and after[12] - before[12] == 1,
          "a segment with data offset 4 counts one InErrs (%s -> %s)" %
          (before[12] if before else None, after[12] if after else None))
    check(not any(s[3] == 40002 for s in sn.segs), "a segment with data offset 4 draws no reply")
    return True


def close_first(g, args, sn):
    if not g.wait_for(READY, args.timeout):
        return False
    c = socket.create_connection((netlab.GUEST_ADDR, 5005), timeout=20)
    port = c.getsockname()[1]
    check(c.recv(100) == b"", "the guest closed first")
    c.close()
    if not g.wait_for(r"^tcplab: /proc/net/tcp done$", 30):
        check(False, "the guest printed /proc/net/tcp")
        return True
    lines = re.findall(r"^tcplab: /proc/net/tcp (.*)$", g.text(), re.M)
    want = "%08X:%04X" % (int.from_bytes(socket.inet_aton(netlab.PEER_ADDR), "little"), port)
    mine = [l.split() for l in lines if len(l.split()) > 5 and l.split()[2].upper() == want]
    check(len(mine) == 1 and mine[0][3] == "06" and mine[0][5].split(":")[0] == "03",
          "/proc/net/tcp after the guest closed first: state 06, timer 3 (%s)" % (" ".join(mine[0]) if mine else "no line"))
    c = socket.create_connection((netlab.GUEST_ADDR, 5006), timeout=20)
    c.sendall(os.urandom(1000))
    closed = g.wait_for(r"^tcplab: closed unread$", 20)
    c.settimeout(10)
    try:
        got = c.recv(100)
        reset = False
    except ConnectionResetError:
        got, reset = b"", True
    except OSError:
        got, reset = b"", False
    c.close()
    check(closed is not None and reset, "the peer saw its connection reset (read %r)" % got[:10])
    return True


def peer_listener(args):
    """The peer's listener on its port 5001, where the guest connects."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((netlab.PEER_ADDR, 5001))
    server.listen(1)
    server.settimeout(args.timeout)
    return server


@contextlib.contextmanager
def peer_connection(g, args, timeout):
    """The guest's connection to the peer's listener once the guest is
    ready, with timeout seconds for each read, or None when it never got
    ready; the listener is open from the start and closed at the end."""
    server = peer_listener(args)
    try:
        if not g.wait_for(READY, args.timeout):
            yield None
            return
        conn, _ = server.accept()
        conn.settimeout(timeout)
        yield conn
    finally:
        server.close()


def relay(g, args, sn):
    data = os.urandom(16 << 20)
    with peer_connection(g, args, 60) as conn:
        if conn is None:
            return False
        started = time.time()
        digest, got = exchange(conn, data)
        conn.close()
        check(got == len(data) and digest == hashlib.sha256(data).hexdigest(),
              "16 MB each way through the lossy relay, same SHA-256 (%d bytes in %.1f s)" %
              (got, time.time() - started))
        echoed = g.wait_for(r"^tcplab: echoed (\d+) bytes$", 30)
        check(echoed is not None and int(echoed.group(1)) == len(data), "the guest echoed 16 MB")
    return True


def flood(g, args, sn):
    if not g.wait_for(READY, args.timeout):
        return False
    # Twelve SYNs for a queue of eight: the last four are answered with
    # cookies. None of them is ever completed.
    for n in range(12):
        sn.send(20000 + n, 5008, 1000 * n, 0, 0x02, options=SYN_OPTIONS)
        time.sleep(0.02)
    sn.wait(lambda s: s[2] == 5008 and s[3] == 20011 and s[6] == 0x12, 10)
    isn = 0x51000000
    sn.send(30000, 5008, isn, 0, 0x02, options=SYN_OPTIONS)
    synack = sn.wait(lambda s: s[2] == 5008 and s[3] == 30000 and s[6] == 0x12, 10)
    check(synack is not None and synack[5] == isn + 1, "the SYN past the full queue drew a SYN-ACK")
    if synack is None:
        return True
    # The cookie keeps only the MSS: the SYN-ACK offers no window scale,
    # so the connection cannot scale whatever the SYN offered.
    check(not {3, 4, 8} & set(option_kinds(synack[7])),
          "the cookie SYN-ACK offers no window scale, SACK or time stamps (options %s)" % synack[7].hex())
    cookie = synack[4]
    sn.send(30000, 5008, isn + 1, cookie + 1, 0x10)
    acc = g.wait_for(r"^tcplab: accepted %s:30000$" % re.escape(FAKE), 10)
    check(acc is not None, "an ACK of the cookie + 1 completed a connection")
    hello = sn.wait(lambda s: s[3] == 30000 and s[8] == b"cookie\n", 10)
    check(hello is not None and 8 not in option_kinds(hello[7]),
          "the cookie connection sends without time stamps (options %s)" % (hello[7].hex() if hello else "no data"))
    # Bytes past a hole: the guest's duplicate ACK would carry a SACK block
    # if the connection had SACK.
    mark = len(sn.segs)
    sn.send(30000, 5008, isn + 1 + 100, cookie + 1 + 7, 0x18, payload=b"b" * 50)
    dup = sn.wait(lambda s: s[3] == 30000 and s[5] == isn + 1 and s[6] == 0x10 and not s[8], 10, mark)
    check(dup is not None and 5 not in option_kinds(dup[7]),
          "the cookie connection sends no SACK block (options %s)" % (dup[7].hex() if dup else "no ACK"))
    sn.send(30000, 5008, isn + 1, cookie + 1 + 7, 0x18, payload=b"a" * 100)
    read = g.wait_for(r"^tcplab: cookie connection read (-?\d+)$", 10)
    check(read is not None and int(read.group(1)) > 0, "the cookie connection delivered the bytes")
    c = socket.create_connection((netlab.GUEST_ADDR, 5008), timeout=20)
    c.settimeout(30)
    data = os.urandom(64 << 10)
    digest, got = exchange(c, data)
    c.close()
    check(digest == hashlib.sha256(data).hexdigest(), "a normal connect during the flood still works (%d bytes)" % got)
    g.wait_for(r"^tcplab: done$", 10)
    floods = re.findall(r"possible SYN flooding on port 5008\. Sending cookies\.", g.text())
    check(len(floods) == 1, "one \"possible SYN flooding\" line (%d)" % len(floods))
    return True


FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
MASK = 0xFFFFFFFF
MSS_1460 = b"\x02\x04\x05\xb4"
MSS_100 = b"\x02\x04\x00\x64"


class Peer:
    """The crafted end (at FAKE, port port) of one connection with the
    guest's port guest: seq is the next sequence number it sends, ack the
    next one it expects."""

    def __init__(self, sn, port, guest, seq, ack=0):
        self.sn, self.port, self.guest, self.seq, self.ack = sn, port, guest, seq & MASK, ack & MASK

    def send(self, flags, payload=b"", seq=None, **kw):
        """Sends a segment; only one sent at seq (not given) advances seq."""
        self.sn.send(self.port, self.guest, self.seq if seq is None else seq, self.ack, flags, payload=payload, **kw)
        if seq is None:
            self.seq = (self.seq + len(payload) + (1 if flags & (SYN | FIN) else 0)) & MASK

    def wait(self, pred, timeout=10, since=0):
        return self.sn.wait(lambda s: s[2] == self.guest and s[3] == self.port and pred(s), timeout, since)

    def data(self, since):
        """The guest's data segments of this connection from index since on,
        one for each sequence number (retransmissions left out)."""
        seen = {}
        for s in self.sn.segs[since:]:
            if s[2] == self.guest and s[3] == self.port and s[8] and s[4] not in seen:
                seen[s[4]] = s
        return [seen[k] for k in sorted(seen, key=lambda q: (q - self.ack) & MASK)]


def open_to_guest(sn, port, guest_port, isn):
    """A crafted connection from FAKE's port to the guest's; (peer, the
    guest's SYN-ACK), or (None, None) without a SYN-ACK."""
    p = Peer(sn, port, guest_port, isn)
    mark = len(sn.segs)
    p.send(SYN, options=MSS_1460)
    synack = p.wait(lambda s: s[6] == SYN | ACK, 10, mark)
    if synack is None:
        return None, None
    p.ack = synack[4] + 1
    p.send(ACK)
    return p, synack


def accept_from_guest(sn, port, isn, timeout=30):
    """Answers the guest's SYN to FAKE's port with a SYN-ACK offering MSS
    1460 only; the crafted peer, or None when no SYN came."""
    syn = sn.wait(lambda s: s[3] == port and s[6] == SYN, timeout)
    check(syn is not None, "the guest connected to the crafted peer's port %d" % port)
    if syn is None:
        return None
    p = Peer(sn, port, syn[2], isn, syn[4] + 1)
    p.send(SYN | ACK, options=MSS_1460, window=65535)
    return p


def accepted_when_ready(g, args, sn, port, isn):
    """(whether the guest got ready, the crafted peer of its connection to
    FAKE's port or None)."""
    if not g.wait_for(READY, args.timeout):
        return False, None
    return True, accept_from_guest(sn, port, isn)


def guest_closes(g, p, line, since):
    """After the guest's log shows line, the guest's FIN is acknowledged
    and answered with ours; (its FIN, its ACK of ours), None where missing."""
    if not g.wait_for(line, 20):
        return None, None
    fin = p.wait(lambda s: s[6] & FIN, 10, since)
    if fin is None:
        return None, None
    p.ack = fin[4] + len(fin[8]) + 1
    mark = len(p.sn.segs)
    p.send(FIN | ACK)
    return fin, p.wait(lambda s: s[6] == ACK and s[5] == p.seq, 10, mark)


def timewait(g, args, sn):
    if not g.wait_for(READY, args.timeout):
        return False
    # The guest closes first (tcp_rfc1337 set to 1 by the connection's byte).
    p, _ = open_to_guest(sn, 41000, 5010, 0x10000000)
    check(p is not None, "a crafted connection to port 5010")
    if p is None:
        return True
    mark = len(sn.segs)
    p.send(PSH | ACK, b"1")
    fin, last = guest_closes(g, p, r"^tcplab: rfc1337 1 port 41000$", mark)
    check(last is not None, "the guest closed first and acknowledged the peer's FIN (TIME-WAIT)")
    if last is None:
        return True
    mark = len(sn.segs)
    p.send(FIN | ACK, seq=p.seq - 1)
    again = p.wait(lambda s: s[6] == ACK and s[5] == p.seq, 5, mark)
    check(again is not None and again[4] == last[4] and again[9] == last[9],
          "a repeated FIN in TIME-WAIT is ACKed again with the same sequence and window (%s, first %d)" %
          ("seq %#x window %d" % (again[4], again[9]) if again else "no ACK", last[9]))
    # An old duplicate SYN (not beyond the old connection) is dropped.
    mark = len(sn.segs)
    p.send(SYN, seq=p.seq - 1, options=MSS_1460)
    time.sleep(1)
    check(not p.data(mark) and not [s for s in sn.segs[mark:] if s[3] == p.port],
          "an old duplicate SYN in TIME-WAIT draws nothing")
    # A new SYN beyond the old connection's sequence space reuses the pair.
    old_snd_nxt = (fin[4] + len(fin[8]) + 1) & MASK
    p2, synack = open_to_guest(sn, 41000, 5010, p.seq + 100000)
    check(synack is not None and synack[4] == (old_snd_nxt + 128000) & MASK,
          "a SYN with a higher sequence in TIME-WAIT is answered with ISN old snd_nxt + 128000 (%s, old snd_nxt %#x)" %
          ("%#x" % synack[4] if synack else "no SYN-ACK", old_snd_nxt))
    if p2 is None:
        return True
    mark = len(sn.segs)
    p2.send(PSH | ACK, b"1")
    check(g.wait_for(r"^tcplab: rfc1337 1 port 41000\n(.|\n)*^tcplab: rfc1337 1 port 41000$", 10) is not None,
          "the new connection on the same pair was accepted")
    fin, last = guest_closes(g, p2, r"^tcplab: rfc1337 1 port 41000\n(.|\n)*^tcplab: rfc1337 1 port 41000$", mark)
    check(last is not None, "the new connection closed into TIME-WAIT too")
    # tcp_rfc1337 on: a RST leaves the bucket, which still ACKs a FIN.
    if last is not None:
        p2.send(RST | ACK, seq=p2.seq)
        time.sleep(0.5)
        mark = len(sn.segs)
        p2.send(FIN | ACK, seq=p2.seq - 1)
        again = p2.wait(lambda s: s[5] == p2.seq, 5, mark)
        check(again is not None and again[6] == ACK,
              "tcp_rfc1337 1: TIME-WAIT survives a RST and ACKs a repeated FIN (%s)" %
              ("flags %#x" % again[6] if again else "no answer"))
    # tcp_rfc1337 off: a RST kills the bucket; the FIN then draws a reset.
    p3, _ = open_to_guest(sn, 41001, 5010, 0x20000000)
    if p3 is None:
        check(False, "a third crafted connection")
        return True
    mark = len(sn.segs)
    p3.send(PSH | ACK, b"0")
    fin, last = guest_closes(g, p3, r"^tcplab: rfc1337 0 port 41001$", mark)
    check(last is not None, "the third connection closed into TIME-WAIT")
    if last is not None:
        p3.send(RST | ACK, seq=p3.seq)
        time.sleep(0.5)
        mark = len(sn.segs)
        p3.send(FIN | ACK, seq=p3.seq - 1)
        ans = p3.wait(lambda s: True, 5, mark)
        check(ans is not None and ans[6] & RST and ans[4] == p3.ack,
              "tcp_rfc1337 0: a RST ends TIME-WAIT; a repeated FIN then draws a RST with seq = its ack (%s)" %
              ("flags %#x seq %#x" % (ans[6], ans[4]) if ans else "no answer"))
    return True


def cookies(g, args, sn):
    if not g.wait_for(READY, args.timeout):
        return False
    # 200 SYNs for a queue of eight: the first eight wait as requests, the
    # rest are answered with cookies. Each is then acknowledged with the
    # guest's own initial sequence number instead of that number + 1. The
    # SYNs offer MSS 100, the smallest a cookie encodes: for a larger one
    # the cookie's low bits make our_isn itself the valid cookie of the
    # next smaller MSS (checked below).
    ports = range(20000, 20200)
    flooded = time.time()
    synacks = {}
    # On a loaded host the emulated card can miss a frame of the burst: a
    # SYN still unanswered is sent again, as a peer's retransmission would.
    for attempt in range(3):
        for n in ports:
            if n not in synacks:
                sn.send(n, 5012, 1000 * n, 0, SYN, options=MSS_100 + SYN_OPTIONS[4:])
                time.sleep(0.005)
        end = time.time() + (20 if attempt == 0 else 5)
        while time.time() < end and len(synacks) < len(ports):
            for s in sn.segs:
                if s[2] == 5012 and s[6] == SYN | ACK and s[3] in ports:
                    synacks.setdefault(s[3], s)
            time.sleep(0.2)
        if len(synacks) == len(ports):
            break
    check(len(synacks) == len(ports), "200 SYNs drew 200 SYN-ACKs (%d)" % len(synacks))
    mark = len(sn.segs)
    for n, sa in sorted(synacks.items()):
        sn.send(n, 5012, 1000 * n + 1, sa[4], ACK)
        time.sleep(0.005)
    time.sleep(2)
    resets = {s[3] for s in sn.segs[mark:]
              if s[2] == 5012 and s[6] & RST and s[3] in synacks and s[4] == synacks[s[3]][4]}
    check(len(resets) == len(synacks), "each ACK of our_isn drew a RST with seq = our_isn (%d of %d)" %
          (len(resets), len(synacks)))
    check(not re.search(r"^tcplab: accepted %s:" % re.escape(FAKE), g.text(), re.M),
          "no ACK of our_isn made a connection")
    c = socket.create_connection((netlab.GUEST_ADDR, 5012), timeout=20)
    c.settimeout(30)
    data = os.urandom(64 << 10)
    digest, got = exchange(c, data)
    c.close()
    check(digest == hashlib.sha256(data).hexdigest(), "a normal connect after them still works (%d bytes)" % got)
    # MSS 1460 is the cookie's sixth size: an ACK of our_isn is the valid
    # ACK of the cookie for the fifth (1440), so it makes a connection, and
    # a sound one: its first segment (the guest's FIN) starts at that ACK.
    mark = len(sn.segs)
    synack = None
    for attempt in range(3):
        sn.send(30002, 5012, 5, 0, SYN, options=SYN_OPTIONS)
        synack = sn.wait(lambda s: s[2] == 5012 and s[3] == 30002 and s[6] == SYN | ACK, 5, mark)
        if synack is not None:
            break
    if synack is not None:
        sn.send(30002, 5012, 6, synack[4], ACK)
    fin = sn.wait(lambda s: s[2] == 5012 and s[3] == 30002 and s[6] & FIN, 10, mark)
    check(synack is not None and g.wait_for(r"^tcplab: accepted %s:30002$" % re.escape(FAKE), 10) and
          fin is not None and fin[4] == synack[4],
          "an ACK of our_isn for a cookie of MSS 1460 makes a connection whose next sequence is that ACK (%s)" %
          ("FIN seq %#x, our_isn %#x" % (fin[4], synack[4]) if fin and synack else "no FIN"))
    # A second flood keeps the queue full; its last cookie is acknowledged
    # only after more than 301 ticks.
    for n in range(31000, 31020):
        sn.send(n, 5012, 7, 0, SYN, options=SYN_OPTIONS)
        time.sleep(0.005)
    isn = 0x52000000
    mark = len(sn.segs)
    sn.send(30000, 5012, isn, 0, SYN, options=SYN_OPTIONS)
    synack = sn.wait(lambda s: s[2] == 5012 and s[3] == 30000 and s[6] == SYN | ACK, 10, mark)
    check(synack is not None and 8 not in option_kinds(synack[7]),
          "the second flood is answered with cookies (%s)" % (synack[7].hex() if synack else "no SYN-ACK"))
    if synack is None:
        return True
    sent = sn.times[sn.segs.index(synack)]
    time.sleep(max(0, sent + 3.6 - time.time()))
    mark = len(sn.segs)
    sn.send(30000, 5012, isn + 1, synack[4] + 1, ACK)
    rst = sn.wait(lambda s: s[2] == 5012 and s[3] == 30000 and s[6] & RST, 5, mark)
    check(rst is not None and rst[4] == (synack[4] + 1) & MASK,
          "an ACK of cookie + 1 more than 301 ticks after the last cookie draws a RST (%s)" %
          ("seq %#x" % rst[4] if rst else "no RST"))
    # The same within the time: accepted.
    mark = len(sn.segs)
    sn.send(30001, 5012, isn, 0, SYN, options=SYN_OPTIONS)
    synack = sn.wait(lambda s: s[2] == 5012 and s[3] == 30001 and s[6] == SYN | ACK, 10, mark)
    if synack is not None:
        sn.send(30001, 5012, isn + 1, synack[4] + 1, ACK)
    check(synack is not None and g.wait_for(r"^tcplab: accepted %s:30001$" % re.escape(FAKE), 10) is not None,
          "an ACK of cookie + 1 at once is accepted")
    check(not re.search(r"^tcplab: accepted %s:30000$" % re.escape(FAKE), g.text(), re.M),
          "the late cookie made no connection")
    floods = re.findall(r"possible SYN flooding on port 5012\. Sending cookies\.", g.text())
    check(len(floods) == 1, "two floods within a minute give one \"possible SYN flooding\" line (%d)" % len(floods))
    # A minute after the first line, a flood gets a line again. Floods
    # from a minute on, one a second until the line comes: the guest's
    # clock may lag the host's a little on a busy machine, and a flood
    # before its minute is up must stay silent.
    time.sleep(max(0, flooded + 60.5 - time.time()))
    second = None
    for k in range(15):
        for n in range(32000 + 20 * k, 32020 + 20 * k):
            sn.send(n, 5012, 7, 0, SYN, options=SYN_OPTIONS)
            time.sleep(0.005)
        second = g.wait_for(r"(possible SYN flooding on port 5012(.|\n)*){2}", 1)
        if second:
            break
    floods = re.findall(r"possible SYN flooding on port 5012\. Sending cookies\.", g.text())
    check(second is not None and len(floods) == 2,
          "a flood more than a minute later gets a second line (%d, %.1f s after the first flood)" %
          (len(floods), time.time() - flooded))
    return True


def small(g, args, sn):
    ready, p = accepted_when_ready(g, args, sn, 7000, 0x30000000)
    if p is None:
        return ready
    payloads = lambda segs: [s[8] for s in segs]  # noqa: E731
    # Default mode: the first byte goes at once, the next two wait for its ACK.
    mark = len(sn.segs)
    p.send(PSH | ACK, b"G")
    p.wait(lambda s: s[8], 10, mark)
    time.sleep(1.0)
    sent = p.data(mark)
    check(payloads(sent) == [b"a"], "default: of three 1-byte writes only the first goes before its ACK (%r)" %
          payloads(sent))
    p.ack = p.ack + 1
    mark = len(sn.segs)
    p.send(ACK)
    bc = p.wait(lambda s: s[8], 5, mark)
    check(bc is not None and bc[8] == b"bc", "default: the other two go in one segment once it is ACKed (%r)" %
          (bc[8] if bc else None))
    p.ack = p.ack + 2
    # No hold-back: three segments at once, none of them acknowledged.
    mark = len(sn.segs)
    p.send(PSH | ACK, b"G")
    p.wait(lambda s: s[8], 10, mark)
    time.sleep(1.0)
    sent = p.data(mark)
    check(payloads(sent) == [b"d", b"e", b"f"], "TCP_NODELAY: three 1-byte writes go at once in three segments (%r)" %
          payloads(sent))
    p.ack = p.ack + 3
    # Corked: nothing until the cork is removed 1.5 s later, then one segment.
    mark = len(sn.segs)
    p.send(PSH | ACK, b"G")
    corked = g.wait_for(r"^tcplab: corked$", 10)
    at = time.time()
    ghi = p.wait(lambda s: s[8], 10, mark)
    held = sn.times[sn.segs.index(ghi)] - at if ghi else 0
    check(ghi is not None and corked is not None and ghi[8] == b"ghi" and held >= 1.0 and
          payloads(p.data(mark)) == [b"ghi"],
          "TCP_CORK: three 1-byte writes are held until uncorked, then sent in one segment (%r, %.1f s)" %
          (payloads(p.data(mark)), held))
    p.ack = p.ack + 3
    p.send(PSH | ACK, b"G")
    return True


def keepalive(g, args, sn):
    with peer_connection(g, args, 20) as conn:
        if conn is None:
            return False
        check(conn.recv(100) == b"hello\n", "the guest's greeting")
        hello = sn.wait(lambda s: s[3] == 5001 and s[8] == b"hello\n", 5)
        if hello is None:
            check(False, "the greeting on the wire")
            return True
        spoke = sn.times[sn.segs.index(hello)]
        # The probe: no data, one below the next sequence number. The scan
        # visits each connection every 75 s, so one probe is awaited.
        probe = sn.wait(lambda s: s[3] == 5001 and not s[8] and s[4] == (hello[4] + 5) & MASK, 110)
        quiet = sn.times[sn.segs.index(probe)] - spoke if probe else 0
        check(probe is not None and 9.5 <= quiet <= 100,
              "a keepalive probe (seq = snd_nxt - 1, no data) after 10 s of quiet (%.1f s)" % quiet)
        if probe is not None:
            # Answered, the connection is quiet again: the next probe comes
            # when the scan (every 18.75 s, a quarter of the table each
            # run) reaches it again, 75 s later.
            first = sn.segs.index(probe)
            again = sn.wait(lambda s: s[3] == 5001 and not s[8] and s[4] == probe[4], 90, first + 1)
            apart = sn.times[sn.segs.index(again)] - sn.times[first] if again else 0
            check(again is not None and 70 <= apart <= 85,
                  "the next probe 75 s later, when the scan comes round again (%.1f s)" % apart)
        time.sleep(1)
        conn.close()
        check(g.wait_for(r"^tcplab: keepalive read 0$", 10) is not None,
              "the probed connection stayed open until the peer closed it")
    return True


SIOCATMARK = 0x8905


def at_mark(conn):
    import fcntl
    import struct
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), SIOCATMARK, b"\0" * 4))[0] != 0


def urgent(g, args, sn):
    with peer_connection(g, args, 20) as conn:
        if conn is None:
            return False
        # The guest's "abc", then "xyz" out of band: the peer reads up to
        # the mark, then the urgent byte.
        normal = b""
        while not at_mark(conn):
            chunk = conn.recv(100)
            if not chunk:
                break
            normal += chunk
        oob = conn.recv(1, socket.MSG_OOB)
        check(normal == b"abcxy" and oob == b"z",
              "the peer reads %r up to the mark (SIOCATMARK) and %r out of band" % (normal, oob))
        # The peer's urgent bytes: "UV" with stdurg 0 makes V urgent; "XY"
        # with stdurg 1 makes the byte after Y urgent.
        for std, first, urg, after, want in ((0, b"12", b"UV", b"", "'V' normal '12U'"),
                                             (1, b"34", b"XY", b"W", "'W' normal '34XY'")):
            check(conn.recv(1) == b"n", "the guest set tcp_stdurg %d" % std)
            conn.send(first)
            time.sleep(0.2)
            conn.send(urg, socket.MSG_OOB)
            if after:
                time.sleep(0.5)
                conn.send(after)
            line = g.wait_for(r"^tcplab: urgent stdurg %d oob (.*)$" % std, 20)
            check(line is not None and line.group(1) == "1 " + want,
                  "tcp_stdurg %d: the guest reads %s (%s)" % (std, want, line.group(1) if line else "nothing"))
        waitall(g, conn)
    return True


def waitall(g, conn):
    """The guest reads with MSG_WAITALL while the peer sends 200-byte
    pieces 0.3 s apart: 1000 bytes in one read; 300 bytes and then the
    guest's alarm signal; 200 bytes and then the peer's close."""
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pattern = bytes(ord("a") + i % 26 for i in range(1000))
    for ask, what, size, want in ((b"w", "whole", 1000, "1000 errno 0 same"),
                                  (b"s", "signal", 300, "300 errno 0 same"),
                                  (b"c", "close", 200, "200 errno 0 same")):
        check(conn.recv(1) == ask, "the guest asked for the %s read" % what)
        for i in range(0, size, 200):
            time.sleep(0.3)
            conn.send(pattern[i:min(size, i + 200)])
        if what == "close":
            conn.close()
        line = g.wait_for(r"^tcplab: waitall %s (.*)$" % what, 20)
        check(line is not None and line.group(1) == want,
              "MSG_WAITALL, %s: the guest reads %s (%s)" % (what, want, line.group(1) if line else "nothing"))
    line = g.wait_for(r"^tcplab: waitall after close (.*)$", 10)
    check(line is not None and line.group(1) == "0", "after the close a MSG_WAITALL read gives 0")


def receive(p, start, buf, upto, since, timeout=30):
    """Takes the guest's data in order from segment index since on,
    acknowledging each data segment, until buf holds upto bytes; the index
    reached."""
    sn, i, end = p.sn, since, time.time() + timeout
    while len(buf) < upto and time.time() < end:
        if i >= len(sn.segs):
            time.sleep(0.01)
            continue
        s = sn.segs[i]
        i += 1
        if s[2] != p.guest or s[3] != p.port or not s[8]:
            continue
        rel = (s[4] - start) & MASK
        if rel <= len(buf) < rel + len(s[8]):
            buf += s[8][len(buf) - rel:]
        p.ack = (start + len(buf)) & MASK
        p.send(ACK, window=65535)
    return i


def pmtu(g, args, sn):
    ready, p = accepted_when_ready(g, args, sn, 7001, 0x40000000)
    if p is None:
        return ready
    start = p.ack
    first = p.wait(lambda s: s[8], 10)
    time.sleep(0.3)
    check(first is not None and len(first[8]) == 1460, "full-sized segments first (%d)" %
          (len(first[8]) if first else 0))
    if first is None:
        return True
    buf = bytearray()
    sizes = []
    for mtu, limit, upto in ((576, 536, 12000), (296, 256, 24000)):
        # Fragmentation needed about the newest segment not yet acknowledged,
        # once the guest has sent all its window allows.
        time.sleep(0.5)
        unacked = [s for s in sn.segs if s[3] == p.port and s[8] and ((s[4] - start) & MASK) >= len(buf)]
        last = unacked[-1] if unacked else first
        mark = len(sn.segs)
        sn.sock.send(netlab.unreachable_frame(FAKE_MAC, FAKE, sn.frames[sn.segs.index(last)], 4, mtu))
        again = p.wait(lambda s: s[8] and s[4] == (start + len(buf)) & MASK, 5, mark)
        check(again is not None and len(again[8]) == limit,
              "fragmentation needed with MTU %d: the oldest unacknowledged segment is sent again with %d bytes (%s)" %
              (mtu, limit, len(again[8]) if again else "not sent"))
        receive(p, start, buf, upto, mark)
        sizes.append({len(s[8]) for s in p.data(mark)})
        check(sizes[-1] and max(sizes[-1]) == limit, "after MTU %d segments carry at most %d bytes (sizes %s)" %
              (mtu, limit, sorted(sizes[-1])))
    want = bytes(((i * 13 + i // 7) & 0xFF) for i in range(24000))
    check(bytes(buf) == want, "the 24000 bytes arrived whole and in order (%d)" % len(buf))
    check(g.wait_for(r"^tcplab: pmtu wrote 24000$", 10) is not None, "the guest wrote all of them")
    p.send(FIN | ACK)
    return True


def unreach(g, args, sn):
    ready, p = accepted_when_ready(g, args, sn, 7002, 0x50000000)
    if p is None:
        return ready
    ping = p.wait(lambda s: s[8] == b"ping", 10)
    if ping is None:
        check(False, "the guest's first bytes")
        return True
    p.ack = p.ack + 4
    mark = len(sn.segs)
    p.send(PSH | ACK, b"G")
    more = p.wait(lambda s: s[8] == b"more", 10, mark)
    if more is None:
        check(False, "the guest's second bytes")
        return True
    # Port unreachable about the unacknowledged "more", then silence: an
    # ACK would clear the error again. The connection stays (the bytes are
    # sent again) until the retransmissions give up with that error.
    mark = len(sn.segs)
    sn.sock.send(netlab.unreachable_frame(FAKE_MAC, FAKE, sn.frames[sn.segs.index(more)], 3))
    again = p.wait(lambda s: s[8] == b"more", 20, mark)
    check(again is not None, "after a port unreachable the connection stays and sends its bytes again")
    line = g.wait_for(r"^tcplab: unreach read (-?\d+) errno (\d+)$", 60)
    tries = len([s for s in sn.segs[mark:] if s[3] == p.port and s[8] == b"more"])
    check(line is not None and line.group(1) == "-1" and line.group(2) == "111",
          "after %d more sends the guest gives up with the kept error 111 (%s)" %
          (tries, line.group(0) if line else "no error"))
    return True


CHECKS = {"resets": resets, "close": close_first, "relay": relay, "flood": flood, "cookies": cookies,
          "timewait": timewait, "small": small, "keepalive": keepalive, "urgent": urgent, "pmtu": pmtu,
          "unreach": unreach}


def judge(pcap, name):
    bad = netlab.bad_checksums(pcap)
    check(not bad, "tshark finds no bad checksum%s" % (" (bad: %r)" % bad[:5] if bad else ""))
    g = netlab.GUEST_ADDR
    if name == "close":
        rst = netlab.rows(pcap, FIELDS, "tcp.srcport == 5006 && tcp.flags.reset == 1 && ip.src == %s" % g)
        check(len(rst) >= 1, "tshark: closing with unread data sent a RST (%d)" % len(rst))
    if name == "urgent":
        urg = netlab.rows(pcap, ["tcp.urgent_pointer", "tcp.len"], "ip.src == %s && tcp.flags.urg == 1" % g)
        check(urg and all(r["tcp.urgent_pointer"] == "3" and r["tcp.len"] == "3" for r in urg),
              "tshark: the out-of-band send of 3 bytes carries URG with urgent pointer 3 (%s)" %
              [(r["tcp.urgent_pointer"], r["tcp.len"]) for r in urg])
        pieces = netlab.rows(pcap, FIELDS, "ip.src == %s && tcp.len == 200" % netlab.PEER_ADDR)
        check(len(pieces) >= 6, "tshark: the peer's MSG_WAITALL bytes went as 200-byte segments (%d)" % len(pieces))
    if name == "keepalive":
        probes = netlab.rows(pcap, FIELDS, "tcp.analysis.keep_alive && ip.src == %s" % g)
        answers = netlab.rows(pcap, FIELDS, "tcp.analysis.keep_alive_ack && ip.src == %s" % netlab.PEER_ADDR)
        check(probes and answers, "tshark: keepalive probes from the guest (%d), answered by the peer (%d)" %
              (len(probes), len(answers)))
    if name == "pmtu":
        icmp = netlab.rows(pcap, ["icmp.mtu"], "icmp.type == 3 && icmp.code == 4")
        no_df = netlab.rows(pcap, FIELDS, "ip.src == %s && tcp.len > 0 && ip.flags.df == 0" % g)
        check([r["icmp.mtu"] for r in icmp] == ["576", "296"] and not no_df,
              "tshark: two fragmentation-needed errors (MTU %s) and every data segment sent with DF (%d without)" %
              ([r["icmp.mtu"] for r in icmp], len(no_df)))
    if name == "relay":
        fast = netlab.rows(pcap, FIELDS, "tcp.analysis.fast_retransmission")
        sack = netlab.rows(pcap, FIELDS, "tcp.options.sack_le")
        by = lambda rs, a: len([r for r in rs if r["ip.src"] == a])  # noqa: E731
        p = netlab.PEER_ADDR
        print("fast retransmits: guest %d, peer %d; segments with SACK blocks: guest %d, peer %d" %
              (by(fast, g), by(fast, p), by(sack, g), by(sack, p)))
        check(by(fast, g) > 0 and by(fast, p) > 0, "tshark: fast retransmits from both ends")
        check(by(sack, g) > 0 and by(sack, p) > 0, "tshark: SACK blocks from both ends")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--check", choices=sorted(CHECKS), required=True)
    ap.add_argument("--timeout", type=int, default=90)
    args = ap.parse_args()
    if netlab.lab_skipped("tap lab"):
        return SKIPPED
    wire = netlab.RelayWire() if args.check == "relay" else netlab.TapWire()
    stop = threading.Event()
    with wire:
        arp = netlab.packet_socket(netlab.TAP, 0x0806)
        responder = threading.Thread(target=netlab.answer_arp, args=(arp, {FAKE: FAKE_MAC}, stop))
        responder.start()
        sn = Sniffer(netlab.PEER_ADDR if args.check in ("keepalive", "urgent") else FAKE)
        g = netlab.Guest(args.build, args.loader, args.image, wire, ["init=/tests/tcplab", args.image, args.check])
        try:
            if not CHECKS[args.check](g, args, sn):
                print(g.text())
                check(False, "the guest did not get ready")
                return 1
        finally:
            g.stop()
            sn.close()
            stop.set()
            responder.join()
            arp.close()
        if args.check == "relay":
            print("the relay dropped %r data segments" % wire.dropped)
            check(min(wire.dropped.values()) > 0, "the relay dropped segments both ways")
        text = g.text()
    judge(wire.pcap, args.check)
    if failures:
        print("\n".join(l for l in text.splitlines() if l.startswith("tcplab:") or "SYN" in l))
        netlab.keep(wire.tmp)
        return 1
    wire.cleanup()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
