#!/usr/bin/env python3
"""One boot to the console shell, typed into as a person would, with two
tables of cases: the shell's redirections of descriptor 2, file-name
patterns, jobs stopped with ^Z and taken up again with fg and bg, the line
editor (history on the arrows, ^A ^E ^K ^U) and a script's errors with its
name, line and status; then the small tools (true, false, head, tail,
grep, wc, sort, more and ^C at its prompt, date, hostname, ls -l and stat
dates, ls and cat on /proc's links and directories, init refused) and the
tools' messages (calltrace by name, ln, kill, fwrule).

    user_tools_session.py --timeout S -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, RUN_QEMU, FATAL  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402

PROMPT = r"(?m)^# "
UP, LEFT = "\x1b[A", "\x1b[D"

# (what to type, then what must come back: one pattern or a list in order,
# or None) and, as a third item False when no prompt follows (the program
# still runs). Lines end with Enter; control keys (^Z, ^C) and "q" for the
# pager go alone.
SHELL = [
    # Descriptor 2 to a file, appended, and onto descriptor 1.
    ("ls /nonexist 2> /tmp/err; echo st $?", r"(?m)^st 1$"),
    ("cat /tmp/err", r"(?m)^ls: /nonexist: No such file or directory$"),
    ("ls /nonexist 2>> /tmp/err; wc -l < /tmp/err", r"(?m)^\s*2$"),
    ("ls /nonexist 2>&1 | grep -c nonexist", r"(?m)^1$"),
    ("ls /nonexist /etc > /tmp/both 2>&1; cat /tmp/both",
     [r"(?m)^ls: /nonexist: No such file or directory$", r"(?m)^mounts$"]),
    # File-name patterns: matched and sorted, quoted ones kept, no match kept.
    ("echo /etc/*", r"(?m)^/etc/mounts /etc/tests$"),
    ("cd /bin; echo ca? c?t; cd /", r"(?m)^cat cat$"),
    ("echo /sbin/mod*", r"(?m)^/sbin/modlist /sbin/modload /sbin/modprobe /sbin/modunload$"),
    ("echo '/etc/*' \"/etc/?\" /nonexist/*", r"(?m)^/etc/\* /etc/\? /nonexist/\*$"),
    # A job stopped with ^Z: listed ("+" marks the current job, the stopped
    # one before the one started since), continued in the background, then
    # brought to the foreground until it ends. A built-in stands in a
    # pipeline as a program does.
    ("sleep 6", None, False),
    ("\x1a", r"\[1\]\+ Stopped  sleep 6"),
    ("sleep 40 &", r"(?m)^\[2\] \d+$"),
    ("jobs", [r"(?m)^\[1\]\+ Stopped  sleep 6$", r"(?m)^\[2\]  Running  sleep 40 &$"]),
    ("jobs | wc -l", r"(?m)^\s*2$"),
    ("kill %2; sleep 1", r"(?m)^\[2\] Killed by signal 15  sleep 40$"),
    ("bg", r"(?m)^\[1\] sleep 6 &$"),
    ("jobs", r"(?m)^\[1\]\+ Running  sleep 6 &$"),
    ("fg %1", r"(?m)^sleep 6$"),
    ("echo fg $?", r"(?m)^fg 0$"),
    ("cat", None, False),
    ("\x1a", r"\[1\]\+ Stopped  cat"),
    ("fg", r"(?m)^cat$", False),
    ("\x03", None),
    # kill takes a job by number; a job killed in the background is said
    # once, before the next prompt; a stopped one is continued to take the
    # signal. /bin/kill itself knows no jobs.
    ("sleep 31 &", r"(?m)^\[1\] \d+$"),
    ("kill %1; sleep 1", r"(?m)^\[1\] Killed by signal 15  sleep 31$"),
    ("sleep 32", None, False),
    ("\x1a", r"\[1\]\+ Stopped  sleep 32"),
    ("kill %%; sleep 1", r"(?m)^\[1\] Killed by signal 15  sleep 32$"),
    ("kill %1; echo none $?", [r"(?m)^sh: kill: %1: no such job$", r"(?m)^none 1$"]),
    ("/bin/kill %1; echo bin $?", [r"(?m)^kill: not a process number: %1$", r"(?m)^bin 1$"]),
    # The backslash on the terminal: escapes, and a line continued after
    # the "> " prompt.
    ("echo \\$HOME \"a\\\"b\" 'c\\d'", r"(?m)^\$HOME a\"b c\\d$"),
    ("echo con\\", r"(?m)^> ", False),
    ("tinued", r"(?m)^continued$"),
    # The line editor: the Up arrow brings the line back (it is not run as
    # a command), ^A ^E move, ^K and ^U erase.
    ("echo first-line", r"(?m)^first-line$"),
    (UP, r"(?m)^first-line$"),
    # (QEMU's console takes ^A for itself: ^A ^A sends one.)
    ("cho a-e\x01\x01e\x05-end", r"(?m)^a-e-end$"),
    ("echo keep drop" + LEFT * 5 + "\x0b", r"(?m)^keep$"),
    ("junk words\x15echo clean", r"(?m)^clean$"),
    # A typed (or pasted) line longer than the shell takes is refused, not
    # run cut short; one erased whole before Enter leaves nothing refused.
    ("echo " + "a" * 1100 + " | wc -c; echo long-line-ran",
     r"(?m)^sh: line longer than 1023 characters: not run$"),
    ("echo st $?", r"(?m)^st 2$"),
    ("echo " + "b" * 1100 + "\x15echo erased-whole", r"(?m)^erased-whole$"),
    # A script's errors name it and the line; a syntax error ends it with 2.
    ("echo 'echo one' > /tmp/s; echo no-such-cmd >> /tmp/s", None),
    ("echo 'echo \"unterminated' >> /tmp/s; echo 'echo never' >> /tmp/s", None),
    ("sh /tmp/s; echo status $?",
     [r"(?m)^one$", r"sh: /tmp/s: line 2: no-such-cmd: No such file or directory",
      r"sh: /tmp/s: line 3: unterminated quote", r"(?m)^status 2$"]),
]

TOOLS = [
    ("true; echo t $?; false; echo f $?", [r"(?m)^t 0$", r"(?m)^f 1$"]),
    ("head -2 /etc/tests", r"(?m)^/tests/runtime one two\n/tests/ide$"),
    ("cat /etc/tests | head -n 1", r"(?m)^/tests/runtime one two$"),
    ("ls /etc > /tmp/l; tail -n 1 /tmp/l; tail -n 3 /etc/tests | wc -l", r"(?m)^tests\n\s*3$"),
    ("grep -n ide /etc/tests", r"(?m)^2:/tests/ide$"),
    ("grep -c -v tests /etc/tests", r"(?m)^0$"),
    ("grep -i MOUNTS /etc/tests", r"(?m)^/tests/mounts$"),
    ("grep '^/tests/s.*c$' /etc/tests", r"(?m)^/tests/svc\n/tests/sysvipc$"),
    ("grep -F 'x' /etc/mounts; echo grep $?", r"(?m)^grep 1$"),
    ("wc /etc/mounts", r"(?m)^\s+1\s+3\s+16 /etc/mounts$"),
    ("ls /etc | sort -r", r"(?m)^tests\nmounts$"),
    ("date -s '2030-01-02 03:04:05'", r"(?m)^Wed Jan  2 03:04:0\d UTC 2030$"),
    ("date", r"(?m)^Wed Jan  2 03:0\d:\d\d UTC 2030$"),
    ("touch /tmp/dated; ls -l /tmp/dated", r"(?m) 2030-01-02 03:0\d /tmp/dated$"),
    ("stat /tmp/dated", r"(?m)^Modify: 2030-01-02 03:0\d:\d\d$"),
    ("hostname vemox-box; hostname", r"(?m)^vemox-box$"),
    ("more /etc/mounts | cat", r"(?m)^proc /proc proc$"),
    ("ls -l /bin | more", r"--More--", False),
    # The pager erases its prompt with a carriage return (dropped from the
    # text judged here): the shell's prompt follows on that line.
    ("q", r" +# ", False),
    # ^C at the pager's prompt: the terminal comes back, and the pager ends
    # by the signal, which ends the rest of the line.
    ("ls -l /bin > /tmp/bins; more /tmp/bins; echo NOT-AFTER-MORE", r"--More--", False),
    ("\x03", None),
    ("echo more $?", r"(?m)^more 130$"),
    # A link named is followed to its directory; with -l it is shown.
    ("ls /proc/self", r"(?m)^cmdline$"),
    ("ls -l /proc/self", r"(?m)^l.* /proc/self -> \d+$"),
    # Among the descriptors is ls's own, of the directory it lists.
    ("ls -l /proc/self/fd/; echo ls $?", [r"(?m) 3 -> /proc/\d+/fd$", r"(?m)^ls 0$"]),
    ("cat /proc/self/fd /proc/net/ip_masq /etc; echo cat $?",
     [r"(?m)^cat: /proc/self/fd: Is a directory$", r"(?m)^cat: /proc/net/ip_masq: Is a directory$",
      r"(?m)^cat: /etc: Is a directory$", r"(?m)^cat 1$"]),
    # Only the kernel starts init: from the shell it refuses and does nothing.
    ("init -Q; echo init $?; init; echo init $?",
     [r"(?m)^init: started by the kernel only, as process 1$", r"(?m)^init 2$",
      r"(?m)^init: started by the kernel only, as process 1$", r"(?m)^init 2$"]),
    ("calltrace ls /etc", r"\+\+\+ exited with 0 \+\+\+"),
    ("ln /nonexist /tmp/link; echo ln $?", [r"ln: /nonexist: No such file or directory", r"(?m)^ln 1$"]),
    ("kill -9; echo kill $?", [r"usage: kill", r"(?m)^kill 2$"]),
    ("fwrule -L", [r"(?m)^Chain input \(policy ACCEPT: ", r"(?m)^Chain output \(policy ACCEPT: "]),
    ("fwrule -A input -p tcp --dport 90:80 -j DENY; echo fw $?",
     [r"fwrule: --dport 90:80: the first port is above the last", r"(?m)^fw 2$"]),
]


def run_table(con, table, at):
    for case in table:
        keys, want = case[0], case[1]
        prompt = case[2] if len(case) > 2 else True
        send = keys if keys in ("\x1a", "\x03", "q") else keys + "\r"
        if keys == "\x1a":
            time.sleep(1.0)  # the program runs before it is stopped
        for ch in send.encode("latin-1"):
            con.p.stdin.write(bytes([ch]))
            con.p.stdin.flush()
            time.sleep(0.002)
        for w in ([] if want is None else want if isinstance(want, list) else [want]):
            at = con.wait_for(w, at)
        if prompt:
            at = con.wait_for(PROMPT, at)
    return at


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 180, run_qemu=False)
    args = p.parse_args(own)
    con = Console([sys.executable, RUN_QEMU] + qemu_args, time.monotonic() + args.timeout)
    try:
        at = con.wait_for(PROMPT, 0)
        at = run_table(con, SHELL, at)
        at = run_table(con, TOOLS, at)
        errors = []
        if re.search(r"\x1b\[A: |sh: .\[A", con.text):
            errors.append("the Up arrow ran as a command")
        if re.search(r"sh: sleep 3\d: killed by signal", con.text):
            errors.append("a job killed in the background was said twice")
        if re.search(r"(?m)^never$", con.text):
            errors.append("the script went on after its syntax error")
        if re.search(r"(?m)^NOT-AFTER-MORE$", con.text):
            errors.append("the line went on after ^C ended more")
        if re.search(r"(?m)^init: mount ", con.text):
            errors.append("init run from the shell mounted again")
        if re.search(r"(?m)^(long-line-ran|a{100,})$", con.text):
            errors.append("a part of the long typed line ran")
        if FATAL.search(con.text):
            errors.append("the kernel failed")
        if errors:
            raise RuntimeError("; ".join(errors))
    except RuntimeError as e:
        print("\nuser tools session: FAIL: %s" % e)
        con.stop()
        return 1
    con.type("poweroff")
    con.stop()
    print("\nuser tools session: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
