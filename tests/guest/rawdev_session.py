#!/usr/bin/env python3
"""The clock and raw-memory devices against the emulator's own account.

Boots an image whose first program is /tests/rawdev with the clock started
at 2000-02-28T23:59:30 (guest time counted by instructions), profiling on
and the kernel text's place on the command line, then checks what the
program printed:

- the clock read back near the start time and rolled into 29 February;
  update, alarm and periodic interrupts arrived, 1024 Hz giving 1024
  (within 2 %) interrupts per guest second; the year 2069 set through the
  device is what QMP's qom-get of /machine rtc-time reports;
- /dev/mem and /proc/kcore of 0xF0000-0xFFFFF equal QEMU's pmemsave of it;
- /proc/kcore of the kernel text equals the image's .text section as the
  host's objcopy extracts it;
- the hottest profile counter maps, through the image's symbol table, to
  the routine the program kept busy.

    rawdev_session.py --elf IMAGE.elf [--timeout S] -- RUN-QEMU-ARGUMENTS...
"""
import bisect
import os
import re
import subprocess
import sys
import zlib

from qemu_session import VERDICT, driver_arguments, follow_log, log_failures, qmp, report
from scratch import finish, scratch_dir

BUSY_ROUTINE = "SHATransform"
FIXED_PAGES = {"swapper_pg_dir", "pg0", "empty_bad_page", "empty_bad_page_table", "empty_zero_page"}


def text_section(elf, workdir):
    """(address, bytes) of the image's .text, as objcopy extracts it."""
    out = subprocess.run(["readelf", "-SW", elf], check=True, capture_output=True, text=True).stdout
    m = re.search(r"\]\s+\.text\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", out)
    if not m:
        raise SystemExit("no .text section in " + elf)
    path = os.path.join(workdir, "text.bin")
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", elf, path], check=True)
    data = open(path, "rb").read()
    return int(m.group(1), 16), data


def symbols(elf):
    """Sorted (address, name) of the image's text symbols."""
    out = subprocess.run(["nm", "-C", "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            syms.append((int(parts[0], 16), parts[2]))
    syms.sort()
    return syms


def symbol_at(syms, addr):
    i = bisect.bisect_right([a for a, _ in syms], addr) - 1
    return syms[i][1] if i >= 0 else "?"


def check(text, elf_text, syms, bios, rtc, failures):
    def lines(prefix):
        return re.findall(r"^rawdev: %s (.*)$" % prefix, text, re.M)

    clock = lines("clock")
    if not clock or not re.fullmatch(r"2000-02-28 23:59:[3-5]\d", clock[0]):
        failures.append("clock read %s, expected 2000-02-28 23:59:3x-5x" % clock)
    rolled = lines("rolled")
    if not rolled or not re.fullmatch(r"2000-02-29 00:00:0\d", rolled[0]):
        failures.append("clock after the roll-over %s, expected 2000-02-29 00:00:0x" % rolled)
    updates = lines("update interrupts")
    if not updates or int(updates[0]) < 5:
        failures.append("update interrupts %s" % updates)
    periodic = lines("periodic")
    for p in ("per second", "per clock second"):
        rate = [int(l.split()[0]) for l in periodic if l.endswith(" " + p)]
        if not rate or abs(rate[0] - 1024) > 20:
            failures.append("periodic interrupts at 1024 Hz: %s" % periodic)
    if lines("set") != ["2069-06-15 12:00:00"] or not rtc or rtc.get("tm_year") != 169:
        failures.append("year 2069: guest %s, qom-get %s" % (lines("set"), rtc))

    for what in ("mem", "kcore"):
        got = {int(a, 16): c for a, c in (l.split() for l in lines(what))}
        want = {0xF0000 + k: "%08x" % zlib.crc32(bios[k:k + 4096]) for k in range(0, 0x10000, 4096)}
        if got != want:
            bad = sorted(hex(a) for a in want if got.get(a) != want[a])
            failures.append("%s of the BIOS area differs from pmemsave in blocks %s" % (what, bad))

    # The start-up code's fixed pages (page directory, first page table,
    # zero pages) sit in the text section but are data the kernel writes.
    start, data = elf_text
    fixed = {a for a, name in syms if name in FIXED_PAGES}
    got = {int(a, 16): c for a, c in (l.split() for l in lines("text"))}
    want = {start + k: "%08x" % zlib.crc32(data[k:k + 4096]) for k in range(0, len(data), 4096)}
    if len(fixed) != len(FIXED_PAGES):
        failures.append("fixed pages %s not all in the symbol table" % sorted(FIXED_PAGES))
    bad = sorted(hex(a) for a in want if a not in fixed and got.get(a) != want[a])
    if bad or set(got) != set(want):
        failures.append("kcore of the kernel text differs from .text in pages %s" % bad)

    hot = [(int(a, 16), int(n)) for a, n in (l.split() for l in lines("hot"))]
    named = ["%s (%d)" % (symbol_at(syms, a), n) for a, n in hot]
    print("rawdev session: hottest profile counters: " + ", ".join(named))
    if not hot or BUSY_ROUTINE not in symbol_at(syms, hot[0][0]):
        failures.append("the hottest profile counter is not in %s: %s" % (BUSY_ROUTINE, named))


def main(argv):
    p, own, qemu_args = driver_arguments(argv, __doc__, 200)
    p.add_argument("--elf", required=True)
    args = p.parse_args(own)

    tmp = scratch_dir(prefix="vemox-rawdev-")
    elf_text = text_section(args.elf, tmp)
    syms = symbols(args.elf)
    sock = os.path.join(tmp, "qmp.sock")
    dump = os.path.join(tmp, "bios.bin")
    failures = []
    rtc = None
    bios = None

    def at_verdict(text):
        # The program waits now: the machine's state is final.
        nonlocal rtc
        replies = qmp(sock, {"execute": "qom-get",
                             "arguments": {"path": "/machine", "property": "rtc-time"}},
                      {"execute": "pmemsave",
                       "arguments": {"val": 0xF0000, "size": 0x10000, "filename": dump}})
        rtc = replies[0].get("return")
        if "error" in replies[1]:
            failures.append("pmemsave: %s" % replies[1]["error"])

    # With the guest clock counting instructions, the emulated clock folds a
    # periodic tick into the one still pending whenever the processor was
    # idle across it; "slew" hands such ticks over once the guest has
    # acknowledged the previous one, as the chip would have.
    text = follow_log("rawdev session", args, qemu_args, tmp,
                      own=["--icount-shift", "3", "--append",
                           "profile=2 RAWDEV_TEXT=%x:%x" % (elf_text[0], len(elf_text[1]))],
                      qemu_own=["-rtc", "base=2000-02-28T23:59:30,clock=vm",
                                "-global", "mc146818rtc.lost_tick_policy=slew",
                                "-qmp", "unix:%s,server,nowait" % sock],
                      at_verdict=at_verdict)
    failures += log_failures(text)
    m = VERDICT.search(text)
    if m and os.path.exists(dump):
        bios = open(dump, "rb").read()
        check(text, elf_text, syms, bios, rtc, failures)
    elif m:
        failures.append("no memory dump from pmemsave")
    return report(text, failures, "rawdev session: ok")


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
