#!/usr/bin/env python3
"""Core file judged on the host: the exec suite, as the first program,
mounts an empty ext2 disk, lets a child die of SIGSEGV with a core-size limit
and unmounts the disk; the host then takes "core" off the volume and has
readelf read its headers and notes.

    exec_core.py --build BUILD --loader LOADER
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_DRIVER = os.path.join(HERE, "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")


def fail(msg):
    print("exec_core: " + msg)
    sys.exit(1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="vemox-core-") as tmp:
        disk = os.path.join(tmp, "disk.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128",
                        "-O", "none,filetype,sparse_super", disk, "4096k"], check=True)
        rc = subprocess.run([sys.executable, GUEST_DRIVER, "--timeout", "60", "--run-qemu", RUN_QEMU,
                             "--verdict", "--", "--build", args.build, "--loader", args.loader,
                             os.path.join(args.build, "kernel-smp"), "-m", "64", "--smp", "1",
                             "--initrd", os.path.join(args.build, "images", "root.img.gz"),
                             "--append", "root=/dev/ram0 init=/tests/exec --core /dev/hda",
                             "--hda", disk]).returncode
        if rc:
            fail("the guest run failed")
        r = subprocess.run(["e2fsck", "-fn", disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode:
            fail("the disk does not check clean:\n" + r.stdout)
        core = os.path.join(tmp, "core")
        subprocess.run(["debugfs", "-R", "dump /core " + core, disk], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(core) or os.path.getsize(core) == 0:
            fail("no core file on the disk")
        r = subprocess.run(["readelf", "-W", "-h", "-l", "-n", core], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        out = r.stdout
        print(out)
        if r.returncode or "Warning" in out or "Error" in out:
            fail("readelf did not accept the core file")
        wants = [r"Type:\s+CORE \(Core file\)", r"Machine:\s+Intel 80386", r"Class:\s+ELF32",
                 r"Size of this header:\s+52", r"Size of program headers:\s+32",
                 r"NOTE\s+0x[0-9a-f]+", r"LOAD\s+0x[0-9a-f]*000 0x08048000",
                 r"CORE\s+0x00000090\s+NT_PRSTATUS", r"CORE\s+0x0000007c\s+NT_PRPSINFO",
                 r"CORE\s+0x000004c8\s+NT_TASKSTRUCT"]
        for w in wants:
            if not re.search(w, out):
                fail("readelf output lacks /%s/" % w)
        print("exec_core: core file accepted")


if __name__ == "__main__":
    main()
