#!/usr/bin/env python3
"""The frame-buffer console and /dev/fb0, seen from the host.

Boots an image in a graphics mode the loader sets (--video), with
"console=tty0 console=ttyS0" and a QMP socket, then reads what is shown
(screendump) and decodes it cell by cell with the console's own 8x16 font
(drivers/video/font_data.cpp):

- the driver's lines and /proc/fb; a 100x37 console whose text, read from
  the screen, is the text of the serial log; the logo at the top left;
- /tests/fbtool: the mode (0x4600/0x4602), a refused width change (-22,
  one message for two tries), pixels written through a mapping appear on
  the screen, at 8 bits a colour register loaded with 0x4605 shows, panning
  without the firmware interface is refused (-22); with --vesa ypan or
  ywrap (the loader's stand-in interface) a square written below the
  visible screen shows where the pan puts it;
- Shift-PgUp shows earlier lines (the scroll-back ring); output written
  afterwards scrolls the live screen;
- each virtual console keeps its own colour map across switches: what
  the screen shows and what reads back.

    fb_session.py --timeout S --depth D -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import shell_session  # noqa: E402
from shell_session import PROMPT, RUN_QEMU, boot_session  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402
from scratch import finish, scratch_dir

COLS, ROWS, FW, FH = 100, 37, 8, 16
# The cells under the square the test draws at 700,500 (40 pixels) read as blank.
SQUARE = {(r, c) for r in range(500 // FH, 540 // FH + 1) for c in range(700 // FW, 740 // FW + 1)}
FONT_SOURCE = os.path.join(HERE, "..", "..", "drivers", "video", "font_data.cpp")


def load_font():
    """Glyph bitmaps (16 row bytes) to characters, printable ASCII first."""
    text = open(FONT_SOURCE).read()
    body = text[text.index("fontdata_8x16"):]
    rows = re.findall(r"^\s+((?:0x[0-9a-f]{2}, ){15}0x[0-9a-f]{2}),\s+// 0x([0-9a-f]{2})$", body, re.M)
    glyphs = {}
    for bytes_, code in rows[:256]:
        key = tuple(int(b, 16) for b in bytes_.split(", "))
        c = int(code, 16)
        ch = chr(c) if 0x20 <= c < 0x7f else "?"
        if key not in glyphs or glyphs[key] == "?":
            glyphs[key] = ch
    glyphs[tuple([0] * 16)] = " "
    return glyphs


def decode(w, h, px, glyphs, top=0):
    """Rows of text of the cell grid (unknown cells as "\\x00")."""
    out = []
    for r in range(top, ROWS):
        line = []
        for c in range(COLS):
            colours = {}
            cell = []
            for y in range(FH):
                i = ((r * FH + y) * w + c * FW) * 3
                row = [bytes(px[i + 3 * x:i + 3 * x + 3]) for x in range(FW)]
                cell.append(row)
                for p in row:
                    colours[p] = colours.get(p, 0) + 1
            if len(colours) == 1 or (r, c) in SQUARE:
                line.append(" ")
                continue
            ch = "\x00"
            for fg in colours:
                key = tuple(sum(0x80 >> x for x in range(FW) if cell[y][x] == fg) for y in range(FH))
                if key in glyphs and len(colours) == 2:
                    ch = glyphs[key]
                    if ch != " ":
                        break
            line.append(ch)
        out.append("".join(line).rstrip())
    return out


class Session(shell_session.Session):
    def shell(self, line, expect):
        self.c.type(line)
        end = self.c.wait_for(expect, self.pos)
        text = self.c.text[self.pos:end]
        self.pos = self.c.wait_for(PROMPT, end)
        return text

    def screen(self):
        return self.m.screen_pixels(self.work)


def serial_text(con):
    return con.text.replace("\r", "")


def check_text(s, glyphs, name, logo=False):
    """With logo, the rows beside the logo (cells past 88 pixels) must be
    blank: the console made room for it and holds nothing there."""
    w, h, px = s.screen()
    if (w, h) != (800, 600):
        s.fail(name, "screen is %dx%d" % (w, h))
        return None
    if logo:
        beside = [r[11:] for r in decode(w, h, px, glyphs)[:5] if r[11:].strip()]
        if beside:
            s.fail(name, "text beside the logo: %r" % beside[:2])
    rows = decode(w, h, px, glyphs, top=5)
    log = serial_text(s.c)
    text_rows = [r for r in rows if r.strip()]
    bad = [r for r in text_rows if "\x00" in r or r.strip() not in log]
    if len(text_rows) < 10 or bad:
        s.fail(name, "%d text rows, not in the serial log: %r" % (len(text_rows), bad[:3]))
    else:
        s.ok(name)
    return rows


def pixel(s, x, y):
    w, h, px = s.screen()
    i = (y * w + x) * 3
    return tuple(px[i:i + 3])


def check_pan(s, value, want):
    """A square written at line 1200 shows at line 1200 - 1000 once the
    view is panned to line 1000, and leaves when fbtool pans back."""
    s.shell("/tests/fbtool fill 300 1200 40 %s" % value, r"filled\n")
    if pixel(s, 320, 220) == want:
        s.fail("pan", "the square shows before the pan")
        return
    s.c.type("/tests/fbtool pan 1000 6")
    end = time.monotonic() + 6
    seen = False
    while time.monotonic() < end and not seen:
        time.sleep(0.5)
        seen = pixel(s, 320, 220) == want
    s.pos = s.c.wait_for(r"\npan -?\d+\n", s.pos)
    out = s.c.text[s.pos - 12:s.pos]
    s.pos = s.c.wait_for(PROMPT, s.pos)
    if "pan 0" not in out or not seen:
        s.fail("pan", "%r, square %s" % (out, "seen" if seen else "not seen"))
    elif pixel(s, 320, 220) == want:
        s.fail("pan", "the view stayed panned")
    else:
        s.ok("pan")


def text_colours(s):
    """Pixel colours of the text cells, the commonest first, black and the
    logo's corner left out."""
    w, h, px = s.screen()
    count = {}
    for y in range(0, ROWS * FH):
        for x in range(88 if y < 80 else 0, COLS * FW):
            i = (y * w + x) * 3
            p = tuple(px[i:i + 3])
            if p != (0, 0, 0):
                count[p] = count.get(p, 0) + 1
    return sorted(count, key=lambda p: -count[p])


def is_red(p):
    return p[0] >= 0xf0 and p[1] < 0x10 and p[2] < 0x10


def getcmap(s, reg):
    out = s.shell("/tests/fbtool getcmap %d" % reg, r"\ngetcmap -?\d+ .*\n")
    m = re.search(r"getcmap (-?\d+) (\w+) (\w+) (\w+)", out)
    return (int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)) if m else out


def switch(s, n):
    out = s.shell("/tests/fbtool vt %d" % n, r"\nvt -?\d+\n")
    time.sleep(1)
    return "vt 0" in out


def check_console_cmaps(s, depth):
    """Each console keeps its own colours across switches. Console 1's
    colour 7 (the text) is red by its palette escape, console 2's is left
    grey; each switch loads the shown console's palette into the colour
    map, so the text shows in its console's colour and register 7 reads
    back as such. At 8 bits a register beyond the console palette (250,
    loaded red earlier on console 1) is loaded green on console 2 only,
    and the square drawn in it shows each console's own value."""
    name = "colour map per console"
    problems = []
    s.shell("echo on console two > /dev/tty2; echo sent", r"\nsent\n")
    out = s.shell("/tests/fbtool palette 1 7 ff0000", r"\npalette\n|fbtool: .*\n")
    if "\npalette" not in out:
        s.fail(name, repr(out))
        return
    red, grey = (0, 0xffff, 0, 0), (0, 0xaaaa, 0xaaaa, 0xaaaa)
    green = (0, 0, 0xffff, 0)
    pseudo = depth == 8

    def look(console, text, reg7, square):
        if not switch(s, console):
            problems.append("no switch to console %d" % console)
            return
        shown = text_colours(s)
        if not shown or is_red(shown[0]) != (text == "red"):
            problems.append("console %d text %r, wanted %s" % (console, shown[:2], text))
        got = getcmap(s, 7)
        if got != reg7:
            problems.append("console %d register 7 %r, wanted %r" % (console, got, reg7))
        if pseudo and square:
            got = getcmap(s, 250)
            s.shell("/tests/fbtool fill 700 500 40 fa", r"filled\n")
            px = pixel(s, 720, 520)
            want = (255, 0, 0) if square == red else (0, 255, 0)
            if got != square or px != want:
                problems.append("console %d register 250 %r, square %r" % (console, got, px))

    look(2, "grey", grey, None)
    if pseudo:
        out = s.shell("/tests/fbtool cmap 250 0 ffff 0", r"cmap -?\d+\n")
        if "cmap 0" not in out:
            problems.append("console 2 register 250: %r" % out)
    look(2, "grey", grey, green)
    look(1, "red", red, red)
    look(2, "grey", grey, green)
    look(1, "red", red, red)
    if problems:
        s.fail(name, "; ".join(problems))
    else:
        s.ok(name)


def main():
    # The screen is read through QEMU's monitor: no window on the desktop
    # of whoever runs the tests (run-qemu opens one for --video there).
    for var in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(var, None)
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 300, run_qemu=False)
    p.add_argument("--depth", type=int, required=True)
    p.add_argument("--vesa", default="", help="options of video=vesa: (ypan, ywrap, pmipal)")
    args = p.parse_args(own)
    glyphs = load_font()
    work = scratch_dir(prefix="vemox-fb-")
    sock = os.path.join(work, "qmp.sock")
    cmdline = "console=tty0 console=ttyS0" + (" video=vesa:" + args.vesa if args.vesa else "")
    pans = "ypan" in args.vesa or "ywrap" in args.vesa
    cmd = ["python3", RUN_QEMU, "--video", "800x600x%d" % args.depth, "--cmdline", cmdline] + \
        qemu_args + ["--", "-qmp", "unix:%s,server=on,wait=off" % sock]
    deadline = time.monotonic() + args.timeout

    def cases(s):
        log = serial_text(s.c)
        for line in ("vesafb: mode is 800x600x%d" % args.depth, "fb0: VESA VGA frame buffer device",
                     "Console: switching to colour frame buffer device 100x37"):
            if line not in log:
                s.fail("start-up", "no %r in the serial log" % line)
        check_text(s, glyphs, "screen text", logo=True)
        w, h, px = s.screen()
        logo = {bytes(px[(y * w + x) * 3:(y * w + x) * 3 + 3]) for y in range(80) for x in range(80)}
        centre = px[(40 * w + 40) * 3:(40 * w + 40) * 3 + 3]
        if len(logo) < 8 or sum(centre) < 200:
            s.fail("logo", "%d colours at the top left, centre %r" % (len(logo), tuple(centre)))
        else:
            s.ok("logo")

        out = s.shell("cat /proc/fb", r"VESA VGA\n")
        if "0 VESA VGA" not in out:
            s.fail("/proc/fb", repr(out))
        out = s.shell("/tests/fbtool info", r"fix .*\n")
        # Panning shows any line of the video memory (16 MB).
        vh = 16 * 1024 * 1024 // (800 * ((args.depth + 7) // 8)) if pans else 600
        want = "var 800 600 800 %d %d 0 0" % (vh, args.depth)
        if want not in out or "fix VESA VGA" not in out:
            s.fail("info", repr(out))
        else:
            s.ok("info")
        out = s.shell("/tests/fbtool width; /tests/fbtool width", r"width -?\d+\n(.*\n)*width -?\d+\n")
        refusals = serial_text(s.c).count("Vesafb does not support changing the video mode")
        if out.count("width -22") != 2 or refusals != 1:
            s.fail("width", "%r, %d messages" % (out, refusals))
        else:
            s.ok("width")
        if not pans:
            out = s.shell("/tests/fbtool pan 16", r"\npan -?\d+\n")
            if "pan -22" not in out:
                s.fail("pan", repr(out))

        value = {8: "fa", 15: "7fff", 16: "ffff", 24: "ffffff", 32: "ffffff"}[args.depth]
        s.shell("/tests/fbtool fill 700 500 40 %s" % value, r"filled\n")
        want = (255, 255, 255)
        if args.depth == 8:
            out = s.shell("/tests/fbtool cmap 250 ffff", r"cmap -?\d+\n")
            if "cmap 0" not in out:
                s.fail("cmap", repr(out))
            want = (255, 0, 0)
        got = pixel(s, 720, 520)
        if got[:3] != want and not (args.depth == 15 and got[0] >= 248 and got[1] >= 248):
            s.fail("mmap", "pixel %r, wanted %r" % (got, want))
        else:
            s.ok("mmap" + (" and colour map" if args.depth == 8 else ""))
        if pans:
            check_pan(s, value, want)

        before = check_text(s, glyphs, "text before scroll-back")
        m = s.m
        m.cmd("send-key", keys=[{"type": "qcode", "data": "shift"}, {"type": "qcode", "data": "pgup"}])
        time.sleep(1)
        after = check_text(s, glyphs, "text after Shift-PgUp")
        if before and after and before == after:
            s.fail("scroll-back", "Shift-PgUp left the screen as it was")
        elif before and after:
            s.ok("scroll-back")
        # Output after the scroll-back: the view returns and the logo is
        # gone, so the rows scroll by the driver's own method.
        s.shell("; ".join(["cat /proc/fb > /dev/tty1"] * 25) + "; echo written", r"\nwritten\n")
        w, h, px = s.screen()
        rows = [r for r in decode(w, h, px, glyphs) if r.strip()]
        if rows[-5:] != ["0 VESA VGA"] * 5 or "Kernel panic" in serial_text(s.c):
            s.fail("scrolling after scroll-back", repr(rows[-5:]))
        else:
            s.ok("scrolling after scroll-back")
        check_console_cmaps(s, args.depth)

    s = boot_session(Session, "fb session", cmd, deadline, sock, work, cases)
    return s.verdict() if s else 1


if __name__ == "__main__":
    sys.exit(finish(main()))
