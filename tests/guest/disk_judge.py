"""What the drivers that judge a guest's disks on the build machine share:
their command lines, making and checking ext2 images with the host's
tools, taking files off them, and one guest run through guest_test.py
with the disks attached.

A failure ends the driver at once, said under the driver's own name."""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_DRIVER = os.path.join(HERE, "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")
SKIPPED = 77


def arguments(cases, memory, timeout):
    """The parser of a driver's case and its guest's settings."""
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=cases)
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    p.add_argument("--image", default="kernel-smp")
    p.add_argument("--memory", type=int, default=memory)
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--timeout", type=int, default=timeout)
    return p


def checker_arguments(image=None):
    """The parser of a driver whose guest runs its checker program first:
    --build, --loader, --checker and, given an image, --image with that
    image as its default."""
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    p.add_argument("--checker", required=True)
    if image:
        p.add_argument("--image", default=image)
    return p


def driver_name():
    return os.path.splitext(os.path.basename(sys.argv[0]))[0]


def fail(msg):
    print("%s: %s" % (driver_name(), msg))
    sys.exit(1)


def run(cmd, **kw):
    """The output of cmd; its failure ends the driver."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode:
        fail("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout))
    return r.stdout


def mke2fs(path, size_kb, stage=None, options=()):
    """An ext2 image of 1 KB blocks and 128-byte inodes, holding what stage
    holds, with the same times on every run."""
    cmd = ["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128",
           "-O", "none,filetype,sparse_super"] + list(options)
    if stage:
        cmd += ["-d", stage]
    run(cmd + [path, "%dk" % size_kb], env=dict(os.environ, E2FSPROGS_FAKE_TIME="946684800"))


def fsck(path, what="the disk"):
    r = subprocess.run(["e2fsck", "-fn", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode:
        fail("%s does not check clean:\n%s" % (what, r.stdout))
    print("e2fsck passed on " + what)


def dump(image, name, out):
    """The bytes of the file name on image, left in out as well."""
    run(["debugfs", "-R", "dump %s %s" % (name, out), image])
    with open(out, "rb") as f:
        return f.read()


def guest(args, disks, append, expects=(), log=None):
    """Boots args.image with the root image as RAM disk, the QEMU drives
    described in disks and the command line append, and waits for a
    verdict of no failures and the lines expects; a machine too slow to
    judge the run ends the driver as skipped. args holds build, loader,
    image, memory, smp and timeout, and may hold cpu."""
    cmd = [sys.executable, GUEST_DRIVER, "--timeout", str(args.timeout), "--run-qemu", RUN_QEMU, "--verdict"]
    for e in expects:
        cmd += ["--expect", e]
    if log:
        cmd += ["--log", log]
    cmd += ["--", "--build", args.build, "--loader", args.loader,
            os.path.join(args.build, args.image), "-m", str(args.memory), "--smp", str(args.smp),
            "--initrd", os.path.join(args.build, "images", "root.img.gz"), "--append", append]
    for d in disks:
        cmd += ["--drive", d]
    if getattr(args, "cpu", None):
        cmd += ["--cpu", args.cpu]
    rc = subprocess.run(cmd).returncode
    if rc == SKIPPED:
        print("%s: skipped: the machine is too slow for the guest run" % driver_name())
        sys.exit(SKIPPED)
    if rc:
        fail("the guest run failed")
