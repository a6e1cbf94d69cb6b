#!/usr/bin/env python3
"""Scripted exchanges through a pseudo-terminal pair, run on the build
machine through its own pair and in the guest through a BSD pair: the two
transcripts must agree. Each exchange sets the slave's flags, types input
into the master (the slave's echo is what the master reads back), lets the
slave write a text (its output processing is what the master reads), and
records what the slave's reader gets, one read at a time.

    pty_transcripts.py --header OUT.h         # the table for the guest program
    pty_transcripts.py --host                 # the build machine's transcripts
    pty_transcripts.py --run-qemu RUN-QEMU -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time
from scratch import finish, scratch_dir

STD_I = ["ICRNL", "IXON"]
STD_O = ["OPOST", "ONLCR"]
STD_L = ["ISIG", "ICANON", "ECHO", "ECHOE", "ECHOK", "ECHOCTL", "ECHOKE", "IEXTEN"]

# name, input flags, output flags, local flags, typed chunks, slave output.
# Control characters are the standard ones: ^C interrupt, ^\ quit, DEL
# erase, ^U kill, ^D end of file, ^Z suspend, ^W word erase, ^R reprint,
# ^V literal next; no signal reaches anyone (no session has the terminal).
EXCHANGES = [
    ("plain_line", STD_I, STD_O, STD_L, [b"hello\r"], b"out\n"),
    ("erase_and_kill", STD_I, STD_O, STD_L, [b"abc\x7f\x7fd", b"\x15xy\r"], b""),
    ("erase_without_echoe", STD_I, STD_O, ["ICANON", "ECHO"], [b"ab\x7fc\n"], b""),
    ("kill_echok", STD_I, STD_O, ["ICANON", "ECHO", "ECHOK"], [b"abc\x15d\n"], b""),
    ("word_erase", STD_I, STD_O, STD_L, [b"one two  \x17x\r"], b""),
    ("echoctl_forms", STD_I, STD_O, STD_L, [b"a\x01\x1b\r"], b""),
    ("erase_control_char", STD_I, STD_O, STD_L, [b"a\x01\x7f\x7f\r"], b""),
    ("echoprt", STD_I, STD_O, ["ICANON", "ECHO", "ECHOPRT", "ECHOE"], [b"abc\x7f\x7fd\n"], b""),
    ("echonl_without_echo", STD_I, STD_O, ["ICANON", "ECHONL"], [b"quiet\n"], b""),
    ("literal_next", STD_I, STD_O, STD_L, [b"a\x16\x03b\r"], b""),
    ("reprint", STD_I, STD_O, STD_L, [b"abc\x12d\r"], b""),
    ("eof_alone_and_after_text", STD_I, STD_O, STD_L, [b"ab\x04", b"\x04"], b""),
    ("interrupt_flushes", STD_I, STD_O, STD_L, [b"junk\x03", b"ok\r"], b""),
    ("quit_and_suspend_echo", STD_I, STD_O, STD_L, [b"x\x1c", b"y\x1a", b"z\r"], b""),
    ("noflsh_keeps_input", STD_I, STD_O, STD_L + ["NOFLSH"], [b"keep\x03", b"\r"], b""),
    ("tab_erase", STD_I, STD_O, STD_L, [b"ab\tc\x7f\x7f\r"], b""),
    ("inlcr_igncr", ["INLCR", "IGNCR"], STD_O, STD_L, [b"a\rb\nc\n"], b""),
    ("istrip", ["ISTRIP", "ICRNL"], STD_O, ["ICANON"], [b"\xc1\xe2\r"], b""),
    ("non_canonical", [], [], [], [b"raw\x03\x7f\r"], b"raw\r\n"),
    ("onlcr_ocrnl", [], ["OPOST", "ONLCR", "OCRNL"], [], [], b"a\nb\rc\n"),
    ("onlret_onocr", [], ["OPOST", "ONOCR", "ONLRET"], [], [], b"\rab\r\ncd\n\r"),
    ("olcuc", [], ["OPOST", "OLCUC"], [], [], b"Mixed Case\n"),
    ("tab_expansion", [], ["OPOST", "TAB3"], [], [], b"a\tbc\t\td\n"),
    ("no_opost", [], ["ONLCR"], [], [], b"as is\n"),
]

CC_FIELDS = {"VINTR": 0x03, "VQUIT": 0x1C, "VERASE": 0x7F, "VKILL": 0x15, "VEOF": 0x04, "VTIME": 0,
             "VMIN": 1, "VSTART": 0x11, "VSTOP": 0x13, "VSUSP": 0x1A, "VEOL": 0, "VREPRINT": 0x12,
             "VWERASE": 0x17, "VLNEXT": 0x16, "VEOL2": 0}

LINE = re.compile(r"^T (\S+) echo=(\S*) out=(\S*) reads=(\S*)\s*$")


def c_bytes(b):
    return '"' + "".join("\\x%02x" % c for c in b) + '", %d' % len(b)


def header(path):
    lines = ["// Made by tests/guest/pty_transcripts.py: the exchanges the guest runs.",
             "#pragma once", ""]
    # The build machine's name of the tab-expansion value is ours TABDLY.
    def flags(names):
        return " | ".join("TABDLY" if n == "TAB3" else n for n in names) if names else "0"
    lines.append("const exchange exchanges[] = {")
    for name, i, o, l, chunks, out in EXCHANGES:
        ch = ", ".join("{%s}" % c_bytes(c) for c in chunks) if chunks else ""
        lines.append('    {"%s", %s, %s, %s, %d, {%s}, {%s}},' % (
            name, flags(i), flags(o), flags(l), len(chunks), ch, c_bytes(out)))
    lines.append("};")
    open(path, "w").write("\n".join(lines) + "\n")


def drain(fd, wait=0.15):
    """Everything readable from fd until it stays quiet for a moment."""
    data = b""
    while True:
        r, _, _ = select.select([fd], [], [], wait)
        if not r:
            return data
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk


def host_transcript(exchange):
    import fcntl
    import termios
    name, i, o, l, chunks, out = exchange
    master, slave = os.openpty()
    try:
        attrs = termios.tcgetattr(slave)
        attrs[0] = sum(getattr(termios, n) for n in i)
        attrs[1] = sum(getattr(termios, n) for n in o)
        attrs[3] = sum(getattr(termios, n) for n in l)
        cc = attrs[6]
        for key, value in CC_FIELDS.items():
            cc[getattr(termios, key)] = bytes([value]) if key not in ("VTIME", "VMIN") else value
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        echo = b""
        for c in chunks:
            os.write(master, c)
            echo += drain(master)
        if out:
            os.write(slave, out)
        produced = drain(master)
        fcntl.fcntl(slave, fcntl.F_SETFL, os.O_NONBLOCK)
        reads = []
        for _ in range(20):
            try:
                reads.append(os.read(slave, 4096))
            except BlockingIOError:
                break
        return name, echo, produced, reads
    finally:
        os.close(master)
        os.close(slave)


def fmt(name, echo, out, reads):
    return "T %s echo=%s out=%s reads=%s" % (name, echo.hex(), out.hex(), "|".join(r.hex() or "-" for r in reads))


# The build machine's discipline echoes a signal character (as ^C, ^\\,
# ^Z) when it takes it; this system's consumes it silently. That echo is
# taken out of the build machine's transcript of the exchanges that type
# signal characters; everything else must agree.
SIGNAL_ECHOES = (b"^C", b"^\\", b"^Z")
SIGNAL_EXCHANGES = {"interrupt_flushes", "quit_and_suspend_echo", "noflsh_keeps_input"}


def host_lines():
    lines = []
    for e in EXCHANGES:
        name, echo, out, reads = host_transcript(e)
        if name in SIGNAL_EXCHANGES:
            for s in SIGNAL_ECHOES:
                echo = echo.replace(s, b"")
        lines.append(fmt(name, echo, out, reads))
    return lines


def main(argv):
    own, qemu_args = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, [])
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--header")
    p.add_argument("--host", action="store_true")
    p.add_argument("--run-qemu")
    p.add_argument("--timeout", type=float, default=120)
    args = p.parse_args(own)
    if args.header:
        header(args.header)
        return 0
    if args.host:
        print("\n".join(host_lines()))
        return 0
    try:
        import termios  # noqa: F401
        host = host_lines()
    except (ImportError, OSError) as e:
        print("pty transcripts skipped: the build machine has no pseudo-terminals (%s)" % e)
        return 0
    workdir = scratch_dir(prefix="vemox-pty-")
    log_path = os.path.join(workdir, "serial.log")
    split = qemu_args.index("--") if "--" in qemu_args else len(qemu_args)
    cmd = [sys.executable, args.run_qemu] + qemu_args[:split] + ["--log", log_path] + qemu_args[split:]
    print("pty transcripts: " + " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        qemu_out, _ = proc.communicate(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        proc.terminate()
        qemu_out, _ = proc.communicate()
    text = open(log_path, "rb").read().decode("latin-1") if os.path.exists(log_path) else ""
    guest = [l.strip("\r") for l in text.split("\n") if LINE.match(l.strip("\r"))]
    errors = []
    if len(guest) != len(host):
        errors.append("%d transcripts from the guest, %d from the build machine" % (len(guest), len(host)))
    for h, g in zip(host, guest):
        if h != g:
            errors.append("build machine: %s\n  guest:         %s" % (h, g))
    if not errors:
        print("pty transcripts agree: %d exchanges" % len(host))
        return 0
    print("pty transcripts DIFFER:\n  " + "\n  ".join(errors))
    print("----- serial log -----\n" + text + "\n----- end of serial log -----")
    print(qemu_out.decode("latin-1"))
    return 1


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
