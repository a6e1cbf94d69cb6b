#!/usr/bin/env python3
"""The network labs' own set-up as root (the netlab tests' skip line and
what a failed one keeps), run where it goes wrong:

- in a chroot into a plain directory, whose / is no mount point, the lab
  says "skipped" naming that, not root or a tun device, and its remedy
  (the directory bound on itself before entering) makes the lab buildable;
- the work directory of a failed lab test run through sudo (SUDO_UID and
  SUDO_GID set) goes to that user, who can read its logs; run by root
  itself, it stays root's.

Needs root, unshare, chroot, setpriv, ip and /dev/net/tun; "skipped"
otherwise."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
GUEST = os.path.join(TOP, "tests", "guest")
sys.path.insert(0, GUEST)
import netlab  # noqa: E402

NOBODY = 65534
# Inside a private mount namespace: a root directory $R holding only
# mounts of the host's own (programs, libraries, /dev, /proc, /sys, a
# fresh /run) and the lab's scripts, entered by chroot, where netlab says
# whether the lab can be built. $1 is the empty directory, $2 the mount
# made on it first, if any.
CHROOT = r'''
set -e
R=$1
for d in bin sbin lib lib32 lib64 libx32; do
    if [ -L /$d ]; then ln -s "$(readlink /$d)" $R/$d
    elif [ -d /$d ]; then mkdir $R/$d; mount --rbind /$d $R/$d; fi
done
for d in usr etc dev sys; do mkdir $R/$d; mount --rbind /$d $R/$d; done
mkdir $R/proc $R/run $R/tmp $R/guest
mount -t proc proc $R/proc
mount -t tmpfs tmpfs $R/run
mount --bind "$GUEST" $R/guest
if [ -n "$2" ]; then $2 $R $R; fi
chroot $R python3 -B -c 'import sys; sys.path.insert(0, "/guest"); import netlab
print("available: %s" % netlab.TapWire.available()); netlab.lab_skipped("tap lab")'
'''


def lacking():
    if os.geteuid() != 0:
        return "not root"
    for tool in ("unshare", "chroot", "setpriv", "ip"):
        if not shutil.which(tool):
            return "no %s" % tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if netlab.root_is_mount_point() is not True:
        return "this machine's / is no mount point itself"
    return None


def in_chroot(first):
    """The status and output of CHROOT, in a namespace whose mounts end
    with it."""
    root = tempfile.mkdtemp(prefix="labroot-")
    try:
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHROOT, "sh", root, first],
                           capture_output=True, text=True, env=dict(os.environ, GUEST=GUEST))
    finally:
        # Only the empty folders and links the script made: never what a
        # mount that outlived it would show.
        for top, dirs, files in os.walk(root, topdown=False):
            for n in dirs + files:
                p = os.path.join(top, n)
                try:
                    os.unlink(p) if os.path.islink(p) else os.rmdir(p)
                except OSError:
                    pass
        os.rmdir(root)
    return r.returncode, (r.stdout + r.stderr).strip()


def hand_back(errors):
    """A work directory as a lab test leaves it (mode 0700, a serial log of
    mode 0600, a capture in a folder) kept under sudo for nobody, and one
    kept by root itself."""
    for env, owner in (({"SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY)}, NOBODY), ({}, 0)):
        work = tempfile.mkdtemp(prefix="netlab-")
        try:
            os.mkdir(os.path.join(work, "captures"), 0o700)
            for name in ("serial-kernel-smp.log", os.path.join("captures", "wire.pcap")):
                fd = os.open(os.path.join(work, name), os.O_WRONLY | os.O_CREAT, 0o600)
                os.write(fd, b"eth0: error: 94fb\n")
                os.close(fd)
            base = {k: v for k, v in os.environ.items() if k not in ("SUDO_UID", "SUDO_GID")}
            said = subprocess.run([sys.executable, "-B", "-c", "import sys; sys.path.insert(0, %r); import netlab; "
                                   "netlab.keep(sys.argv[1])" % GUEST, work],
                                  capture_output=True, text=True, env=dict(base, **env)).stdout
            if said != "kept: %s\n" % work:
                errors.append("kept %s: said %r" % (env or "by root", said))
            owners = {}
            for top, dirs, files in os.walk(work):
                for n in [top] + [os.path.join(top, x) for x in dirs + files]:
                    st = os.lstat(n)
                    owners[os.path.relpath(n, work)] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
            wrong = {n: o for n, o in owners.items() if o[:2] != (owner, owner)}
            if wrong:
                errors.append("kept %s: not all owned by %d: %r" % (env or "by root", owner, wrong))
            # What the user named can read: nobody, through the 0700 folders.
            r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                "cat", os.path.join(work, "serial-kernel-smp.log"),
                                os.path.join(work, "captures", "wire.pcap")], capture_output=True, text=True)
            readable = r.returncode == 0 and r.stdout == "eth0: error: 94fb\n" * 2
            if readable != (owner == NOBODY):
                errors.append("kept %s: nobody %s read the logs (%s)" %
                              (env or "by root", "could" if readable else "could not", r.stderr.strip()))
            print("kept %s: %r" % (env or "by root", owners))
        finally:
            shutil.rmtree(work, ignore_errors=True)


def main():
    why = lacking()
    if why:
        print("skipped: the lab's set-up as root needs root, unshare, chroot, setpriv, ip, a tun device "
              "and a / that is a mount point (%s)" % why)
        return 77
    errors = []
    # (the mount made before entering, what the lab says inside)
    for first, want in (("", "skipped: the tap lab needs / to be a mount point"),
                        ("mount --rbind", "available: None")):
        rc, out = in_chroot(first)
        case = "chroot" + (" after " + first if first else "")
        print("%s:\n%s" % (case, out))
        if rc != 0 or not any(l.startswith(want) for l in out.splitlines()) or "cannot make" in out:
            errors.append("%s: wanted a line starting %r (status %d)" % (case, want, rc))
    hand_back(errors)
    for e in errors:
        print("FAIL: " + e)
    print("PASS" if not errors else "%d failed" % len(errors))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
