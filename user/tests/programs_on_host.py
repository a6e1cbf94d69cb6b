#!/usr/bin/env python3
"""Runs the small programs (mkdir, rmdir, rm, cp, mv, ln, touch, chmod,
chown, stat, pwd, sleep, kill, uname) under the user-mode emulator on a
small tree, and compares what they did with what the tree holds; every
failure must be reported by name and error text with a non-zero status.

    programs_on_host.py EMULATOR BINARY-DIRECTORY
"""
import os
import stat
import subprocess
import sys
import tempfile

emulator, bindir = sys.argv[1], os.path.abspath(sys.argv[2])
errors = []


def run(prog, *args, cwd=None):
    return subprocess.run([emulator, os.path.join(bindir, prog), *args], capture_output=True,
                          text=True, timeout=60, cwd=cwd)


def ok(prog, *args, cwd=None):
    r = run(prog, *args, cwd=cwd)
    if r.returncode != 0 or r.stderr:
        errors.append("%s %s: status %d, %r" % (prog, " ".join(args), r.returncode, r.stderr))
    return r


def fails(prog, args, message):
    """The call must fail with status != 0 and "prog: NAME: message"."""
    r = run(prog, *args)
    if r.returncode == 0 or message not in r.stderr or not r.stderr.startswith(prog + ": "):
        errors.append("%s %s: want failure %r, got status %d, %r" %
                      (prog, " ".join(args), message, r.returncode, r.stderr))


with tempfile.TemporaryDirectory() as tmp:
    t = lambda *p: os.path.join(tmp, *p)
    ok("mkdir", "-p", t("a/b/c"))
    ok("mkdir", "-p", t("a/b"))  # exists: fine with -p
    if not os.path.isdir(t("a/b/c")):
        errors.append("mkdir -p made no a/b/c")
    ok("mkdir", "-m", "700", t("private"))
    if stat.S_IMODE(os.stat(t("private")).st_mode) & 0o077:
        errors.append("mkdir -m 700 gave %o" % os.stat(t("private")).st_mode)
    with open(t("a/file"), "wb") as f:
        f.write(bytes(range(256)) * 100)
    os.chmod(t("a/file"), 0o640)
    ok("cp", t("a/file"), t("a/b/copy"))
    if open(t("a/b/copy"), "rb").read() != bytes(range(256)) * 100:
        errors.append("cp: the copy differs")
    if stat.S_IMODE(os.stat(t("a/b/copy")).st_mode) != 0o640:
        errors.append("cp: mode %o" % os.stat(t("a/b/copy")).st_mode)
    ok("cp", t("a/file"), t("a/b/copy"), t("a/b/c"))  # into a directory
    if not os.path.isfile(t("a/b/c/file")) or not os.path.isfile(t("a/b/c/copy")):
        errors.append("cp into a directory: %r" % os.listdir(t("a/b/c")))
    ok("mv", t("a/b/copy"), t("moved"))
    if os.path.exists(t("a/b/copy")) or not os.path.isfile(t("moved")):
        errors.append("mv did not rename")
    ok("mv", t("moved"), t("a"))
    if not os.path.isfile(t("a/moved")):
        errors.append("mv into a directory")
    ok("ln", "-s", "a/file", t("sym"))
    if os.readlink(t("sym")) != "a/file":
        errors.append("ln -s: %r" % os.readlink(t("sym")))
    ok("ln", t("a/file"), t("hard"))
    if os.stat(t("hard")).st_ino != os.stat(t("a/file")).st_ino:
        errors.append("ln: not the same file")
    os.utime(t("hard"), (1000, 1000))
    ok("touch", t("hard"), t("new"))
    if os.stat(t("hard")).st_mtime < 10**9 or not os.path.isfile(t("new")):
        errors.append("touch: times not set or file not made")
    ok("chmod", "4751", t("new"))
    if stat.S_IMODE(os.stat(t("new")).st_mode) != 0o4751:
        errors.append("chmod: %o" % os.stat(t("new")).st_mode)
    uid, gid = os.getuid(), os.getgid()
    ok("chown", "%d:%d" % (uid, gid), t("new"))
    r = ok("stat", t("sym"))
    if "symbolic link" not in r.stdout or "Size: 6" not in r.stdout:
        errors.append("stat: %r" % r.stdout)
    os.utime(t("new"), (999999999, 1000000000))
    r = ok("stat", t("new"))
    if "Access: 2001-09-09 01:46:39\nModify: 2001-09-09 01:46:40\n" not in r.stdout:
        errors.append("stat times: %r" % r.stdout)
    r = ok("pwd", cwd=t("a/b"))
    if r.stdout.strip() != os.path.realpath(t("a/b")):
        errors.append("pwd: %r" % r.stdout)

    ok("rm", "-r", t("a"))
    if os.path.exists(t("a")):
        errors.append("rm -r left %r" % os.listdir(t("a")))
    ok("rm", "-f", t("no-such"))
    ok("rmdir", t("private"))

    # Failures: the name, the error text, a non-zero status.
    fails("mkdir", [t("x/y")], t("x/y") + ": No such file or directory")
    fails("mkdir", [t("new")], t("new") + ": File exists")
    fails("rmdir", [t("no-dir")], t("no-dir") + ": No such file or directory")
    os.mkdir(t("full"))
    open(t("full/f"), "w").close()
    fails("rmdir", [t("full")], t("full") + ": Directory not empty")
    fails("rm", [t("full")], t("full") + ": Is a directory")
    fails("rm", [t("gone")], t("gone") + ": No such file or directory")
    fails("cp", [t("gone"), t("x")], t("gone") + ": No such file or directory")
    fails("cp", [t("new"), t("no-dir/x")], t("no-dir/x") + ": No such file or directory")
    fails("mv", [t("gone"), t("x")], "No such file or directory")
    fails("ln", ["-s", "x", t("new")], t("new") + ": File exists")
    fails("chmod", ["644", t("gone")], t("gone") + ": No such file or directory")
    fails("stat", [t("gone")], t("gone") + ": No such file or directory")
    fails("touch", [t("no-dir/x")], t("no-dir/x") + ": No such file or directory")
    fails("kill", ["-TERM", "999999"], "999999: No such process")
    # A hard link to a missing file names the file, not the link.
    fails("ln", [t("gone"), t("link-to-gone")], t("gone") + ": No such file or directory")
    # A signal without a process is a usage error, not a missing process.
    r = run("kill", "-9")
    if r.returncode != 2 or "usage" not in r.stderr or "No such process" in r.stderr:
        errors.append("kill -9: status %d, %r" % (r.returncode, r.stderr))

    # A write to a full device is reported, with its own text.
    if os.path.exists("/dev/full"):
        with open(t("data"), "w") as f:
            f.write("x" * 100)
        fails("cp", [t("data"), "/dev/full"], "/dev/full: No space left on device")
        # Output to a full disk fails a program that does not check it itself.
        with open("/dev/full", "w") as full:
            r = subprocess.run([emulator, os.path.join(bindir, "stat"), t("data")], stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=60)
        if r.returncode == 0 or "stat: write: No space left on device" not in r.stderr:
            errors.append("stat > /dev/full: status %d, %r" % (r.returncode, r.stderr))
    else:
        print("cp to a full device: skipped (no /dev/full)")

    r = ok("sleep", "0")
    r = run("sleep", "x")
    if r.returncode != 2 or "usage" not in r.stderr:
        errors.append("sleep x: %r" % r.stderr)
    r = ok("uname", "-s")
    if not r.stdout.strip():
        errors.append("uname printed nothing")

if errors:
    print("\n".join(errors))
    sys.exit(1)
print("program checks passed")
