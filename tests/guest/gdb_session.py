#!/usr/bin/env python3
"""The README's debugger session: tools/run-qemu --gdb PORT waits for the
debugger, which breaks in start_kernel and shows where it stopped, its
source line included. A build of a type without debugging information
(Release, say) has no line to show: "skipped", with the type.

    gdb_session.py --build DIR --loader LOADER --build-type TYPE
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

# The build types whose compiler flags carry debugging information.
DEBUG_TYPES = ("Debug", "RelWithDebInfo")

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
    p.add_argument("--build-type", default="")
    args = p.parse_args()
    elf = os.path.join(args.build, "kernel-smp.elf")
    debug = subprocess.run(["readelf", "-S", "-W", elf], capture_output=True, text=True).stdout
    if ".debug_info" not in debug:
        if args.build_type not in DEBUG_TYPES:
            print("gdb session: skipped (the build type %r gives %s no debugging information; "
                  "%s do)" % (args.build_type, elf, " and ".join(DEBUG_TYPES)))
            return 0
        print("gdb session: FAIL: %s of a %s build has no debugging information" % (elf, args.build_type))
        return 1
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
            r = subprocess.run([gdb, "-nx", "-batch", elf,
                                "-ex", "target remote :%d" % port,
                                "-ex", "break start_kernel", "-ex", "continue",
                                "-ex", "info registers eip"],
                               capture_output=True, text=True, timeout=120)
        finally:
            qemu.kill()
            qemu.wait()
    print(r.stdout + r.stderr)
    # With its source: "Breakpoint 1, start_kernel (...) at FILE:LINE".
    if not re.search(r"Breakpoint 1, start_kernel \(.*\)\s+at \S+:\d+", r.stdout):
        print("gdb session: FAIL: no stop in start_kernel at a source line")
        return 1
    print("gdb session: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
