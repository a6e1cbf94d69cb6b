#!/usr/bin/env python3
"""The module loader's refusals that come before any module call, run under
the user-mode emulator on the parameter test module: a value outside its
type's range is refused, naming the range (the module would see it
wrapped), and so is a word that is no integer; --help says how a module is
named and what the command takes, and a word it does not take gets the
usage line.

    modload_on_host.py QEMU_I386 MODLOAD TESTPARM_OBJECT
"""
import subprocess
import sys

emulator, modload, testparm = sys.argv[1:4]
INT = "-2147483648..2147483647"
# (the words after the object, what the error output must end with)
REFUSED = [
    (["count=2147483648"], "parameter count: 2147483648 is outside %s" % INT),
    (["count=-2147483649"], "parameter count: -2147483649 is outside %s" % INT),
    (["count=0x80000000"], "parameter count: 0x80000000 is outside %s" % INT),
    (["count=123456789012345678901234567890"], "parameter count: 123456789012345678901234567890 is outside %s" % INT),
    (["big=4294967295"], "parameter big: 4294967295 is outside %s" % INT),
    (["levels=1,-32769"], "parameter levels: -32769 is outside -32768..32767"),
    (["levels=32768"], "parameter levels: 32768 is outside -32768..32767"),
    (["flag=256"], "parameter flag: 256 is outside 0..255"),
    (["flag=-1"], "parameter flag: -1 is outside 0..255"),
    (["count=12x"], 'parameter count: "12x" is not an integer of type i'),
    (["count=--1"], 'parameter count: "--1" is not an integer of type i'),
]
errors = []


def run(*words):
    return subprocess.run([emulator, modload] + list(words), capture_output=True, text=True, timeout=60)


for words, message in REFUSED:
    r = run(testparm, *words)
    if r.returncode != 1 or r.stderr != "modload: %s: %s\n" % (testparm, message):
        errors.append("%s: status %d, said %r; want 1 and %r" % (" ".join(words), r.returncode, r.stderr, message))

r = run("--help")
for want in ("usage: modload [-k] OBJECT [NAME] [PARAMETER=VALUE]...", "the name the module is loaded under",
             "without it, OBJECT's file name without directory and \".o\"", "-32768..32767",
             "No such device"):
    if r.returncode != 0 or want not in r.stdout:
        errors.append("modload --help: status %d, no %r in %r" % (r.returncode, want, r.stdout))
for words, first in (([], ""), (["-x", testparm], "modload: unknown option -x\n"),
                     ([testparm, "name", "stray"], "")):
    r = run(*words)
    if r.returncode != 2 or not r.stderr.startswith(first + "usage: modload [-k] OBJECT [NAME] [PARAMETER=VALUE]...\n"):
        errors.append("modload %s: status %d, said %r" % (" ".join(words), r.returncode, r.stderr))

for e in errors:
    print(e)
print("modload on host: %s" % ("FAIL" if errors else "ok"))
sys.exit(1 if errors else 0)
