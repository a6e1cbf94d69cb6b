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

    disk = os.path.join(build, "data.img")
    open(disk, "w").close()
    # No desktop unless a case sets one.
    plain = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}

    def command(*args, env=plain, cwd=None):
        r = subprocess.run([os.path.join(TOP, "tools", "run-qemu"), "--build", build, *args,
                            "--print-command"], capture_output=True, text=True, env=env, cwd=cwd)
        if r.returncode:
            errors.append("run-qemu %s: %s" % (" ".join(args), r.stderr))
        return r.stdout

    # (arguments, whether the root image is the RAM disk with root=/dev/ram0)
    cases = [
        ([], True),
        # A disk given without a root is data beside the default root.
        (["--hdb", disk], True),
        (["--hda", disk], True),
        (["--drive", "file=%s,format=raw,index=1,media=disk" % disk], True),
        (["--hdb", disk, "--append", "root=/dev/ram0"], True),
        (["--hda", disk, "--append", "root=/dev/hda"], False),
        (["--video", "800x600x16", "--cmdline", "console=tty0 console=ttyS0"], True),
        (["--cmdline", "console=ttyS0"], True),
        (["--cmdline", "console=ttyS0 root=/dev/hda"], False),
        (["--append", "root=/dev/hda rw"], False),
        (["--append", "root=/dev/ram0 init=/bin/sh"], True),
        # An image by path boots as given: no root image, disks or not.
        ([os.path.join(build, "kernel-smp")], False),
        ([os.path.join(build, "kernel-smp"), "--hdb", disk], False),
    ]
    for args, ramdisk_root in cases:
        out = command(*args)
        has = ramdisk in out and "root=/dev/ram0" in out
        if has != ramdisk_root:
            errors.append("run-qemu %s: root image %s: %s" % (args, "missing" if ramdisk_root else "added", out))
    # An image's name means the build directory's image, also where the
    # current directory holds a file of that name.
    here = os.path.join(build, "elsewhere")
    os.makedirs(here)
    open(os.path.join(here, "kernel-smp"), "w").close()
    out = command("kernel-smp", cwd=here)
    if os.path.join(build, "kernel-smp") not in out or ramdisk not in out:
        errors.append("run-qemu kernel-smp beside a file of that name: not the build's image "
                      "with its root image: %s" % out)
    out = command("--video", "800x600x16", "--cmdline", "console=tty0 console=ttyS0")
    if "console=tty0 console=ttyS0" not in out:
        errors.append("run-qemu --cmdline lost the command line: %s" % out)

    # The graphics mode's screen: a window where a desktop is and QEMU has
    # one, else no display (said when QEMU lacks the window).
    def fake_qemu(name, displays):
        path = os.path.join(build, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf 'Available display backend types:\\n%s\\n'\n" % "\\n".join(displays))
        os.chmod(path, 0o755)
        return path
    gtk, bare = fake_qemu("qemu-gtk", ["none", "gtk", "sdl"]), fake_qemu("qemu-bare", ["none", "curses"])
    desk = dict(plain, DISPLAY=":7")
    wayland = dict(plain, WAYLAND_DISPLAY="wayland-0")
    for args, env, want in [
        (["--video", "800x600x16", "--qemu", gtk], desk, "-display gtk"),
        (["--video", "800x600x16", "--qemu", gtk], wayland, "-display gtk"),
        (["--video", "800x600x16", "--qemu", gtk], plain, "-display none"),
        (["--qemu", gtk], desk, "-display none"),
        (["--video", "800x600x16", "--qemu", bare], desk, "-display none"),
    ]:
        out = command(*args, env=env)
        if want not in out:
            errors.append("run-qemu %s with %s: %r wanted, got %s" %
                          (args, {k: env[k] for k in ("DISPLAY", "WAYLAND_DISPLAY") if k in env}, want, out))
    r = subprocess.run([os.path.join(TOP, "tools", "run-qemu"), "--build", build, "--video", "800x600x16",
                        "--qemu", bare, "--print-command"], capture_output=True, text=True, env=desk)
    if "qemu-system-gui" not in r.stderr:
        errors.append("run-qemu --video on a desktop without QEMU's window said nothing: %r" % r.stderr)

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
