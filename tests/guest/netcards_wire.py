#!/usr/bin/env python3
"""The LANCE core on a wire: boots the test image with the emulator's PCI
LANCE card on a datagram wire whose other end is this script (one UDP
datagram per frame), answers the guest's self-test, and judges the capture
the emulator wrote with tshark against what the guest counted.

    netcards_wire.py --build DIR --loader FILE [--timeout S]
    netcards_wire.py --build DIR --loader FILE --delivered IMAGE

With --delivered, the image (a delivered one) is booted with the card and a
parallel port present and must claim neither.

    netcards_wire.py --build DIR --loader FILE --pair

With --pair, two test images on one socket wire run /tests/netwire from
the root image, which exchanges raw, cooked and 802.3 frames through packet
sockets; tshark then checks the first guest's capture.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from log_lines import read_whole_lines

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")

GUEST = bytes.fromhex("525400123456")
PEER = bytes.fromhex("020000000002")
BCAST = b"\xff" * 6
MCAST = bytes.fromhex("01005e0000fb")
OTHER = bytes.fromhex("020000000099")
PROTO = b"\x88\xb5"
BULK = 1000
# The guest's receive buffers: as many bulk frames as may be unanswered.
RING = 8


def fail(msg, log=None):
    if log:
        sys.stdout.write(log)
    print("FAIL: " + msg)
    sys.exit(1)


def frame(dst, kind, arg, length, index=0):
    """A peer frame: kind, arg, index, then byte i = (kind + i) & 0xff."""
    payload = bytearray((kind + i) & 0xFF for i in range(length))
    payload[0] = kind
    payload[1] = arg & 0xFF
    payload[2] = index & 0xFF
    payload[3] = (index >> 8) & 0xFF
    return dst + PEER + PROTO + bytes(payload)


def batch(n):
    """What the peer sends for batch n, and which of it the guest keeps."""
    out = []
    if n in (1, 2):
        out = [(frame(GUEST, ord("U"), n, 100), True),
               (frame(BCAST, ord("B"), n, 100), True),
               (frame(MCAST, ord("M"), n, 100), n == 2),
               (frame(OTHER, ord("O"), n, 100), n == 2),
               (frame(GUEST, ord("L"), n, 1600), False),
               (frame(GUEST, ord("N"), n, 100), True)]
    elif n == 3:
        out = [(frame(GUEST, ord("P"), n, 200, i), True) for i in range(BULK)]
    out.append((frame(GUEST, ord("E"), n, 46), True))
    return out


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def qemu_command(args, image, log, extra):
    cmd = [sys.executable, RUN_QEMU, os.path.join(args.build, image), "--build", args.build,
           "--loader", args.loader, "--log", log, "--"] + extra
    return cmd


def delivered(args):
    tmp = tempfile.mkdtemp(prefix="netcards-")
    log = os.path.join(tmp, "serial.log")
    cmd = qemu_command(args, args.delivered, log,
                       ["-nic", "none", "-netdev", "user,id=n0", "-device", "pcnet,netdev=n0",
                        "-parallel", "null"])
    q = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = ""
    end = time.time() + args.timeout
    try:
        while time.time() < end:
            text = read_whole_lines(log)
            if "Kernel panic" in text or "Freeing unused kernel memory" in text:
                break
            time.sleep(0.5)
    finally:
        q.kill()
        q.wait()
    if not re.search(r"^Vemox version", text, re.M):
        fail("the image did not start", text)
    for bad in ("PCnet", "Pocket adapter found", "Schneider & Koch", "eth0:"):
        if bad in text:
            fail("the delivered image claimed a card (%r)" % bad, text)
    print("PASS: %s claims no card" % args.delivered)
    shutil.rmtree(tmp, ignore_errors=True)


def wire(args):
    tshark = shutil.which("tshark")
    tmp = tempfile.mkdtemp(prefix="netcards-")
    log = os.path.join(tmp, "serial.log")
    pcap = os.path.join(tmp, "wire.pcap")
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer_port = peer.getsockname()[1]
    guest_port = free_udp_port()
    extra = ["-nic", "none",
             "-netdev", "dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=%d,"
                        "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (guest_port, peer_port),
             "-device", "pcnet,netdev=n0,mac=52:54:00:12:34:56",
             "-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
    q = subprocess.Popen(qemu_command(args, "kernel-test", log, extra),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer.settimeout(0.2)
    sent_to_guest = 0
    kept = 0
    answered = set()
    from_guest = {}
    done = False
    end = time.time() + args.timeout
    text = ""
    acked = [0]

    def from_the_guest(data):
        """Counts a frame of the guest's by its kind and takes in its
        acknowledgement of bulk frames; None for anything else."""
        if len(data) < 16 or data[6:12] != GUEST:
            return None
        kind = data[14]
        from_guest[kind] = from_guest.get(kind, 0) + 1
        if kind == ord("A"):
            # The low byte of how many bulk frames the guest has taken in;
            # fewer than 256 are ever unanswered.
            acked[0] += (data[15] - acked[0]) & 0xFF
        return kind

    def wait_for_acks(sent):
        """Holds bulk frame number sent back until no more than the
        guest's receive ring (RING) is unanswered: a guest held up by a
        busy host would otherwise miss frames. A guest that stops
        answering for 10 s gets the rest unpaced and the test judges it."""
        quiet_until = time.time() + 10
        while sent - acked[0] >= RING and time.time() < quiet_until:
            try:
                data, _ = peer.recvfrom(4096)
            except socket.timeout:
                continue
            # A repeated request waits for the end mark after the batch.
            before = acked[0]
            from_the_guest(data)
            if acked[0] != before:
                quiet_until = time.time() + 10
    try:
        while time.time() < end and not done:
            try:
                data, addr = peer.recvfrom(4096)
            except socket.timeout:
                text = read_whole_lines(log)
                if "Kernel panic" in text or re.search(r"^\s*\d+ passed, \d+ failed", text, re.M):
                    break
                continue
            kind = from_the_guest(data)
            if kind is None:
                continue
            if kind == ord("R") and data[15] not in answered:
                n = data[15]
                answered.add(n)
                for i, (f, keep) in enumerate(batch(n)):
                    if n == 3:
                        wait_for_acks(i)
                    peer.sendto(f, addr)
                    sent_to_guest += 1
                    kept += keep
                    # Paced, so that eight receive buffers keep up.
                    time.sleep(0.004 if i % 4 == 3 else 0.001)
            elif kind == ord("R"):
                # The guest asked again: it missed the end mark.
                f, _ = batch(data[15])[-1]
                peer.sendto(f, addr)
                sent_to_guest += 1
                kept += 1
            elif kind == ord("Q"):
                done = True
        deadline = time.time() + 60
        while time.time() < deadline:
            text = read_whole_lines(log)
            if re.search(r"^\s*\d+ passed, \d+ failed", text, re.M) or "Kernel panic" in text:
                break
            time.sleep(0.5)
    finally:
        q.kill()
        q.wait()
        peer.close()

    if "no wire peer" in text or "no LANCE card" in text:
        fail("the guest did not reach the wire", text)
    m = re.search(r"netcards: eth0 rx_packets (\d+) tx_packets (\d+) rx_bytes (\d+) tx_bytes (\d+) "
                  r"rx_errors (\d+) rx_length_errors (\d+)", text)
    if not m:
        fail("no statistics line from the guest", text)
    if re.search(r"selftest netcards_lance_core_on_the_wire: FAILED", text):
        fail("the guest's checks failed", text)
    verdict = re.search(r"^\s*(\d+) passed, (\d+) failed", text, re.M)
    if not verdict or verdict.group(2) != "0":
        fail("the test image's self-tests did not all pass with the card present", text)
    rx, tx = int(m.group(1)), int(m.group(2))
    # /proc/net/dev's own line for eth0 (bytes, packets, errs, drop, fifo,
    # frame, compressed, multicast, then the same for transmit) says the same.
    d = re.search(r"netcards: /proc/net/dev\s+eth0:((?:\s*\d+){16})", text)
    if not d:
        fail("no /proc/net/dev line for eth0 from the guest", text)
    fields = [int(v) for v in d.group(1).split()]
    if (fields[0], fields[1], fields[8], fields[9]) != tuple(int(m.group(i)) for i in (3, 1, 4, 2)):
        fail("/proc/net/dev's eth0 line %r disagrees with the counters" % d.group(0), text)
    if fields[5] != 2 or fields[10] != 0:
        fail("/proc/net/dev's eth0 line %r: expected 2 frame errors and no transmit errors" % d.group(0), text)
    # Every frame the guest kept was handed up; the Q frame leaves after the line.
    if rx != kept:
        fail("guest received %d frames, the peer sent %d it should keep" % (rx, kept), text)
    if int(m.group(6)) != 2:
        fail("expected two length errors (one long frame per batch)", text)
    if from_guest.get(ord("T"), 0) != BULK:
        fail("peer got %d of %d bulk frames" % (from_guest.get(ord("T"), 0), BULK), text)

    if not tshark:
        print("tshark not installed: capture check skipped")
        print("PASS (capture unchecked)")
        return
    out = subprocess.run([tshark, "-r", pcap, "-T", "fields", "-E", "separator=;",
                          "-e", "frame.len", "-e", "eth.src", "-e", "eth.dst", "-e", "eth.type",
                          "-e", "eth.len", "-e", "data.data", "-e", "eth.padding"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        fail("tshark: " + out.stderr)
    rows = [l.split(";") for l in out.stdout.splitlines() if l]
    guest_mac = "52:54:00:12:34:56"
    peer_mac = "02:00:00:00:00:02"
    mine = [r for r in rows if r[1] == guest_mac]
    theirs = [r for r in rows if r[1] == peer_mac]
    # The capture holds what the guest sent up to its closing Q frame.
    if len(mine) - 1 != tx:
        fail("tshark saw %d frames from the guest before Q, the guest counted %d" % (len(mine) - 1, tx))
    if len(theirs) != sent_to_guest:
        fail("tshark saw %d peer frames, the peer sent %d" % (len(theirs), sent_to_guest))
    short = [r for r in mine if r[5].startswith("53")]  # kind 'S'
    if len(short) != 1 or short[0][0] != "60" or short[0][3] != "0x88b5" or not short[0][5].endswith("00" * 18):
        fail("the 28-byte payload frame is not 60 bytes with a zero pad: %r" % short)
    llc = [r for r in mine if r[4] == "38"]
    if len(llc) != 1 or llc[0][0] != "60" or llc[0][3] != "":
        fail("the 802.3 frame with length 38 is not on the wire as 60 bytes: %r" % llc)
    bulk = [r for r in mine if r[5].startswith("54")]
    if len(bulk) != BULK or any(r[0] != "214" or r[3] != "0x88b5" or r[2] != "02:00:00:00:00:02" for r in bulk):
        fail("bulk frames from the guest are not %d frames of 214 bytes" % BULK)
    for line in text.splitlines():
        if "netcards" in line:
            print(line)
    print("PASS: rx %d tx %d (the counters and /proc/net/dev) agree with the capture (%d frames)"
          % (rx, tx, len(rows)))
    shutil.rmtree(tmp, ignore_errors=True)


def listening(port):
    """True when a TCP socket of this machine listens on port."""
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            words = line.split()
            if len(words) > 3 and words[1].endswith(":%04X" % port) and words[3] == "0A":
                return True
    return False


def pair(args):
    from netlab import NO_IDE_PROBE, free_tcp_port
    tmp = tempfile.mkdtemp(prefix="netcards-")
    pcap = os.path.join(tmp, "pair.pcap")
    port = free_tcp_port()
    rootimg = os.path.join(args.build, "images", "root.img.gz")
    guests = []
    for n, side in ((1, "listen"), (2, "connect")):
        log = os.path.join(tmp, "guest%d.log" % n)
        extra = ["-nic", "none", "-netdev", "socket,id=n0,%s=127.0.0.1:%d" % (side, port),
                 "-device", "pcnet,netdev=n0,mac=52:54:00:00:00:0%d" % n]
        if n == 1:
            extra += ["-object", "filter-dump,id=f0,netdev=n0,file=%s" % pcap]
        # Only the exchange: the test image's own battery and the IDE
        # probe would take most of the run.
        cmd = [sys.executable, RUN_QEMU, os.path.join(args.build, "kernel-test"), "--build", args.build,
               "--loader", args.loader, "--log", log, "--initrd", rootimg,
               "--append", "root=/dev/ram0", "--append", "init=/tests/netwire",
               "--append", "selftest_only=none", "--append", NO_IDE_PROBE, "--"] + extra
        guests.append((log, subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        # The listening side first.
        end = time.time() + 30
        while n == 1 and not listening(port) and time.time() < end and guests[0][1].poll() is None:
            time.sleep(0.05)
    verdicts = {}
    end = time.time() + args.timeout
    try:
        while time.time() < end and len(verdicts) < 2:
            for log, _ in guests:
                text = read_whole_lines(log)
                at = text.find("netwire: station")
                m = re.search(r"^\s*(\d+) passed, (\d+) failed", text[at:], re.M) if at >= 0 else None
                if m or "Kernel panic" in text[max(at, 0):]:
                    verdicts[log] = (m.group(2) if m else "panic", text)
            time.sleep(0.5)
    finally:
        for _, q in guests:
            q.kill()
            q.wait()
    for log, _ in guests:
        if log not in verdicts:
            fail("no verdict from %s" % log, open(log, errors="replace").read())
        failed, text = verdicts[log]
        for line in text.splitlines():
            if line.startswith("netwire:"):
                print(os.path.basename(log) + ": " + line)
        if failed != "0":
            fail("%s: the exchange failed" % log, text)
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=;", "-e", "frame.len",
                          "-e", "eth.src", "-e", "eth.type", "-e", "eth.len", "-e", "llc.dsap"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        fail("tshark: " + out.stderr)
    rows = {tuple(l.split(";")) for l in out.stdout.splitlines() if l}
    for mac in ("52:54:00:00:00:01", "52:54:00:00:00:02"):
        for want in (("114", mac, "0x88b5", "", ""), ("60", mac, "0x88b6", "", ""), ("60", mac, "", "40", "0x42")):
            if want not in rows:
                fail("tshark does not show %r; it shows %r" % (want, sorted(rows)))
    print("PASS: raw, cooked and 802.3 frames crossed both ways, as tshark shows")
    shutil.rmtree(tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    p.add_argument("--timeout", type=float, default=240)
    p.add_argument("--delivered")
    p.add_argument("--pair", action="store_true")
    args = p.parse_args()
    if args.pair:
        pair(args)
    elif args.delivered:
        delivered(args)
    else:
        wire(args)


if __name__ == "__main__":
    main()
