#!/usr/bin/env python3
"""The README's debugger session: tools/run-qemu --gdb PORT waits for the
debugger, which breaks in start_kernel and shows where it stopped.

    gdb_session.py --build DIR --loader LOADER
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    args = p.parse_args()
    gdb = shutil.which("gdb")
    if not gdb:
        print("gdb session: skipped (gdb is not installed)")
        return 0
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        qemu = subprocess.Popen([sys.executable, RUN_QEMU, "--build", args.build, "--loader",
                                 args.loader, "--gdb", str(port), "--log",
                                 os.path.join(tmp, "serial.log")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            r = subprocess.run([gdb, "-nx", "-batch", os.path.join(args.build, "kernel-smp.elf"),
                                "-ex", "target remote :%d" % port,
                                "-ex", "break start_kernel", "-ex", "continue",
                                "-ex", "info registers eip"],
                               capture_output=True, text=True, timeout=120)
        finally:
            qemu.kill()
            qemu.wait()
    print(r.stdout + r.stderr)
    if "Breakpoint 1, start_kernel" not in r.stdout:
        print("gdb session: FAIL: no stop in start_kernel")
        return 1
    print("gdb session: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
