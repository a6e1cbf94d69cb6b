#!/usr/bin/env python3
"""The system-call fuzzer, driven and judged on the host.

Makes the disk the guest works on (hda: an ext2 volume holding damaged
ext2 and ISO 9660 images, damaged module objects, swap areas and the
scratch directory) and a scratch disk (hdc), boots an image with
/tests/fuzz as the first program, and judges the run:

  oops, panic          a fatal kernel line in the serial log
  caught damage        a sock put on its protocol's list twice, or a
                       TIME-WAIT bucket for a sock not TCP's
  hang                 no line from the fuzzer for --stall seconds, or no
                       verdict within --timeout; before QEMU is stopped the
                       kernel's state is asked for through QEMU's monitor
                       (SysRq t, m and p, every processor's registers and
                       every task's kernel stack, with gdb) and printed
  unkillable, locks, modules, mounts, memory, sockets, tcp, disk
                       the guest's own detectors (a ": FAILED" line);
                       tcp: a TCP sock still listed after the settling
                       wait in any state but TIME-WAIT, or in TIME-WAIT
                       60 s later
  e2fsck               e2fsck -fn of hda once the machine is off

Every failure names the seed and the round to replay it with
(--seed and --round; --trace prints each call). The damaged
files are made from the seed as well.

  fuzz_run.py --build DIR --loader LOADER --image kernel-smp [--user]
              [--seed N] [--calls N] [--workers N] [--seconds N] [--avoid LIST]
              [--skip LIST] [--smp N] [--slab-poison]

--skip leaves families of calls out (names as in the summary's "steps by
family" line), to find which family a fault needs.
"""
import argparse
import bisect
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import guest_test  # noqa: E402
from log_lines import LineSplitter  # noqa: E402

RUN_QEMU = os.path.join(HERE, "..", "..", "..", "tools", "run-qemu")
FAKE_TIME = dict(os.environ, E2FSPROGS_FAKE_TIME="1500000000")
# Lines of faults already known, counted in the summary (they do not fail
# the run by themselves).
NOTED = {
    "kmalloc size too large": re.compile(r"kmalloc: Size \(\d+\) too large"),
    "nonatomic kmem_grow": re.compile(r"kmem_grow: Called nonatomically"),
    "loop I/O error": re.compile(r"end_request: I/O error, dev 07:"),
    "md bug": re.compile(r"md: bug in file"),
    "floppy times out": re.compile(r"Getstatus times out"),
    "kfree bad obj": re.compile(r"kfree: Bad obj"),
    "killed for memory": re.compile(r"(Out of memory|VM: killing)"),
}

# A line of the guest's asking for the kernel's memory and task reports
# (SysRq m and t), printed while it waits: a machine whose memory is gone
# with every worker ended can no longer show it by itself.
LOOK = "fuzz: host, look:"

# Lines in which the kernel names damage it caught and refused (a sock put
# on its protocol's list twice, a TIME-WAIT bucket given a sock of another
# protocol): the machine goes on, but each is a fault and fails the run.
CAUGHT = re.compile(r"add_to_prot_sklist: sock \S+ is on the \S+ list already|"
                    r"tcp_time_wait: sock \S+ is not TCP's")


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode:
        sys.exit("fuzz_run: %s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout))
    return r.stdout


# ---- the damaged files -----------------------------------------------------

def ext2_volume(tmp, name, rnd, block):
    tree = os.path.join(tmp, name + "-tree")
    os.makedirs(os.path.join(tree, "dir", "sub"))
    for k in range(6):
        with open(os.path.join(tree, "dir", "f%d" % k), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(rnd.choice((0, 100, 5000, 70000)))))
    os.symlink("dir/f0", os.path.join(tree, "link"))
    os.symlink("x" * 100, os.path.join(tree, "longlink"))
    img = os.path.join(tmp, name)
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", str(block), "-I", "128", "-N", "64", "-m", "0",
         "-O", "none,filetype,sparse_super", "-d", tree, img, "1024k"], env=FAKE_TIME)
    with open(img, "rb") as f:
        return bytearray(f.read())


def damage(data, rnd, start, end, count):
    for _ in range(count):
        at = rnd.randrange(start, min(end, len(data)))
        data[at] = rnd.choice((0, 0xff, rnd.getrandbits(8), data[at] ^ (1 << rnd.randrange(8))))


def damaged_ext2(tmp, rnd, k):
    block = rnd.choice((1024, 1024, 2048, 4096))
    data = ext2_volume(tmp, "v%d" % k, rnd, block)
    kind = k % 4
    if kind == 0:      # superblock fields
        for off, size in ((1024 + 0, 4), (1024 + 4, 4), (1024 + 20, 4), (1024 + 24, 4), (1024 + 32, 4),
                          (1024 + 40, 4), (1024 + 76, 4), (1024 + 88, 2), (1024 + 84, 4)):
            if rnd.random() < 0.3:
                data[off:off + size] = rnd.getrandbits(8 * size).to_bytes(size, "little")
    elif kind == 1:    # group descriptors and bitmaps
        damage(data, rnd, 2048, 2048 + 4 * block, 40)
    elif kind == 2:    # inode table and directories
        damage(data, rnd, 2048, len(data) // 4, 200)
    else:              # anywhere
        damage(data, rnd, 0, len(data), 400)
    # What to do on an error stays "continue": a volume that asks for a
    # panic would end the run by its own wish, not by a fault.
    data[1024 + 60:1024 + 62] = b"\x01\x00"
    return bytes(data)


def iso_image(rnd):
    """A small ISO 9660 volume: a root with a directory and a file, then
    damaged in its descriptors or records."""
    sector = 2048
    img = bytearray(sector * 40)

    def record(extent, size, flags, name):
        n = len(name)
        r = bytearray(33 + n + (1 - n % 2))
        r[0] = len(r)
        r[2:10] = struct.pack("<I", extent) + struct.pack(">I", extent)
        r[10:18] = struct.pack("<I", size) + struct.pack(">I", size)
        r[25] = flags
        r[28:32] = struct.pack("<H", 1) + struct.pack(">H", 1)
        r[32] = n
        r[33:33 + n] = name
        return r

    pvd = bytearray(sector)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[80:88] = struct.pack("<I", 40) + struct.pack(">I", 40)
    pvd[120:124] = struct.pack("<H", 1) + struct.pack(">H", 1)
    pvd[124:128] = struct.pack("<H", 1) + struct.pack(">H", 1)
    pvd[128:132] = struct.pack("<H", sector) + struct.pack(">H", sector)
    root = record(20, sector, 2, b"\x00")
    pvd[156:156 + len(root)] = root
    img[16 * sector:17 * sector] = pvd
    term = bytearray(sector)
    term[0] = 255
    term[1:6] = b"CD001"
    img[17 * sector:18 * sector] = term
    d = record(20, sector, 2, b"\x00") + record(20, sector, 2, b"\x01") + \
        record(21, sector, 2, b"SUB") + record(22, 3000, 0, b"FILE.TXT;1")
    img[20 * sector:20 * sector + len(d)] = d
    sub = record(21, sector, 2, b"\x00") + record(20, sector, 2, b"\x01")
    img[21 * sector:21 * sector + len(sub)] = sub
    img[22 * sector:22 * sector + 3000] = bytes(rnd.getrandbits(8) for _ in range(3000))
    damage(img, rnd, 16 * sector, 16 * sector + 256, rnd.choice((0, 4, 12)))
    damage(img, rnd, 20 * sector, 22 * sector, rnd.choice((4, 20, 60)))
    return bytes(img)


def elf_tables(data):
    """The section headers, as (header offset, type, offset, size, entsize, link)."""
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    out = []
    for i in range(shnum):
        base = shoff + i * shentsize
        stype, = struct.unpack_from("<I", data, base + 4)
        off, size, link = struct.unpack_from("<III", data, base + 16)
        entsize, = struct.unpack_from("<I", data, base + 36)
        out.append((base, stype, off, size, entsize, link))
    return out


def damaged_module(obj, rnd):
    """An object with one field out of its range: a symbol's value past its
    section or its section index past the table, a relocation's place past
    its target or its symbol past the table, a section past the file. The
    loader must refuse each; damage inside the ranges would only make a
    module whose code is wrong, which no loader can tell."""
    data = bytearray(obj)
    sections = elf_tables(data)
    symtabs = [t for t in sections if t[1] == 2 and t[4] == 16 and t[3] >= 32]
    rels = [t for t in sections if t[1] == 9 and t[4] == 8 and t[3] >= 8]
    kind = rnd.randrange(5)
    if kind == 0 and symtabs:
        _, _, off, size, _, _ = symtabs[0]
        sym = off + 16 * rnd.randrange(1, size // 16)
        shndx, = struct.unpack_from("<H", data, sym + 14)
        past = sections[shndx][3] if 0 < shndx < len(sections) else 0
        value = rnd.choice((past + 1 + rnd.randrange(4096), 0xffffffff, 0xfffffff0, 0x7fffffff))
        struct.pack_into("<I", data, sym + 4, value)
    elif kind == 1 and symtabs:
        _, _, off, size, _, _ = symtabs[0]
        sym = off + 16 * rnd.randrange(1, size // 16)
        struct.pack_into("<H", data, sym + 14, rnd.choice((len(sections), len(sections) + 7, 0xfeff)))
    elif kind == 2 and rels:
        _, _, off, size, _, _ = rnd.choice(rels)
        rel = off + 8 * rnd.randrange(size // 8)
        struct.pack_into("<I", data, rel, rnd.choice((0x7ffffff0, 0xfffffffc, 0x100000)))
    elif kind == 3 and rels:
        _, _, off, size, _, _ = rnd.choice(rels)
        rel = off + 8 * rnd.randrange(size // 8)
        info, = struct.unpack_from("<I", data, rel + 4)
        struct.pack_into("<I", data, rel + 4, (rnd.choice((0xffff, 0xffffff, 5000)) << 8) | (info & 0xff))
    else:
        base = rnd.choice(sections[1:])[0]
        field = rnd.choice((16, 20))
        struct.pack_into("<I", data, base + field, rnd.choice((len(data) + 1, 0xfffffff0, 0x7fffffff)))
    return bytes(data)


def swap_header(pages):
    """A good version-2 header page for an area of pages slots, none bad,
    whose unread bytes are not zero."""
    page = bytearray(b"\xa5" * 4096)
    page[1024:1036] = struct.pack("<III", 1, pages, 0)
    page[4086:4096] = b"SWAPSPACE2"
    return bytes(page)


def swap_area(rnd, pages, good):
    data = bytearray(rnd.getrandbits(8) for _ in range(pages * 4096))
    data[1024:1036] = struct.pack("<III", 1, pages - 1 if good else rnd.getrandbits(32), 0 if good else rnd.getrandbits(12))
    data[4086:4096] = b"SWAPSPACE2"
    return bytes(data)


def make_disks(tmp, args, rnd):
    stage = os.path.join(tmp, "stage")
    images = os.path.join(stage, "img")
    os.makedirs(images)
    for k in range(args.ext2_images):
        with open(os.path.join(images, "e%02d.img" % k), "wb") as f:
            f.write(damaged_ext2(tmp, rnd, k))
    for k in range(4):
        with open(os.path.join(images, "i%02d.iso" % k), "wb") as f:
            f.write(iso_image(rnd))
    with open(os.path.join(images, "g00.img"), "wb") as f:
        junk = bytearray(rnd.getrandbits(8) for _ in range(256 * 1024))
        junk[1080:1082] = b"\x53\xef"
        f.write(junk)
    obj = os.path.join(args.build, "tests", "modules", args.image, "testmod.o")
    if os.path.exists(obj):
        with open(obj, "rb") as f:
            clean = f.read()
        for k in range(6):
            with open(os.path.join(images, "m%02d.o" % k), "wb") as f:
                f.write(damaged_module(clean, rnd))
    for k, good in enumerate((True, False, False)):
        with open(os.path.join(images, "s%02d.swap" % k), "wb") as f:
            f.write(swap_area(rnd, 32, good))
    # A good header over slots that are all holes (mke2fs makes a hole of
    # every block of zeros): swapon refuses it.
    with open(os.path.join(images, "s03.swap"), "wb") as f:
        f.write(swap_header(32) + bytes(31 * 4096))
    # The swap file: no block a hole, so that swapon takes it. mkswap
    # leaves blocks of zeros in the header page, so the header is ours.
    swap = os.path.join(stage, "swapfile")
    with open(swap, "wb") as f:
        f.write(swap_header(1024) + b"\xa5" * (1023 * 4096))
    hda = os.path.join(tmp, "hda.img")
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
         "-O", "none,filetype,sparse_super", "-d", stage, hda, "48m"], env=FAKE_TIME)
    hdc = os.path.join(tmp, "hdc.img")
    run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-m", "0",
         "-O", "none,filetype,sparse_super", hdc, "8m"], env=FAKE_TIME)
    return hda, hdc


# ---- the state of a hung machine -------------------------------------------

class Monitor:
    """QEMU's human monitor on a Unix socket: one command at a time, its
    answer read up to the next prompt."""
    PROMPT = b"(qemu) "

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.read_answer()

    def read_answer(self):
        data = b""
        while not data.endswith(self.PROMPT):
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        # The monitor's line editor echoes and redraws with escapes.
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", data.decode("latin-1")).replace("\r", "")
        return text[:-len(self.PROMPT)] if text.endswith(self.PROMPT.decode()) else text

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        answer = self.read_answer()
        # The echo of the command comes first.
        return answer.split("\n", 1)[1] if "\n" in answer else answer


def without_parameters(name):
    """A demangled function's name without its parameter list."""
    depth = 0
    for k in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[k], 0)
        if depth == 0:
            return name[:k] if name.endswith(")") else name
    return name


class Symbols:
    """The kernel's functions from its ELF file, for the addresses of a
    register or task dump."""

    def __init__(self, elf):
        self.starts, self.names = [], []
        self.text = (0, 0)
        try:
            out = subprocess.run(["nm", "-n", "-C", elf], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True).stdout
        except OSError:
            return
        ends = {}
        for line in out.splitlines():
            f = line.split(None, 2)
            if len(f) == 3 and f[1] in "tTwW":
                self.starts.append(int(f[0], 16))
                self.names.append(without_parameters(f[2]))
            if len(f) == 3 and f[2] in ("_stext", "_etext"):
                ends[f[2]] = int(f[0], 16)
        self.text = (ends.get("_stext", 0), ends.get("_etext", 0))

    def name(self, addr):
        if not self.text[0] <= addr < self.text[1]:
            return None
        k = bisect.bisect_right(self.starts, addr) - 1
        return "%s+0x%x" % (self.names[k], addr - self.starts[k]) if k >= 0 else None

    def annotate(self, line):
        """The line with every kernel text address in it followed by its function."""
        def sub(m):
            name = self.name(int(m.group(0), 16))
            return m.group(0) + (" <%s>" % name if name else "")
        return re.sub(r"\b(?:0x)?[cC][0-9a-fA-F]{7}\b", sub, line)


def words(mon, addr, count):
    """count words of the kernel's memory from addr, read through the monitor."""
    out = []
    for line in mon.command("x /%dwx 0x%x" % (count, addr)).split("\n"):
        if ":" in line:
            out += [int(w, 16) for w in line.split(":", 1)[1].split()]
    return out


def cpu_stacks(mon, registers, symbols):
    """The kernel functions whose return addresses lie on each stopped
    processor's stack, from its stack pointer to the top of its 8 KB
    kernel stack: the calls an interrupt or a loop with interrupts off was
    caught in, which a task's saved stack does not show."""
    lines = []
    cpu = None
    for l in registers:
        m = re.match(r"\s*CPU#(\d+)", l)
        if m:
            cpu = m.group(1)
        m = re.search(r"ESP=([0-9a-f]{8})", l)
        if not m:
            continue
        esp = int(m.group(1), 16)
        if esp < 0xc0000000:
            continue  # in user mode: no kernel stack to show
        top = (esp | 0x1fff) + 1
        calls = [symbols.name(w) for w in words(mon, esp, (top - esp) // 4)]
        lines.append("CPU#%s: %s" % (cpu, " < ".join(c for c in calls if c)))
    return lines


def task_stacks(mon, elf, symbols):
    """Every task of the kernel's table: its name, process id, state and
    the kernel functions whose return addresses lie on its stack above the
    saved stack pointer, innermost first (stale ones among them, as any
    scan of a stack gives). The record's layout comes from the kernel's
    debugging information, through gdb; without gdb there is no list."""
    fields = {"esp": "&((task_struct*)0)->thread.esp", "pid": "&((task_struct*)0)->pid",
              "comm": "&((task_struct*)0)->comm", "state": "&((task_struct*)0)->state",
              "tasks": "sizeof(task)/sizeof(task[0])", "table": "&task", "size": "sizeof(task_union)"}
    try:
        out = subprocess.run(["gdb", "-batch", "-nx", elf] + sum((["-ex", "print/d " + e] for e in fields.values()), []),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ["(no gdb: no task stacks)"]
    values = re.findall(r"^\$\d+ = (?:\(.*?\) )?(-?\d+)", out, re.M)
    if len(values) != len(fields):
        return ["(gdb did not give the task record's layout)"]
    at = dict(zip(fields, (int(v) & 0xffffffff for v in values)))
    table_end = at["table"] + 4 * at["tasks"]
    lines = []
    for p in words(mon, at["table"], at["tasks"]):
        # Free slots link to one another inside the table.
        if p < 0xc0000000 or at["table"] <= p < table_end:
            continue
        rec = words(mon, p, at["size"] // 4)
        if len(rec) * 4 != at["size"]:
            continue
        raw = b"".join(w.to_bytes(4, "little") for w in rec)
        comm = raw[at["comm"]:at["comm"] + 16].split(b"\0")[0].decode("latin-1")
        esp = rec[at["esp"] // 4]
        state = rec[at["state"] // 4]
        calls = []
        if p < esp < p + at["size"]:
            for w in rec[(esp - p) // 4:]:
                name = symbols.name(w)
                if name:
                    calls.append(name)
        lines.append("%s (pid %d, state %d): %s" % (comm, rec[at["pid"] // 4], state, " < ".join(calls)))
    return lines


def send_sysrq(mon, keys, read_log):
    for key in keys:
        mon.command("sendkey alt-sysrq-" + key)
        # The dump goes out on the serial line at its own pace.
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            read_log()
            time.sleep(0.2)


def ask_state(monitor_path, keys, read_log, elf, symbols):
    """What the hung kernel says of itself: the SysRq keys sent through
    the monitor (the task list, the memory, the registers where the
    keyboard interrupt found the processor), then, read by QEMU, which
    holds even when the kernel no longer takes interrupts: every
    processor's registers and every task's stack. read_log() takes in
    the serial log's new lines; the rest is returned as lines."""
    try:
        mon = Monitor(monitor_path)
        send_sysrq(mon, keys, read_log)
        mon.command("stop")
        registers = [l for l in mon.command("info registers -a").split("\n")
                     if re.match(r"\s*(CPU#|EAX|ESI|EIP|CR0)", l)]
        return (registers + ["each processor's stack where it stopped:"] + cpu_stacks(mon, registers, symbols) +
                ["the tasks' stacks:"] + task_stacks(mon, elf, symbols))
    except OSError as e:
        return ["(the monitor did not answer: %s)" % e]


# ---- the run -----------------------------------------------------------------

def boot(args, hda, hdc, log_path):
    env = ["seed:0x%x" % args.seed, "calls:%d" % args.calls, "workers:%d" % args.workers,
           "seconds:%d" % args.seconds, "image:%s" % args.image, "round:%d" % args.round]
    if args.user:
        env.append("user:1")
    if args.avoid:
        env.append("avoid:%s" % args.avoid)
    if args.skip:
        env.append("skip:%s" % args.skip)
    if args.trace:
        env.append("trace:1")
    cmd = [sys.executable, RUN_QEMU, "--build", args.build, "--loader", args.loader,
           os.path.join(args.build, args.image), "-m", str(args.memory), "--smp", str(args.smp),
           "--initrd", os.path.join(args.build, "images", "root.img.gz"),
           "--drive", "file=%s,format=raw,if=ide,index=0" % hda,
           "--drive", "file=%s,format=raw,if=ide,index=2" % hdc,
           "--append", "root=/dev/ram0 init=/tests/fuzz FUZZ=" + "/".join(env), "--log", log_path]
    if args.slab_poison:
        cmd += ["--append", "slab_poison"]
    if args.image == "kernel-enterprise":
        cmd += ["--cpu", "pentium2"]
    # The monitor, asked for the machine's state when the fuzzer falls silent.
    monitor_path = os.path.join(os.path.dirname(log_path), "monitor")
    cmd += ["--", "-monitor", "unix:%s,server=on,wait=off" % monitor_path]
    print("fuzz_run: " + " ".join(cmd), flush=True)
    judge = guest_test.Judge([], None, True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    started = last = time.monotonic()
    lines = LineSplitter()
    text = b""
    result = None
    decided = None
    state = None
    hung_at = None
    looks = []
    try:
        with open(log_path, "ab+") as log:
            log.seek(0)

            def read_log():
                nonlocal text, last
                chunk = log.read()
                if chunk:
                    text += chunk
                    for line in lines.feed(chunk):
                        if line.startswith("fuzz"):
                            last = time.monotonic()
                        if line.startswith(LOOK):
                            looks.append(line)
                        judge.line(line)
                return chunk

            while True:
                exited = proc.poll() is not None
                chunk = read_log()
                now = time.monotonic()
                if judge.result:
                    decided = decided or now
                    if judge.result[0] or now - decided > 3 or exited:
                        result = judge.result
                        break
                elif exited and not chunk:
                    result = (False, "QEMU exited before the verdict")
                    break
                elif looks:
                    # The guest waits while the kernel's own memory and
                    # task reports are asked for; it goes on by itself.
                    looks.clear()
                    try:
                        mon = Monitor(monitor_path)
                        send_sysrq(mon, "mt", read_log)
                        mon.sock.close()
                    except OSError as e:
                        print("fuzz_run: the monitor did not answer: %s" % e, flush=True)
                elif now - last > args.stall:
                    result = (False, "hang: no line from the fuzzer for %d s" % args.stall)
                    break
                elif now - started > args.timeout:
                    result = (False, "hang: no verdict after %d s" % args.timeout)
                    break
                time.sleep(0.1)
            if "hang" in result[1]:
                hung_at = len(text)
                elf = os.path.join(args.build, args.image + ".elf")
                symbols = Symbols(elf)
                read = ask_state(monitor_path, "tmp", read_log, elf, symbols)
                said = text[hung_at:].decode("latin-1").replace("\r", "").split("\n")
                state = [symbols.annotate(l) for l in said + read if l.strip()]
    finally:
        guest_test.stop(proc)
    # The log as it stood when the fuzzer fell silent; the state apart.
    return result, text[:hung_at].decode("latin-1").replace("\r", ""), state


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--loader", required=True)
    p.add_argument("--image", default="kernel-smp")
    p.add_argument("--user", action="store_true", help="workers without root's rights")
    p.add_argument("--seed", type=lambda s: int(s, 0), default=None, help="default: from the clock, printed")
    p.add_argument("--round", type=int, default=0, help="first round (to replay one)")
    p.add_argument("--calls", type=int, default=400, help="calls per worker and round")
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--seconds", type=int, default=0, help="rounds go on this long (0: one round)")
    p.add_argument("--memory", type=int, default=64)
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--slab-poison", action="store_true",
                   help="boot with slab_poison: a write to a freed object, or a second free, oopses")
    p.add_argument("--ext2-images", type=int, default=12)
    p.add_argument("--avoid", default="", help="known faults to steer round (see /tests/fuzz)")
    p.add_argument("--skip", default="", help="families of calls left out, comma-separated")
    p.add_argument("--trace", action="store_true", help="the guest prints every call")
    p.add_argument("--stall", type=int, default=180, help="seconds without a fuzzer line that make a hang")
    p.add_argument("--timeout", type=int, default=0, help="default: --seconds plus a margin")
    p.add_argument("--keep", help="keep the serial log and the disks in this directory")
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().getrandbits(32)
    if not args.timeout:
        args.timeout = args.seconds + 600
    priv = "unprivileged" if args.user else "root"
    print("fuzz_run: %s, %s, seed 0x%x" % (args.image, priv, args.seed), flush=True)
    rnd = random.Random(args.seed)
    tmp = tempfile.mkdtemp(prefix="vemox-fuzz-")
    try:
        hda, hdc = make_disks(tmp, args, rnd)
        log_path = os.path.join(tmp, "serial.log")
        result, log, state = boot(args, hda, hdc, log_path)
        lines = log.split("\n")
        failures = []
        if not result[0]:
            failures.append(result[1])
        failures += [l for l in lines if l.endswith(": FAILED")]
        failures += ["the kernel caught: " + l for l in lines if CAUGHT.search(l)]
        if "hang" not in result[1]:
            r = subprocess.run(["e2fsck", "-fn", hda], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode:
                failures.append("e2fsck -fn of hda: exit status %d\n%s" % (r.returncode, r.stdout[-3000:]))
            else:
                print("fuzz_run: e2fsck -fn of hda: clean")
        summary = [l for l in lines if l.startswith("fuzz: summary") or l.startswith("fuzz: steps") or l.startswith("fuzz: detector")
                   or l.startswith("fuzz: memory") or "can touch" in l and l.startswith("fuzz:")]
        rounds = [l for l in lines if l.startswith("fuzz: round") and "/round:" in l]
        print("\n".join(summary))
        for name, rx in NOTED.items():
            n = sum(1 for l in lines if rx.search(l))
            if n:
                print("fuzz_run: noted %d line(s) of %s" % (n, name))
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for f in ("serial.log", "hda.img", "hdc.img"):
                shutil.copy(os.path.join(tmp, f), args.keep)
        if failures:
            print("----- the last 60 lines of the serial log -----")
            print("\n".join([l for l in lines if l.strip()][-60:]))
            if state:
                print("----- the kernel's state at the hang (SysRq t, m, p; registers and stacks read by QEMU) -----")
                print("\n".join(state))
            for f in failures:
                print("fuzz_run FAILED: " + f)
            print("fuzz_run: replay with --image %s%s --seed 0x%x --round %s" %
                  (args.image, " --user" if args.user else "", args.seed,
                   rounds[-1].split("/round:")[1].rstrip(")") if rounds else "0"))
            return 1
        print("fuzz_run: passed (%s, %s, seed 0x%x)" % (args.image, priv, args.seed))
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
