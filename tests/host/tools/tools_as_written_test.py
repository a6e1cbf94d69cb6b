#!/usr/bin/env python3
"""The README's uses of tools/run-qemu and tools/symbolize, checked without
booting: the QEMU command run-qemu would run, and symbolize on a serial log
with the console's line ends and on a log that is not there."""
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
errors = []

with tempfile.TemporaryDirectory() as build:
    # A build directory with the files run-qemu looks for.
    for f in ("boot/vemox-loader", "kernel-smp", "images/root.img.gz"):
        os.makedirs(os.path.dirname(os.path.join(build, f)), exist_ok=True)
        open(os.path.join(build, f), "w").close()
    ramdisk = os.path.join(build, "images", "root.img.gz")

    def command(*args):
        r = subprocess.run([os.path.join(TOP, "tools", "run-qemu"), "--build", build, *args,
                            "--print-command"], capture_output=True, text=True)
        if r.returncode:
            errors.append("run-qemu %s: %s" % (" ".join(args), r.stderr))
        return r.stdout

    # (arguments, whether the root image is the RAM disk with root=/dev/ram0)
    cases = [
        ([], True),
        (["--video", "800x600x16", "--cmdline", "console=tty0 console=ttyS0"], True),
        (["--cmdline", "console=ttyS0"], True),
        (["--cmdline", "console=ttyS0 root=/dev/hda"], False),
        (["--append", "root=/dev/hda rw"], False),
        (["--append", "root=/dev/ram0 init=/bin/sh"], True),
    ]
    for args, ramdisk_root in cases:
        out = command(*args)
        has = ramdisk in out and "root=/dev/ram0" in out
        if has != ramdisk_root:
            errors.append("run-qemu %s: root image %s: %s" % (args, "missing" if ramdisk_root else "added", out))
    out = command("--video", "800x600x16", "--cmdline", "console=tty0 console=ttyS0")
    if "console=tty0 console=ttyS0" not in out:
        errors.append("run-qemu --cmdline lost the command line: %s" % out)

    # symbolize prints a serial log line for line, whatever its line ends.
    log = os.path.join(build, "serial.log")
    with open(log, "wb") as f:
        f.write(b"first\r\r\nsecond\r\nthird\n")
    for how in ("file", "stdin"):
        args = [sys.executable, os.path.join(TOP, "tools", "symbolize"), "--elf", log]
        r = subprocess.run(args + [log] if how == "file" else args, input=None if how == "file" else
                           open(log, "rb").read(), capture_output=True)
        if r.stdout != b"first\nsecond\nthird\n":
            errors.append("symbolize from %s: %r %r" % (how, r.stdout, r.stderr))
    # A log that is not there: one line naming it, no traceback.
    missing = os.path.join(build, "no-such.log")
    r = subprocess.run([sys.executable, os.path.join(TOP, "tools", "symbolize"), "--elf", log, missing],
                       capture_output=True, text=True)
    if r.returncode == 0 or r.stdout or r.stderr != "symbolize: %s: No such file or directory\n" % missing:
        errors.append("symbolize on a missing log: status %d, %r %r" % (r.returncode, r.stdout, r.stderr))

for e in errors:
    print(e)
print("tools as written: %s" % ("FAIL" if errors else "ok"))
sys.exit(1 if errors else 0)
