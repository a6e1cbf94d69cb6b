#!/usr/bin/env python3
"""Power management against the loader's scripted firmware: boots an image
with the script as the fw_cfg file "opt/vemox/apm-script" (or, with
--firmware, with "opt/vemox/apm-firmware", so that the loader connects the
emulator's own firmware interface) and the debug console on a file of its
own, and waits for the emulator to end by itself.
Passes when the serial log holds every --expect line and (with --verdict)
"N passed, 0 failed", the firmware heard the set-power-state calls named by
--states in that order (each "STATE" a cx value; "busy+" means one or more
busy calls), and QEMU ended through the debug exit port (--exit-status).

    apm_run.py --script FILE | --firmware [--states S,S,...] [--exit-status N] [--verdict]
               [--expect REGEX]... [--timeout S] -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import os
import re
import subprocess
import sys

from qemu_session import log_failures, run_qemu_command
from scratch import finish, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")
STATE = re.compile(r"^APM 5307 bx=([0-9a-f]{4}) cx=([0-9a-f]{4})$", re.M)


def main(argv):
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--script")
    p.add_argument("--firmware", action="store_true")
    p.add_argument("--states", default="")
    p.add_argument("--exit-status", type=int)
    p.add_argument("--verdict", action="store_true")
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--run-qemu", default=RUN_QEMU)
    args = p.parse_args(own)

    tmp = scratch_dir(prefix="vemox-apm-")
    log = os.path.join(tmp, "serial.log")
    dbg = os.path.join(tmp, "debugcon.log")
    cmd = run_qemu_command(args.run_qemu, qemu_args, ["--log", log])
    cmd += ["-debugcon", "file:" + dbg]
    if args.script:
        cmd += ["-fw_cfg", "name=opt/vemox/apm-script,file=" + args.script]
    if args.firmware:
        cmd += ["-fw_cfg", "name=opt/vemox/apm-firmware,string=1"]
    print("apm run: " + " ".join(cmd), flush=True)
    failures = []
    try:
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=args.timeout)
        status = r.returncode
    except subprocess.TimeoutExpired:
        status = None
        failures.append("QEMU still running after %d s" % args.timeout)
    text = open(log, "rb").read().decode("latin-1").replace("\r", "") if os.path.exists(log) else ""
    heard = open(dbg, "rb").read().decode("latin-1") if os.path.exists(dbg) else ""
    failures += log_failures(text, args.verdict)
    for e in args.expect:
        if not re.search(e, text, re.M):
            failures.append("no line matching " + e)
    states = [int(cx, 16) for bx, cx in STATE.findall(heard)]
    if args.states:
        pattern = ""
        for s in args.states.split(","):
            pattern += "(4,)+" if s == "busy+" else "%d," % int(s)
        if not re.fullmatch(pattern, "".join("%d," % s for s in states)):
            failures.append("set-power-state calls %s, expected %s" % (states, args.states))
    if args.exit_status is not None and status != args.exit_status:
        failures.append("QEMU ended with status %s, expected %d" % (status, args.exit_status))
    if failures:
        print("----- serial log -----\n" + text + "\n----- debug console -----\n" + heard)
        for f in failures:
            print("FAILED: " + f)
        return 1
    print("apm run passed: states %s" % states)
    return 0


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
