#!/usr/bin/env python3
"""Runs ls, cat and echo under the user-mode emulator on a small tree and
compares what they print with what the tree holds."""
import os
import subprocess
import sys
import tempfile

emulator, ls, cat, echo = sys.argv[1:5]
errors = []


def run(*args, stdin=None):
    return subprocess.run([emulator, *args], input=stdin, capture_output=True, timeout=60)


with tempfile.TemporaryDirectory() as tmp:
    os.mkdir(os.path.join(tmp, "sub"))
    with open(os.path.join(tmp, "b-file"), "wb") as f:
        f.write(b"x" * 5000)
    os.chmod(os.path.join(tmp, "b-file"), 0o4751)
    os.utime(os.path.join(tmp, "b-file"), (1000000000, 1000000000))  # 2001-09-09 01:46:40 UTC
    open(os.path.join(tmp, ".hidden"), "w").close()
    os.symlink("b-file", os.path.join(tmp, "a-link"))
    os.mkfifo(os.path.join(tmp, "c-fifo"))

    r = run(ls, tmp)
    if r.stdout.decode().split() != ["a-link", "b-file", "c-fifo", "sub"]:
        errors.append("ls: %r" % r.stdout)
    r = run(ls, "-a", tmp)
    if r.stdout.decode().split() != [".", "..", ".hidden", "a-link", "b-file", "c-fifo", "sub"]:
        errors.append("ls -a: %r" % r.stdout)
    r = run(ls, "-l", tmp)
    lines = r.stdout.decode().splitlines()
    expect = [("lrwxrwxrwx", "a-link -> b-file"), ("-rwsr-x--x", " 5000 2001-09-09 01:46 b-file"),
              ("prw-r--r--", "c-fifo"), ("drwxr-xr-x", "sub")]
    if len(lines) != 4 or any(not l.startswith(m) or not l.endswith(e)
                              for l, (m, e) in zip(lines, expect)):
        errors.append("ls -l: %r" % lines)
    r = run(ls, os.path.join(tmp, "no-such"))
    if r.returncode != 1 or b"No such file or directory" not in r.stderr:
        errors.append("ls of a missing name: %r %r" % (r.returncode, r.stderr))
    r = run(ls, "-z")
    if r.returncode != 2 or b"usage" not in r.stderr:
        errors.append("ls -z: %r %r" % (r.returncode, r.stderr))

    blob = bytes(range(256)) * 40
    with open(os.path.join(tmp, "blob"), "wb") as f:
        f.write(blob)
    r = run(cat, os.path.join(tmp, "blob"), "-", os.path.join(tmp, "blob"), stdin=b"middle")
    if r.stdout != blob + b"middle" + blob or r.returncode != 0:
        errors.append("cat: %d bytes, status %d" % (len(r.stdout), r.returncode))
    r = run(cat, os.path.join(tmp, "missing"))
    if r.returncode != 1 or b"No such file or directory" not in r.stderr:
        errors.append("cat of a missing file: %r" % r.stderr)

    for args, out in ((["a", "b  c"], b"a b  c\n"), (["-n", "x"], b"x"), ([], b"\n")):
        r = run(echo, *args)
        if r.stdout != out:
            errors.append("echo %r: %r" % (args, r.stdout))
    # The line goes out in one write: a setting file takes each write as one
    # setting, so a newline written apart would be a setting of its own.
    r = subprocess.run([emulator, "-strace", echo, "using_dma:1", "two", "three"],
                       capture_output=True, timeout=60)
    writes = [l for l in r.stderr.decode(errors="replace").splitlines() if " write(1," in l]
    if r.stdout != b"using_dma:1 two three\n" or len(writes) != 1:
        errors.append("echo with three words: %r in %d writes" % (r.stdout, len(writes)))

for e in errors:
    print(e)
sys.exit(1 if errors else 0)
