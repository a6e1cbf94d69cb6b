#!/usr/bin/env python3
"""ext2 volumes whose block pointers name the file system's own metadata.

Each case makes a small volume of 1 KB blocks on the host (mke2fs), plants
one hostile block pointer in a victim file (debugfs -w for the inode's own
fields, a direct write for an entry of an indirect block), gives the volume
to the guest as an IDE disk and lets ext2-ops write, truncate, unlink or
read through it. Afterwards:

- every other file reads back byte for byte as the host wrote it;
- with the planted pointers taken out again, e2fsck -fn complains of
  nothing but the damaged inodes' own fields;
- no EXT2-fs message of the serial log, numbers aside, is repeated more
  than a few times;
- no panic (the guest test driver fails on one), and every call gave the
  result its script line expects.

  ext2_damage_test.py --case NAME --build DIR --loader LOADER --checker EXT2_OPS
  ext2_damage_test.py --campaign SEED --images N ...   (randomised, long)
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from disk_judge import checker_arguments  # noqa: E402
from ext2_test import mke2fs as make_root  # noqa: E402

GUEST_DRIVER = os.path.join(HERE, "..", "guest_test.py")
RUN_QEMU = os.path.join(HERE, "..", "..", "..", "tools", "run-qemu")
HDA = 0x300
BS = 1024
A = BS // 4  # entries of an indirect block
IND, DIND, TIND = 12, 13, 14
# Lines of one kind the kernel may print before it only counts them.
MOST_REPEATS = 5


def pattern(tag, n):
    return bytes(((k * 29 + tag * 11 + (k >> 10)) & 0xff) for k in range(n))


class Volume:
    """Just enough of the on-disk format to find and change pointers."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            sb = f.read(2048)[1024:]
        (self.inodes_count, self.blocks_count, _, _, _, self.first_data_block, log_bs, _,
         self.blocks_per_group, _, self.inodes_per_group) = struct.unpack_from("<11I", sb, 0)
        self.bs = 1024 << log_bs
        self.groups = (self.blocks_count - self.first_data_block + self.blocks_per_group - 1) \
            // self.blocks_per_group
        gd = self.read(self.first_data_block + 1, self.groups * 32)
        self.desc = [struct.unpack_from("<3I", gd, 32 * g) for g in range(self.groups)]
        self.table_blocks = self.inodes_per_group * 128 // self.bs

    def read(self, block, n=None, offset=0):
        with open(self.path, "rb") as f:
            f.seek(block * self.bs + offset)
            return f.read(self.bs if n is None else n)

    def word(self, block, k):
        return struct.unpack("<I", self.read(block, 4, 4 * k))[0]

    def set_word(self, block, k, value):
        with open(self.path, "r+b") as f:
            f.seek(block * self.bs + 4 * k)
            f.write(struct.pack("<I", value))

    def set_descriptor(self, group, fields):
        """Sets the group's block bitmap, inode bitmap and inode table in
        the primary descriptors."""
        with open(self.path, "r+b") as f:
            f.seek((self.first_data_block + 1) * self.bs + 32 * group)
            f.write(struct.pack("<3I", *fields))
        self.desc[group] = tuple(fields)

    def inode_at(self, ino):
        """(block, word index) of the inode's first word."""
        g, k = divmod(ino - 1, self.inodes_per_group)
        byte = k * 128
        return self.desc[g][2] + byte // self.bs, (byte % self.bs) // 4

    def pointer(self, ino, n):
        block, k = self.inode_at(ino)
        return self.word(block, k + 10 + n)

    def in_use(self, ino):
        g, k = divmod(ino - 1, self.inodes_per_group)
        return bool(self.read(self.desc[g][1], 1, k // 8)[0] >> (k % 8) & 1)

    def slot(self, ino, path):
        """(block, word) of the slot path names: the inode's pointer
        path[0], then entry path[1] of the block it names, and so on; None
        when a pointer on the way is gone or names no block of the volume."""
        block, k = self.inode_at(ino)
        k += 10 + path[0]
        for entry in path[1:]:
            b = self.word(block, k)
            if not self.first_data_block <= b < self.blocks_count:
                return None
            block, k = b, entry
        return block, k

    def metadata(self, kind, group, index=0):
        """A block of the volume's own: "super", "desc", "bbitmap",
        "ibitmap" or "itable" (block index of the group's inode table)."""
        base = self.first_data_block + group * self.blocks_per_group
        return {"super": base, "desc": base + 1, "bbitmap": self.desc[group][0], "ibitmap": self.desc[group][1],
                "itable": self.desc[group][2] + index}[kind]


def debugfs(img, request, write=False):
    r = subprocess.run(["debugfs"] + (["-w"] if write else []) + ["-R", request, img],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # debugfs says what it could not do on standard error, after its banner.
    said = [line for line in r.stderr.decode("latin-1").split("\n")[1:] if line.strip()]
    if write and said:
        sys.exit("debugfs -w %r on %s: %s" % (request, img, " ".join(said)))
    return r.stdout


def inode_of(img, path):
    m = re.search(rb"Inode: (\d+)", debugfs(img, "stat " + path))
    return int(m.group(1))


class Damage:
    """A volume with untouched files and victims, and the pointers planted
    in the victims."""

    def __init__(self, tmp, untouched, victims, groups=4, inodes=256, dirs=(), group_blocks=1024, block_size=BS,
                 features="sparse_super"):
        self.tmp = tmp
        self.untouched = untouched
        stage = os.path.join(tmp, "stage")
        for path in dirs:
            os.makedirs(stage + path, exist_ok=True)
        for path, data in list(untouched.items()) + list(victims.items()):
            os.makedirs(os.path.dirname(stage + path), exist_ok=True)
            with open(stage + path, "wb") as f:
                f.write(data)
        self.img = os.path.join(tmp, "disk.img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(block_size), "-I", "128",
                        "-O", "none,filetype" + (features and "," + features), "-N", str(inodes),
                        "-g", str(group_blocks), "-m", "0",
                        "-d", stage, self.img, "%dk" % (groups * 1024)],
                       check=True, stderr=subprocess.DEVNULL, env=dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000"))
        shutil.rmtree(stage)
        self.vol = Volume(self.img)
        self.victims = {path: inode_of(self.img, path) for path in victims}
        self.planted = []  # (inode, slot path, value)
        # Inodes named by an entry that should not name them (not in use,
        # or a directory's second name): e2fsck may name them, and the
        # kernel may report them once per lookup.
        self.misnamed = set()

    def plant(self, victim, path, value, size=None):
        """Sets the slot path of victim's tree (see Volume.slot) to value,
        and the victim's size to size."""
        ino = self.victims[victim]
        if len(path) == 1:
            name = {IND: "IND", DIND: "DIND", TIND: "TIND"}.get(path[0], str(path[0]))
            debugfs(self.img, "sif <%d> block[%s] %d" % (ino, name, value), write=True)
        else:
            block, k = self.vol.slot(ino, path)
            self.vol.set_word(block, k, value)
        if size is not None:
            debugfs(self.img, "sif <%d> size %d" % (ino, size), write=True)
        self.planted.append((ino, path, value))

    def stale_name(self, path, kind, blocks):
        """Makes the empty file at path an inode that is not in use, of
        kind "deleted" (no links, a deletion time), "nomode" (mode 0, free
        in the bitmap), "free" (looks in use, free in the bitmap) or
        "unlinked" (no links but no deletion time, free in the bitmap),
        whose direct pointers name the given blocks (other files' own)."""
        ino = inode_of(self.img, path)
        requests = ["sif <%d> block[%d] %d" % (ino, k, b) for k, b in enumerate(blocks)]
        requests += ["sif <%d> size %d" % (ino, len(blocks) * BS), "sif <%d> blocks %d" % (ino, len(blocks) * BS // 512)]
        requests += {"deleted": ["sif <%d> links_count 0" % ino, "sif <%d> dtime 1500000000" % ino],
                     "nomode": ["sif <%d> mode 0" % ino, "freei <%d>" % ino],
                     "free": ["freei <%d>" % ino],
                     "unlinked": ["sif <%d> links_count 0" % ino, "freei <%d>" % ino]}[kind]
        for request in requests:
            debugfs(self.img, request, write=True)
        self.misnamed.add(ino)
        return ino

    def alias(self, target, name):
        """A second entry, name, for the directory target (its link count
        and ".." unchanged)."""
        ino = inode_of(self.img, target)
        debugfs(self.img, "ln <%d> %s" % (ino, name), write=True)
        self.misnamed.add(ino)
        return ino

    def file_blocks(self, path, most):
        """Up to most of the direct blocks of path."""
        ino = inode_of(self.img, path)
        return [b for b in (self.vol.pointer(ino, k) for k in range(min(most, IND))) if b]

    def take_out(self, img):
        """Clears the planted pointers still in place in a copy of the
        volume, so that e2fsck sees what the guest did to the rest."""
        vol = Volume(img)
        for ino, path, value in self.planted:
            if not vol.in_use(ino):
                continue
            where = vol.slot(ino, path)
            if where and vol.word(*where) == value:
                vol.set_word(where[0], where[1], 0)


# ---------------------------------------------------------------------------
# The guest run.

def boot(args, tmp, script, disk, hdb=None, *more):
    root = os.path.join(tmp, "root")
    for d in ("/sbin", "/etc", "/mnt", "/dev"):
        os.makedirs(root + d, exist_ok=True)
    shutil.copy(args.checker, root + "/sbin/ext2-ops")
    os.chmod(root + "/sbin/ext2-ops", 0o755)
    with open(root + "/etc/ext2-ops", "w") as f:
        f.write("\n".join(script) + "\n")
    boot_img = make_root("mke2fs", 1024, 1, root, os.path.join(tmp, "boot.img"), 1024)
    shutil.rmtree(root)
    log = os.path.join(tmp, "serial.log")
    cmd = [sys.executable, GUEST_DRIVER, "--timeout", "60", "--run-qemu", RUN_QEMU, "--verdict", "--log", log, "--",
           "--build", args.build, "--loader", args.loader, os.path.join(args.build, "kernel-smp"),
           "-m", "32", "--smp", "1", "--initrd", boot_img, "--hda", disk,
           "--append", "root=/dev/ram0 init=/sbin/ext2-ops /etc/ext2-ops"]
    if hdb:
        cmd += ["--hdb", hdb]
    for index, img in enumerate(more, 2):
        cmd += ["--drive", "file=%s,format=raw,if=ide,index=%d" % (img, index)]
    rc = subprocess.run(cmd).returncode
    with open(log, "rb") as f:
        text = f.read().decode("latin-1").replace("\r", "")
    return rc, text


# e2fsck's own lines: headers, pass names, summaries and answers.
FSCK_FRAME = [re.compile(p) for p in (
    r"^$", r"^e2fsck \d", r"^Pass \d", r"^\S+: \*+ WARNING: Filesystem still has errors \*+$",
    r"^\S+: \d+/\d+ files", r"^\S+ contains a file system with errors, check forced\.$",
    r"^\S+ was not cleanly unmounted, check forced\.$", r"^[A-Z][^.]*\? no$",
)]
INODE_NAMED = re.compile(r"[Ii]node #?(\d+)")


class Failures(list):
    def say(self, what):
        print("ext2 damage test FAILED: " + what)
        self.append(what)


def judge_log(text, failures, victims=()):
    """No EXT2-fs message more than a few times, numbers aside; each
    damaged inode reported at most once."""
    counts = {}
    for line in text.split("\n"):
        if "EXT2-fs" in line:
            key = re.sub(r"\d+", "N", line.strip())
            counts[key] = counts.get(key, 0) + 1
    for key, n in counts.items():
        if n > MOST_REPEATS:
            failures.say("%d lines of %r" % (n, key))
    for ino in victims:
        n = len(re.findall(r"EXT2-fs error .*inode=%d, " % ino, text))
        if n > 1:
            failures.say("inode %d reported %d times" % (ino, n))


def fsck_findings(damage, img):
    """e2fsck -fn's lines on a copy of img with the planted pointers taken
    out, less its frame: (all of its output, the findings)."""
    work = img + ".judged"
    shutil.copy(img, work)
    damage.take_out(work)
    r = subprocess.run(["e2fsck", "-fn", work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    os.remove(work)
    found = [line for line in r.stdout.split("\n")
             if INODE_NAMED.findall(line) or not any(p.search(line.strip()) for p in FSCK_FRAME)]
    return r.stdout, found


COUNT_WRONG = re.compile(r"^Free (inodes|blocks) count wrong( for group #\d+)? \((\d+), counted=(\d+)\)\.$")


def among(line, own):
    """line is one of the findings own: the same line, or a wrong free
    count wrong by as much (the volume's own inconsistency, whatever
    sound calls did to the counts since)."""
    if line in own:
        return True
    m = COUNT_WRONG.match(line.strip())
    if not m:
        return False
    for other in own:
        o = COUNT_WRONG.match(other.strip())
        if o and o.group(1, 2) == m.group(1, 2) and \
                int(o.group(4)) - int(o.group(3)) == int(m.group(4)) - int(m.group(3)):
            return True
    return False


def judge_volume(damage, failures, own=()):
    """The untouched files byte for byte; e2fsck's findings no more than
    those naming damaged inodes only, and own (the input's own)."""
    img = damage.img
    for path, data in damage.untouched.items():
        if debugfs(img, "cat " + path) != data:
            failures.say("contents of " + path)
    output, found = fsck_findings(damage, img)
    damaged = set(damage.victims.values()) | damage.misnamed
    bad = []
    for line in found:
        named = set(int(n) for n in INODE_NAMED.findall(line))
        if not among(line, own) and not (named and named <= damaged):
            bad.append(line)
    if bad:
        print(output)
        failures.say("e2fsck complains beyond the damaged inodes: " + " | ".join(bad[:8]))


# ---------------------------------------------------------------------------
# The cases.

def untouched_files():
    files = {"/keep/a": b"", "/keep/b": pattern(1, 100), "/keep/c": pattern(2, 5000), "/keep/d": pattern(3, 20000),
             "/keep/e": pattern(4, 300000), "/keep/sub/f": pattern(5, 3000), "/g": pattern(6, 70000)}
    return files


def table_block_of(damage, path):
    """The inode-table block holding path's inode."""
    return damage.vol.inode_at(inode_of(damage.img, path))[0]


def itable(op, options="-"):
    """The victim's single indirect pointer names the inode-table block that
    holds the untouched files' inodes."""
    def make(tmp):
        d = Damage(tmp, untouched_files(), {"/victim": pattern(9, 12 * BS)})
        d.plant("/victim", [IND], table_block_of(d, "/keep/a"), size=17 * BS)
        return d, ["mount 0x%x %s" % (HDA, options), op]
    return make


def slot_superblock(tmp):
    """An entry of the victim's single indirect block names block 1, the
    super block."""
    d = Damage(tmp, untouched_files(), {"/victim": pattern(9, 13 * BS)})
    d.plant("/victim", [IND, 1], 1)
    return d, ["mount 0x%x -" % HDA, "append /mnt/victim 1024 eio", "read /mnt/victim 0 13312 ok"]


def dind_bitmap(tmp):
    """The victim's double indirect pointer names the block bitmap, whose
    first words are all ones."""
    d = Damage(tmp, untouched_files(), {"/victim": pattern(9, 12 * BS)})
    d.plant("/victim", [DIND], d.vol.metadata("bbitmap", 0), size=(12 + A + 4) * BS)
    return d, ["mount 0x%x -" % HDA, "write /mnt/victim %d 1024 eio" % ((12 + A + 2) * BS),
               "read /mnt/victim 0 12288 ok", "unlink /mnt/victim ok"]


def dind_self(tmp):
    """An entry of the victim's double indirect block names that block."""
    d = Damage(tmp, untouched_files(), {"/victim": pattern(9, (12 + A + 1) * BS)})
    dind = d.vol.pointer(d.victims["/victim"], DIND)
    d.plant("/victim", [DIND, 1], dind, size=(12 + 2 * A + 2) * BS)
    return d, ["mount 0x%x -" % HDA, "write /mnt/victim %d 1024 eio" % ((12 + 2 * A + 1) * BS),
               "read /mnt/victim %d 1024 ok" % ((12 + A) * BS), "unlink /mnt/victim ok"]


CASES = {
    "itable-append": itable("append /mnt/victim 1024 eio"),
    "itable-truncate": itable("truncate /mnt/victim 6000 ok"),
    "itable-truncate-strict": itable("truncate /mnt/victim 6000 ok", "check=strict"),
    "itable-unlink": itable("unlink /mnt/victim ok"),
    "slot-superblock": slot_superblock,
    "dind-bitmap": dind_bitmap,
    "dind-self": dind_self,
}


def pointer_case(args, tmp):
    damage, script = CASES[args.case](tmp)
    rc, text = boot(args, tmp, script, damage.img)
    failures = Failures()
    if rc:
        failures.say("guest run")
    judge_log(text, failures, damage.victims.values())
    judge_volume(damage, failures)
    return 1 if failures else 0


def inodes_per_group_case(args, tmp):
    """A super block whose inodes per group do not fit the group layout is
    refused at mount, with one message and nothing written."""
    damage = Damage(tmp, untouched_files(), {})
    debugfs(damage.img, "ssv inodes_per_group 0x405", write=True)
    with open(damage.img, "rb") as f:
        before = f.read()
    rc, text = boot(args, tmp, ["mount 0x%x - fails" % HDA], damage.img)
    failures = Failures()
    if rc:
        failures.say("guest run")
    judge_log(text, failures)
    if not re.search(r"^EXT2-fs: bad geometry: inodes count \d+ is not 4 groups of 1029 inodes$", text, re.M):
        failures.say("no message for the inodes per group")
    with open(damage.img, "rb") as f:
        if f.read() != before:
            failures.say("the refused volume was written")
    return 1 if failures else 0


def table_marked_free_case(args, tmp):
    """Group 1's inode table marked free in its block bitmap: the mount's
    check reports a few of its blocks and counts the rest."""
    damage = Damage(tmp, untouched_files(), {}, inodes=2048)
    vol = damage.vol
    first = vol.desc[1][2] - vol.metadata("super", 1)
    for k in range(vol.table_blocks):
        bit = first + k
        with open(damage.img, "r+b") as f:
            f.seek(vol.desc[1][0] * BS + bit // 8)
            byte = f.read(1)[0] & ~(1 << (bit % 8))
            f.seek(-1, 1)
            f.write(bytes([byte]))
    rc, text = boot(args, tmp, ["mount 0x%x -" % HDA], damage.img)
    failures = Failures()
    if rc:
        failures.say("guest run")
    judge_log(text, failures)
    marked = re.findall(r"Block #\d+ of the inode table in group 1 is marked free", text)
    if not marked or not re.search(r"EXT2-fs .*\b%d more\b" % (vol.table_blocks - len(marked)), text):
        failures.say("%d of %d blocks reported, and no count of the rest" % (len(marked), vol.table_blocks))
    for path, data in damage.untouched.items():
        if debugfs(damage.img, "cat " + path) != data:
            failures.say("contents of " + path)
    return 1 if failures else 0


def misnamed_run(args, tmp, damage, script):
    """Runs script on the damaged volume: the serial log, the failures so
    far (the run's verdict, repeated lines) and e2fsck's findings of the
    volume as it was given."""
    own = fsck_findings(damage, damage.img)[1]
    rc, text = boot(args, tmp, script, damage.img)
    failures = Failures()
    if rc:
        failures.say("guest run")
    judge_log(text, failures)
    return text, failures, own


def stale_names_case(args, tmp):
    """Entries naming inodes that are not in use (deleted, never used, or
    free in the inode bitmap) whose pointers name other files' blocks:
    every lookup through them fails with -5 after a report naming the
    inode, nothing is freed however often they are looked up, and a file
    written afterwards takes none of those blocks."""
    names = ["/keep/gone-deleted", "/keep/gone-nomode", "/keep/gone-free"]
    d = Damage(tmp, untouched_files(), dict([(n, b"") for n in names] + [("/scratch", pattern(8, 2 * BS))]))
    stale = {names[0]: d.stale_name(names[0], "deleted", d.file_blocks("/keep/d", 3)),
             names[1]: d.stale_name(names[1], "nomode", d.file_blocks("/g", 3)),
             names[2]: d.stale_name(names[2], "free", d.file_blocks("/keep/e", 3))}
    return stale_names_run(args, tmp, d, stale, [
        "mount 0x%x -" % HDA,
        "unlink /mnt/keep/gone-deleted eio", "read /mnt/keep/gone-deleted 0 100 eio",
        "unlink /mnt/keep/gone-nomode eio", "truncate /mnt/keep/gone-nomode 0 eio",
        "unlink /mnt/keep/gone-free eio", "append /mnt/keep/gone-free 100 eio",
        "append /mnt/scratch 30000 ok"])


def stale_names_many_groups_case(args, tmp):
    """The same on a volume of 32 groups of 8 inodes, more groups than
    inode bitmaps kept in memory: inodes free in a bitmap that no call
    has read yet, one with a link and one with none (neither with a
    deletion time), are refused as well."""
    # More empty files than a group has inodes: the two stale names are
    # taken from different groups, so that neither is judged by a bitmap
    # the calls on the other read.
    spare = ["/d/t%d" % k for k in range(1, 10)]
    # 8 MB in groups of 256 blocks.
    d = Damage(tmp, untouched_files(), dict([(n, b"") for n in spare] + [("/scratch", pattern(8, 2 * BS))]),
               groups=8, inodes=128, group_blocks=256)
    vol = d.vol
    assert vol.groups == 32 and vol.inodes_per_group == 8, (vol.groups, vol.inodes_per_group)

    def group(path):
        return (inode_of(d.img, path) - 1) // vol.inodes_per_group
    first = spare[0]
    second = next(n for n in spare if group(n) != group(first))
    # The mount's check reads every bitmap and keeps the last groups' (at
    # most 8): the stale inodes lie in groups before those.
    assert group(second) < vol.groups - 8, second
    stale = {first: d.stale_name(first, "free", d.file_blocks("/keep/d", 3)),
             second: d.stale_name(second, "unlinked", d.file_blocks("/keep/e", 3))}
    return stale_names_run(args, tmp, d, stale, [
        "mount 0x%x -" % HDA,
        "unlink /mnt%s eio" % first, "read /mnt%s 0 100 eio" % first,
        "unlink /mnt%s eio" % second, "append /mnt%s 100 eio" % second,
        "append /mnt/scratch 30000 ok"])


def stale_names_run(args, tmp, d, stale, script):
    """Runs script, which looks up each stale name twice: each is reported
    once or twice, the rest as judge_volume wants it."""
    text, failures, own = misnamed_run(args, tmp, d, script)
    for name, ino in sorted(stale.items()):
        n = len(re.findall(r"EXT2-fs error .*: ext2_read_inode: inode not in use - inode=%d, " % ino, text))
        if not 1 <= n <= 2:
            failures.say("%s (inode %d) reported %d times for its 2 lookups" % (name, ino, n))
    judge_volume(d, failures, own)
    return 1 if failures else 0


def dir_alias_case(args, tmp):
    """Second entries, in /keep, for the empty /lost+found and for the
    empty /other/dir: neither rmdir nor a rename over a second name
    removes the directory its parent still names; an rmdir from the real
    parent still works."""
    d = Damage(tmp, untouched_files(), {}, dirs=["/keep/empty", "/other/dir"])
    lf = d.alias("/lost+found", "/keep/lf")
    other = d.alias("/other/dir", "/keep/dir")
    text, failures, own = misnamed_run(args, tmp, d, [
        "mount 0x%x -" % HDA, "rmdir /mnt/keep/lf eio", "rename /mnt/keep/empty /mnt/keep/lf eio",
        "rename /mnt/keep/empty /mnt/keep/dir eio", "rmdir /mnt/keep/dir eio", "rmdir /mnt/keep/lf eio",
        "rmdir /mnt/keep/empty ok"])
    for ino in (lf, other):
        if not re.search(r"EXT2-fs error .*: directory named outside its parent - inode=%d, " % ino, text):
            failures.say("no report of directory %d" % ino)
    judge_volume(d, failures, own)
    return 1 if failures else 0


def set_inodes_per_group(damage, ipg):
    """Both words at once in the primary super block: debugfs opens no
    volume whose counts disagree."""
    with open(damage.img, "r+b") as f:
        for offset, value in ((0, ipg * damage.vol.groups), (40, ipg)):
            f.seek(1024 + offset)
            f.write(struct.pack("<I", value))


def refused_untouched(args, tmp, volumes, refusal=r"bad geometry"):
    """Boots with up to four damaged volumes (damage, expected line, bytes
    before) as hda, hdb, hdc and hdd, each mount of which must fail with
    its one line (one line matching refusal per volume) and leave the
    volume byte for byte as it was."""
    rc, text = boot(args, tmp, ["mount 0x%x - fails" % dev for dev in (HDA, 0x340, 0x1600, 0x1640)[:len(volumes)]],
                    volumes[0][0].img, *[v[0].img for v in volumes[1:]])
    failures = Failures()
    if rc:
        failures.say("guest run")
    judge_log(text, failures)
    if len(re.findall(refusal, text)) != len(volumes):
        failures.say("not one line of %r per volume" % refusal)
    for d, line, before in volumes:
        if not re.search(line, text, re.M):
            failures.say("no line " + line)
        with open(d.img, "rb") as f:
            if f.read() != before:
                failures.say("the refused volume %s was written" % d.img)
    return 1 if failures else 0


def table_overrun_case(args, tmp):
    """Inodes per group (with a matching inodes count) that stretch the
    inode tables over the root directory (group 0's table runs into the
    block after it: 72 or 40 instead of 64 or 16, and one group of 8192
    blocks given 8192 inodes), or over blocks the bitmap calls free (the
    root directory moved away first): each mount is refused with one line
    saying what overlaps, and nothing is written."""
    volumes = []
    for name, groups, group_blocks, inodes, ipg in (("a", 4, 1024, 256, 72), ("b", 8, 8192, 2048, 8192),
                                                    ("c", 4, 1024, 256, 128), ("d", 4, 1024, 64, 40)):
        os.makedirs(os.path.join(tmp, name))
        d = Damage(os.path.join(tmp, name), untouched_files(), {}, groups=groups, inodes=inodes,
                   group_blocks=group_blocks)
        table = d.vol.desc[0][2]
        root = d.vol.pointer(2, 0)
        over = "the root directory \\(block %d\\)" % root
        if name == "c":
            moved = int(re.search(rb"found: (\d+)", debugfs(d.img, "ffb 1 600")).group(1))
            with open(d.img, "r+b") as f:
                f.seek(moved * BS)
                f.write(d.vol.read(root))
            for request in ("sif <2> block[0] %d" % moved, "setb %d" % moved, "freeb %d" % root):
                debugfs(d.img, request, write=True)
            over = "block %d, which the block bitmap calls free" % root
        set_inodes_per_group(d, ipg)
        line = r"^EXT2-fs: bad geometry: %d inodes per group make the inode table of group 0 \(blocks %d-%d\) " \
               r"run over %s$" % (ipg, table, table + ipg * 128 // BS - 1, over)
        with open(d.img, "rb") as f:
            volumes.append((d, line, f.read()))
    return refused_untouched(args, tmp, volumes)


def descriptor_overlap_case(args, tmp):
    """Group descriptors whose block bitmap, inode bitmap and inode table
    overlap within the group: the inode bitmap set to the block bitmap (on
    32 groups of 32 inodes), each bitmap moved into the inode table, and the
    table moved back over both bitmaps. Each mount is refused with one line
    saying what overlaps, and nothing is written; e2fsck calls each of
    these descriptors corrupt too."""
    def inode_bitmap_is_block_bitmap(vol, bb, ib, it):
        return (bb, bb, it), "the inode bitmap of group %%d is its block bitmap \\(block %d\\)" % bb

    def inode_bitmap_in_table(vol, bb, ib, it):
        at = it + vol.table_blocks // 2
        return (bb, at, it), "the inode bitmap of group %%d \\(block %d\\) lies in its inode table " \
            "\\(blocks %d-%d\\)" % (at, it, it + vol.table_blocks - 1)

    def block_bitmap_in_table(vol, bb, ib, it):
        at = it + vol.table_blocks - 1
        return (at, ib, it), "the block bitmap of group %%d \\(block %d\\) lies in its inode table " \
            "\\(blocks %d-%d\\)" % (at, it, it + vol.table_blocks - 1)

    def table_over_bitmaps(vol, bb, ib, it):
        return (bb, ib, bb), "the block bitmap of group %%d \\(block %d\\) lies in its inode table " \
            "\\(blocks %d-%d\\)" % (bb, bb, bb + vol.table_blocks - 1)

    volumes = []
    for name, groups, group_blocks, inodes, group, edit in (
            ("a", 8, 256, 1000, 5, inode_bitmap_is_block_bitmap), ("b", 4, 1024, 256, 0, inode_bitmap_in_table),
            ("c", 4, 1024, 256, 2, block_bitmap_in_table), ("d", 4, 1024, 256, 3, table_over_bitmaps)):
        os.makedirs(os.path.join(tmp, name))
        d = Damage(os.path.join(tmp, name), untouched_files(), {}, groups=groups, inodes=inodes,
                   group_blocks=group_blocks)
        fields, what = edit(d.vol, *d.vol.desc[group])
        volumes.append(corrupt_descriptor(d, name, group, fields, what % group))
    return refused_untouched(args, tmp, volumes)


def corrupt_descriptor(d, name, group, fields, what):
    """Gives the group of volume d (called name) the descriptor fields,
    which e2fsck must call corrupt: (d, the bad geometry line expected,
    the volume's bytes)."""
    d.vol.set_descriptor(group, fields)
    fsck = subprocess.run(["e2fsck", "-fn", d.img], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if "Corrupt group descriptor" not in fsck.stdout:
        sys.exit("e2fsck finds no corrupt descriptor on volume %s:\n%s" % (name, fsck.stdout))
    with open(d.img, "rb") as f:
        return d, r"^EXT2-fs: bad geometry: " + what + "$", f.read()


# The volumes of the copy-overlap cases: (name, block size, size in MB,
# inodes, blocks per group, features, group, field, where). field 0, 1 or 2
# (block bitmap, inode bitmap, inode table) of the group's descriptor is
# moved to the group's super block ("super") or its first descriptor block
# ("desc").
COPY_OVERLAPS = {
    "copy-overlap": [
        # The block bitmap on the super block, then on the descriptor block,
        # with 1 KB blocks; on the descriptor block with 4 KB; the inode
        # bitmap on the super block.
        ("a", 1024, 8, 4096, 256, "sparse_super", 0, 0, "super"),
        ("b", 1024, 8, 4096, 256, "sparse_super", 0, 0, "desc"),
        ("c", 4096, 32, 4096, 256, "sparse_super", 0, 0, "desc"),
        ("d", 1024, 8, 4096, 256, "sparse_super", 0, 1, "super"),
    ],
    "copy-overlap-backups": [
        # Block 0, which holds the super block with 4 KB blocks; the backup
        # copies of groups 1 and 25 (5 * 5), and of group 2 on a volume
        # whose every group has a copy.
        ("e", 4096, 32, 4096, 256, "sparse_super", 0, 1, "super"),
        ("f", 1024, 8, 1024, 256, "sparse_super", 1, 2, "desc"),
        ("g", 1024, 8, 1024, 256, "sparse_super", 25, 0, "super"),
        ("h", 1024, 4, 256, 1024, "", 2, 1, "desc"),
    ],
}


def copy_overlap_case(args, tmp):
    """Group descriptors whose bitmap or inode table lies on a block
    holding a super block and descriptor copy: each mount is refused with
    one line naming the copy, and nothing is written."""
    volumes = []
    names = ("block bitmap", "inode bitmap", "inode table")
    for name, bs, mb, inodes, group_blocks, features, group, field, where in COPY_OVERLAPS[args.case]:
        os.makedirs(os.path.join(tmp, name))
        d = Damage(os.path.join(tmp, name), untouched_files(), {}, groups=mb, inodes=inodes,
                   group_blocks=group_blocks, block_size=bs, features=features)
        vol = d.vol
        start = vol.first_data_block + group * vol.blocks_per_group
        fields = list(vol.desc[group])
        fields[field] = start + (where == "desc")
        # The copy's descriptor blocks: as many as the primary's.
        last = start + (vol.groups * 32 + bs - 1) // bs
        if field == 2:
            at = "blocks %d-%d" % (fields[2], fields[2] + vol.table_blocks - 1)
        else:
            at = "block %d" % fields[field]
        what = r"the %s of group %d \(%s\) lies on the super block and group descriptors in blocks %d-%d" % (
            names[field], group, at, start, last)
        volumes.append(corrupt_descriptor(d, name, group, fields, what))
    return refused_untouched(args, tmp, volumes)


def root_inode_case(args, tmp):
    """A root inode that is a regular file, and one deleted (no links, a
    deletion time): each mount is refused with one line, and the volume is
    left byte for byte as it was (no mount count, times or error state)."""
    volumes = []
    for name, requests, line in (
            ("regular", ["sif <2> mode 0100644"], r"the root inode is not a directory \(mode 0100644\)"),
            ("deleted", ["sif <2> links_count 0", "sif <2> dtime 1500000000"],
             r"the root inode is not in use \(deleted\)")):
        os.makedirs(os.path.join(tmp, name))
        d = Damage(os.path.join(tmp, name), untouched_files(), {})
        for request in requests:
            debugfs(d.img, request, write=True)
        with open(d.img, "rb") as f:
            volumes.append((d, r"^EXT2-fs: " + line + "$", f.read()))
    return refused_untouched(args, tmp, volumes, refusal=r"EXT2-fs: the root inode is")


# ---------------------------------------------------------------------------
# The randomised campaign: several volumes, each with victims whose trees
# hold a pointer to metadata, to themselves or past the volume, and a mix
# of calls on them.

SHAPES = {
    # name: (blocks, the slots that are free to plant in)
    "direct": (7, [[9], [IND], [DIND]]),
    "single": (12 + 5, [[IND, 7], [IND, 200], [DIND], [TIND]]),
    "double": (12 + A + 3, [[DIND, 1], [DIND, 0, 5], [DIND, 0, 100], [TIND]]),
}


def file_block_of(path):
    """The first file block the slot path covers."""
    n = path[0]
    if n < IND:
        return n
    span = {IND: 1, DIND: A, TIND: A * A}[n]
    first = {IND: 12, DIND: 12 + A, TIND: 12 + A + A * A}[n]
    for entry in path[1:]:
        first += entry * span
        span //= A
    return first


def campaign_volume(args, tmp, rng, index):
    untouched = {}
    for k in range(rng.randint(4, 8)):
        size = rng.choice([0, 50, 1500, 11 * BS, 40 * BS, 280 * BS])
        untouched["/u%d/f%d" % (k % 3, k)] = pattern(100 + k, size)
    victims = {}
    shapes = {}
    for k in range(rng.randint(4, 7)):
        shape = rng.choice(sorted(SHAPES))
        victims["/v%d" % k] = pattern(200 + k, SHAPES[shape][0] * BS)
        shapes["/v%d" % k] = shape
    # Names that should not be there: entries naming inodes not in use, and
    # second names of empty directories in another directory (with an empty
    # directory to rename over them).
    stale = ["/u%d/gone%d" % (k % 3, k) for k in range(rng.randint(0, 2))]
    aliased = [("/u%d/dir%d" % (k % 3, k), "/u%d/alias%d" % ((k + 1) % 3, k), "/u%d/src%d" % (k % 3, k))
               for k in range(rng.randint(0, 2))]
    damage = Damage(tmp, untouched, dict(victims, **{name: b"" for name in stale}),
                    dirs=[path for entry in aliased for path in (entry[0], entry[2])])
    vol = damage.vol
    script = ["mount 0x%x %s" % (HDA, rng.choice(["-", "-", "check=strict"]))]
    calls = []
    for victim, shape in sorted(shapes.items()):
        kind = rng.choice(["super", "desc", "bbitmap", "ibitmap", "itable", "self", "past"])
        slots = SHAPES[shape][1]
        if kind == "self":
            slots = [p for p in slots if len(p) > 1] or slots
        path = rng.choice(slots)
        group = rng.randrange(vol.groups)
        if kind == "self" and len(path) > 1:
            # The block holding the slot, or one above it.
            value = vol.slot(damage.victims[victim], path[:rng.randint(2, len(path))])[0]
        elif kind == "super" or kind == "desc":
            value = vol.metadata(kind, rng.choice([0, 1, 3]))
        elif kind in ("bbitmap", "ibitmap", "itable", "self"):
            kind = "itable" if kind == "self" else kind
            value = vol.metadata(kind, group, rng.randrange(vol.table_blocks))
        else:
            value = rng.choice([vol.blocks_count, vol.blocks_count + 77, 0xFFFFFFFF])
        first = file_block_of(path)
        size = max(SHAPES[shape][0], first + rng.randint(1, 3)) * BS
        damage.plant(victim, path, value, size=size)
        print("campaign volume %d: %s (%s) slot %s = %d (%s), size %d" % (index, victim, shape, path, value, kind,
                                                                            size))
        mnt = "/mnt" + victim
        ops = []
        for _ in range(rng.randint(1, 3)):
            op = rng.choice(["append", "write", "write", "read", "truncate"])
            if op == "append":
                ops.append("append %s %d okeio" % (mnt, rng.randint(1, 3000)))
            elif op == "write":
                at = rng.choice([first * BS + rng.randrange(BS), rng.randrange(size)])
                ops.append("write %s %d %d okeio" % (mnt, at, rng.randint(1, 2 * BS)))
            elif op == "read":
                at = rng.randrange(size)
                ops.append("read %s %d %d any" % (mnt, at, rng.randint(1, 2 * BS)))
            else:
                ops.append("truncate %s %d ok" % (mnt, rng.randrange(size)))
        if rng.random() < 0.5:
            ops.append("unlink %s ok" % mnt)
        calls.append(ops)
    # Other files' blocks for the stale names: those of files that stay
    # as they are, so that what e2fsck says of them stays the same too.
    owners = [path for path, data in sorted(untouched.items()) if data]
    for name in stale:
        if not owners:
            break
        kind = rng.choice(["deleted", "nomode", "free"])
        owner = rng.choice(owners)
        ino = damage.stale_name(name, kind, damage.file_blocks(owner, rng.randint(1, 3)))
        print("campaign volume %d: %s (inode %d) %s, over blocks of %s" % (index, name, ino, kind, owner))
        mnt = "/mnt" + name
        ops = rng.sample(["unlink %s eio" % mnt, "read %s 0 100 eio" % mnt, "truncate %s 0 eio" % mnt,
                          "append %s 10 eio" % mnt], rng.randint(1, 2))
        calls.append(ops)
    for real, alias, src in aliased:
        ino = damage.alias(real, alias)
        print("campaign volume %d: %s also named %s (inode %d)" % (index, real, alias, ino))
        ops = ["rmdir /mnt%s eio" % alias]
        if rng.random() < 0.5:
            ops.append("rename /mnt%s /mnt%s eio" % (src, alias))
        if rng.random() < 0.5:
            # Removed from its parent, the directory is then deleted and
            # the second name names an inode not in use.
            ops += ["rmdir /mnt%s ok" % real, "rmdir /mnt%s eio" % alias]
        calls.append(ops)
    own = fsck_findings(damage, damage.img)[1]
    # The victims' calls interleaved, each victim's in its order.
    while calls:
        ops = rng.choice(calls)
        script.append(ops.pop(0))
        if not ops:
            calls.remove(ops)
    for line in script:
        print("  " + line)
    rc, text = boot(args, tmp, script, damage.img)
    failures = Failures()
    if rc:
        failures.say("guest run of volume %d" % index)
    judge_log(text, failures, [damage.victims[victim] for victim in shapes])
    judge_volume(damage, failures, own)
    return failures


def campaign(args):
    rng = random.Random(args.campaign)
    failed = 0
    for index in range(args.images):
        with tempfile.TemporaryDirectory(prefix="vemox-ext2-damage-") as tmp:
            failed += 1 if campaign_volume(args, tmp, rng, index) else 0
    print("%d passed, %d failed" % (args.images - failed, failed))
    return 1 if failed else 0


def main():
    p = checker_arguments()
    p.add_argument("--case")
    p.add_argument("--campaign", type=lambda s: int(s, 0))
    p.add_argument("--images", type=int, default=4)
    args = p.parse_args()
    if args.campaign is not None:
        sys.exit(campaign(args))
    with tempfile.TemporaryDirectory(prefix="vemox-ext2-damage-") as tmp:
        if args.case in CASES:
            rc = pointer_case(args, tmp)
        elif args.case == "inodes-per-group":
            rc = inodes_per_group_case(args, tmp)
        elif args.case == "table-marked-free":
            rc = table_marked_free_case(args, tmp)
        elif args.case == "stale-names":
            rc = stale_names_case(args, tmp)
        elif args.case == "stale-names-many-groups":
            rc = stale_names_many_groups_case(args, tmp)
        elif args.case == "dir-alias":
            rc = dir_alias_case(args, tmp)
        elif args.case == "table-overrun":
            rc = table_overrun_case(args, tmp)
        elif args.case == "descriptor-overlap":
            rc = descriptor_overlap_case(args, tmp)
        elif args.case in COPY_OVERLAPS:
            rc = copy_overlap_case(args, tmp)
        elif args.case == "root-inode":
            rc = root_inode_case(args, tmp)
        else:
            print("unknown case", args.case)
            rc = 2
    print("ext2 damage test %s" % ("passed" if rc == 0 else "FAILED"))
    sys.exit(rc)


if __name__ == "__main__":
    main()
