#!/usr/bin/env python3
"""The emulator's transcendental instructions against an accurate reference.

Checks, with mpmath at high precision:
- the constants and tables that are defined by a formula, recomputed;
- the polynomial tables, evaluated over the interval their kernel uses;
- fsin, fcos, fsincos, fptan, fpatan, f2xm1, fyl2x and fyl2xp1 on a fixed
  pseudo-random set of arguments: within 2 units in the last place of
  the true value, and against the host's own coprocessor (x87_reference
  --eval) the same result class, C2 and exception flags, and within 2
  units of the host's value where the host itself is accurate.

usage: functions_check.py EMULATOR-COMMAND HOST-REFERENCE
"""
import random
import shlex
import subprocess
import sys

try:
    from mpmath import mp, mpf, sin, cos, tan, atan2, log, pi, sqrt, factorial, ln, floor
except ImportError as e:
    print("skipped: python3-mpmath is not installed" if e.name == "mpmath" else "skipped: import mpmath: %s" % e)
    sys.exit(77)

mp.prec = 400
failures = []


def fail(msg):
    failures.append(msg)
    if len(failures) <= 40:
        print("FAIL:", msg)


# --- registers -----------------------------------------------------------

def reg_value(h):
    """A 20-digit register image as an mpf, or a class name."""
    e = int(h[:4], 16)
    sig = int(h[4:], 16)
    sign = -1 if e & 0x8000 else 1
    e &= 0x7FFF
    if e == 0x7FFF:
        return "inf" if sig == 1 << 63 else "nan"
    if e == 0:
        e = 1
    if sig == 0:
        return "zero-" if sign < 0 else "zero+"
    return sign * mpf(sig) * mpf(2) ** (e - 0x3FFF - 63)


def reg_of(x):
    """A nonzero finite mpf, rounded to nearest, as a register image."""
    sign = 0x8000 if x < 0 else 0
    x = abs(x)
    e = int(floor(log(x, 2)))
    sig = int(mp.nint(x / mpf(2) ** (e - 63)))
    if sig >= 1 << 64:
        sig >>= 1
        e += 1
    if sig < 1 << 63:
        sig <<= 1
        e -= 1
    return "%04x%016x" % ((e + 0x3FFF) | sign, sig)


def reg_raw(sign, exp_unbiased, sig):
    return "%04x%016x" % (((exp_unbiased + 0x3FFF) & 0x7FFF) | (0x8000 if sign else 0), sig)


def ulps(got, want):
    """|got - want| in units of the last place of a 64-bit significand."""
    if want == 0:
        return 0 if got == 0 else float("inf")
    e = int(floor(log(abs(want), 2)))
    return float(abs(got - want) / mpf(2) ** (e - 63))


# --- tables --------------------------------------------------------------

def check_tables(emulator):
    out = subprocess.run(emulator + ["--tables"], capture_output=True, text=True, check=True).stdout
    t = {}
    for line in out.splitlines():
        name, *vals = line.split()
        t[name] = [int(v, 16) for v in vals]
    f64 = lambda v: mpf(v) / mpf(2) ** 64
    f96 = lambda v: mpf(v) / mpf(2) ** 96

    def close(name, got, want, scale, units):
        err = abs(mpf(got) - want * scale)
        if err > units:
            fail("%s: %x differs from its formula by %s units" % (name, got, mp.nstr(err, 5)))

    close("fixedpterm", t["fixedpterm"][0], mpf(2) / 3, mpf(2) ** 96, 1)
    close("twothirds", t["twothirds"][0], mpf(2) / 3, mpf(2) ** 64, 1)
    close("pi_signif", t["pi_signif"][0], pi / 4, mpf(2) ** 96, 1)
    close("hiterm", t["hiterm"][0], ln(2), mpf(2) ** 96, 1)
    for k in (1, 2, 3):
        close("shiftterm%d" % k, t["shiftterm%d" % k][0], mpf(2) ** (mpf(k) / 4) / 2, mpf(2) ** 96, 1)
    close("leadterm", t["leadterm"][0], mpf("0.71875"), mpf(2) ** 32, 0)
    # leadterm + logterms[0] / 64 is (2 / ln 2) / 4.
    close("logterms[0]", t["logterms"][0], (2 / ln(2) / 4 - mpf("0.71875")) * 64, mpf(2) ** 64, 1 << 12)
    # lterms stand for the Taylor coefficients of 2^y - 1, fitted to the
    # interval: close to them, not equal, and the last two absorb the
    # truncation (the interval check below judges the whole).
    for i, v in enumerate(t["lterms"][:9]):
        want = 0 if i == 0 else ln(2) ** (i + 1) / factorial(i + 1) * mpf(2) ** (3 - i)
        if abs(f64(v) - want) > abs(want) * mpf("1e-3"):
            fail("lterms[%d] is not ln(2)^%d / %d! * 2^%d" % (i, i + 1, i + 1, 3 - i))
    w = 0
    for v in t["two_over_pi"]:
        w = (w << 32) | v
    close("two_over_pi", w, 2 / pi, mpf(2) ** 384, 1)
    w = 0
    for v in t["pi_half_192"]:
        w = (w << 64) | v
    close("pi_half_192", w, pi / 2, mpf(2) ** 191, 1)
    consts = {"CONST_L2T": log(10, 2), "CONST_L2E": log(mp.e, 2), "CONST_PI": pi, "CONST_PI2": pi / 2,
              "CONST_PI4": pi / 4, "CONST_LG2": log(2, 10), "CONST_LN2": ln(2)}
    for name, want in consts.items():
        got = reg_value("%020x" % t[name][0])
        if ulps(got, want) >= 1:
            fail("%s is not %s within a unit" % (name, mp.nstr(want, 25)))
    extra = reg_value("%020x" % t["CONST_PI2extra"][0])
    pi2 = reg_value("%020x" % t["CONST_PI2"][0])
    if ulps(extra, pi / 2 - pi2) > 0.5:
        fail("CONST_PI2extra is not pi/2 - CONST_PI2")

    # The fitted polynomials over their intervals, in units of 2^-64.
    P = lambda terms, x: sum(f64(c) * x ** i for i, c in enumerate(terms))
    pl, nl, ph, nh = t["pos_terms_l"], t["neg_terms_l"], t["pos_terms_h"], t["neg_terms_h"]
    sine = lambda x: x - x ** 3 * (2 + P(pl, x ** 4) - x ** 2 * P(nl, x ** 4)) / 16
    cosine = lambda x: 1 - x ** 2 * (8 + P(ph, x ** 4) - x ** 2 * P(nh, x ** 4)) / 16

    def tangent(y):
        s, f = y * y, y ** 4
        odd = 1 + P(t["oddplterm"], f) - s * P(t["oddnegterm"], f)
        even = 1 - (s / 2) * (P(t["evennegterm"], f) - s * P(t["evenplterm"], f))
        return y + y ** 3 / 3 * odd / even

    def arctangent(r):
        s = 4 * r * r
        num = mpf(2) / 3 + s * P(t["oddplterms"], s * s) - P(t["oddnegterms"], s * s)
        return r - (r ** 3 / 2) * num / (1 + f64(t["denomterm"][0]) * r * r)

    def log2_series(z):
        return 4 * z * (mpf("0.71875") + P(t["logterms"], 16 * z * z) / 64)

    def exp_series(y):
        return y * (ln(2) + P(t["lterms"], 2 * y) / 8)

    kernels = [
        ("sine series", sine, sin, mpf("0.8836")),
        ("cosine series", cosine, cos, mpf("0.6878")),
        ("tangent series", tangent, tan, pi / 4),
        ("arctangent series", arctangent, mp.atan, sqrt(2) - 1),
        ("logarithm series", log2_series, lambda z: log((1 + z) / (1 - z), 2), mpf(3) - 2 * sqrt(2)),
        ("2^y - 1 series", exp_series, lambda y: mpf(2) ** y - 1, mpf("0.25")),
    ]
    for name, approx, exact, top in kernels:
        worst = 0
        for k in range(1, 401):
            x = top * k / 400
            worst = max(worst, abs(approx(x) - exact(x)) / abs(exact(x)) * mpf(2) ** 64)
        if worst > 0.25:
            fail("%s: relative error %s units of 2^-64 on its interval" % (name, mp.nstr(worst, 4)))


# --- instructions --------------------------------------------------------

FSIN, FCOS, FSINCOS, FPTAN, FPATAN, F2XM1, FYL2X, FYL2XP1 = 0xFE, 0xFF, 0xFB, 0xF2, 0xF3, 0xF0, 0xF1, 0xF9
NAMES = {FSIN: "fsin", FCOS: "fcos", FSINCOS: "fsincos", FPTAN: "fptan", FPATAN: "fpatan", F2XM1: "f2xm1",
         FYL2X: "fyl2x", FYL2XP1: "fyl2xp1"}
ONE = reg_raw(0, 0, 1 << 63)


def cases():
    rnd = random.Random(5901)
    out = []
    cws = [0x037F] * 6 + [0x077F, 0x0B7F, 0x0F7F, 0x007F, 0x027F]

    def sig():
        return rnd.getrandbits(64) | (1 << 63)

    def any_reg(lo, hi):
        return reg_raw(rnd.getrandbits(1), rnd.randint(lo, hi), sig())

    def add(op, a, b=ONE, cw=None):
        out.append((op, cw if cw is not None else rnd.choice(cws), a, b))

    for _ in range(500):
        for op in (FSIN, FCOS, FSINCOS, FPTAN):
            add(op, any_reg(-45, 62))
            add(op, any_reg(-3, 3))
        add(FPATAN, any_reg(-80, 80), any_reg(-80, 80))
        e = rnd.randint(-20, 20)
        add(FPATAN, any_reg(e - 2, e + 2), any_reg(e - 2, e + 2))
        add(F2XM1, any_reg(-70, -1))
        add(FYL2X, reg_raw(0, rnd.randint(-300, 300), sig()), any_reg(-30, 30))
        add(FYL2X, reg_raw(0, rnd.choice([-1, 0]), sig()), any_reg(-3, 3))
        add(FYL2XP1, any_reg(-70, -3), any_reg(-30, 30))
        add(FYL2XP1, reg_raw(0, -2, sig()) if rnd.getrandbits(1) else reg_raw(1, -3, sig()), any_reg(-3, 3))
    # Arguments next to multiples of pi/2, and very large ones.
    for k in list(range(1, 40)) + [rnd.getrandbits(60) for _ in range(40)]:
        x = reg_of(k * pi / 2)
        for delta in (-1, 0, 1):
            e, s = int(x[:4], 16), int(x[4:], 16) + delta
            if s >> 64 or not s >> 63:
                continue
            for op in (FSIN, FCOS, FPTAN):
                add(op, "%04x%016x" % (e, s), ONE, 0x037F)
    # Near 1, sqrt(2) and sqrt(2)/2 for the logarithms; quarters for 2^x - 1.
    for base in (mpf(1), sqrt(2), sqrt(2) / 2):
        for d in range(-3, 4):
            x = reg_of(base)
            add(FYL2X, "%04x%016x" % (int(x[:4], 16), int(x[4:], 16) + d), ONE, 0x037F)
    for v in ("0.5", "0.25", "0.75", "-0.5", "-0.25", "-0.75", "1e-10", "-1e-10"):
        add(F2XM1, reg_of(mpf(v)), ONE, 0x037F)
    # Special operands: zeros, denormals, infinities, NaNs, in both places.
    specials = [reg_raw(0, -0x3FFF, 0), reg_raw(1, -0x3FFF, 0), reg_raw(0, -0x3FFF, 1 << 40),
                reg_raw(1, -0x3FFF, 1 << 40), reg_raw(0, 0x4000, 1 << 63), reg_raw(1, 0x4000, 1 << 63),
                reg_raw(0, 0x4000, 0xC000000000000001), reg_raw(0, 0, 1 << 63), reg_raw(1, 0, 1 << 63),
                reg_raw(0, 63, 1 << 63), reg_raw(1, -2, 0xC000000000000000)]
    for op in NAMES:
        for a in specials:
            for b in specials[:7] + [ONE]:
                for cw in (0x037F, 0x0360):
                    add(op, a, b, cw)
    return out


def reference(op, a, b):
    """The true result(s) as a list of (stack position after, value)."""
    x, y = reg_value(a), reg_value(b)
    two_operands = op in (FPATAN, FYL2X, FYL2XP1)
    if isinstance(x, str) or (two_operands and isinstance(y, str)):
        return None
    if op == FSIN:
        return [(0, sin(x))]
    if op == FCOS:
        return [(0, cos(x))]
    if op == FSINCOS:
        return [(1, sin(x)), (0, cos(x))]
    if op == FPTAN:
        return [(1, tan(x))]
    if op == FPATAN:
        return [(0, atan2(y, x))]
    if op == F2XM1:
        return [(0, mpf(2) ** x - 1)] if abs(x) <= 1 else None
    if op == FYL2X:
        return [(0, y * log(x, 2))] if x > 0 else None
    if op == FYL2XP1:
        return [(0, y * log(1 + x, 2))] if x > -1 else None
    return None


def run(command, lines):
    text = "".join("%02x %04x %s %s\n" % c for c in lines)
    out = subprocess.run(command, input=text, capture_output=True, text=True, check=True).stdout
    return [line.split() for line in out.splitlines()]


def kind(h):
    v = reg_value(h)
    if isinstance(v, str):
        return v
    return "neg" if v < 0 else "pos"


def check_instructions(emulator, host):
    todo = cases()
    emu = run(emulator, todo)
    ref = run(host, todo)
    if len(emu) != len(todo) or len(ref) != len(todo):
        fail("lost cases: %d in, %d from the emulator, %d from the host" % (len(todo), len(emu), len(ref)))
        return
    worst = {}
    for case, e, h in zip(todo, emu, ref):
        op, cw, a, b = case
        name = "%s(%s, %s) cw %04x" % (NAMES[op], a, b, cw)
        esw, hsw = int(e[2], 16), int(h[2], 16)
        # C1 says which way the result was rounded, and the emulator's
        # results are not the coprocessor's to the last bit: not compared.
        mask = 0xFFFF & ~0x0200 & ~0x0080 & ~0x8000
        x = reg_value(a)
        if op == FYL2XP1 and not isinstance(x, str) and x <= -1:
            continue  # outside the function's domain the coprocessor's answer is undefined
        if op in (FYL2X, FYL2XP1) and not isinstance(x, str):
            w = x if op == FYL2X else 1 + x
            if w > 0 and mp.log(w, 2) == int(mp.log(w, 2)):
                # y times the logarithm of a power of two is formed exactly;
                # the coprocessor reports it inexact (and tiny ones underflown).
                mask &= ~0x00B0
        if esw & mask != hsw & mask or e[3] != h[3]:
            fail("%s: status %04x tags %s, the coprocessor %04x tags %s" % (name, esw, e[3], hsw, h[3]))
            continue
        want = reference(op, a, b)
        if want is None or hsw & 0x0400:
            # Exact special values (or an incomplete reduction): equal.
            if e[:2] != h[:2] and not (want is None and any(kind(x) == "nan" for x in e[:2])):
                fail("%s: %s %s, the coprocessor %s %s" % (name, e[0], e[1], h[0], h[1]))
            continue
        if cw & 0x3D != 0x3D:
            continue  # unmasked: what was stored is compared above by class only
        for pos, value in want:
            got, host_value = reg_value(e[pos]), reg_value(h[pos])
            if isinstance(got, str) or isinstance(host_value, str):
                if e[pos] != h[pos]:
                    fail("%s: st(%d) %s, the coprocessor %s" % (name, pos, e[pos], h[pos]))
                continue
            if abs(value) < mpf(2) ** -16382:
                # Denormal results: their class and flags are compared above.
                continue
            err = ulps(got, value)
            worst[NAMES[op]] = max(worst.get(NAMES[op], 0), err)
            if err > 2:
                fail("%s: st(%d) %s is %.2f units from %s" % (name, pos, e[pos], err, mp.nstr(value, 22)))
            # The coprocessor is wrong near multiples of pi/2 and for large
            # arguments: compared with it only where it is accurate itself.
            if ulps(host_value, value) <= 1 and ulps(got, host_value) > 2:
                fail("%s: st(%d) %s is %.2f units from the coprocessor's %s" %
                     (name, pos, e[pos], ulps(got, host_value), h[pos]))
    for name in sorted(worst):
        print("%-8s largest error %.3f units in the last place" % (name, worst[name]))
    print("%d cases" % len(todo))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    emulator = shlex.split(sys.argv[1])
    host = [sys.argv[2], "--eval"]
    check_tables(emulator)
    check_instructions(emulator, host)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
