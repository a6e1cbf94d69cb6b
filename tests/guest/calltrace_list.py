#!/usr/bin/env python3
"""The tracing tool against the user-mode emulator: boots a kernel whose
first program is "calltrace PROGRAM", and runs the same static program under
"qemu-i386 -strace" on the build machine. Passes when both list the same
calls in the same order with the same results (error results as negative
error numbers), the numeric arguments the emulator shows agree, the
program ends with the same status, and no oops or panic came before it.

    calltrace_list.py --program FILE --guest-path PATH --qemu-i386 QEMU [--timeout S]
                      --run-qemu RUN-QEMU -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import re
import subprocess
import sys

from first_program import run_first_program
from scratch import finish

EMULATOR_CALL = re.compile(r"^\d+ (\w+)\((.*)\) = (-?\d+)(?: errno=(\d+).*)?$")
EMULATOR_EXIT = re.compile(r"^\d+ exit\((\d+)\)$")
TOOL_CALL = re.compile(r"^(\d+) (\w+)\((.*)\) = (-?\d+)$")
TOOL_EXIT = re.compile(r"^\+\+\+ exited with (\d+) \+\+\+$")
FATAL = re.compile(r"Oops:|Unable to handle kernel|general protection|Kernel panic: (?!Attempted to kill init)")


def number(text):
    text = text.strip()
    try:
        return int(text, 0)
    except ValueError:
        return None


def emulator_list(qemu_i386, program):
    r = subprocess.run([qemu_i386, "-strace", program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=60)
    calls, status = [], None
    for line in r.stderr.decode("latin-1").splitlines():
        m = EMULATOR_CALL.match(line)
        if m:
            result = -int(m.group(4)) if m.group(4) else int(m.group(3))
            calls.append((m.group(1), [number(a) for a in m.group(2).split(",")], result))
            continue
        m = EMULATOR_EXIT.match(line)
        if m:
            status = int(m.group(1))
    return calls, status


def main(argv):
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True)
    p.add_argument("--guest-path", required=True)
    p.add_argument("--qemu-i386", required=True)
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--run-qemu", required=True)
    args = p.parse_args(own)

    want, want_status = emulator_list(args.qemu_i386, args.program)
    lines, out = run_first_program(args.run_qemu, qemu_args, "init=/bin/calltrace " + args.guest_path, [],
                                   TOOL_EXIT, args.timeout, "calltrace")
    text = "\n".join(lines)

    got, got_status = [], None
    for line in lines:
        m = TOOL_CALL.match(line)
        if m:
            got.append((int(m.group(1)), m.group(2), [int(a, 0) for a in m.group(3).split(", ")],
                        int(m.group(4))))
            continue
        m = TOOL_EXIT.match(line)
        if m:
            got_status = int(m.group(1))
    errors = ["fatal line: " + l for l in lines if FATAL.search(l)]
    # The emulator loads the program itself: it shows no execve.
    if got and got[0][1] == "execve":
        got = got[1:]
    else:
        errors.append("the tool showed no execve first")
    if not want:
        errors.append("the emulator listed no calls")
    if len(got) != len(want):
        errors.append("%d calls in the guest, %d under the emulator" % (len(got), len(want)))
    for n, ((nr, name, gargs, gres), (wname, wargs, wres)) in enumerate(zip(got, want)):
        if name != wname or gres != wres:
            errors.append("call %d: %s (%d) = %d in the guest, %s = %d under the emulator" %
                          (n, name, nr, gres, wname, wres))
        for k, w in enumerate(wargs):
            if w is not None and k < len(gargs) and gargs[k] != w:
                errors.append("call %d (%s): argument %d is %#x in the guest, %#x under the emulator" %
                              (n, name, k + 1, gargs[k], w))
    if got_status is None or got_status != want_status:
        errors.append("exit status %s in the guest, %s under the emulator" % (got_status, want_status))
    if not errors:
        print("calltrace: %d calls and the exit status agree with the emulator" % len(got))
        return 0
    print("calltrace FAILED:\n  " + "\n  ".join(errors))
    print("----- serial log -----\n" + text + "\n----- end of serial log -----")
    print(out)
    return 1


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
