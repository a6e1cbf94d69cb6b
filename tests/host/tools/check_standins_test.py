#!/usr/bin/env python3
"""The stand-in check on small linked fixtures: a weak stand-in declared
with C++ linkage next to the real extern "C" definition (the fault that
kept kflushd's signals from ever being flushed) fails it; one declared
through the real header is replaced and passes; a stand-in nobody replaces
is listed; the compiler's weak copies of inline and template code are
neither checked nor listed."""
import argparse
import os
import subprocess
import sys
import tempfile

HEADER = """
struct task;
extern "C" void flush_signals(task* t);
"""

REAL = """
#include "signal.h"
void flush_signals(task*) {}
int real_user() { return 0; }
"""

# A stand-in beside its caller, declared without the header.
WRONG_STANDIN = """
struct task;
[[gnu::weak]] void flush_signals(task*) {}
void flushd(task* t) { flush_signals(t); }
"""

RIGHT_STANDIN = """
#include "signal.h"
[[gnu::weak]] void flush_signals(task*) {}
void flushd(task* t) { flush_signals(t); }
"""

# Kept: nothing defines it for real. An inline function and a template
# member the compiler emits as weak copies of the same base name as a
# strong function must not count.
KEPT = """
[[gnu::weak]] int nobody_builds_this(int) { return 0; }
int helper(long) { return 1; }
inline __attribute__((noinline)) int helper(int x) { return x; }
template <class T> struct box { __attribute__((noinline)) static T get(T v) { return v; } };
int user(int (*f)(int)) { return f(1) + box<int>::get(2) + helper(3); }
int take() { return user(helper); }
"""

ENTRY = """
extern "C" void _start() {}
"""


def build(tmp, name, sources, cxx):
    objs = []
    for i, text in enumerate(sources):
        src = os.path.join(tmp, "%s%d.cpp" % (name, i))
        with open(src, "w") as f:
            f.write(text)
        obj = src[:-4] + ".o"
        subprocess.run([cxx, "-O2", "-fno-pie", "-fno-exceptions", "-fno-asynchronous-unwind-tables",
                        "-I", tmp, "-c", src, "-o", obj], check=True)
        objs.append(obj)
    elf = os.path.join(tmp, name + ".elf")
    mapfile = os.path.join(tmp, name + ".map")
    subprocess.run([cxx, "-nostdlib", "-static", "-no-pie", "-Wl,-Map," + mapfile, "-o", elf] + objs,
                   check=True)
    return elf, mapfile


def check(tool, elf, mapfile, out):
    r = subprocess.run([sys.executable, tool, "--map", mapfile, "--out", out, elf],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--cxx", default="g++")
    args = ap.parse_args()
    failures = []

    def expect(cond, what):
        print("%s: %s" % ("ok" if cond else "FAILED", what))
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "signal.h"), "w") as f:
            f.write(HEADER)

        elf, mapfile = build(tmp, "wrong", [REAL, WRONG_STANDIN, ENTRY], args.cxx)
        out = os.path.join(tmp, "wrong.standins")
        rc, text = check(args.tool, elf, mapfile, out)
        expect(rc != 0, "a C++ stand-in beside an extern \"C\" definition fails the check")
        expect("flush_signals" in text, "the fault names the stand-in")
        expect(not os.path.exists(out), "a failed check writes no list")

        elf, mapfile = build(tmp, "right", [REAL, RIGHT_STANDIN, ENTRY], args.cxx)
        out = os.path.join(tmp, "right.standins")
        rc, text = check(args.tool, elf, mapfile, out)
        expect(rc == 0, "a stand-in declared through the real header passes")
        listed = open(out).read().splitlines() if os.path.exists(out) else []
        expect("flush_signals" not in listed, "a replaced stand-in is not listed")

        elf, mapfile = build(tmp, "kept", [KEPT, ENTRY], args.cxx)
        out = os.path.join(tmp, "kept.standins")
        rc, text = check(args.tool, elf, mapfile, out)
        expect(rc == 0, "weak copies of inline and template code are not stand-ins: " + text.strip())
        listed = open(out).read().splitlines() if os.path.exists(out) else []
        expect("nobody_builds_this(int)" in listed, "a stand-in nobody replaces is listed")
        expect(not any("helper" in l or "box" in l for l in listed), "compiler copies are not listed")

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
