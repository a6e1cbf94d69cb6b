#!/usr/bin/env python3
"""The network from the console shell, as a person uses it: the guest on
QEMU's user network (run-qemu --net --forward) and servers this test starts
on the host's 127.0.0.1.

- echo writes a setting in one piece: ip_forward, the host name and an IDE
  drive's settings take "echo VALUE > FILE";
- lo is up with 127.0.0.1 from boot, and answers pings;
- "echo GET /FILE | nc 10.0.2.2 PORT" fetches a file from a host web
  server (the README's example prints the README); the bytes of another,
  sent back with nc to a host sink, equal the file's;
- a host client reaches "nc -l" in the guest through --forward: each side
  gets the other's bytes; the README's "cat < /dev/tcp/..." in bash gets
  the guest's file;
- "nc -u" sends a datagram to the host and prints the answer;
- ping ended by Ctrl-C sums up and ends the rest of its line ($? 130); a
  request that could not be sent (no route) is not counted as sent;
- ping counts only the replies to its own requests: those a second
  process forges (another identifier, a sequence number not sent, a wrong
  length, other data, a duplicate) are said and not counted;
- "ping -c 3 10.0.2.2" reports three replies; -s sets the size, in
  fragments over lo too, up to the largest ping sends; an address nobody holds gets none and status 1; words that are no
  address or port are refused;
- addresses, masks, broadcast addresses and down set with ifconfig;
- routes added and removed with route, the MTU set with ifconfig; a
  non-contiguous mask and a missing route refused with a message ("no
  such route");
- "ifconfig -a" and "route" agree with /proc/net/dev and /proc/net/route.

    net_session.py --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, RUN_QEMU  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402

PROMPT = r"(?m)^# "
GUEST_PORT = 7000
LISTINGS = ("echo ==dev; cat /proc/net/dev; echo ==ifconfig; ifconfig -a; echo ==route; cat /proc/net/route; "
            "echo ==routes; route; echo ==end")


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def recv_all(c):
    """What the peer sends on c until it closes; c is closed then."""
    got = b""
    while True:
        b = c.recv(65536)
        if not b:
            break
        got += b
    c.close()
    return got


class Sink:
    """A host TCP server on 127.0.0.1 that keeps the bytes of one connection."""

    def __init__(self):
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(1)
        self.port = self.s.getsockname()[1]
        self.data = None
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        c, _ = self.s.accept()
        self.data = recv_all(c)

    def result(self, timeout):
        self.t.join(timeout)
        return self.data


def exchange(port, payload, deadline):
    """Connects to the forwarded port until the guest's server answers; sends
    payload, half-closes, and returns what the guest sent."""
    while time.monotonic() < deadline:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(payload)
            c.shutdown(socket.SHUT_WR)
            got = recv_all(c)
            if got:
                return got
        except OSError:
            pass
        time.sleep(0.5)
    raise RuntimeError("the guest's server on the forwarded port never answered")


def dotted(word):
    """A /proc/net/route word (the network-order address printed as a host number)."""
    v = int(word, 16)
    return "%d.%d.%d.%d" % (v & 255, (v >> 8) & 255, (v >> 16) & 255, v >> 24)


def between(text, first, last):
    m = re.search(r"(?ms)^%s$(.*?)^%s$" % (re.escape(first), re.escape(last)), text)
    if not m:
        raise RuntimeError("no output between %s and %s" % (first, last))
    return m.group(1)


def check_listings(text, failures):
    dev = between(text, "==dev", "==ifconfig")
    ifc = between(text, "==ifconfig", "==route")
    proc_route = between(text, "==route", "==routes")
    routes = between(text, "==routes", "==end")
    blocks = {}
    for block in re.split(r"\n\s*\n", ifc.strip()):
        name = block.split()[0]
        blocks[name] = block
    names = []
    for line in dev.splitlines():
        m = re.match(r"^\s*(\S+):\s*(\d+)\s+(\d+)(?:\s+\d+){6}\s+(\d+)\s+(\d+)", line)
        if not m:
            continue
        name, rxb, rxp, txb, txp = m.groups()
        names.append(name)
        block = blocks.get(name, "")
        want = [r"rx %s packets\s+%s bytes" % (rxp, rxb), r"tx %s packets\s+%s bytes" % (txp, txb)]
        for w in want:
            if not re.search(w, block):
                failures.append("ifconfig -a for %s lacks %r:\n%s" % (name, w, block))
    if sorted(names) != sorted(blocks):
        failures.append("/proc/net/dev has %s, ifconfig -a %s" % (names, sorted(blocks)))
    for name, addr, mask, brd in (("lo", "127.0.0.1", "255.0.0.0", None),
                                  ("eth0", "10.0.2.15", "255.255.255.0", "10.0.2.255")):
        want = r"inet %s\s+netmask %s" % (re.escape(addr), re.escape(mask))
        if brd:
            want += r"\s+broadcast %s" % re.escape(brd)
        if not re.search(want, blocks.get(name, "")) or " UP" not in blocks.get(name, ""):
            failures.append("ifconfig -a: %s is not up as %s/%s" % (name, addr, mask))

    proc = set()
    for line in proc_route.splitlines():
        f = line.split()
        # A removed route may stay a while, not up; route leaves it out.
        if len(f) >= 8 and f[0] != "Iface" and int(f[3], 16) & 1:
            flags = int(f[3], 16)
            letters = "".join(c for bit, c in ((1, "U"), (2, "G"), (4, "H")) if flags & bit)
            proc.add((dotted(f[1]), dotted(f[2]), dotted(f[7]), letters, f[6], f[0]))
    shown = set()
    for line in routes.splitlines():
        f = line.split()
        if len(f) == 6 and f[0] != "Destination":
            shown.add((f[0], f[1], f[2], f[3], f[4], f[5]))
    if proc != shown:
        failures.append("route shows %s, /proc/net/route holds %s" % (sorted(shown), sorted(proc)))
    for want in (("0.0.0.0", "10.0.2.2", "0.0.0.0", "UG", "0", "eth0"),
                 ("10.0.2.0", "0.0.0.0", "255.255.255.0", "U", "0", "eth0")):
        if want not in proc:
            failures.append("no route %s in /proc/net/route" % (want,))


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 180, run_qemu=False)
    args = p.parse_args(own)
    deadline = time.monotonic() + args.timeout
    work = tempfile.TemporaryDirectory(prefix="vemox-net-")
    known = os.urandom(40000)
    with open(os.path.join(work.name, "known.bin"), "wb") as f:
        f.write(known)
    readme = os.path.join(os.path.dirname(RUN_QEMU), "..", "README.md")
    shutil.copyfile(readme, os.path.join(work.name, "README.md"))
    with open(readme, "rb") as f:
        readme_text = f.read().decode("latin-1")
    disk = os.path.join(work.name, "hda.img")
    with open(disk, "wb") as f:
        f.truncate(1 << 20)

    web_port = free_port()
    web = subprocess.Popen([sys.executable, "-m", "http.server", str(web_port), "--bind", "127.0.0.1"],
                           cwd=work.name, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fwd = free_port()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(30)
    qemu = qemu_args + ["--forward", "%d:%d" % (fwd, GUEST_PORT), "--hda", disk]
    con = Console([sys.executable, RUN_QEMU] + qemu, deadline)
    failures = []

    def run(line, want=None):
        """Types a line; waits for want (if any) and the next prompt; returns
        the text the line produced."""
        start = len(con.text)
        con.type(line)
        at = con.wait_for(r"\n", start)
        if want:
            at = con.wait_for(want, at)
        end = con.wait_for(PROMPT, at)
        return con.text[start:end]

    try:
        con.wait_for(PROMPT, 0)
        # Settings files take a write as one setting.
        out = run("echo 1 > /proc/sys/net/ipv4/ip_forward; echo status $?; cat /proc/sys/net/ipv4/ip_forward",
                  r"(?m)^status \d+$")
        if not re.search(r"(?m)^status 0\n1$", out):
            failures.append("echo 1 > /proc/sys/net/ipv4/ip_forward:\n" + out)
        out = run("echo myhost > /proc/sys/kernel/hostname; echo status $?; cat /proc/sys/kernel/hostname",
                  r"(?m)^status \d+$")
        if not re.search(r"(?m)^status 0\nmyhost$", out):
            failures.append("echo myhost > /proc/sys/kernel/hostname:\n" + out)
        out = run("echo using_dma:1 > /proc/ide/ide0/hda/settings; echo status $?; cat /proc/ide/ide0/hda/settings",
                  r"(?m)^status \d+$")
        if not re.search(r"(?m)^status 0$", out) or not re.search(r"(?m)^using_dma\s+1\s", out):
            failures.append("echo using_dma:1 > /proc/ide/ide0/hda/settings:\n" + out)

        # lo from boot.
        out = run("ifconfig lo; ping -c 2 127.0.0.1", r"received")
        if not re.search(r"inet 127\.0\.0\.1\s+netmask 255\.0\.0\.0", out) or \
                not re.search(r"(?m)^127\.0\.0\.1: 2 sent, 2 received, 0% lost$", out):
            failures.append("lo at boot:\n" + out)

        # Without a count ping goes on until Ctrl-C, then sums up, and ends
        # by the signal: the rest of the line does not run, $? is 130.
        start = len(con.text)
        con.type("ping 127.0.0.1; echo NOT-AFTER-PING")
        con.wait_for(r"(?m)^64 bytes from 127\.0\.0\.1: seq 1 ", start)
        con.p.stdin.write(b"\x03")
        con.p.stdin.flush()
        at = con.wait_for(r"(?m)^127\.0\.0\.1: \d+ sent, \d+ received, \d+% lost$", start)
        at = con.wait_for(PROMPT, at)
        out = con.text[start:at] + run("echo status $?", r"(?m)^status \d+$")
        if re.search(r"(?m)^NOT-AFTER-PING$", out) or not re.search(r"(?m)^status 130$", out):
            failures.append("ping ended by Ctrl-C, then the rest of its line:\n" + out)

        # Echo replies that answer no request of this ping, forged by a
        # second process while ping runs (to lo's and to eth0's address):
        # each said with what is wrong, none counted.
        for addr in ("127.0.0.1", "10.0.2.15"):
            a = re.escape(addr)
            out = run("/tests/ping_forger /bin/ping -c 3 %s; echo status $?" % addr, r"(?m)^status \d+$")
            wants = [r"(?m)^64 bytes from %s: seq 0: identifier \d+, not \d+: not counted$" % a,
                     r"(?m)^64 bytes from %s: seq 100: no request with this seq: not counted$" % a,
                     r"(?m)^60 bytes from %s: seq 0: length 60, not 64: not counted$" % a,
                     r"(?m)^64 bytes from %s: seq 0: data not as sent: not counted$" % a,
                     r"(?m)^64 bytes from %s: seq 0: a duplicate: not counted$" % a,
                     r"(?m)^%s: 3 sent, 3 received, 0%% lost\n.*\nstatus 0$" % a]
            counted = re.findall(r"(?m)^64 bytes from %s: seq (\d+) ttl \d+ time \d+\.\d{3} ms$" % a, out)
            if sorted(counted) != ["0", "1", "2"] or not all(re.search(w, out) for w in wants):
                failures.append("ping with forged replies:\n" + out)

        # A page from the host's web server, as the README fetches it.
        last_line = readme_text.rstrip("\n").splitlines()[-1]
        out = run("echo GET /README.md | nc 10.0.2.2 %d" % web_port, re.escape(last_line) + "\n")
        if readme_text not in out:
            failures.append("the README from the host's web server came out as:\n" + out)
        sink = Sink()
        out = run("echo GET /known.bin | nc 10.0.2.2 %d > /tmp/got && nc 10.0.2.2 %d < /tmp/got && echo fetched"
                  % (web_port, sink.port), r"(?m)^fetched$")
        got = sink.result(30)
        if got != known:
            failures.append("the file fetched from the host: %s bytes of %d, %s" %
                            (None if got is None else len(got), len(known),
                             "equal" if got == known else "different"))

        # A server in the guest, reached from the host through --forward.
        payload = bytes(range(256)) * 100
        start = len(con.text)
        con.type("nc -l -p %d < /tmp/got > /tmp/fromhost && echo served" % GUEST_PORT)
        time.sleep(0.5)
        back = exchange(fwd, payload, deadline)
        con.wait_for(r"(?m)^served$", start)
        con.wait_for(PROMPT, start)
        if back != known:
            failures.append("the host client got %d bytes from the guest's server, not the %d sent"
                            % (len(back), len(known)))
        sink = Sink()
        run("nc 10.0.2.2 %d < /tmp/fromhost && echo returned" % sink.port, r"(?m)^returned$")
        got = sink.result(30)
        if got != payload:
            failures.append("the guest's server kept %s bytes of the host's %d" %
                            (None if got is None else len(got), len(payload)))
        # The README's host client.
        start = len(con.text)
        con.type("nc -l -p %d < /etc/mounts" % GUEST_PORT)
        time.sleep(0.5)
        text = ""
        while not text and time.monotonic() < deadline:
            text = subprocess.run(["bash", "-c", "cat < /dev/tcp/127.0.0.1/%d" % fwd],
                                  capture_output=True, text=True, timeout=30).stdout
            if not text:
                time.sleep(0.5)
        con.wait_for(PROMPT, start + 1)
        if text != "proc /proc proc\n":
            failures.append("cat < /dev/tcp on the host got %r" % text)

        # A datagram each way.
        start = len(con.text)
        con.type("echo udp-hello | nc -u 10.0.2.2 %d" % udp.getsockname()[1])
        data, peer = udp.recvfrom(2048)
        if data != b"udp-hello\n":
            failures.append("the host got the datagram %r" % data)
        udp.sendto(b"udp-reply\n", peer)
        con.wait_for(r"(?m)^udp-reply$", start)
        con.p.stdin.write(b"\x03")
        con.p.stdin.flush()
        con.wait_for(PROMPT, start + 1)

        out = run("ping -c 3 10.0.2.2", r"(?m)^10\.0\.2\.2: \d+ sent")
        replies = re.findall(r"(?m)^\d+ bytes from 10\.0\.2\.2: seq \d+ ttl \d+ time \d+\.\d{3} ms$", out)
        if len(replies) != 3 or not re.search(r"(?m)^10\.0\.2\.2: 3 sent, 3 received, 0% lost$", out):
            failures.append("ping -c 3 10.0.2.2:\n" + out)

        # The size of the requests; larger than lo's MTU they go in fragments
        # (not to 10.0.2.2: the emulator's user network answers no ping in
        # fragments, and dies of most). An address nobody holds gets no
        # answer and a failing status.
        # Replies as large as ping sends reach it: the socket's receive
        # buffer holds one of the largest (and its own request, looped
        # back, takes no room).
        out = run("ping -c 2 -s 1000 10.0.2.2; ping -c 2 -s 5000 127.0.0.1; ping -c 2 -s 34000 127.0.0.1; "
                  "ping -c 1 -s 65499 127.0.0.1; ping -c 1 10.0.2.99; echo status $?",
                  r"(?m)^status \d+$")
        for want in (r"(?m)^1008 bytes from 10\.0\.2\.2: seq 1 .*\n10\.0\.2\.2: 2 sent, 2 received, 0% lost$",
                     r"(?m)^5008 bytes from 127\.0\.0\.1: seq 1 .*\n127\.0\.0\.1: 2 sent, 2 received, 0% lost$",
                     r"(?m)^34008 bytes from 127\.0\.0\.1: seq 1 .*\n127\.0\.0\.1: 2 sent, 2 received, 0% lost$",
                     r"(?m)^65507 bytes from 127\.0\.0\.1: seq 0 .*\n127\.0\.0\.1: 1 sent, 1 received, 0% lost$",
                     r"(?m)^10\.0\.2\.99: 1 sent, 0 received, 100% lost\nstatus 1$"):
            if not re.search(want, out):
                failures.append("ping: no %s:\n%s" % (want, out))
        # Words that are no address, port or prefix are refused before any call.
        bad = [("ping -c 1 10.0.2", "ping: not an address: 10.0.2"),
               ("ping -c 1 1.2.3.256", "ping: not an address: 1.2.3.256"),
               ("nc 10.0.2.2 65536", "nc: not a port: 65536"),
               ("nc 10.0.2.2 0", "nc: not a port: 0"),
               ("route add 10.0.0.0/33", "route: not an address: 10.0.0.0/33"),
               ("ifconfig lo 1.2.3.4/40", "ifconfig: not an address: 1.2.3.4/40")]
        out = run("; ".join("%s; echo status $?" % c for c, _ in bad) + "; echo checked", r"(?m)^checked$")
        for c, message in bad:
            if not re.search(r"(?m)^%s\nstatus 2$" % re.escape(message), out):
                failures.append("%s: no %r and status 2:\n%s" % (c, message, out))

        # Changes through the tools, and their refusals.
        out = run("route add 10.9.0.0/16 gw 10.0.2.2 && route add 10.8.7.6 dev eth0 && "
                  "ifconfig eth0 mtu 1400 && route && ifconfig eth0", r"(?m)^eth0 ")
        for want in (r"(?m)^10\.9\.0\.0\s+10\.0\.2\.2\s+255\.255\.0\.0\s+UG\s+0 eth0$",
                     r"(?m)^10\.8\.7\.6\s+0\.0\.0\.0\s+255\.255\.255\.255\s+UH\s+0 eth0$",
                     r"(?m)^eth0 .* mtu 1400$"):
            if not re.search(want, out):
                failures.append("no %s after the changes:\n%s" % (want, out))
        out = run("route del 10.9.0.0/16 gw 10.0.2.2 && route del 10.8.7.6 && ifconfig eth0 mtu 1500 && "
                  "route; ifconfig eth0 netmask 255.0.255.0; echo status $?; route del 10.9.0.0/16; "
                  "echo status $?", r"(?m)^status \d+\n.*^status \d+$")
        if re.search(r"(?m)^(10\.9\.0\.0|10\.8\.7\.6)\s", out) or \
                not re.search(r"(?m)^ifconfig: netmask: not a mask: 255\.0\.255\.0\nstatus 2$", out) or \
                not re.search(r"(?m)^route: del 10\.9\.0\.0/16: no such route\nstatus 1$", out):
            failures.append("removing the routes, and the refusals:\n" + out)

        out = run(LISTINGS, r"(?m)^==end$")
        # Counters move when a frame comes in between the two listings:
        # one more try then.
        listing_failures = []
        check_listings(out, listing_failures)
        if listing_failures:
            out = run(LISTINGS, r"(?m)^==end$")
            listing_failures = []
            check_listings(out, listing_failures)
        failures += listing_failures

        # Setting an address: with an explicit broadcast, with one that
        # follows the mask; then down, and the short list leaves it out.
        out = run("ifconfig eth0 10.0.2.16 netmask 255.255.255.128 broadcast 10.0.2.100 && ifconfig eth0 && "
                  "ifconfig eth0 10.0.2.17/25 && ifconfig eth0 && ifconfig eth0 down && echo ==short && "
                  "ifconfig && echo ==all && ifconfig -a && echo ==done", r"(?m)^==done$")
        wants = [r"inet 10\.0\.2\.16  netmask 255\.255\.255\.128  broadcast 10\.0\.2\.100\n",
                 r"inet 10\.0\.2\.17  netmask 255\.255\.255\.128  broadcast 10\.0\.2\.127\n",
                 r"(?ms)^==short$\nlo .*^==all$\n(lo .*\n)?eth0      BROADCAST MULTICAST  mtu 1500\n"]
        for want in wants:
            if not re.search(want, out) or re.search(r"(?ms)^==short$.*^eth0.*^==all$", out):
                failures.append("ifconfig: no %s:\n%s" % (want, out))

        # With eth0 down no route leads off lo: the request never leaves,
        # and is not counted as sent.
        out = run("ping -c 1 10.9.9.9; echo status $?", r"(?m)^status \d+$")
        if not re.search(r"(?m)^ping: 10\.9\.9\.9: Network is unreachable\n"
                         r"10\.9\.9\.9: 0 sent, 0 received, 0% lost\nstatus 1$", out):
            failures.append("ping with no route:\n" + out)
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        con.stop()
        web.kill()
        web.wait()
        work.cleanup()
    if failures:
        for f in failures:
            print("\nnet session: FAIL: " + f)
        return 1
    print("\nnet session: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
