#!/usr/bin/env python3
"""The virtual-8086 suite against a processor emulator: boots a kernel whose
first program is the vm86 suite (with a second serial port for its
interrupt-line case), then runs every snippet it printed in 16-bit real
mode under unicorn from the same start state. Passes when the suite passed,
its serial interrupts reached it, and for each snippet the registers, the
arithmetic and control flags and the memory it printed equal what unicorn
computes; the virtual interrupt flag stands for the interrupt flag.

    vm86_unicorn.py [--timeout S] --run-qemu RUN-QEMU -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import re
import sys

from first_program import run_first_program
from scratch import finish

VERDICT = re.compile(r"^\s*(\d+) passed, (\d+) failed\s*$")
FATAL = re.compile(r"Oops:|Unable to handle kernel|general protection|Kernel panic: (?!Attempted to kill init)")
SNIPPET = re.compile(r"^vm86-snippet (\w+) (\w+) (.*)$")
SERIAL = re.compile(r"^serial interrupts: (\d+) signals, (\d+) collected$")
REGS = ["eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp", "eip", "cs", "ss", "ds", "es", "eflags", "code"]
VIF, VIP, IF = 0x80000, 0x100000, 0x200
# Flags the snippets control and real mode shows alike: carry, parity,
# auxiliary carry, zero, sign, trap, direction, overflow.
COMPARED_FLAGS = 0xdd5


def emulate(s):
    """Runs snippet s in 16-bit real mode; returns (registers, memory)."""
    import unicorn
    from unicorn import x86_const as x

    uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_16)
    uc.mem_map(0, 0x120000)
    start, end = s["in"], s["out"]
    cs = start["cs"]
    uc.mem_write(cs * 16, s["code"])
    if "handler" in s:
        vector, off, code = s["handler"]
        uc.mem_write(cs * 16 + off, code)
        uc.mem_write(vector * 4, off.to_bytes(2, "little") + cs.to_bytes(2, "little"))
    if "mem" in s:
        seg, off, data = s["mem"]
        uc.mem_write(seg * 16 + off, b"\xee" * len(data))
    names = {"eax": x.UC_X86_REG_EAX, "ebx": x.UC_X86_REG_EBX, "ecx": x.UC_X86_REG_ECX,
             "edx": x.UC_X86_REG_EDX, "esi": x.UC_X86_REG_ESI, "edi": x.UC_X86_REG_EDI,
             "ebp": x.UC_X86_REG_EBP, "esp": x.UC_X86_REG_ESP, "cs": x.UC_X86_REG_CS,
             "ss": x.UC_X86_REG_SS, "ds": x.UC_X86_REG_DS, "es": x.UC_X86_REG_ES}
    for name, reg in names.items():
        uc.reg_write(reg, start[name])
    flags = start["eflags"] & ~(VIF | VIP | IF)
    if start["eflags"] & VIF:
        flags |= IF
    uc.reg_write(x.UC_X86_REG_EFLAGS, flags)

    def real_mode_interrupt(uc, intno, _):
        # unicorn hands software interrupts to a hook: dispatch them as a
        # real-mode processor does, through the vector table.
        sp = uc.reg_read(x.UC_X86_REG_SP)
        ss = uc.reg_read(x.UC_X86_REG_SS)
        frame = [uc.reg_read(x.UC_X86_REG_IP), uc.reg_read(x.UC_X86_REG_CS),
                 uc.reg_read(x.UC_X86_REG_EFLAGS) & 0xffff]
        for word in reversed(frame):
            sp = (sp - 2) & 0xffff
            uc.mem_write(ss * 16 + sp, word.to_bytes(2, "little"))
        uc.reg_write(x.UC_X86_REG_SP, sp)
        vector = int.from_bytes(uc.mem_read(intno * 4, 4), "little")
        uc.reg_write(x.UC_X86_REG_EFLAGS, uc.reg_read(x.UC_X86_REG_EFLAGS) & ~0x300)
        uc.reg_write(x.UC_X86_REG_CS, vector >> 16)
        uc.reg_write(x.UC_X86_REG_IP, vector & 0xffff)

    uc.hook_add(unicorn.UC_HOOK_INTR, real_mode_interrupt)
    uc.emu_start(cs * 16 + start["eip"], end["cs"] * 16 + end["eip"], count=1000)
    regs = {name: uc.reg_read(reg) for name, reg in names.items()}
    regs["eip"] = uc.reg_read(x.UC_X86_REG_EIP)
    regs["eflags"] = uc.reg_read(x.UC_X86_REG_EFLAGS)
    mem = None
    if "mem" in s:
        seg, off, data = s["mem"]
        mem = bytes(uc.mem_read(seg * 16 + off, len(data)))
    return regs, mem


def compare(snippets):
    errors = []
    for name, s in snippets.items():
        if "in" not in s or "out" not in s or "code" not in s:
            errors.append("snippet %s: incomplete lines" % name)
            continue
        regs, mem = emulate(s)
        out = s["out"]
        for r in REGS[:13]:
            want = regs[r] & (0xffff if r in ("esp", "eip", "cs", "ss", "ds", "es") else 0xffffffff)
            if out[r] != want:
                errors.append("snippet %s: %s is %#x in the guest, %#x in real mode" % (name, r, out[r], want))
        if (out["eflags"] ^ regs["eflags"]) & COMPARED_FLAGS:
            errors.append("snippet %s: flags %#x in the guest, %#x in real mode" %
                          (name, out["eflags"], regs["eflags"]))
        if mem is not None and mem != s["mem"][2]:
            errors.append("snippet %s: memory %s in the guest, %s in real mode" % (name, s["mem"][2].hex(), mem.hex()))
    return errors


def parse(lines):
    snippets = {}
    for line in lines:
        m = SNIPPET.match(line)
        if not m:
            continue
        s = snippets.setdefault(m.group(1), {})
        kind, rest = m.group(2), m.group(3).split()
        if kind == "code":
            s["code"] = bytes.fromhex(rest[0])
        elif kind == "handler":
            s["handler"] = (int(rest[0], 16), int(rest[1], 16), bytes.fromhex(rest[2]))
        elif kind in ("in", "out"):
            s[kind] = dict(zip(REGS, (int(v, 16) for v in rest)))
        elif kind == "mem":
            s["mem"] = (int(rest[0], 16), int(rest[1], 16), bytes.fromhex(rest[2]))
    return snippets


def main(argv):
    i = argv.index("--")
    own, qemu_args = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--run-qemu", required=True)
    args = p.parse_args(own)
    try:
        import unicorn  # noqa: F401
    except ImportError as e:
        # The binding's own import can fail for want of another module:
        # name what is missing.
        missing = "python3-unicorn is not installed" if e.name == "unicorn" else "import unicorn: %s" % e
        print("vm86 against real mode: skipped (%s)" % missing)
        return 0

    lines, out = run_first_program(args.run_qemu, qemu_args, "init=/tests/vm86", ["-serial", "null"], VERDICT,
                                   args.timeout, "vm86")
    text = "\n".join(lines)

    errors = ["fatal line: " + l for l in lines if FATAL.search(l)]
    verdicts = [VERDICT.match(l) for l in lines if VERDICT.match(l)]
    if not verdicts or int(verdicts[-1].group(2)):
        errors.append("the suite did not pass")
    serial = [SERIAL.match(l) for l in lines if SERIAL.match(l)]
    if not serial:
        errors.append("no serial interrupts reached the suite")
    # The suite provokes a kernel message of its own; on several processors
    # it may land in the middle of a snippet's line.
    joined = re.sub(r"vm86: could not access userspace vm86_info\n?", "", text)
    snippets = parse(joined.split("\n"))
    if len(snippets) < 5:
        errors.append("%d snippets printed" % len(snippets))
    errors += compare(snippets)
    if not errors:
        print("vm86: %d snippets agree with real mode; serial interrupts reached the program" % len(snippets))
        return 0
    print("vm86 FAILED:\n  " + "\n  ".join(errors))
    print("----- serial log -----\n" + text + "\n----- end of serial log -----")
    print(out)
    return 1


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
