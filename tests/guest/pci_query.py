#!/usr/bin/env python3
"""The PCI list against the emulator's own account: boots an image whose
first program prints /proc/bus/pci/devices as "pcidev: ..." lines, then asks
QEMU's QMP "query-pci" what is on the buses. Every function QEMU reports
must be listed with its bus, slot, function, ids, base address registers
and interrupt line (or the I/O APIC pin the kernel's "PCI->APIC IRQ
transform" line names), and nothing else; the program's verdict must be
"N passed, 0 failed".

    pci_query.py [--timeout S] [--expect REGEX]... -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import sys

from qemu_session import driver_arguments, follow_log, log_failures, qmp, report
from scratch import finish, scratch_dir

TRANSFORM = re.compile(r"^PCI->APIC IRQ transform: \(B(\d+),I(\d+),P(\d+)\) -> (\d+)$", re.M)


def bar_value(region):
    if region["type"] == "io":
        return region["address"] | 1
    v = region["address"] & 0xffffffff
    if region.get("mem_type_64"):
        v |= 4
    if region.get("prefetch"):
        v |= 8
    return v


def qemu_devices(buses):
    """(bus, devfn) -> (ids, base addresses, irq or None) for every function."""
    out = {}

    def walk(devices, number):
        for d in devices:
            devfn = d["slot"] << 3 | d["function"]
            bars = [0] * 6
            for r in d.get("regions", []):
                if r["bar"] < 6 and r["address"] not in (0, 0xffffffffffffffff, 0xffffffff):
                    bars[r["bar"]] = bar_value(r)
            ids = "%04x%04x" % (d["id"]["vendor"], d["id"]["device"])
            out[(number, devfn)] = (ids, bars, d.get("irq"), d["class_info"]["class"])
            bridge = d.get("pci_bridge")
            if bridge:
                walk(bridge.get("devices", []), bridge["bus"]["secondary"])

    for b in buses:
        walk(b["devices"], b["bus"])
    return out


def main(argv):
    p, own, qemu_args = driver_arguments(argv, __doc__, 90)
    p.add_argument("--expect", action="append", default=[])
    args = p.parse_args(own)

    tmp = scratch_dir(prefix="vemox-pci-")
    sock = os.path.join(tmp, "qmp.sock")
    failures = []
    buses = None

    def each(text, running):
        nonlocal buses
        # Asked once the list is printed, while the program waits.
        if buses is None and "pcidev: " in text and running:
            try:
                buses = qmp(sock, {"execute": "query-pci"})[0].get("return")
            except OSError:
                pass

    text = follow_log("pci query", args, qemu_args, tmp, qemu_own=["-qmp", "unix:%s,server,nowait" % sock],
                      each=each)
    failures += log_failures(text)
    for e in args.expect:
        if not re.search(e, text, re.M):
            failures.append("no line matching " + e)
    if buses is None:
        failures.append("no answer to query-pci")
    else:
        want = qemu_devices(buses)
        transforms = {(int(b), int(s)): int(irq) for b, s, _, irq in TRANSFORM.findall(text)}
        got = {}
        for line in text.splitlines():
            if not line.startswith("pcidev: "):
                continue
            f = line[len("pcidev: "):].split("\t")
            bus, devfn = int(f[0][:2], 16), int(f[0][2:], 16)
            got[(bus, devfn)] = (f[1], [int(x, 16) for x in f[3:9]], int(f[2], 16))
        if set(got) != set(want):
            failures.append("functions: kernel %s, QEMU %s" % (sorted(got), sorted(want)))
        for key in sorted(set(got) & set(want)):
            ids, bars, irq, cls = want[key]
            if cls == 0x0604 and irq is not None:
                # A bridge's interrupt line is not read from its header.
                irq = transforms.get((key[0], key[1] >> 3), 0)
            kids, kbars, kirq = got[key]
            where = "%02x:%02x.%x" % (key[0], key[1] >> 3, key[1] & 7)
            if kids != ids:
                failures.append("%s: ids %s, QEMU %s" % (where, kids, ids))
            if kbars != bars:
                failures.append("%s: bases %s, QEMU %s" % (where, [hex(x) for x in kbars], [hex(x) for x in bars]))
            # Only functions with an interrupt pin have a line (QEMU
            # reports none for the others); the kernel's transform line for
            # the slot names the I/O APIC pin instead.
            expect_irq = transforms.get((key[0], key[1] >> 3), irq) if irq is not None else 0
            if kirq != expect_irq:
                failures.append("%s: irq %d, expected %d" % (where, kirq, expect_irq))
        print("pci query: %d functions compared" % len(got))
    return report(text, failures, "pci query checks passed")


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
