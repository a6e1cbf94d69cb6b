#!/usr/bin/env python3
"""`halt` from the console shell stops the machine: with a script writing a
line every second in the background, after "System halted." nothing more
comes (no line of the writer, no echo of a typed command, no prompt), QEMU
still runs (nothing restarted or switched off), and QEMU's monitor shows
every processor halted in the kernel with interrupts off.

    halt_session.py --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, FATAL, PROMPT, RUN_QEMU  # noqa: E402
from qemu_session import Monitor, driver_arguments  # noqa: E402
from scratch import finish, scratch_dir  # noqa: E402

NAME = "halt session"
TICKS = 30
# "info registers -a": one block a processor, with the flags word, the
# privilege level and whether it waits in a halt.
CPU_STATE = re.compile(r"EFL=([0-9a-f]{8}) .*?CPL=(\d) .*?HLT=(\d)")
IF = 0x200


def drain(con, seconds):
    """Reads what the console says for that long."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or con.p.poll() is not None:
            return
        r, _, _ = select.select([con.p.stdout], [], [], left)
        if r:
            data = os.read(con.p.stdout.fileno(), 4096)
            if not data:
                return
            sys.stdout.write(data.decode("latin-1"))
            sys.stdout.flush()
            con.text += data.decode("latin-1").replace("\r", "")


def run(con, mon, cpus):
    failures = []
    at = con.wait_for(PROMPT, 0)
    # The writer: a script of one "sleep 1; echo TICK n" line a second.
    con.type("rm -f /tmp/ticker")
    at = con.wait_for(PROMPT, at)
    for n in range(TICKS):
        con.type("echo 'sleep 1; echo TICK %d' >> /tmp/ticker" % n)
        at = con.wait_for(PROMPT, at)
    con.type("sh /tmp/ticker &")
    at = con.wait_for(r"TICK 1\n", at)
    con.type("halt")
    at = con.wait_for(r"System halted\.\n", at)
    drain(con, 3)
    con.type("echo ALIVE")
    drain(con, 3)
    after = con.text[at:]
    if FATAL.search(con.text):
        failures.append("the kernel failed")
    if re.search(r"TICK \d+", after):
        failures.append("the background writer wrote on after the halt")
    if "ALIVE" in after or re.search(PROMPT, after):
        failures.append("the shell took a command after the halt")
    if con.p.poll() is not None:
        failures.append("QEMU ended (status %d): the machine restarted or switched off" % con.p.returncode)
        return failures
    regs = mon.cmd("human-monitor-command", **{"command-line": "info registers -a"})
    states = CPU_STATE.findall(regs.replace("\n", " "))
    if len(states) != cpus:
        failures.append("%d processors in the monitor's registers, %d wanted:\n%s" % (len(states), cpus, regs))
    for n, (efl, cpl, hlt) in enumerate(states):
        if int(efl, 16) & IF or cpl != "0" or hlt != "1":
            failures.append("processor %d not halted with interrupts off in the kernel "
                            "(EFL=%s CPL=%s HLT=%s)" % (n, efl, cpl, hlt))
    return failures


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 120, run_qemu=False)
    p.add_argument("--cpus", type=int, default=1)
    args = p.parse_args(own)
    work = scratch_dir(prefix="vemox-halt-")
    sock = os.path.join(work, "qmp.sock")
    cmd = [sys.executable, RUN_QEMU, "--smp", str(args.cpus)] + qemu_args + \
        ["--", "-qmp", "unix:%s,server=on,wait=off" % sock]
    con = Console(cmd, time.monotonic() + args.timeout)
    try:
        failures = run(con, Monitor(sock, con.deadline), args.cpus)
    except RuntimeError as e:
        failures = [str(e)]
    finally:
        con.stop()
    for f in failures:
        print("\n%s: FAIL: %s" % (NAME, f))
    if failures:
        return 1
    print("\n%s: ok" % NAME)
    return 0


if __name__ == "__main__":
    sys.exit(finish(main()))
