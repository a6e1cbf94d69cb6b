#!/usr/bin/env python3
"""TCP of a guest image against real peers, judged on the wire's capture.

    tcp_peers.py --build DIR --loader FILE --image IMAGE --wire tap|user

tap (root only; "skipped" otherwise): the host kernel's TCP in a network
namespace. The guest connects to the peer, which sends 16 MB of random
bytes and reads the guest's echo: the SHA-256 of both ways agree. tshark
finds no bad checksum; the guest's SYN and SYN-ACK carry MSS, SACK
permitted, the time stamp and NOP plus window scale in that order; a SYN to
a closed guest port draws RST+ACK with ack = seq + 1; a connect to an
address that swallows everything, with tcp_syn_retries 2, sends four SYNs
3, 6 and 12 s apart and fails with -110 at the last; two half-open requests show as two state 03 lines of
/proc/net/tcp before their listener's 0A line. UDP datagrams are echoed
both ways, and a send to a closed port of the peer gives -111 and an
error-queue record of the ICMP port unreachable.

user (no root): the emulator's user network; a host connect through a
forwarded port reaches the guest's listener, which echoes 16 MB.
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
from netlab import check, failures  # noqa: E402

BULK = 16 << 20
USER_BULK = 16 << 20
SILENT = "10.77.0.99"
SILENT_MAC = "02:00:00:00:00:99"
GHOSTS = (("10.77.0.77", 40077), ("10.77.0.78", 40078))  # answer no ARP
CLOSED_PORT = 5009
SKIPPED = 77  # ctest's SKIP_RETURN_CODE


def opts(row):
    return row.get("tcp.options", "").replace(":", "")


# What the guest's SYN options look like when every option is on: MSS
# 1460, SACK permitted, the time stamp (echo given), NOP, window scale.
def syn_layout(echo):
    return re.compile(r"^020405b4" r"0402" r"080a[0-9a-f]{8}" + echo + r"01" r"0303[0-9a-f]{2}$")


def exchange(sock, data):
    """Sends data on sock from a second thread while reading; the SHA-256
    of what came back and its length."""
    def send():
        view = memoryview(data)
        for i in range(0, len(data), 65536):
            sock.sendall(view[i:i + 65536])
        sock.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=send, daemon=True)
    t.start()
    h = hashlib.sha256()
    got = 0
    try:
        while True:
            b = sock.recv(1 << 16)
            if not b:
                break
            h.update(b)
            got += len(b)
    except OSError as e:
        print("the exchange stopped after %d bytes: %s" % (got, e))
        return None, got
    t.join()
    return h.hexdigest(), got


def udp_peer(sock, result):
    """Echoes the guest's first datagram, then sends one of its own and
    keeps whether the guest's echo of it matches."""
    data, addr = sock.recvfrom(4096)
    sock.sendto(data, addr)
    mine = os.urandom(1200)
    sock.sendto(mine, addr)
    back, _ = sock.recvfrom(4096)
    result.append(back == mine)


def tap_run(args):
    if netlab.lab_skipped("tap lab"):
        return SKIPPED
    wire = netlab.TapWire()
    stop = threading.Event()
    with wire:
        arp = netlab.packet_socket(netlab.TAP, 0x0806)
        responder = threading.Thread(target=netlab.answer_arp, args=(arp, {SILENT: SILENT_MAC}, stop))
        responder.start()
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((netlab.PEER_ADDR, 5001))
        server.listen(1)
        server.settimeout(args.timeout)
        data = os.urandom(BULK)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((netlab.PEER_ADDR, 5002))
        udp.settimeout(args.timeout + 150)
        udp_result = []
        udp_thread = threading.Thread(target=udp_peer, args=(udp, udp_result), daemon=True)
        udp_thread.start()
        g = netlab.Guest(args.build, args.loader, args.image, wire,
                         ["init=/tests/tcplab", args.image, "wire"])
        held = None
        try:
            if not g.wait_for(r"^tcplab: ready$", args.timeout):
                print(g.text())
                check(False, "the guest did not get ready")
                return 1
            # Two SYNs from stations that never answer the guest's ARP:
            # they stay half open.
            raw = netlab.packet_socket(netlab.TAP, 0x0800)
            for n, (addr, port) in enumerate(GHOSTS):
                raw.send(netlab.tcp_frame("02:00:00:00:00:77", netlab.GUEST_MAC, addr, netlab.GUEST_ADDR,
                                          port, 5003, 1000 + n, 0, 0x02, b"\x02\x04\x05\xb4"))
            raw.close()
            try:
                c = socket.create_connection((netlab.GUEST_ADDR, CLOSED_PORT), timeout=10)
                c.close()
                check(False, "a connect to closed port %d was refused" % CLOSED_PORT)
            except ConnectionRefusedError:
                check(True, "a connect to closed port %d was refused" % CLOSED_PORT)
            except OSError as e:
                check(False, "a connect to closed port %d was refused (%s)" % (CLOSED_PORT, e))
            if not g.wait_for(r"^tcplab: /proc/net/tcp done$", 60):
                check(False, "the guest printed /proc/net/tcp")
            # A full handshake with the listener: its SYN-ACK is judged below.
            held = socket.create_connection((netlab.GUEST_ADDR, 5003), timeout=10)
            try:
                conn, _ = server.accept()
            except OSError as e:
                print(g.text())
                check(False, "the guest connected to the peer (%s)" % e)
                return 1
            conn.settimeout(args.timeout)
            started = time.time()
            digest, got = exchange(conn, data)
            took = time.time() - started
            conn.close()
            check(got == BULK and digest == hashlib.sha256(data).hexdigest(),
                  "16 MB of random bytes came back with the same SHA-256 (%d bytes in %.1f s)" % (got, took))
            echoed = g.wait_for(r"^tcplab: echoed (\d+) bytes$", 30)
            check(echoed is not None and int(echoed.group(1)) == BULK, "the guest echoed 16 MB")
            m = g.wait_for(r"^tcplab: udp unreachable .*$", 30)
            udp_thread.join(5)
            check(g.wait_for(r"^tcplab: udp echo same$", 1) is not None and udp_result == [True],
                  "UDP datagrams echoed both ways")
            rec = re.search(r"unreachable (-?\d+) queue (-?\d+) errno 111 origin 2 type 3 code 3$", m.group(0)) if m else None
            check(rec is not None and rec.group(1) == "-111" and int(rec.group(2)) > 0,
                  "a UDP send to a closed port gives -111 and an error-queue record (%s)" % (m.group(0) if m else "none"))
            silent = g.wait_for(r"^tcplab: silent connect (-?\d+)$", 150)
            check(silent is not None and silent.group(1) == "-110",
                  "a connect to a silent peer fails with -110 (%s)" % (silent.group(1) if silent else "no line"))
            g.wait_for(r"^tcplab: done$", 30)
        finally:
            if held:
                held.close()
            g.stop()
            stop.set()
            responder.join()
            arp.close()
            server.close()
            udp.close()
        text = g.text()
    judge_tap(wire.pcap, text)
    if not failures:
        wire.cleanup()
    else:
        netlab.keep(wire.tmp)
    return 1 if failures else 0


def judge_tap(pcap, text):
    fields = ["frame.time_epoch", "ip.src", "ip.dst", "tcp.srcport", "tcp.dstport", "tcp.flags",
              "tcp.seq_raw", "tcp.ack_raw", "tcp.options", "tcp.options.timestamp.tsval"]
    every, bad = netlab.checked_rows(pcap, fields)
    tcp = [r for r in every if r["tcp.srcport"]]
    check(not bad, "tshark finds no bad checksum in %d TCP frames%s" % (len(tcp), " (bad: %r)" % bad[:5] if bad else ""))
    g, p = netlab.GUEST_ADDR, netlab.PEER_ADDR

    def first(pred):
        return next((r for r in tcp if pred(r)), None)

    syn = first(lambda r: r["ip.src"] == g and r["tcp.dstport"] == "5001" and r["tcp.flags"] == "0x0002")
    check(syn is not None and syn_layout("00000000").match(opts(syn)) is not None,
          "the guest's SYN options: MSS, SACK permitted, time stamp, NOP, window scale (%s)" %
          (opts(syn) if syn else "no SYN"))
    peer_syn = first(lambda r: r["ip.src"] == p and r["tcp.dstport"] == "5003" and r["tcp.flags"] == "0x0002")
    synack = first(lambda r: r["ip.src"] == g and r["tcp.srcport"] == "5003" and r["tcp.flags"] == "0x0012" and
                   peer_syn is not None and r["ip.dst"] == p)
    echo = "%08x" % int(peer_syn["tcp.options.timestamp.tsval"] or 0) if peer_syn else "none"
    check(synack is not None and syn_layout(echo).match(opts(synack)) is not None,
          "the guest's SYN-ACK options in the same order, echoing the peer's time stamp (%s)" %
          (opts(synack) if synack else "no SYN-ACK"))
    peer_synack = first(lambda r: r["ip.src"] == p and r["tcp.srcport"] == "5001" and r["tcp.flags"] == "0x0012")
    o = opts(peer_synack) if peer_synack else ""
    check("0402" in o and "080a" in o and "0303" in o,
          "the host peer agreed to SACK, time stamps and window scaling (%s)" % o)

    probe = first(lambda r: r["ip.src"] == p and r["tcp.dstport"] == str(CLOSED_PORT) and r["tcp.flags"] == "0x0002")
    rst = first(lambda r: r["ip.src"] == g and r["tcp.srcport"] == str(CLOSED_PORT))
    check(probe is not None and rst is not None and rst["tcp.flags"] == "0x0014" and
          int(rst["tcp.ack_raw"]) == (int(probe["tcp.seq_raw"]) + 1) & 0xFFFFFFFF,
          "a SYN to a closed port draws RST+ACK with ack = seq + 1 (%s)" %
          ({k: rst[k] for k in ("tcp.flags", "tcp.seq_raw", "tcp.ack_raw")} if rst else "no reply"))

    syns = [r for r in tcp if r["ip.dst"] == SILENT and r["tcp.flags"] == "0x0002"]
    times = [float(r["frame.time_epoch"]) for r in syns]
    gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
    # Loosely: the emulator runs in real time on a loaded machine.
    check(len(gaps) == 3 and all(abs(gap - want) <= 0.75 + want * 0.15 for gap, want in zip(gaps, (3, 6, 12))),
          "SYNs to a silent peer 3, 6 and 12 s apart (%r)" % gaps)
    check(len({r["tcp.srcport"] for r in syns}) == 1 and len({r["tcp.seq_raw"] for r in syns}) == 1,
          "every SYN to the silent peer is the same segment again")

    lines = re.findall(r"^tcplab: /proc/net/tcp (.*)$", text, re.M)
    states = [(l.split()[1].upper(), l.split()[2].upper(), l.split()[3]) for l in lines[1:] if len(l.split()) > 3]
    listen_port = "%04X" % 5003
    half = [i for i, (loc, rem, st) in enumerate(states) if st == "03" and loc.endswith(":" + listen_port)]
    lis = [i for i, (loc, rem, st) in enumerate(states) if st == "0A" and loc.endswith(":" + listen_port)]
    ghosts = {"%08X:%04X" % (int.from_bytes(socket.inet_aton(a), "little"), port) for a, port in GHOSTS}
    check(len(half) == 2 and len(lis) == 1 and max(half) < lis[0] and
          {states[i][1] for i in half} == ghosts,
          "/proc/net/tcp: two state 03 lines for the half-open requests before the listener's 0A line")
    if failures:
        print("\n".join("  " + l for l in lines))


def user_run(args):
    wire = netlab.UserWire([5000])
    data = os.urandom(USER_BULK)
    with wire:
        g = netlab.Guest(args.build, args.loader, args.image, wire, ["init=/tests/tcplab", args.image, "user"])
        try:
            if not g.wait_for(r"^tcplab: listening$", args.timeout):
                print(g.text())
                check(False, "the guest listened")
                return 1
            s = socket.create_connection(("127.0.0.1", wire.forwards[5000]), timeout=60)
            digest, got = exchange(s, data)
            s.close()
            check(got == USER_BULK and digest == hashlib.sha256(data).hexdigest(),
                  "16 MB through the forwarded port came back with the same SHA-256 (%d bytes)" % got)
            echoed = g.wait_for(r"^tcplab: echoed (\d+) bytes$", 30)
            check(echoed is not None and int(echoed.group(1)) == USER_BULK, "the guest echoed 16 MB")
        finally:
            g.stop()
    rows = netlab.rows(wire.pcap, ["tcp.srcport", "tcp.flags", "tcp.options"], "tcp")
    bad = netlab.bad_checksums(wire.pcap)
    check(rows and not bad, "tshark finds no bad checksum in %d TCP frames" % len(rows))
    synack = next((r for r in rows if r["tcp.srcport"] == "5000" and r["tcp.flags"] == "0x0012"), None)
    check(synack is not None and opts(synack).startswith("020405b4"),
          "the guest's SYN-ACK offers MSS 1460 first (%s)" % (opts(synack) if synack else "none"))
    if failures:
        print(g.text())
        netlab.keep(wire.tmp)
    else:
        wire.cleanup()
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--wire", choices=("tap", "user"), required=True)
    ap.add_argument("--timeout", type=int, default=90)
    args = ap.parse_args()
    rc = tap_run(args) if args.wire == "tap" else user_run(args)
    if rc == 0 and not failures:
        print("PASS")
    return rc


if __name__ == "__main__":
    sys.exit(main())
