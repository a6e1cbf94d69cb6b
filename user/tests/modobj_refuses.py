#!/usr/bin/env python3
"""The module loader refuses damaged objects and names the field: each case
edits one field of a test module object (a symbol past its section, an
entry point outside code, a relocation outside its target, relocations
for a section that is not loaded, a section or name outside the file or
its table), and the loader's linking half, run
under the user-mode emulator, must fail with a message naming that field.
The object as built must still link.

    modobj_refuses.py QEMU_I386 MODOBJ_DUMP OBJECT
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

SHDR = 40
SYM = 16


class Obj:
    def __init__(self, data):
        self.data = bytearray(data)
        self.shoff, = struct.unpack_from("<I", data, 32)
        self.shnum, self.shstrndx = struct.unpack_from("<HH", data, 48)

    def sh(self, i):
        return list(struct.unpack_from("<10I", self.data, self.shoff + i * SHDR))

    def set_sh(self, i, field, value):
        struct.pack_into("<I", self.data, self.shoff + i * SHDR + 4 * field, value)

    def section(self, name):
        strtab = self.sh(self.shstrndx)[4]
        for i in range(self.shnum):
            n = self.sh(i)[0]
            if self.data[strtab + n:self.data.index(b"\0", strtab + n)].decode() == name:
                return i
        raise KeyError(name)

    def symbol(self, name):
        """Byte offset of the named symbol's record."""
        st = self.sh(self.section(".symtab"))
        strings = self.sh(st[6])[4]
        for k in range(1, st[5] // SYM):
            at = st[4] + k * SYM
            n, = struct.unpack_from("<I", self.data, at)
            if self.data[strings + n:self.data.index(b"\0", strings + n)].decode() == name:
                return at
        raise KeyError(name)

    def set_u32(self, at, value):
        struct.pack_into("<I", self.data, at, value)

    def set_u16(self, at, value):
        struct.pack_into("<H", self.data, at, value)


def first_rel(o, name):
    return o.sh(o.section(name))[4]


# (what, edit, message the loader must give)
CASES = [
    ("init past the end of its section, wrapping",
     lambda o: o.set_u32(o.symbol("vemox_module_init") + 4, 0xFFFFFFFF),
     r"symbol vemox_module_init: st_value 0xffffffff outside section \.text"),
    ("a symbol just past its section",
     lambda o: o.set_u32(o.symbol("vemox_module_cleanup") + 4, o.sh(o.section(".text"))[5] + 1),
     r"symbol vemox_module_cleanup: st_value 0x[0-9a-f]+ outside section \.text"),
    ("init at the very end of the code",
     lambda o: o.set_u32(o.symbol("vemox_module_init") + 4, o.sh(o.section(".text"))[5]),
     r"symbol vemox_module_init: st_value 0x[0-9a-f]+ is not inside the code of section \.text"),
    ("init in data",
     lambda o: o.set_u16(o.symbol("vemox_module_init") + 14, o.section(".data")) or
     o.set_u32(o.symbol("vemox_module_init") + 4, 0),
     r"symbol vemox_module_init: st_value 0x0 is not inside the code of section \.data"),
    ("a symbol in no section",
     lambda o: o.set_u16(o.symbol("vemox_module_cleanup") + 14, 0x40),
     r"symbol vemox_module_cleanup: st_shndx 64 names no section"),
    ("a symbol name outside the string table",
     lambda o: o.set_u32(o.symbol("vemox_module_cleanup"), 0x7FFFFFF0),
     r"symbol \d+: st_name 0x7ffffff0 outside the string table"),
    ("a relocation past its target",
     lambda o: o.set_u32(first_rel(o, ".rel.text"), o.sh(o.section(".text"))[5] - 3),
     r"relocation 0 of \.rel\.text: r_offset 0x[0-9a-f]+ outside \.text"),
    ("a relocation far outside its target",
     lambda o: o.set_u32(first_rel(o, ".rel.data"), 0xFFFFFFFE),
     r"relocation 0 of \.rel\.data: r_offset 0xfffffffe outside \.data"),
    ("a relocation's symbol outside the table",
     lambda o: o.set_u32(first_rel(o, ".rel.text") + 4, 0x7FFF01),
     r"r_info symbol 32767 outside the symbol table"),
    ("relocations for no section",
     lambda o: o.set_sh(o.section(".rel.text"), 7, 99),
     r"section \.rel\.text: sh_info 99 names no section"),
    ("relocations for the null section",
     lambda o: o.set_sh(o.section(".rel.text"), 7, 0),
     r"section \.rel\.text: sh_info 0 names no section to relocate"),
    ("relocations for a section that is not loaded",
     lambda o: o.set_sh(o.section(".rel.text"), 7, o.section(".symtab")),
     r"section \.rel\.text: sh_info \d+ names \.symtab, which is not loaded \(no SHF_ALLOC\)"),
    ("symbol names in no section",
     lambda o: o.set_sh(o.section(".symtab"), 6, 99),
     r"section \.symtab: sh_link 99 names no section"),
    ("a section name outside the names",
     lambda o: o.set_sh(o.section(".data"), 0, 0x10000),
     r"section \d+: sh_name 0x10000 outside the section names"),
    ("a section beyond the file",
     lambda o: o.set_sh(o.section(".rodata"), 4, 0x7FFFFF00),
     r"section beyond the end of the file"),
    ("a section whose alignment wraps the layout",
     lambda o: o.set_sh(o.section(".data"), 8, 0x80000000),
     r"section \.data: sh_size 0x40 or sh_addralign 0x80000000 too large"),
]


def undefined(obj):
    """Made-up kernel addresses for the object's undefined symbols."""
    out = subprocess.run(["nm", "-u", obj], check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    return ["%s=%#x" % (n, 0xC0100000 + 0x40 * i) for i, n in enumerate(names) if n != "vemox_this_module"]


def run(qemu, dump, obj, tmp, syms):
    out = os.path.join(tmp, "image")
    r = subprocess.run([qemu, dump, obj, "testmod", "0xc8801000", out] + syms, capture_output=True, text=True)
    return r.returncode, r.stderr.strip()


def main(argv):
    qemu, dump, obj = argv
    original = open(obj, "rb").read()
    failures = []
    with tempfile.TemporaryDirectory(prefix="modobj-") as tmp:
        syms = undefined(obj)
        rc, err = run(qemu, dump, obj, tmp, syms)
        if rc:
            failures.append("the object as built: %s" % err)
        for what, edit, message in CASES:
            o = Obj(original)
            edit(o)
            path = os.path.join(tmp, "damaged.o")
            open(path, "wb").write(o.data)
            rc, err = run(qemu, dump, path, tmp, syms)
            if rc != 1 or not re.search(message, err):
                failures.append("%s: status %d, message [%s], wanted /%s/" % (what, rc, err, message))
    for f in failures:
        print("modobj check FAILED:", f)
    print("%d cases, %d failed" % (len(CASES) + 1, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
