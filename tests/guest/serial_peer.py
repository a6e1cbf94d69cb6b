#!/usr/bin/env python3
"""The host end of a guest's second serial port.

    serial_peer.py peer [options]       drive /tests/serial_peer over ttyS1
    serial_peer.py console [options]    check the console's framing options

"peer" boots the root image as an initial RAM disk with the first program
/tests/serial_peer, connects to the guest's second UART through a telnet
socket (so that a break can be sent), and plays the user at the other end
of the line: canonical editing and its echo, ^C, XON/XOFF, 8-bit data
each way (a megabyte out of the guest), a line break each way, and last a break as the secure
attention key. Speeds and framings the guest
programs are checked in QEMU's own trace of the UART, and a break the
guest sends in QEMU's trace of register writes (switched on through QMP
just for that moment).

"console" boots a kernel with "console=ttyS0,<options>" for a few option
words and finds the framing each selects in the trace.

Exit status 0 when every check passed; the failures and the logs otherwise.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from log_lines import read_whole_lines, whole_lines

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")

IAC, BREAK = 0xFF, 0xF3
XON, XOFF = b"\x11", b"\x13"


class Failed(Exception):
    pass


def qemu_command(args, image, log, extra, append=(), initrd=None):
    cmd = [args.run_qemu, "--build", args.build, image, "-m", "64", "--log", log]
    if args.loader:
        cmd += ["--loader", args.loader]
    if initrd:
        cmd += ["--initrd", initrd]
    for a in append:
        cmd += ["--append", a]
    return cmd + ["--"] + extra


class Qemu:
    def __init__(self, cmd, workdir):
        self.out = open(os.path.join(workdir, "qemu.out"), "w")
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, signal.SIGKILL)
        self.out.close()


def connect_unix(path, deadline, proc):
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.time() > deadline or proc.poll() is not None:
                raise Failed("could not connect to %s" % path)
            time.sleep(0.05)


class Line:
    """The host end of the telnet socket: a reader thread gathers what the
    guest sends; bytes the host sends are escaped for telnet."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buf = bytearray()
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._reader, daemon=True).start()

    def _reader(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.closed = True
                else:
                    self.buf += data
                self.cond.notify_all()
            if not data:
                return

    def send(self, data):
        self.sock.sendall(bytes(data).replace(b"\xff", b"\xff\xff"))

    def send_break(self):
        self.sock.sendall(bytes([IAC, BREAK]))

    def _wait(self, ready, what):
        with self.cond:
            while not ready():
                left = self.deadline - time.time()
                if left <= 0 or self.closed:
                    raise Failed("%s: %s; last bytes received: %r" % (
                        "line closed" if self.closed else "timed out", what, bytes(self.buf[-200:])))
                self.cond.wait(min(left, 1.0))

    def until(self, marker):
        """The bytes before marker (consumed with it)."""
        marker = marker.encode() if isinstance(marker, str) else marker
        self._wait(lambda: marker in self.buf, "waiting for %r" % marker)
        with self.cond:
            i = self.buf.index(marker)
            before = bytes(self.buf[:i])
            del self.buf[:i + len(marker)]
            return before

    def line_after(self, marker):
        """The rest of the line that starts with marker, without CR LF."""
        self.until(marker)
        return self.until(b"\n").rstrip(b"\r").decode("latin-1")

    def exactly(self, n):
        self._wait(lambda: len(self.buf) >= n, "waiting for %d bytes" % n)
        with self.cond:
            data = bytes(self.buf[:n])
            del self.buf[:n]
            return data

    def pending(self):
        with self.cond:
            return bytes(self.buf)


class Console:
    """The guest's serial console, read from QEMU's log file."""

    def __init__(self, path, deadline):
        self.path = path
        self.deadline = deadline

    def text(self):
        return read_whole_lines(self.path, ended=True)

    def wait_for(self, pattern):
        """The first match of pattern (multi-line) in the log's whole lines."""
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(whole_lines(self.text()))
            if m:
                return m
            if time.time() > self.deadline:
                raise Failed("timed out waiting for console line /%s/" % pattern)
            time.sleep(0.05)


class Qmp:
    def __init__(self, path, deadline, proc):
        self.sock = connect_unix(path, deadline, proc)
        self.file = self.sock.makefile("rw")
        self.read()  # greeting
        self.command("qmp_capabilities")

    def read(self):
        while True:
            msg = json.loads(self.file.readline())
            if "event" not in msg:
                return msg

    def command(self, execute, **arguments):
        self.file.write(json.dumps({"execute": execute, "arguments": arguments}) + "\n")
        self.file.flush()
        reply = self.read()
        if "error" in reply:
            raise Failed("QMP %s: %s" % (execute, reply["error"]))
        return reply


def xorshift_stream(seed, n):
    out = bytearray()
    x = seed
    for _ in range(n // 4):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += x.to_bytes(4, "little")
    return bytes(out)


def trace_frames(path):
    rx = re.compile(r"serial_update_parameters baudrate=(\d+) parity='(.)' data=(\d+) stop=(\d+)")
    frames = []
    with open(path, errors="replace") as f:
        for line in f:
            m = rx.search(line)
            if m:
                frames.append("%s %s %s %s" % m.groups())
    return frames


def in_order(wanted, seen):
    it = iter(seen)
    return all(any(w == s for s in it) for w in wanted)


class Checks:
    def __init__(self):
        self.failures = []
        self.start = time.time()

    def check(self, ok, what):
        print("%s: %s [%.1fs]" % ("ok" if ok else "FAILED", what, time.time() - self.start), flush=True)
        if not ok:
            self.failures.append(what)

    def equal(self, got, want, what):
        self.check(got == want, "%s (got %r, want %r)" % (what, got, want) if got != want else what)


def drive(line, console, qmp, trace_path, checks):
    line.until("@hello\r\n")

    frames = []
    for _ in range(4):
        frames.append(line.line_after("@frame "))

    # Canonical editing: what the guest read comes back on its "@line";
    # the echo is everything in between.
    edits = [
        ("erase", b"hellp\x7fo wor\x17world\r", b"hellp\b \bo wor\b \b\b \b\b \bworld\r\n", "hello world"),
        ("kill", b"junk\x15ok\r", b"junk" + b"\b \b" * 4 + b"ok\r\n", "ok"),
        ("tab", b"a\tb\x7f\x7f\r", b"a\tb\b \b" + b"\b" * 7 + b"\r\n", "a"),
    ]
    for name, typed, echo, read in edits:
        line.until("@%s\r\n" % name)
        line.send(typed)
        checks.equal(line.until(b"@line "), echo, "echo of the %s line" % name)
        checks.equal(line.until(b"\n").rstrip(b"\r").decode(), read, "line read after %s" % name)
    line.until("@eof\r\n")
    line.send(b"\x04")
    checks.equal(line.until("@eof-read\r\n"), b"", "end of file on an empty line echoes nothing")

    line.until("@intr\r\n")
    line.send(b"\x03")
    checks.equal(line.line_after("@intr-done "), "1", "^C interrupts the reader with SIGINT")

    # XOFF holds the guest's output back until XON.
    line.until("@xoff\r\n")
    line.send(XOFF + b"go\r")
    console.wait_for(r"^serial_peer: output stopped with \d+ bytes queued")
    time.sleep(0.5)  # anything not held back would be here by now
    checks.equal(line.pending(), b"", "nothing arrives while output is stopped")
    line.send(XON)
    checks.equal(line.until(b"held back while stopped\r\n"), b"", "XON lets the held output go")
    line.send(b"resume\r")
    line.until("@xoff-done\r\n")
    line.until("@tcflow\r\n")
    checks.equal(line.until("@tcflow-done\r\n"), XOFF + XON, "the guest's flow requests send XOFF and XON")

    # 8-bit data both ways, a megabyte out of the guest. Into the guest in
    # chunks the guest acknowledges:
    # with the line's input unthrottled (there is no flow control on raw
    # 8-bit data), a chunk at a time never overruns the driver's 512-byte
    # receive half while the reader is busy.
    size, chunk = map(int, line.line_after("@raw-in ").split())
    data = os.urandom(size)
    for sent in range(0, size, chunk):
        line.send(data[sent:sent + chunk])
        line.until(b"+")
    crc, count = line.line_after("@raw-in-crc ").split()
    checks.equal((int(crc, 16), int(count)), (zlib.crc32(data), size), "%d KB into the guest, by CRC-32" % (size // 1024))

    size, seed = line.line_after("@raw-out ").split()
    size, seed = int(size), int(seed, 16)
    got = line.exactly(size)
    want = xorshift_stream(seed, size)
    checks.equal(zlib.crc32(got), zlib.crc32(want), "%d KB out of the guest, by CRC-32" % (size // 1024))
    if got != want:
        first = next(i for i in range(size) if got[i] != want[i])
        print("first difference at byte %d" % first)
    checks.equal(int(line.line_after("@raw-out-done "), 16), zlib.crc32(want),
                 "the guest's own CRC-32 of what it sent")

    line.until("@break\r\n")
    line.send_break()
    checks.equal(line.line_after("@break-done "), "1", "a break from the host interrupts the reader (BRKINT)")

    line.until("@send-break\r\n")
    mark = os.path.getsize(trace_path)
    qmp.command("trace-event-set-state", name="serial_write", enable=True)
    line.send(b"go\r")
    line.until("@send-break-done\r\n")
    qmp.command("trace-event-set-state", name="serial_write", enable=False)
    with open(trace_path, errors="replace") as f:
        f.seek(mark)
        lcr = [int(v, 16) for v in re.findall(r"serial_write\b.*? addr 0x0*3 val(?:ue)? 0x([0-9a-f]+)", f.read())]
    on = [i for i, v in enumerate(lcr) if v & 0x40]
    checks.check(bool(on) and any(not v & 0x40 for v in lcr[on[0]:]),
                 "the guest's break sets and then clears the break bit of its line control (%s)"
                 % " ".join("0x%02x" % v for v in lcr))

    failed = line.line_after("@done ")
    checks.equal(failed, "0", "the guest's own checks")

    # With break_sak set, a break is the secure attention key: both users
    # of the line die, the one whose controlling terminal it is and the
    # one that only holds it open.
    line.until("@sak\r\n")
    line.send_break()
    m = console.wait_for(r"^serial_peer: finished: (\d+) killed, (\d+) otherwise ended")
    checks.equal((m.group(1), m.group(2)), ("2", "0"), "the secure attention key kills every user of the line")

    wanted = ["9600 E 7 1", "38400 O 8 2", "134 N 6 1", "115200 N 8 1"]
    checks.equal(frames, wanted, "the guest announced its framings")
    seen = trace_frames(trace_path)
    checks.check(in_order(wanted, seen),
                 "QEMU saw the UART programmed to %s, in that order" % ", ".join(wanted))


def run_peer(args):
    work = tempfile.mkdtemp(prefix="serial-peer-")
    sock_path = os.path.join(work, "line.sock")
    qmp_path = os.path.join(work, "qmp.sock")
    trace_path = os.path.join(work, "trace.log")
    log = os.path.join(work, "console.log")
    extra = ["-chardev", "socket,id=peer,path=%s,server=on,wait=on,telnet=on" % sock_path,
             "-serial", "chardev:peer",
             "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
             "-trace", "serial_update_parameters", "-D", trace_path]
    cmd = qemu_command(args, args.image, log, extra,
                       append=["root=/dev/ram0", "init=/tests/serial_peer"], initrd=args.initrd)
    deadline = time.time() + args.timeout
    qemu = Qemu(cmd, work)
    checks = Checks()
    try:
        line = Line(connect_unix(sock_path, deadline, qemu.proc), deadline)
        qmp = Qmp(qmp_path, deadline, qemu.proc)
        console = Console(log, deadline)
        drive(line, console, qmp, trace_path, checks)
        m = console.wait_for(r"^(\d+) passed, (\d+) failed")
        checks.equal(m.group(2), "0", "the guest program's closing line (%s)" % m.group(0))
    except Failed as e:
        checks.check(False, str(e))
    finally:
        qemu.stop()
    return finish(checks, work, log)


def run_console(args):
    work = tempfile.mkdtemp(prefix="serial-console-")
    checks = Checks()
    cases = [("9600e7", "9600 E 7 1"), ("115200", "115200 N 8 1"), ("38400o8", "38400 O 8 1")]
    log = None
    for option, want in cases:
        log = os.path.join(work, "console-%s.log" % option)
        trace_path = os.path.join(work, "trace-%s.log" % option)
        cmd = qemu_command(args, args.image, log, ["-trace", "serial_update_parameters", "-D", trace_path])
        cmd[cmd.index("--"):cmd.index("--")] = ["--cmdline", "console=ttyS0,%s" % option]
        deadline = time.time() + args.timeout
        qemu = Qemu(cmd, work)
        try:
            Console(log, deadline).wait_for(r"^Vemox version")
            checks.check(want in trace_frames(trace_path),
                         "console=ttyS0,%s programs the UART to %s" % (option, want))
        except Failed as e:
            checks.check(False, "console=ttyS0,%s: %s" % (option, e))
        finally:
            qemu.stop()
    return finish(checks, work, log)


def finish(checks, work, log):
    if checks.failures:
        print("%d check(s) failed; files in %s" % (len(checks.failures), work))
        if log and os.path.exists(log):
            print("----- serial console -----")
            print(Console(log, 0).text())
        out = os.path.join(work, "qemu.out")
        if os.path.exists(out):
            print("----- QEMU -----")
            print(open(out, errors="replace").read())
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("all checks passed")
    return 0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("mode", choices=["peer", "console"])
    p.add_argument("--run-qemu", default=RUN_QEMU)
    p.add_argument("--build", default="build")
    p.add_argument("--loader")
    p.add_argument("--image", default="kernel-smp")
    p.add_argument("--initrd", help="root image for the peer run (gzip-compressed ext2)")
    p.add_argument("--timeout", type=float, default=120)
    args = p.parse_args(argv)
    if args.mode == "peer":
        if not args.initrd:
            p.error("peer needs --initrd")
        return run_peer(args)
    return run_console(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
