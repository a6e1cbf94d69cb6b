#!/usr/bin/env python3
"""Writes the malformed ELF programs of the exec suite into a directory:
each is refused by the loader, before or after the point where the old
program is gone."""
import struct
import sys

PT_LOAD, PT_INTERP = 1, 3
# movl $1, %eax; movl $42, %ebx; int $0x80: exit(42)
EXIT_42 = bytes([0xB8, 1, 0, 0, 0, 0xBB, 42, 0, 0, 0, 0xCD, 0x80])


def elf(phdrs, phentsize=32, phnum=None, tail=b"", entry=0x08048000):
    phoff = 52
    body = b"".join(struct.pack("<8I", *p) for p in phdrs)
    head = struct.pack("<16sHHIIIIIHHHHHH",
                       b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 3, 1, entry,
                       phoff, 0, 0, 52, phentsize,
                       len(phdrs) if phnum is None else phnum, 0, 0, 0)
    return head + body + tail


def interp(name):
    data = name.encode()
    off = 52 + 32
    return elf([(PT_INTERP, off, 0, 0, len(data), len(data), 4, 1)], tail=data)


def main(out):
    files = {
        # The second segment reaches past the top of user space: the mapping
        # fails after the old program was thrown away. Run anyway, the
        # program would exit with status 42.
        "bad-segment": elf([(PT_LOAD, 0, 0x08048000, 0, 0x100, 0x100, 5, 0x1000),
                            (PT_LOAD, 0, 0xBFFFF000, 0, 0x3000, 0x3000, 6, 0x1000)],
                           tail=EXIT_42 + b"\0" * 0x100, entry=0x08048000 + 52 + 2 * 32),
        "bad-phentsize": elf([(PT_LOAD, 0, 0x08048000, 0, 0x100, 0x100, 5, 0x1000)], phentsize=56),
        "many-phdrs": elf([(PT_LOAD, 0, 0x08048000, 0, 0x100, 0x100, 5, 0x1000)], phnum=2049),
        "interp-missing": interp("/no/such/interpreter\0"),
        "interp-short": interp("\0"),
        "interp-not-a-program": interp("/tests/exec.d/text\0"),
    }
    for name, data in files.items():
        with open("%s/%s" % (out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
