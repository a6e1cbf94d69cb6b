#!/usr/bin/env python3
"""The keyboard, console switching and the screen devices, seen from the host.

Boots an image with "console=tty0 console=ttyS0 no-scroll kbd-reset", a QMP
socket, QEMU's traces of the keyboard controller, keyboard and mouse, and
the speaker recorded into a WAV file. /tests/kbdvt runs from the shell on
the serial console while this script types keys with QMP send-key and
moves the mouse with input-send-event:

- the bytes a program holding tty1 reads for the same keys in the
  translate, medium-raw, raw and Unicode modes;
- Alt-F2 and VT_ACTIVATE switch (video memory shows tty2's empty screen),
  process-controlled switching signals release and acquire and keeps the
  display while refused;
- /dev/vcsa1 header and cells equal video memory (pmemsave); writes through
  /dev/vcs1 and /dev/vcsa1 land there;
- a selected line pasted into tty1 arrives as typed;
- a flipped glyph through PIO_FONT changes the screen dump; a 512-glyph
  font leaves 8 foreground colours;
- /dev/psaux bytes equal the packet QEMU traced; a 40-byte write sends 32;
- caps lock and ESC [ 3 q in the LED trace; "kbd-reset" in the controller
  trace; the two speaker ioctls' tones in the recorded sound;
- SysRq t, m, s, k and u print their lines and u leaves the root read-only;
- SysRq e, pressed while a large process forks without end, leaves no
  child of it alive: a fork under way when the terminate-all walks the
  tasks either links its child before the walk reaches it or starts
  again (init starts a new shell each time).

    kbdvt_session.py --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import shell_session  # noqa: E402
from shell_session import PROMPT, RUN_QEMU, boot_session  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402
from vgacon_session import cells, text_of  # noqa: E402
from scratch import finish, scratch_dir


class Session(shell_session.Session):
    def start(self, line, expect):
        """Types a command; returns the text of its output up to expect."""
        self.c.type(line)
        end = self.c.wait_for(expect, self.pos)
        text = self.c.text[self.pos:end]
        self.pos = end
        return text

    def finish(self):
        """The rest of the command's output, up to the next prompt."""
        end = self.c.wait_for(PROMPT, self.pos)
        text = self.c.text[self.pos:end]
        self.pos = end
        return text

    def keys(self, *combos):
        for combo in combos:
            self.m.cmd("send-key", keys=[{"type": "qcode", "data": k} for k in combo.split("-")])
            time.sleep(0.3)

    def screen(self):
        return self.m.memory(0xB8000, 4000, self.work)

    def dump(self):
        return self.m.screen_pixels(self.work)


MODES = [
    # mode, keys, expected bytes
    ("xlate", ["a", "shift-a", "f1", "alt-kp_1-kp_2-kp_3", "up"], "61411b5b5b417b1b5b41"),
    ("mediumraw", ["a", "up"], "1e9e67e7"),
    ("raw", ["a", "up"], "1e9ee048e0c8"),
    ("unicode", ["alt-kp_3-kp_0-kp_8", "a"], "c4b461"),
]


def run_keys(s):
    for mode, combos, want in MODES:
        s.start("/tests/kbdvt keys %s %d" % (mode, len(want) // 2), r"ready\n")
        s.keys(*combos)
        out = s.finish()
        m = re.search(r"keys ([0-9a-f]*)", out)
        got = m.group(1) if m else None
        if got != want:
            s.fail("keys-" + mode, "read %s, not %s" % (got, want))
        else:
            s.ok("keys-" + mode)


def run_vt(s):
    before = s.screen()
    s.start("/tests/kbdvt vt", r"ready\n")
    s.keys("alt-f2")
    s.c.wait_for(r"shown 2\n", s.pos)
    shown = text_of_all(s.screen())
    if shown.strip():
        s.fail("switch", "video memory does not show the empty tty2: %r" % shown.strip()[:60])
    s.c.type("x")
    out = s.finish()
    for line in out.splitlines():
        if "FAIL" in line:
            s.fail("vt", line)
    if "FAIL" not in out and "kbdvt: back on tty1 ok" in out:
        s.ok("vt")
    elif "kbdvt: back on tty1 ok" not in out:
        s.fail("vt", "the program did not get through")
    after = s.screen()
    if text_of_all(after).strip() == "" and text_of_all(before).strip() != "":
        s.fail("vt", "tty1 not shown again")


def text_of_all(mem):
    return "".join(text_of(row) for row in cells(mem))


def run_vcs(s):
    out = s.start("/tests/kbdvt vcs", r"vcsa [0-9a-f]*\n")
    s.finish()
    data = bytes.fromhex(re.search(r"vcsa ([0-9a-f]*)", out).group(1))
    mem = s.screen()
    bad = []
    if list(data[:4]) != [25, 80, 19, 9]:
        bad.append("header %s" % list(data[:4]))
    w = (4 * 80 + 4) * 2
    if bytes(data[4:4 + w]) != mem[:w] or bytes(data[4 + w + 2:]) != mem[w + 2:]:
        bad.append("cells differ from video memory")
    if "VCS-TEST" not in text_of(cells(mem)[2]):
        bad.append("the text is not in video memory")
    if (mem[w], mem[w + 1]) != (ord("W"), 0x4E):
        bad.append("the writes through the devices gave %02x %02x" % (mem[w], mem[w + 1]))
    if bad:
        s.fail("vcs", "; ".join(bad))
    else:
        s.ok("vcs")


def run_paste(s):
    out = s.start("/tests/kbdvt paste", r"pasted [0-9a-f]*\n")
    s.finish()
    got = bytes.fromhex(re.search(r"pasted ([0-9a-f]*)", out).group(1))
    if got != b"paste me\r":
        s.fail("paste", "read %r" % got)
    elif "FAIL" in out:
        s.fail("paste", out)
    else:
        s.ok("paste")


def cell_pixels(dump, row, col):
    w, h, rgb = dump
    cw, ch = w // 80, h // 25
    out = []
    for y in range(row * ch, (row + 1) * ch):
        i = (y * w + col * cw) * 3
        out.append(rgb[i:i + cw * 3])
    return out


def run_font(s):
    s.start("/tests/kbdvt font", r"flipped\n")
    flipped = cell_pixels(s.dump(), 0, 0)
    s.c.type("x")
    out = s.finish()
    for line in out.splitlines():
        if "FAIL" in line:
            s.fail("font", line)
    s.start("/tests/vgacon 1b631b5b313b31484141", r"reply")
    s.finish()
    normal = cell_pixels(s.dump(), 0, 0)
    m = re.search(r"cell ([0-9a-f]{4})", out)
    attr = int(m.group(1)[2:], 16) if m else -1
    if flipped == normal:
        s.fail("font", "the flipped glyph did not change the screen dump")
    elif flipped != normal[::-1]:
        s.fail("font", "the dump shows a different glyph, not the flipped one")
    elif attr < 0 or attr & 0x08:
        s.fail("font", "with 512 glyphs the attribute is %02x (intensity bit set)" % attr)
    elif "FAIL" not in out:
        s.ok("font")


def run_mouse(s, trace):
    first = s.start("/tests/kbdvt mouse", r"ready\n")
    s.m.cmd("input-send-event", events=[{"type": "rel", "data": {"axis": "x", "value": 10}},
                                         {"type": "rel", "data": {"axis": "y", "value": 5}}])
    out = s.finish()
    m = re.search(r"packet ([0-9a-f]*)", out)
    pkt = bytes.fromhex(m.group(1)) if m else b""
    t = read_text(trace)
    sent = re.findall(r"ps2_mouse_send_packet \S+ x (-?\d+) y (-?\d+) z (-?\d+) bs 0x([0-9a-f]+)", t)
    if "write of 40 bytes ok" not in first:
        s.fail("mouse", "the 40-byte write did not send 32")
    elif len(pkt) != 3 or not sent:
        s.fail("mouse", "packet %r, traced %r" % (pkt, sent))
    else:
        x, y, b = int(sent[0][0]), int(sent[0][1]), int(sent[0][3], 16)
        dx = pkt[1] - (256 if pkt[0] & 0x10 else 0)
        dy = pkt[2] - (256 if pkt[0] & 0x20 else 0)
        if (dx, dy) != (x, y) or pkt[0] & 7 != b & 7:
            s.fail("mouse", "packet %s, traced x %d y %d buttons %d" % (pkt.hex(), x, y, b))
        else:
            s.ok("mouse")


def run_leds(s, trace):
    s.start("/tests/kbdvt keys xlate 1", r"ready\n")
    s.keys("caps_lock", "a")
    out = s.finish()
    caps = "keys 41" in out
    s.keys("caps_lock")
    time.sleep(0.5)
    s.start("/tests/vgacon 1b5b3371", r"reply")
    s.finish()
    time.sleep(0.5)
    leds = [int(v) for v in re.findall(r"ps2_set_ledstate \S+ ledstate (\d+)", read_text(trace))]
    s.start("/tests/vgacon 1b5b30711b63", r"reply")
    s.finish()
    if not caps:
        s.fail("leds", "caps lock did not give an upper-case A")
    elif 4 not in leds or leds[-1] != 4 or leds.count(4) < 2:
        s.fail("leds", "LED states %s: caps lock and ESC [ 3 q not both seen" % leds)
    else:
        s.ok("leds")


def run_kbd_reset(s, trace):
    t = read_text(trace)
    cmds = re.findall(r"pckbd_kbd_write_command \S*?(0x[0-9a-f]+)", t)
    data = re.findall(r"ps2_write_keyboard \S+ val (\d+)", t)
    if "0xaa" not in cmds or "0xab" not in cmds or "255" not in data:
        s.fail("kbd-reset", "controller commands %s, keyboard bytes %s" % (cmds[:12], data[:12]))
    else:
        s.ok("kbd-reset")


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def run_tone(s):
    out = s.start("/tests/kbdvt tone", r"tones done\n")
    s.finish()
    if "FAIL" in out:
        s.fail("tone", out)


def tone_frequencies(wav):
    """The frequency of each tenth of a second of the recording (the
    speaker records only while it sounds)."""
    try:
        with open(wav, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 44 or data[:4] != b"RIFF":
        return None
    channels, rate = struct.unpack("<HI", data[22:28])
    bits = struct.unpack("<H", data[34:36])[0]
    if bits != 16:
        return None
    n = (len(data) - 44) // (2 * channels)
    samples = struct.unpack("<%dh" % (n * channels), data[44:44 + n * 2 * channels])[::channels]
    found = []
    step = rate // 10
    for i in range(0, n - step + 1, step):
        seg = samples[i:i + step]
        mean = sum(seg) / len(seg)
        ups = [k for k in range(1, len(seg)) if seg[k - 1] < mean <= seg[k]]
        if len(ups) > 2:
            found.append(rate * (len(ups) - 1) / (ups[-1] - ups[0]))
    return found


def run_sysrq(s):
    wanted = [("t", "SysRq: Show State"), ("m", "SysRq: Show Memory"),
              ("s", r"SysRq: Emergency Sync.*Done\."), ("k", "SysRq: SAK"),
              ("u", r"SysRq: Emergency Remount R/O.*Done\.")]
    for key, line in wanted:
        start = len(s.c.text)
        s.keys("alt-sysrq-" + key)
        try:
            s.c.wait_for(line, start)
            s.ok("sysrq-" + key)
        except RuntimeError:
            s.fail("sysrq-" + key, "no %r" % line)
    s.pos = len(s.c.text)
    s.c.type("")
    s.c.wait_for(PROMPT, s.pos)
    s.pos = len(s.c.text)
    out = s.start("touch /tmp/after-remount; echo status $?", r"status \d+")
    s.finish()
    if "status 0" in out:
        s.fail("sysrq-u", "the root is still writable")
    else:
        s.ok("sysrq-u read-only")


# Rounds of the terminate-all race, and the forker's size: the larger it is,
# the longer each fork copies its page tables, and the likelier the key
# comes in the middle of one.
TERMINATE_ROUNDS = 12
FORKER_MB = 40


def run_terminate_all(s):
    escaped = []
    for r in range(TERMINATE_ROUNDS):
        s.pos = len(s.c.text)
        out = s.start("/tests/kbdvt forker %d" % FORKER_MB, r"forker ready\n|kbdvt: forker:.*\n")
        if "forker ready" not in out:
            s.fail("sysrq-e", "round %d: %s" % (r, out.strip()))
            return
        # Forking for a while, the key at a different moment each round.
        time.sleep(0.5 + 0.15 * r)
        start = len(s.c.text)
        s.keys("alt-sysrq-e")
        try:
            s.c.wait_for("SysRq: Terminate All Tasks", start)
            # The shell took the signal too: init's next one prompts.
            s.pos = s.c.wait_for(PROMPT, start)
        except RuntimeError:
            s.fail("sysrq-e", "round %d: no terminate-all, or no new shell" % r)
            return
        # Let init reap what the signal ended.
        time.sleep(0.5)
        m = re.search(r"escaped (\d+)", s.start("/tests/kbdvt escaped", r"escaped \d+|FAIL|cannot"))
        s.finish()
        if not m:
            s.fail("sysrq-e", "round %d: the survivors could not be counted" % r)
            return
        if m.group(1) != "0":
            escaped.append("%s in round %d" % (m.group(1), r))
    if escaped:
        s.fail("sysrq-e", "children of the forker escaped the terminate-all: %s" % ", ".join(escaped))
    else:
        s.ok("sysrq-e fork race (%d rounds)" % TERMINATE_ROUNDS)


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 300, run_qemu=False)
    args = p.parse_args(own)
    work = scratch_dir(prefix="vemox-kbdvt-")
    sock = os.path.join(work, "qmp.sock")
    trace = os.path.join(work, "trace.log")
    wav = os.path.join(work, "speaker.wav")
    cmdline = "console=tty0 console=ttyS0 no-scroll kbd-reset"
    qemu = ["-qmp", "unix:%s,server=on,wait=off" % sock, "-D", trace]
    for ev in ("ps2_set_ledstate", "ps2_write_keyboard", "pckbd_kbd_write_command",
               "ps2_mouse_send_packet"):
        qemu += ["-trace", "enable=" + ev]
    qemu += ["-audiodev", "wav,id=snd,path=" + wav, "-machine", "pcspk-audiodev=snd"]
    cmd = ["python3", RUN_QEMU, "--cmdline", cmdline] + qemu_args + ["--"] + qemu
    deadline = time.monotonic() + args.timeout

    def cases(s):
        run_kbd_reset(s, trace)
        run_keys(s)
        run_leds(s, trace)
        run_vt(s)
        run_vcs(s)
        run_paste(s)
        run_font(s)
        run_mouse(s, trace)
        run_tone(s)
        run_sysrq(s)
        run_terminate_all(s)

    s = boot_session(Session, "kbdvt session", cmd, deadline, sock, work, cases)
    if s is None:
        return 1
    freqs = tone_frequencies(wav)
    if freqs is None:
        print("kbdvt session: tone skipped (no usable recording)")
    else:
        want = [1193180 / (1193180 // 440), 1193180 / (1193180 // 880)]
        # Each tone must fill some tenths within 1 %; a tenth across the
        # change between them may measure in between.
        hits = [sum(1 for f in freqs if abs(f - w) / w < 0.01) for w in want]
        if freqs is not None and all(h >= 5 for h in hits):
            s.ok("tone")
        else:
            s.fail("tone", "measured %s Hz, wanted %s" % ([round(f, 1) for f in freqs], want))
    return s.verdict()


if __name__ == "__main__":
    sys.exit(finish(main()))
