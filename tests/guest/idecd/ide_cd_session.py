#!/usr/bin/env python3
"""ATAPI CD-ROM drive test with QEMU's view of the drive (installation
build). A volume of our own writer (tools/iso/isowriter.py) is in the IDE
CD-ROM drive hdc; the guest program cd-check prints what the CD-ROM ioctls
answer, which must agree with the volume (one track from LBA 0, the
lead-out at its end, one session at 00:02:00). At each "phase" line QMP's
query-block must show the door locked (open for data), the tray open
(after CDROMEJECT), the door locked again, and unlocked after the last
close; after the eject a new medium goes in with blockdev-change-medium,
which the guest must see once. First of all the whole volume is read by PIO
and again by DMA: the bytes must agree.

  ide_cd_session.py --build DIR --loader LOADER --checker CD_CHECK
"""
import os
import shutil
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "isofs"))
import iso_test as it  # noqa: E402
from qemu_session import VERDICT, log_failures, qmp, report, run_qemu_command  # noqa: E402
from shell_session import Console  # noqa: E402
from disk_judge import checker_arguments  # noqa: E402


def cd_state(sock):
    for b in qmp(sock, {"execute": "query-block"})[0]["return"]:
        if b.get("removable") and b.get("type", "") != "floppy" and "tray_open" in b:
            return b
    return None


def main():
    p = checker_arguments("kernel-boot")
    p.add_argument("--timeout", type=float, default=120)
    args = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="vemox-idecd-")
    vol = it.iw.Volume(it.main_tree(), rock=True, joliet=True)
    iso = os.path.join(tmp, "cd.iso")
    with open(iso, "wb") as f:
        f.write(vol.build())
    blocks = os.path.getsize(iso) // 2048
    second = os.path.join(tmp, "cd2.iso")
    with open(second, "wb") as f:
        f.write(it.iw.Volume(it.main_tree(), rock=False).build())

    # The isofs tests' root image: the program goes in as /sbin/iso-check
    # and ignores the script file beside it.
    initrd = it.make_root(tmp, args.checker, [b"-"])

    sock = os.path.join(tmp, "qmp.sock")
    # Only hdc is probed: the other interfaces and drives are empty.
    noprobe = "ide0=noprobe hdd=noprobe"
    qemu_args = ["--build", args.build, "--loader", args.loader, os.path.join(args.build, args.image),
                 "-m", "64", "--smp", "1", "--initrd", initrd,
                 "--append", "ramdisk_size=2048 root=/dev/ram0 init=/sbin/iso-check " + noprobe,
                 "--drive", "file=%s,format=raw,index=2,media=cdrom" % iso.replace(",", ",,")]
    # The console is on a pipe: the guest waits at each phase until the
    # host, having looked at the drive, sends it a line.
    cmd = run_qemu_command(os.path.join(HERE, "..", "..", "..", "tools", "run-qemu"), qemu_args, [])
    cmd += ["-qmp", "unix:%s,server,nowait" % sock]
    print("ide-cd session: " + " ".join(cmd), flush=True)
    con = Console(cmd, time.monotonic() + args.timeout)
    failures, states = [], {}
    step = r"(?m)^cd-check: phase (\w+)\n|" + VERDICT.pattern
    try:
        at = 0
        while True:
            m = con.wait_match(step, at)
            at = m.end()
            ph = m.group(1)
            if not ph:
                break
            states[ph] = cd_state(sock)
            if ph == "ejected":
                qmp(sock, {"execute": "blockdev-change-medium",
                           "arguments": {"id": states[ph]["qdev"], "filename": second, "format": "raw"}})
            con.type("")
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        con.stop()
    text = con.text
    failures += log_failures(text)

    def line(pattern):
        m = re.search(pattern, text, re.M)
        if not m:
            failures.append("no line matching " + pattern)
        return m

    lba = blocks + 150
    want = [r"^cd-check: dma on$", r"^cd-check: read %d bytes twice$" % (blocks * 2048),
            r"^cd-check: toc 1 1$", r"^cd-check: track1 lba 0 ctrl 4$", r"^cd-check: leadout lba %d$" % blocks,
            r"^cd-check: leadout msf %02d:%02d:%02d$" % (lba // 4500, lba % 4500 // 75, lba % 75),
            r"^cd-check: session 00:02:00 xa 0$"]
    for w in want:
        line(w)
    expect_state = {"locked": ("locked", True), "ejected": ("tray_open", True),
                    "relocked": ("locked", True), "closed": ("locked", False)}
    for ph, (key, value) in expect_state.items():
        st = states.get(ph)
        if st is None:
            failures.append("phase %s: not reached or no drive in query-block" % ph)
        elif st.get(key) != value:
            failures.append("phase %s: query-block %s is %s, expected %s" % (ph, key, st.get(key), value))
    if states.get("ejected") and states["ejected"].get("locked"):
        failures.append("phase ejected: the door is still locked")
    shutil.rmtree(tmp, ignore_errors=True)
    return report(text, failures, "ide-cd session checks passed")


if __name__ == "__main__":
    sys.exit(main())
