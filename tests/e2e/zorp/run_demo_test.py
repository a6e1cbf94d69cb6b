#!/usr/bin/env python3
"""End-to-end test of the dialog demo: runs windemo under a private tmux
server at 80x25, sends keys, and compares each screen with an expected one
and the printed answers with the expected answers.

Usage: run_demo_test.py WINDEMO EXPECTED_DIR [--update] [--resize]

--update writes the screens and answers it sees into EXPECTED_DIR instead of
comparing (review them before committing).

--resize runs the same keys but changes the pane's size while dialogs are up:
to 50x15, to 20x6 (too small for the dialog) and back to 80x25.  The screens
at the small sizes are compared with resize-*.txt; every screen at 80x25 must
be the same as in the run without resizing.  With --update only the resize-*
screens are written.
"""
import difflib
import os
import shlex
import subprocess
import sys
import tempfile
import time

COLS, ROWS = 80, 25
TIMEOUT = 10.0  # seconds to wait for any one screen
POLL = 0.05

# (send-keys argument lists to send, expected screen after them)
STEPS = [
    ([], "01-choice.txt"),
    ([["Tab"]], "02-choice-second-focused.txt"),
    ([["Enter"]], "03-menu.txt"),
    ([["Down"]] * 9, "04-menu-scrolled.txt"),
    ([["Tab"], ["Enter"]], "05-entries.txt"),
    ([["BSpace"]] * 5 + [["-l", "admin"], ["Tab"], ["-l", "example.org"]],
     "06-entries-typed.txt"),
    ([["F12"]], "07-ternary.txt"),
    ([["Right"], ["Right"]], "08-ternary-third-focused.txt"),
    ([["Enter"]], "09-message.txt"),
    ([["Down"]] * 3, "10-message-scrolled.txt"),
    ([["Tab"], ["Space"]], "11-all-closed.txt"),
]
RESULTS = "results.txt"

# --resize: after the step named, (pane size, expected screen) in turn; the
# last size is always 80x25 and its screen that of the step itself.
RESIZES = {
    "01-choice.txt": [("50x15", "resize-choice-50x15.txt"),
                      ("20x6", "resize-choice-too-small.txt"),
                      ("80x25", "01-choice.txt")],
    "05-entries.txt": [("50x15", "resize-entries-50x15.txt"),
                       ("80x25", "05-entries.txt")],
    "09-message.txt": [("20x6", "resize-message-too-small.txt"),
                       ("50x15", "resize-message-50x15.txt"),
                       ("80x25", "09-message.txt")],
}


class Tmux:
    def __init__(self):
        self.socket = "zorp-e2e-%d" % os.getpid()
        self.conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        self.conf.write("set -g status off\n"
                        "set -g default-terminal screen\n"
                        "set -g remain-on-exit on\n"
                        "set -g history-limit 1000\n")
        self.conf.close()
        self.env = dict(os.environ)
        self.env.pop("TMUX", None)
        self.env["TERM"] = "xterm"
        self.env["LC_ALL"] = "C"
        self.path = None

    def run(self, *args, check=True):
        cmd = ["tmux", "-L", self.socket, "-f", self.conf.name] + list(args)
        r = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=30)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
        return r.stdout

    def start(self, command):
        self.run("new-session", "-d", "-s", "demo", "-x", str(COLS), "-y", str(ROWS), command)
        self.path = self.run("display-message", "-p", "#{socket_path}").strip()

    def size(self):
        return self.run("display-message", "-p", "-t", "demo", "#{pane_width}x#{pane_height}").strip()

    def screen(self):
        lines = self.run("capture-pane", "-p", "-t", "demo").split("\n")
        return normalise(lines)

    def whole(self):
        return self.run("capture-pane", "-p", "-S", "-", "-E", "-", "-t", "demo").split("\n")

    def resize(self, size):
        x, y = size.split("x")
        self.run("resize-window", "-t", "demo", "-x", x, "-y", y)

    def keys(self, args):
        self.run("send-keys", "-t", "demo", *args)

    def dead(self):
        return self.run("display-message", "-p", "-t", "demo", "#{pane_dead}").strip() == "1"

    def stop(self):
        self.run("kill-server", check=False)
        os.unlink(self.conf.name)
        if self.path and os.path.exists(self.path):
            os.unlink(self.path)


def normalise(lines):
    lines = [l.rstrip() for l in lines[:ROWS]]
    return lines + [""] * (ROWS - len(lines))


def read_expected(path):
    with open(path) as f:
        return normalise(f.read().split("\n"))


def wait_for(what, probe, done):
    """Polls probe() until done(value) or the timeout; returns the last value."""
    deadline = time.monotonic() + TIMEOUT
    value = probe()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(POLL)
        value = probe()
    return value


def settle(tmux):
    """For --update: the screen once it stopped changing."""
    last = tmux.screen()
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = tmux.screen()
        if now == last and any(now):
            return now
        last = now
    return last


def main():
    args = [a for a in sys.argv[1:] if a not in ("--update", "--resize")]
    update = "--update" in sys.argv[1:]
    resizing = "--resize" in sys.argv[1:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    demo, expected_dir = os.path.abspath(args[0]), args[1]

    passed = failed = 0
    tmux = Tmux()
    try:
        # The shell prints the demo's exit status after its answers (tmux's
        # own record of it is not always there when the pane is dead).
        tmux.start("%s; echo \"exit status $?\"" % shlex.quote(demo))
        size = tmux.size()
        if size != "%dx%d" % (COLS, ROWS):
            print("FAIL: pane is %s, not %dx%d" % (size, COLS, ROWS))
            return 1

        checks = []
        for keys, name in STEPS:
            checks.append((keys, None, name))
            if resizing:
                checks.extend(([], size, shown) for size, shown in RESIZES.get(name, []))
        for keys, size, name in checks:
            for k in keys:
                tmux.keys(k)
            if size:
                tmux.resize(size)
            path = os.path.join(expected_dir, name)
            if update and (not resizing or name.startswith("resize-")):
                with open(path, "w") as f:
                    f.write("\n".join(settle(tmux)).rstrip("\n") + "\n")
                print("wrote", path)
                continue
            expected = read_expected(path)
            got = wait_for(name, tmux.screen, lambda s: s == expected)
            if got == expected:
                passed += 1
                print("ok   %s" % name)
                continue
            failed += 1
            print("FAIL %s: screen differs" % name)
            sys.stdout.writelines(difflib.unified_diff(
                [l + "\n" for l in expected], [l + "\n" for l in got],
                "expected/" + name, "screen"))
            break  # later screens depend on this one

        if failed:
            print("%d passed, %d failed" % (passed, failed))
            return 1

        tmux.keys(["q"])
        dead = wait_for("exit", tmux.dead, lambda d: d)
        if not dead:
            print("FAIL: the demo did not end")
            failed += 1
        else:
            # The answers are printed after the screen is handed back; tmux may
            # scroll the first of them into the history when it marks the pane
            # dead, so read the history too.
            def answers():
                lines = [l.rstrip() for l in tmux.whole()]
                return [l for l in lines if l and not l.startswith("Pane is dead")]

            path = os.path.join(expected_dir, RESULTS)
            if update and not resizing:
                with open(path, "w") as f:
                    f.write("\n".join(answers()) + "\n")
                print("wrote", path)
            else:
                with open(path) as f:
                    expected = [l.rstrip() for l in f.read().split("\n") if l.strip()]
                answers = wait_for(RESULTS, answers, lambda a: a == expected)
                if answers == expected:
                    passed += 1
                    print("ok   %s" % RESULTS)
                else:
                    failed += 1
                    print("FAIL %s: answers differ" % RESULTS)
                    sys.stdout.writelines(difflib.unified_diff(
                        [l + "\n" for l in expected], [l + "\n" for l in answers],
                        "expected/" + RESULTS, "printed"))
    finally:
        tmux.stop()

    if update:
        return 0
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
