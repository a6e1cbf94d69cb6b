#!/usr/bin/env python3
"""mkroot keeps the room the guest suites write in: a program reaches the
image stripped (--program), --add refuses a program that still carries its
symbols or debugging sections and copies any other file byte for byte, and
--min-free-blocks fails the build, naming the image, its free blocks and
the requirement, and leaves no image behind; nor does a failure of any step
after mke2fs made the image (debugfs, e2fsck, dumpe2fs, the compressed
copy), each forced here, nor one of mke2fs itself.

    mkroot_test.py --cc C-COMPILER
"""
import argparse
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MKROOT = os.path.join(TOP, "tools", "mkroot")
SBIN = os.pathsep.join(["/usr/local/sbin", "/usr/sbin", "/sbin", os.environ.get("PATH", "")])
errors = []


def mkroot(*args, env=None):
    return subprocess.run([sys.executable, MKROOT, *args], capture_output=True, text=True, env=env)


def failing_tool(bindir, name, script):
    """A stand-in for the ext2 tool NAME, first on the PATH of the
    environment returned: it runs the shell SCRIPT."""
    os.makedirs(bindir, exist_ok=True)
    with open(os.path.join(bindir, name), "w") as f:
        f.write("#!/bin/sh\n%s\n" % script)
    os.chmod(os.path.join(bindir, name), 0o755)
    return dict(os.environ, PATH=bindir + os.pathsep + SBIN)


def image_file(image, path, out):
    """PATH from inside IMAGE, as debugfs reads it, into OUT."""
    subprocess.run(["debugfs", "-R", "dump %s %s" % (path, out), image], capture_output=True,
                   env=dict(os.environ, PATH=SBIN))
    with open(out, "rb") as f:
        return f.read()


def sections(path):
    r = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True)
    return r.stdout


def free_blocks(image):
    r = subprocess.run(["dumpe2fs", "-h", image], capture_output=True, text=True,
                       env=dict(os.environ, PATH=SBIN))
    return int([l for l in r.stdout.splitlines() if l.startswith("Free blocks:")][0].split(":")[1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cc", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        def at(name):
            return os.path.join(tmp, name)
        with open(at("prog.c"), "w") as f:
            f.write("int counter;\nint main(void) { return counter; }\n")
        r = subprocess.run([args.cc, "-g", "-O0", "-o", at("prog"), at("prog.c")], capture_output=True, text=True)
        if r.returncode:
            print("the build's C compiler made no program: %s\nmkroot: FAIL" % r.stderr.strip())
            return 1
        if ".symtab" not in sections(at("prog")) or ".debug_info" not in sections(at("prog")):
            errors.append("the compiled program has no symbols or debugging sections to strip")
        # A program with a header only, as the exec suite's damaged ones.
        crafted = b"\x7fELF\x01\x01\x01" + b"\0" * 9 + bytes([2, 0, 3, 0]) + b"\0" * 60
        with open(at("crafted"), "wb") as f:
            f.write(crafted)

        img = at("root.img")
        # An image of an earlier build, which the refusal must not leave.
        for old in (img, img + ".gz"):
            open(old, "w").close()
        r = mkroot(img, "--size-kb", "512", "--gzip", img + ".gz", "--add", at("prog") + "=/bin/prog")
        if r.returncode == 0 or "--program" not in r.stderr or at("prog") not in r.stderr:
            errors.append("--add of a program with its symbols: status %d, %r" % (r.returncode, r.stderr))
        left = [p for p in (img, img + ".gz") if os.path.exists(p)]
        if left:
            errors.append("a refused --add left %s behind" % left)

        r = mkroot(img, "--size-kb", "512", "--program", at("prog") + "=/bin/prog",
                   "--add", at("crafted") + "=/tests/crafted:0755")
        if r.returncode:
            errors.append("--program and --add of a header-only program: %s" % r.stderr)
        else:
            inside = image_file(img, "/bin/prog", at("prog.out"))
            kept = [s for s in (".symtab", ".debug") if s in sections(at("prog.out"))]
            if not inside.startswith(b"\x7fELF") or kept:
                errors.append("--program left %s in the image's copy (%d bytes)" % (kept, len(inside)))
            if image_file(img, "/tests/crafted", at("crafted.out")) != crafted:
                errors.append("--add changed a file without sections")

        # The free-space floor: one block more than the image has fails,
        # exactly what it has passes.
        filler = at("filler")
        with open(filler, "wb") as f:
            f.write(bytes(range(1, 256)) * 400)
        base = ["--size-kb", "512", "--gzip", img + ".gz", "--add", filler + "=/data"]
        r = mkroot(img, *base)
        room = free_blocks(img) if r.returncode == 0 else None
        if room is None:
            errors.append("mkroot without a floor: %s" % r.stderr)
        else:
            open(img + ".gz", "w").close()  # an earlier build's
            r = mkroot(img, *base, "--min-free-blocks", str(room + 1))
            want = "%s has %d free 1 KB blocks, fewer than the %d it must keep free" % (img, room, room + 1)
            if r.returncode == 0 or want not in r.stderr:
                errors.append("a floor above the free blocks: status %d, %r (wanted %r)" %
                              (r.returncode, r.stderr, want))
            left = [p for p in (img, img + ".gz") if os.path.exists(p)]
            if left:
                errors.append("a refused image left %s behind" % left)
            r = mkroot(img, *base, "--min-free-blocks", str(room))
            if r.returncode or not os.path.exists(img + ".gz"):
                errors.append("a floor equal to the free blocks: %s" % r.stderr)

        # Every step that can fail after (or in) mke2fs, each with an
        # earlier build's outputs in place: (what fails, mkroot's
        # arguments after the image, its environment, a word its message
        # must hold).
        small = ["--size-kb", "512", "--gzip", img + ".gz"]
        cases = [
            # debugfs takes no blank in a name of its script.
            ("debugfs", small + ["--text", "/a b=hi"], None, "debugfs"),
            ("e2fsck", small, failing_tool(at("e2fsck-fails"), "e2fsck",
                                           "echo 'Pass 5: bitmap differences'; exit 4"), "check clean"),
            ("dumpe2fs", small, failing_tool(at("dumpe2fs-fails"), "dumpe2fs",
                                             "echo 'Bad magic number'; exit 1"), "dumpe2fs"),
            ("the compressed copy", ["--size-kb", "512", "--gzip", at("no-such-dir/root.img.gz")],
             None, "no-such-dir/root.img.gz: No such file"),
            ("mke2fs", ["--size-kb", "64", "--gzip", img + ".gz", "--add", filler + "=/data"],
             None, "mke2fs"),
        ]
        for step, more, env, word in cases:
            for old in (img, img + ".gz"):
                with open(old, "w") as f:
                    f.write("an earlier build's\n")
            r = mkroot(img, *more, env=env)
            outputs = [img, more[more.index("--gzip") + 1], at("no-such-dir")]
            left = [p for p in outputs if os.path.exists(p)]
            if r.returncode == 0 or word not in r.stderr or left:
                errors.append("a failure of %s: status %d, %s left behind, %r (wanted %r in it)" %
                              (step, r.returncode, left or "nothing", r.stderr[-300:], word))
    for e in errors:
        print(e)
    print("mkroot: %s" % ("FAIL" if errors else "ok"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
