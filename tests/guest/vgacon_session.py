#!/usr/bin/env python3
"""The virtual console on the VGA text screen, seen from the host.

Boots an image with "console=tty0 console=ttyS0" and a monitor socket,
types /tests/vgacon commands into the shell on the serial console (each
writes one case's bytes to /dev/tty1 and prints the console's replies),
then reads the screen out of video memory (pmemsave of 0xB8000) and, for
colours, what is shown (screendump).

- start-up: "Console: colour VGA+ 80x25" and the kernel messages are in
  the serial log and in video memory;
- the VT102 core (moves, erase, insert/delete, regions, origin mode, wrap,
  tabs, SGR, save/restore) against an independent emulator fed the same
  bytes on the host (python3-pyte): characters, cursor and the attributes
  of written cells;
- character sets, UTF-8, control glyphs, long parameter lists, replies and
  the palette against the console's own tables;
- with hardware scrolling, 200 lines wrap video memory and the last 25 are
  the ones shown; with "no-scroll" the text stays at 0xB8000.

    vgacon_session.py --timeout S [--scroll] -- RUN-QEMU-ARGUMENTS...
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import shell_session  # noqa: E402
from shell_session import PROMPT, RUN_QEMU, boot_session  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402
from scratch import finish, scratch_dir  # noqa: E402
COLS, ROWS = 80, 25


def load_pyte():
    try:
        import pyte  # noqa: F401
    except ImportError:
        # The distribution's package, when another interpreter runs us.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import pyte  # noqa: F401
        except ImportError:
            return None
    import pyte
    return pyte


def cells(mem, origin=0):
    """80x25 (glyph, attribute) pairs from video memory at byte offset origin."""
    out = []
    for r in range(ROWS):
        row = []
        for c in range(COLS):
            i = origin + (r * COLS + c) * 2
            row.append((mem[i], mem[i + 1]))
        out.append(row)
    return out


def text_of(row):
    return "".join(chr(g) if 32 <= g < 127 else "." for g, _ in row)


# The VT102 core, each case from a reset screen. Bytes only in ASCII.
CORE = [
    ("moves",
     b"\x1b[5;10Ha\x1b[3Ab\x1b[2Bc\x1b[4Cd\x1b[3De\x1b[0Af\x1b[999999999Bg"
     b"\x1b[Gh\x1b[40Gi\x1b[7dj\x1b[2Ek\x1b[Fl\x1b[12;70fm\x1b[99;99Hn\x1b[4294967295Co"
     b"\x1b[1;1Hp\x1b[Dq\x1b[Ar\x1b[2;2H\x08s\x08\x08\x08t"),
    ("erase",
     b"\x1b#8\x1b[2;3Hmark\x1b[3;40H\x1b[K\x1b[5;40H\x1b[1K\x1b[7;40H\x1b[2K\x1b[9;10H\x1b[5X"
     b"\x1b[11;75H\x1b[20X\x1b[14;30H\x1b[1J\x1b[20;50H\x1b[J"),
    ("insert-delete",
     b"\x1b#8" + b"".join(b"\x1b[%d;1H%c%02d" % (r + 1, 97 + r, r) for r in range(25)) +
     b"\x1b[2;2H\x1b[3@\x1b[3;2H\x1b[4P\x1b[4;75H\x1b[20@\x1b[5;78H\x1b[9P"
     b"\x1b[8;1H\x1b[2L\x1b[12;1H\x1b[3M\x1b[25;1H\x1b[L\x1b[25;1H\x1b[M"
     b"\x1b[6;3H\x1b[4hXYZ\x1b[4lQ"),
    ("regions",
     b"".join(b"\x1b[%d;1Hl%02d" % (r + 1, r) for r in range(25)) +
     b"\x1b[5;15r\x1b[15;1H\nA\nB\x1b[5;1H\x1bMC\x1bMD\x1b[10;1H\x1b[2LE\x1b[11;1He\x1b[7;1H\x1b[3MF"
     b"\x1b[13;1Hx\x1b[14;1Hy\x1b[15;1Hz\x1b[15;3H\x1bDG\x1b[1;25r\x1b[25;1H\nI"),
    ("origin",
     b"\x1b[8;18r\x1b[?6h\x1b[1;1Ha\x1b[5;5Hb\x1b[11;79Hc\x1b[1;1H\x1b[5Ad\x1b[20Be"
     b"\x1b[?6l\x1b[1;1Hf\x1b[25;1Hg\x1b[1;25r\x1b[?6h\x1b[25;80Hh\x1b[?6l"),
    ("wrap",
     b"\x1b[2;1H" + b"0123456789" * 8 + b"\x1b[4;75Habcdefghijkl\x1b[?7l\x1b[6;75Habcdefghijkl"
     b"\x1b[?7h\x1b[8;79Hxy\x08z\x1b[25;75Hvwxyz12\x1b[10;80HQ"),
    ("tabs",
     b"a\tb\tc\x1b[2;1H\x1b[3g\tnone\x1b[3;1Hx\x1b[5G\x1bH\x1b[20G\x1bH\x1b[4;1H\ty\tz\tw"
     b"\x1b[5;1H\x1b[5G\x1b[g\x1b[1G\ts\x1b[6;78H\tT\tU\x1bc\x1b[7;70H\t\tV"),
    ("sgr",
     b"\x1b[31mr\x1b[32;44mg\x1b[1mB\x1b[22mn\x1b[4mu\x1b[24m\x1b[7mv\x1b[27m"
     b"\x1b[0m\x1b[37;40mw\x1b[1;33;45my\x1b[0m\x1b[2;1H\x1b[36;41m\x1b[7mR\x1b[0;34mb\x1b[49mc\x1b[39md"
     b"\x1b[3;1H\x1b[1;4;7mall\x1b[mdef\x1b[35;1m\x1b[46mx\x1b[mz"),
    ("save-restore",
     b"\x1b[5;10H\x1b[1;32mS\x1b7\x1b[0m\x1b[20;20HT\x1b8U"
     b"\x1b[1;1H\x1b7\x1b[33mY\x1b[3;3r\x1b8Z"),
    ("scroll",
     b"".join(b"s%02d\r\n" % i for i in range(40)) + b"\x1b[3;20r\x1b[20;1H" +
     b"".join(b"\nregion %d" % i for i in range(5))),
    ("erase-keeps-cursor", b"\x1b[12;34Hab\x1b[2Jc"),
]


def expected_attr(ch):
    """The console's attribute byte for a pyte character (colour display)."""
    names = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
    table = [0, 4, 2, 6, 1, 5, 3, 7]
    fg = 7 if ch.fg == "default" else table[names.index(ch.fg)]
    bg = 0 if ch.bg == "default" else table[names.index(ch.bg)]
    a = (bg << 4) | fg
    if ch.underscore:
        a = (a & 0xF0) | 0x0F
    if ch.reverse:
        a = (a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4)
    if getattr(ch, "blink", False):
        a ^= 0x80
    if ch.bold:
        a ^= 0x08
    return a


def parse_report(reply):
    """The last cursor report of a reply: (row, column), 1-based."""
    i = reply.rfind(b"\x1b[")
    body = reply[i + 2:-1].decode()
    r, c = body.split(";")
    return int(r), int(c)


class Session(shell_session.Session):
    def shell(self, line, expect):
        self.c.type(line)
        self.pos = self.c.wait_for(expect, self.pos)
        return self.c.text[:self.pos]

    def write_case(self, data):
        self.c.type("/tests/vgacon " + data.hex())
        end = self.c.wait_for(r"reply ([0-9a-f]*)\n", self.pos)
        text = self.c.text[self.pos:end]
        self.pos = end
        self.pos = self.c.wait_for(PROMPT, self.pos)
        hexreply = text[text.rindex("reply ") + 6:].strip()
        return bytes.fromhex(hexreply)

    def screen(self):
        return cells(self.m.memory(0xB8000, 32768, self.work))


def run_core(s, pyte):
    for name, body in CORE:
        data = b"\x1bc" + body
        reply = s.write_case(data)
        got = s.screen()
        scr = pyte.Screen(COLS, ROWS)
        try:
            pyte.ByteStream(scr).feed(data)
        except Exception as e:  # the emulator on the host gave up
            s.fail(name, "the host emulator failed: %r" % e)
            continue
        bad = []
        for r in range(ROWS):
            for c in range(COLS):
                ch = scr.buffer[r][c]
                g, a = got[r][c]
                if chr(g) != ch.data:
                    bad.append("(%d,%d) %r != %r" % (r, c, chr(g), ch.data))
                elif ch.data != " " and a != expected_attr(ch):
                    bad.append("(%d,%d) %r attribute %02x != %02x" % (r, c, ch.data, a, expected_attr(ch)))
        row, col = parse_report(reply)
        want = (scr.cursor.y + 1, min(scr.cursor.x, COLS - 1) + 1)
        if (row, col) != want:
            bad.append("cursor %s != %s" % ((row, col), want))
        if bad:
            s.fail(name, "; ".join(bad[:6]) + (" ..." if len(bad) > 6 else ""))
            for r in range(ROWS):
                print("  got  %s" % text_of(got[r]))
                print("  want %s" % "".join(scr.buffer[r][c].data for c in range(COLS)))
        else:
            s.ok(name)


# Cases checked against the console's tables: (name, bytes, checks) where a
# check is ("cell", row, col, glyph), ("text", row, col, string),
# ("reply", bytes) or ("cursor", row, col) (0-based).
PRIVATE = [
    ("graphics-set", b"\x1b(0qx\x1b(Bq\x1b)0\x0eq\x0fq",
     [("cell", 0, 0, 0xC4), ("cell", 0, 1, 0xB3), ("text", 0, 2, "q"), ("cell", 0, 3, 0xC4),
      ("text", 0, 4, "q")]),
    ("ibm-pc-set", b"\x1b(U\x82\x1b(B\x1b[11m\x07\x09\x0b\x18\x1a\x1b[10m\x07\tA",
     [("cell", 0, 0, 0x82), ("cell", 0, 1, 0x07), ("cell", 0, 2, 0x09), ("cell", 0, 3, 0x0B),
      ("cell", 0, 4, 0x18), ("cell", 0, 5, 0x1A), ("cell", 0, 8, ord("A"))]),
    ("utf-8", b"\x1b%G\xc3\xa9\xc3A\xe2\x94\x80\xfe\xe2\x82\xac\x1b%@\xc3",
     [("cell", 0, 0, 0x82), ("text", 0, 1, "A"), ("cell", 0, 2, 0xC4), ("cell", 0, 3, 0xFE),
      ("cell", 0, 4, 0x41), ("cursor", 0, 5)]),
    ("controls-in-sequences", b"\x1b[10;\r5HX\x1b[3\x18Y\x1b[2;3\x1aHZ",
     [("text", 9, 4, "XYHZ")]),
    ("seventeen-parameters", b"\x1b[" + b"1;" * 16 + b"7mAB",
     [("text", 0, 0, "7mAB")]),
    ("replies", b"\x1bZ\x1b[c\x1b[5n\x1b[3;7H",
     [("reply", b"\x1b[?6c\x1b[?6c\x1b[0n\x1b[3;7R")]),
    ("fill-with-e", b"\x1b#8", [("text", 0, 0, "E" * 80), ("text", 24, 0, "E" * 80)]),
    # Where the host emulator departs from the VT102: a move outside the
    # region in origin mode clamps to it, ESC E returns as well, and an
    # insert of more lines than remain leaves the last line standing.
    ("origin-clamp", b"\x1b[8;18r\x1b[?6h\x1b[99;99Hc\x1b[?6l\x1b[r\x1b[10;10H\x1b[5;3rX\x1bEY",
     [("text", 17, 79, "c"), ("text", 9, 9, "X"), ("text", 10, 0, "Y")]),
    ("insert-lines-clip", b"\x1b#8\x1b[15;1HA\x1b[25;1HZ\x1b[15;1H\x1b[40L",
     [("text", 14, 0, " " * 80), ("text", 23, 0, " " * 80), ("text", 24, 0, "AE")]),
    # The host emulator knows neither blinking nor CSI s / u.
    ("blink", b"\x1b[5mk\x1b[25mn", [("attr", 0, 0, 0x87), ("attr", 0, 1, 0x07)]),
    ("csi-save-restore", b"\x1b[10;10H\x1b[sV\x1b[22;1HW\x1b[uX", [("text", 9, 9, "X"), ("text", 21, 0, "W")]),
    ("unknown-erase-modes", b"\x1b#8\x1b[3;5H\x1b[7K\x1b[9J\x1b[4294967299J",
     [("text", 2, 0, "E" * 80), ("text", 24, 0, "E" * 80), ("cursor", 2, 4)]),
]


def run_private(s):
    for name, body, checks in PRIVATE:
        reply = s.write_case(b"\x1bc" + body)
        got = s.screen()
        bad = []
        for chk in checks:
            kind = chk[0]
            if kind == "cell" and got[chk[1]][chk[2]][0] != chk[3]:
                bad.append("cell (%d,%d) %02x != %02x" % (chk[1], chk[2], got[chk[1]][chk[2]][0], chk[3]))
            elif kind == "text":
                t = text_of(got[chk[1]])[chk[2]:chk[2] + len(chk[3])]
                if t != chk[3]:
                    bad.append("text (%d,%d) %r != %r" % (chk[1], chk[2], t, chk[3]))
            elif kind == "attr" and got[chk[1]][chk[2]][1] != chk[3]:
                bad.append("attribute (%d,%d) %02x != %02x" % (chk[1], chk[2], got[chk[1]][chk[2]][1], chk[3]))
            elif kind == "reply" and reply != chk[1]:
                bad.append("reply %r != %r" % (reply, chk[1]))
            elif kind == "cursor":
                rc = parse_report(reply)
                if rc != (chk[1] + 1, chk[2] + 1):
                    bad.append("cursor %s != %s" % (rc, (chk[1] + 1, chk[2] + 1)))
        if bad:
            s.fail(name, "; ".join(bad))
            print("  row 0: %s" % text_of(got[0]))
        else:
            s.ok(name)


def run_palette(s):
    # Entry 1 (shown as colour index 4) becomes bright red; a "g" inside
    # the sequence for entry 2 aborts it, so green stays the default.
    s.write_case(b"\x1bc\x1b]P1ff0000\x1b]P200g0000\x1b[41m\x1b[K\x1b[2;1H\x1b[42m\x1b[K\x1b[0m")
    w, h, rgb = s.m.screen_pixels(s.work)
    def pixel(x, y):
        i = (y * w + x) * 3
        return tuple(rgb[i:i + 3])
    cell_h = h // ROWS
    red = pixel(w // 2, cell_h // 2)
    green = pixel(w // 2, cell_h + cell_h // 2)
    if not (red[0] >= 250 and red[1] == 0 and red[2] == 0):
        s.fail("palette", "row 0 shows %s, not bright red" % (red,))
    elif not (green[0] == 0 and 165 <= green[1] <= 175 and green[2] == 0):
        s.fail("palette", "row 1 shows %s, not the default green" % (green,))
    else:
        s.ok("palette")
    s.write_case(b"\x1b]R\x1bc")


def run_scroll(s, hardware):
    s.write_case(b"\x1bc")
    s.shell("/tests/vgacon -n 200 scroll", r"wrote 200 lines\n")
    s.pos = s.c.wait_for(PROMPT, s.pos)
    mem = s.m.memory(0xB8000, 32768, s.work)
    rows = [text_of(cells(mem, 0)[0])]
    all_rows = [bytes(mem[i * 160:(i + 1) * 160:2]).decode("latin-1") for i in range(len(mem) // 160)]
    where = [i for i, t in enumerate(all_rows) if t.startswith("scroll 199")]
    if hardware:
        # The last line sits beyond the first screen, with the 24 lines
        # before it right above: the display start moved, and wrapped.
        if not where or where[0] < ROWS:
            s.fail("hardware-scroll", "line 199 at rows %s of video memory" % where)
            return
        last = where[0]
        ok = all(all_rows[last - k].startswith("scroll %03d" % (199 - k)) for k in range(ROWS - 1))
        wrapped = any(t.startswith("scroll 0") for t in all_rows[last + 1:])
        if not ok:
            s.fail("hardware-scroll", "the 25 rows up to line 199 are not the last 25 lines")
        elif not wrapped:
            s.fail("hardware-scroll", "video memory never wrapped (no older lines after the screen)")
        else:
            s.ok("hardware-scroll")
    else:
        if where != [ROWS - 1]:
            s.fail("no-scroll", "line 199 at rows %s, not on the last row at 0xB8000" % where)
        elif not all_rows[0].startswith("scroll 175"):
            s.fail("no-scroll", "first row is %r" % rows[0])
        else:
            s.ok("no-scroll")


def run_blank(s):
    """With -icount the guest clock runs on while the guest idles: a blank
    interval of one minute passes during "sleep 61"."""
    def lit():
        w, h, rgb = s.m.screen_pixels(s.work)
        return sum(1 for b in rgb if b)
    s.write_case(b"\x1bc" + b"text to blank " * 20 + b"\x1b[9;1]")
    if not lit():
        s.fail("blank", "nothing shown before blanking")
        return
    s.shell("sleep 30", PROMPT)
    if not lit():
        s.fail("blank", "blanked before the minute was over")
        return
    s.shell("sleep 35", PROMPT)
    if lit():
        s.fail("blank", "still shown after a minute")
        return
    s.write_case(b"\x1b[13]")
    s.shell("sleep 1", PROMPT)
    if not lit():
        s.fail("blank", "still blank after ESC [ 13 ]")
        return
    s.ok("blank")


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 180, run_qemu=False)
    p.add_argument("--scroll", action="store_true", help="hardware scrolling on (no \"no-scroll\")")
    p.add_argument("--blank", action="store_true", help="only the blank interval (run QEMU with --icount)")
    args = p.parse_args(own)
    pyte = load_pyte()
    work = scratch_dir(prefix="vemox-vgacon-")
    sock = os.path.join(work, "qmp.sock")
    cmdline = "console=tty0 console=ttyS0" + ("" if args.scroll or args.blank else " no-scroll")
    cmd = ["python3", RUN_QEMU, "--cmdline", cmdline] + qemu_args + \
          ["--", "-qmp", "unix:%s,server=on,wait=off" % sock]
    deadline = time.monotonic() + args.timeout

    def cases(s):
        # Start-up: the console line on both consoles.
        if "Console: colour VGA+ 80x25" not in s.c.text:
            s.fail("start-up", "no \"Console: colour VGA+ 80x25\" in the serial log")
        mem = s.m.memory(0xB8000, 32768, s.work)
        screen_text = bytes(mem[0::2]).decode("latin-1")
        # Without hardware scrolling only the last screenful is kept.
        wanted = ["Console: colour VGA+ 80x25", "Vemox version"] if args.scroll or args.blank else \
            ["Freeing unused kernel memory"]
        if not all(w in screen_text for w in wanted):
            s.fail("start-up", "the kernel messages are not in video memory")
        else:
            s.ok("start-up")
        if args.blank:
            run_blank(s)
        elif args.scroll:
            run_scroll(s, True)
        else:
            if pyte is None:
                print("vgacon session: core cases skipped (python3-pyte missing)")
            else:
                run_core(s, pyte)
            run_private(s)
            run_palette(s)
            run_scroll(s, False)

    s = boot_session(Session, "vgacon session", cmd, deadline, sock, work, cases)
    return s.verdict() if s else 1


if __name__ == "__main__":
    sys.exit(finish(main()))
