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
    """Every TCP segment the guest sends to FAKE, kept in order."""

    def __init__(self):
        self.sock = netlab.packet_socket(netlab.TAP, 0x0800)
        self.sock.settimeout(0.2)
        self.segs = []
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
            if seg and seg[0] == netlab.GUEST_ADDR and seg[1] == FAKE:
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
    if not g.wait_for(r"^tcplab: ready$", args.timeout):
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
    if not g.wait_for(r"^tcplab: ready$", args.timeout):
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


def relay(g, args, sn):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((netlab.PEER_ADDR, 5001))
    server.listen(1)
    server.settimeout(args.timeout)
    data = os.urandom(16 << 20)
    try:
        if not g.wait_for(r"^tcplab: ready$", args.timeout):
            return False
        conn, _ = server.accept()
        conn.settimeout(60)
        started = time.time()
        digest, got = exchange(conn, data)
        conn.close()
        check(got == len(data) and digest == hashlib.sha256(data).hexdigest(),
              "16 MB each way through the lossy relay, same SHA-256 (%d bytes in %.1f s)" %
              (got, time.time() - started))
        echoed = g.wait_for(r"^tcplab: echoed (\d+) bytes$", 30)
        check(echoed is not None and int(echoed.group(1)) == len(data), "the guest echoed 16 MB")
    finally:
        server.close()
    return True


def flood(g, args, sn):
    if not g.wait_for(r"^tcplab: ready$", args.timeout):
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


CHECKS = {"resets": resets, "close": close_first, "relay": relay, "flood": flood}


def judge(pcap, name):
    bad = netlab.bad_checksums(pcap)
    check(not bad, "tshark finds no bad checksum%s" % (" (bad: %r)" % bad[:5] if bad else ""))
    g = netlab.GUEST_ADDR
    if name == "close":
        rst = netlab.rows(pcap, FIELDS, "tcp.srcport == 5006 && tcp.flags.reset == 1 && ip.src == %s" % g)
        check(len(rst) >= 1, "tshark: closing with unread data sent a RST (%d)" % len(rst))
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
    why = netlab.TapWire.available()
    if why:
        print("skipped: the tap lab needs root, a tun device and ip (%s)" % why)
        return SKIPPED
    wire = netlab.RelayWire() if args.check == "relay" else netlab.TapWire()
    stop = threading.Event()
    with wire:
        arp = netlab.packet_socket(netlab.TAP, 0x0806)
        responder = threading.Thread(target=netlab.answer_arp, args=(arp, {FAKE: FAKE_MAC}, stop))
        responder.start()
        sn = Sniffer()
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
        print("kept: " + wire.tmp)
        return 1
    wire.cleanup()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
