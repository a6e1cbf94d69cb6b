#!/usr/bin/env python3
"""Boots an image to the shell on the serial console (through
tools/run-qemu, with the console on a pipe), types commands as a person
would, and checks what comes back.

    shell_session.py --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from qemu_session import Monitor  # noqa: E402
from log_lines import whole_lines  # noqa: E402

RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")
FATAL = re.compile(r"Kernel panic|Oops:|Unable to handle kernel|general protection")
PROMPT = r"(?m)^# "
# The unended lines a guest leaves while it waits for a key: the shell's
# prompt (after the pager's, which it blanks), its prompt for the rest of
# a continued line, and the pager's.
WAITING = re.compile(r"(?:--More-- *)?# |> |--More--")

# (what to type, what must come back before the next command)
SESSION = [
    ("echo hello from the shell", r"hello from the shell"),
    ("ls /", r"bin\s.*dev\s.*etc\s.*sbin"),
    ("ls -l /bin", r"-r[-w]x.*\d+ cat\s.*\d+ echo\s.*\d+ ls\s.*\d+ sh"),
    ("cat /etc/tests | cat", r"/tests/runtime one two"),
    ("/bin/echo piped | cat > /tmp-out; cat /tmp-out", r"piped"),
    ("no-such-program", r"sh: no-such-program: No such file or directory"),
    ("exit", None),
]


class Console:
    def __init__(self, cmd, deadline):
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.deadline = deadline
        self.text = ""

    def wait_for(self, pattern, start):
        """Waits until pattern appears after offset start in the whole lines
        (or a prompt waiting for a key); returns its end."""
        return self.wait_match(pattern, start).end()

    def wait_match(self, pattern, start):
        """The match of wait_for()."""
        rx = re.compile(pattern, re.S)
        ended = False
        while True:
            m = rx.search(self.text if ended else whole_lines(self.text, WAITING), start)
            if m:
                return m
            if FATAL.search(self.text):
                raise RuntimeError("the kernel failed")
            if ended:
                raise RuntimeError("QEMU ended while waiting for %r" % pattern)
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("timed out waiting for %r" % pattern)
            r, _, _ = select.select([self.p.stdout], [], [], min(left, 1.0))
            if r:
                data = os.read(self.p.stdout.fileno(), 4096)
                # At the end the unended line is judged as it stands.
                ended = not data
                sys.stdout.write(data.decode("latin-1"))
                sys.stdout.flush()
                self.text += data.decode("latin-1").replace("\r", "")

    def type(self, line):
        # One character at a time, as typed: the serial FIFO is small.
        for ch in (line + "\r").encode():
            self.p.stdin.write(bytes([ch]))
            self.p.stdin.flush()
            time.sleep(0.002)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def tool(*args, **kw):
    """Runs a host tool (the ext2 tools live in the system directories,
    which an ordinary user's PATH may leave out); its output as text."""
    path = os.environ.get("PATH", "").split(os.pathsep)
    path += [d for d in ("/usr/local/sbin", "/usr/sbin", "/sbin") if d not in path]
    env = dict(kw.pop("env", os.environ), PATH=os.pathsep.join(path))
    return subprocess.run(args, capture_output=True, text=True, timeout=60, env=env, **kw)


def typed_cases(con, at, cases, errors):
    """Types each case's line at the prompt that ends at offset at and
    checks what it printed up to the next prompt: (line, patterns it must
    hold[, patterns it must not]). Each miss joins errors. Returns the
    offset after the last prompt and what each line printed."""
    outputs = []
    for case in cases:
        line, wants, unwanted = case if len(case) == 3 else case + ([],)
        start = at
        con.type(line)
        at = con.wait_for(r"\n", at)
        at = con.wait_for(PROMPT, at)
        out = con.text[start:at]
        outputs.append(out)
        errors += ["%s: no %s in:\n%s" % (line, want, out) for want in wants if not re.search(want, out)]
        errors += ["%s: %s in:\n%s" % (line, bad, out) for bad in unwanted if re.search(bad, out)]
    return at, outputs


def power_off(con, errors):
    """Types poweroff; QEMU must end within 30 seconds."""
    con.type("poweroff")
    try:
        con.p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        errors.append("QEMU still runs after poweroff")


def typed_session(cmd, deadline, cases, errors):
    """Boots cmd to the shell prompt, runs the cases as typed_cases does
    and powers the guest off; what each line printed, or None when the
    guest failed or timed out (said in errors). QEMU is stopped either
    way."""
    con = Console(cmd, deadline)
    try:
        _, outputs = typed_cases(con, con.wait_for(PROMPT, 0), cases, errors)
        power_off(con, errors)
        return outputs
    except RuntimeError as e:
        errors.append(str(e))
        return None
    finally:
        con.stop()


def verdict(name, errors, work):
    """Says the driver's verdict as its last line, keeping the work
    directory of a failure; the exit status."""
    if errors:
        print("\n%s: FAIL:\n%s" % (name, "\n".join(errors)))
        print("work directory kept: %s" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("\n%s: ok" % name)
    return 0


class Session:
    """The cases a driver runs on one booted guest: the console, the QMP
    monitor and a work folder; each failure is kept and said, each pass
    said, every line under the driver's name."""

    def __init__(self, name, console, monitor, work):
        self.name = name
        self.c = console
        self.m = monitor
        self.work = work
        self.pos = len(console.text)
        self.failures = []

    def fail(self, case, msg):
        self.failures.append("%s: %s" % (case, msg))
        print("%s: FAIL %s: %s" % (self.name, case, msg))

    def ok(self, case):
        print("%s: %s ok" % (self.name, case))

    def verdict(self):
        """The exit status, said as the driver's last line."""
        if self.failures:
            print("%s: %d failed" % (self.name, len(self.failures)))
            return 1
        print("%s: ok" % self.name)
        return 0


def boot_session(session_class, name, cmd, deadline, sock, work, cases):
    """Boots cmd to the shell prompt, opens the monitor on sock, runs
    cases(session) and powers the guest off. The session, or None when
    the guest failed or timed out (said); QEMU is stopped either way."""
    con = Console(cmd, deadline)
    try:
        con.wait_for(PROMPT, 0)
        s = session_class(name, con, Monitor(sock, deadline), work)
        cases(s)
        con.type("poweroff")
        time.sleep(1)
        return s
    except RuntimeError as e:
        print("\n%s: FAIL: %s" % (name, e))
        return None
    finally:
        con.stop()


def main():
    argv = sys.argv[1:]
    i = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--prompt", default=r"# $")
    args = p.parse_args(argv[:i])
    deadline = time.monotonic() + args.timeout
    con = Console([sys.executable, RUN_QEMU] + argv[i + 1:], deadline)
    try:
        at = con.wait_for(PROMPT, 0)
        for line, want in SESSION:
            con.type(line)
            if want is None:
                break
            at = con.wait_for(want, at)
            at = con.wait_for(PROMPT, at)
        # After exit of the last shell, init keeps the console or restarts
        # it; either way the kernel must stay up for a moment.
        end = time.monotonic() + 2
        while time.monotonic() < end and con.p.poll() is None:
            r, _, _ = select.select([con.p.stdout], [], [], 0.2)
            if r:
                data = os.read(con.p.stdout.fileno(), 4096)
                if not data:
                    break
                con.text += data.decode("latin-1")
        if FATAL.search(con.text):
            raise RuntimeError("the kernel failed after exit")
    except RuntimeError as e:
        print("\nshell session: FAIL: %s" % e)
        con.stop()
        return 1
    con.stop()
    print("\nshell session: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
