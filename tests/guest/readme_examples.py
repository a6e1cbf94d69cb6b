#!/usr/bin/env python3
"""The README's examples, run as it writes them, each judged by what a
newcomer would see:

The build is the one under test, as it is: tools/boot runs in its no-build
form (tools/test built the tree, as tools/boot would have), other tests run
on the same files meanwhile, and the build's configuration and the images
tools/boot boots are as they were at the end.

- "Trying it": tools/boot (here with a scratch IDE disk after it) boots to
  the shell; the programs "The shell" lists are there and work as it says
  (pipelines, redirections, ; && ||, background jobs and wait, variables,
  export, $?, a script without an interpreter line), "calltrace ls" traces
  ls, "echo using_dma:1 > /proc/ide/ide0/hda/settings" switches hda to DMA
  without an error, and poweroff ends QEMU with status 0;
- tools/boot --append tests runs every test program on the root image
  tools/boot builds (kernel-smp's modules only) and ends QEMU with status
  0: the cases that need the other images' modules say "skipped: " and why;
- tools/run-qemu --hda build/images/root-smp.img --append "root=/dev/hda rw"
  boots from the image tools/boot built and changes it (a copy here);
- tools/run-qemu --hdb data.img boots to the shell on the built root image,
  with the disk readable whole as /dev/hdb;
- tools/run-qemu --video 800x600x16 --cmdline 'console=tty0 console=ttyS0'
  boots to the shell without a panic.
(tools/test is not run from here: it runs this test among all the others.)

    readme_examples.py --build DIR [--timeout S-PER-BOOT]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, FATAL  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROMPT = r"(?m)^# "
BIN = "ls cat echo mkdir rmdir rm cp mv ln touch chmod chown stat sync kill ps dmesg uname sleep pwd df mknod".split()
SBIN = "mount umount halt reboot poweroff modload modunload modlist rtctl fwrule".split()

# What "The shell" says, typed as written there, and the answer.
SHELL_SECTION = [
    ("echo a b | cat", r"(?m)^a b$"),
    ("echo one > /tmp/f; echo two >> /tmp/f; cat < /tmp/f", r"(?m)^one\ntwo$"),
    ("ls /nonexist && echo and-ran; ls /nonexist || echo or-ran; echo next", r"(?m)^or-ran\nnext$"),
    ("sleep 1 & wait; echo waited $?", r"(?m)^waited 0$"),
    ("NAME=value; echo $NAME ${NAME} '$NAME'", r"(?m)^value value \$NAME$"),
    ("export NAME; sh -c 'echo child $NAME'", r"(?m)^child value$"),
    ("ls /nonexist; echo status $?", r"(?m)^status 1$"),
    ("echo 'echo from a script' > /tmp/script; chmod 755 /tmp/script; /tmp/script",
     r"(?m)^from a script$"),
    # ls sorts its names: looked for in that order.
    ("ls /bin", [r"(?m)^%s$" % p for p in sorted(BIN)]),
    ("ls /sbin", [r"(?m)^%s$" % p for p in sorted(SBIN)]),
    ("calltrace ls /", [r"execve\(", r"\+\+\+ exited with 0 \+\+\+"]),
    ("calltrace ls", r"\+\+\+ exited with 0 \+\+\+"),
    ("modlist", r"(?m)^Module\s+Size\s+Used\s+State$"),
    ("rtctl link", r"(?m)\blo\b"),
    ("rtctl rule show", r"(?m)\S"),
    ("fwrule -L", r"(?m)^Chain input "),
    ("echo using_dma:1 > /proc/ide/ide0/hda/settings; echo settings $?", r"(?m)^settings 0$"),
    ("grep using_dma /proc/ide/ide0/hda/settings", r"(?m)^using_dma\s+1\b"),
]


# What "tools/boot --append tests" must show on its root image, in order:
# the module cases it cannot run there say so, and nothing failed.
TEST_RUN = [
    r"(?m)^ethernet_module_without_its_board_leaves_nothing: skipped: "
    r"/lib/modules/kernel-boot/elnic\.o is not on this root image$",
    r"(?m)^card_module_without_its_card_reports_why: ok$",
    r"(?m)^ethernet_module_with_its_board_model_moves_frames: skipped: "
    r"/lib/modules/kernel-boot/elnic-board\.o is not on this root image$",
    r"(?m)^[1-9][0-9]* passed, 0 failed$",
]


def boot(cmd, deadline, steps, want_status=0):
    """Boots with cmd, types the steps at the prompt, then poweroff; or,
    when steps is a list of patterns only, waits for them as the guest runs
    by itself, to the end."""
    con = Console(cmd, deadline)
    try:
        # The prompt counts after the kernel's banner: nothing before it is
        # the shell's.
        at = con.wait_for(r"(?m)^Vemox version ", 0)
        if steps and isinstance(steps[0], str):
            for w in steps:
                at = con.wait_for(w, at)
        else:
            at = con.wait_for(PROMPT, at)
            for line, want in steps:
                con.type(line)
                for w in [] if want is None else want if isinstance(want, list) else [want]:
                    at = con.wait_for(w, at)
                at = con.wait_for(PROMPT, at)
            con.type("poweroff")
        left = max(1.0, deadline - time.monotonic())
        try:
            status = con.p.wait(timeout=left)
        except subprocess.TimeoutExpired:
            raise RuntimeError("poweroff did not end QEMU")
        while True:
            data = os.read(con.p.stdout.fileno(), 4096)
            if not data:
                break
            con.text += data.decode("latin-1")
        if FATAL.search(con.text):
            raise RuntimeError("the kernel failed")
        if status != want_status:
            raise RuntimeError("QEMU ended with status %d, not %d" % (status, want_status))
    finally:
        con.stop()


def main():
    # The examples are judged on the serial console: no window on the
    # desktop of whoever runs the tests (run-qemu opens one for --video there).
    for var in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(var, None)
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--timeout", type=float, default=100, help="seconds for each boot")
    args = p.parse_args()
    os.environ["VEMOX_BUILD"] = args.build
    # What tools/boot builds; the full root image is not used.
    root = os.path.join(args.build, "images", "root-smp.img")
    errors = []
    # What must not change under the other tests: the configuration and
    # what tools/boot would build.
    kept = [os.path.join(args.build, f) for f in (
        "CMakeCache.txt", "build.ninja", "kernel-smp", "kernel-smp.elf", "boot/vemox-loader",
        "images/root-smp.img", "images/root-smp.img.gz")]
    before = {f: os.stat(f).st_mtime_ns for f in kept if os.path.exists(f)}
    boot_cmd = [os.path.join(TOP, "tools", "boot"), "--no-build"]
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(4 << 20)
        copy = os.path.join(tmp, "root-smp.img")
        shutil.copyfile(root, copy)
        examples = [
            ("tools/boot --hda DISK, The shell, calltrace ls, the IDE settings",
             boot_cmd + ["--hda", disk], SHELL_SECTION),
            ("tools/boot --append tests", boot_cmd + ["--append", "tests"], TEST_RUN),
            ('tools/run-qemu --hda build/images/root-smp.img --append "root=/dev/hda rw"',
             [os.path.join(TOP, "tools", "run-qemu"), "--hda", copy, "--append", "root=/dev/hda rw"],
             [("echo changed > /changed-by-readme", None), ("sync", None)]),
            ("tools/run-qemu --hdb data.img", [os.path.join(TOP, "tools", "run-qemu"), "--hdb", disk],
             [("wc -c < /dev/hdb", r"(?m)^\s*%d$" % (4 << 20))]),
            ("tools/run-qemu --video 800x600x16 --cmdline 'console=tty0 console=ttyS0'",
             [os.path.join(TOP, "tools", "run-qemu"), "--video", "800x600x16",
              "--cmdline", "console=tty0 console=ttyS0"], [("uname -a", r"(?m)^Vemox ")]),
        ]
        for name, cmd, steps in examples:
            try:
                boot(cmd, time.monotonic() + args.timeout, steps)
                print("\nreadme example ok: %s" % name)
            except RuntimeError as e:
                errors.append("%s: %s" % (name, e))
                print("\nreadme example FAILED: %s: %s" % (name, e))
        # The disk boot wrote to its image.
        r = subprocess.run(["debugfs", "-R", "cat /changed-by-readme", copy], capture_output=True, text=True)
        if r.stdout.strip() != "changed":
            errors.append("the disk booted with root=/dev/hda rw was not changed: %r" % r.stdout)
    changed = [f for f in kept if before.get(f) != (os.stat(f).st_mtime_ns if os.path.exists(f) else None)]
    if changed:
        errors.append("the build under test was configured or built again: %s changed" % ", ".join(changed))
    for e in errors:
        print(e)
    print("readme examples: %s" % ("FAIL" if errors else "ok"))
    return 1 if errors else 0


if __name__ == "__main__":
    for d in ("/usr/local/sbin", "/usr/sbin", "/sbin"):
        if d not in os.environ.get("PATH", "").split(os.pathsep):
            os.environ["PATH"] += os.pathsep + d
    sys.exit(main())
