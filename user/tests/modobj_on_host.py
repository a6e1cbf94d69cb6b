#!/usr/bin/env python3
"""The module loader's relocation equals the host linker's: each test module
object is laid out and relocated by the loader's linking half (run under the
user-mode emulator) at a base address, and linked by `ld -m elf_i386` with
every loaded section at the same address and the same values for its
undefined symbols; the bytes of every section must agree.

    modobj_on_host.py QEMU_I386 MODOBJ_DUMP OBJECT...
"""
import os
import struct
import subprocess
import sys
import tempfile

BASE = 0xC8801000


def undefined(obj):
    out = subprocess.run(["nm", "-u", obj], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def elf_sections(path):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    raw = [struct.unpack_from("<IIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = raw[shstrndx][4]
    out = {}
    for name, typ, flags, addr, offset, size in raw:
        n = data[strtab + name:data.index(b"\0", strtab + name)].decode()
        out[n] = (typ, addr, data[offset:offset + size] if typ != 8 else bytes(size))
    return out


def check(qemu, dump, obj, tmp):
    name = os.path.basename(obj)[:-2]
    syms = {s: 0xC0100000 + 0x40 * i for i, s in enumerate(undefined(obj)) if s != "vemox_this_module"}
    image_path = os.path.join(tmp, name + ".img")
    r = subprocess.run([qemu, dump, obj, name, hex(BASE), image_path] +
                       ["%s=%#x" % kv for kv in syms.items()], capture_output=True, text=True)
    if r.returncode != 0:
        return "%s: the loader failed: %s" % (name, r.stderr)
    image = open(image_path, "rb").read()
    placed = []
    for line in r.stdout.splitlines():
        _, offset, size, section = line.split(" ", 3)
        placed.append((int(offset), int(size), section))
    script = ["SECTIONS {"]
    for i, (offset, size, section) in enumerate(placed):
        script.append("  .s%d %#x : { *(%s) }" % (i, BASE + offset, section))
    script.append("  /DISCARD/ : { *(.note.*) *(.comment) }")
    script.append("}")
    lds = os.path.join(tmp, name + ".lds")
    open(lds, "w").write("\n".join(script) + "\n")
    out = os.path.join(tmp, name + ".elf")
    cmd = ["ld", "-m", "elf_i386", "-z", "noexecstack", "--no-warn-rwx-segments", "-T", lds,
           "--defsym", "vemox_this_module=%#x" % BASE, "-o", out, obj]
    for s, v in syms.items():
        cmd += ["--defsym", "%s=%#x" % (s, v)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        return "%s: ld failed: %s" % (name, r.stderr)
    linked = elf_sections(out)
    faults = []
    for i, (offset, size, section) in enumerate(placed):
        typ, addr, data = linked[".s%d" % i]
        if addr != BASE + offset or len(data) != size:
            faults.append("%s %s: at %#x size %d, ld %#x size %d" % (name, section, BASE + offset, size,
                                                                   addr, len(data)))
        elif data != image[offset:offset + size]:
            faults.append("%s %s: the bytes differ" % (name, section))
    print("%s: %d sections compared" % (name, len(placed)))
    return "\n".join(faults)


def main():
    qemu, dump, objs = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        faults = [f for f in (check(qemu, dump, o, tmp) for o in objs) if f]
    if faults:
        print("\n".join(faults))
        return 1
    print("the loader agrees with the host linker")
    return 0


if __name__ == "__main__":
    sys.exit(main())
