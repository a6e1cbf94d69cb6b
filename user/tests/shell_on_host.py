#!/usr/bin/env python3
"""Runs the shell under the user-mode emulator with the build machine's own
programs (echo, tr, cat, wc) and checks pipelines, redirections, quoting,
built-ins and errors."""
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile

emulator, shell = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "out")
    script = "\n".join([
        "echo hello world | tr a-z A-Z",
        "echo a|tr a b",
        "echo \"a  b\" 'c|d' > %s" % out,
        "cat < %s" % out,
        "echo more >> %s" % out,
        "cat %s | wc -l" % out,
        "cd %s" % tmp,
        "cat out|tr a-z A-Z|tr A-Z a-z",
        "no-such-program",
        "echo | | echo",
        "cd /no/such/dir",
        "exit 3",
        "echo never",
    ]) + "\n"
    r = subprocess.run([emulator, shell], input=script, capture_output=True, text=True, timeout=60)
    lines = [l.removeprefix("# ").strip() for l in r.stdout.replace("# ", "\n").splitlines()]
    lines = [l for l in lines if l]
    want = ["HELLO WORLD", "b", "a  b c|d", "2", "a  b c|d", "more"]
    errors = []
    if lines != want:
        errors.append("stdout %r, want %r" % (lines, want))
    for msg in ("sh: no-such-program: No such file or directory",
                "sh: syntax error near '|'",
                "sh: cd: /no/such/dir: No such file or directory"):
        if msg not in r.stderr:
            errors.append("stderr lacks %r: %r" % (msg, r.stderr))
    if r.returncode != 3:
        errors.append("exit status %d, want 3" % r.returncode)

    # Lists, conditions, variables, export, background jobs, long lines.
    script = "\n".join([
        "echo one; echo two",
        "false && echo not-run; echo status $?",
        "true && echo and-ran",
        "false || echo or-ran",
        "true || echo not-run-either",
        "false && echo x || echo chained",
        "NAME='a b'; echo \"[$NAME]\" [${NAME}] '[$NAME]'",
        "echo [$UNSET_NAME]",
        "export SHOWN=yes; printenv SHOWN",
        "HIDDEN=no; printenv HIDDEN; echo hidden-status $?",
        "sleep 0.2 > %s/bg & echo started",
        "wait; echo waited $?",
        "x" * 1500,
        "echo after-long-line",
        "echo a ; ; echo b",
        "&& echo c",
    ]) % tmp + "\n"
    r = subprocess.run([emulator, shell], input=script, capture_output=True, text=True, timeout=60)
    lines = [l for l in r.stdout.splitlines() if l]
    want = ["one", "two", "status 1", "and-ran", "or-ran", "chained", "[a b] [a b] [$NAME]", "[]",
            "yes", "hidden-status 1", "started", "waited 0", "after-long-line"]
    if lines != want:
        errors.append("stdout %r, want %r" % (lines, want))
    for msg in ("sh: standard input: line 13 longer than 1023 characters: not run", "syntax error near ';'",
                "syntax error near '&&'"):
        if msg not in r.stderr:
            errors.append("stderr lacks %r: %r" % (msg, r.stderr))

    # The backslash: each script (after FOO=bar) and the line it prints.
    BACKSLASH = [
        (r"echo \$FOO", "$FOO"),
        (r"echo $FOO\$FOO", "bar$FOO"),
        (r'echo "a\"b"', 'a"b'),
        (r'echo "\\ \$FOO \a \n"', r"\ $FOO \a \n"),
        (r"echo '\$FOO \'", "\\$FOO \\"),
        (r"echo a\ b\;c\|d\&e\>f", "a b;c|d&e>f"),
        (r"echo \\ \a \'q\' \"", "\\ a 'q' \""),
        (r"echo \#not-a-comment \*", "#not-a-comment *"),
        ("echo con\\\ntinued", "continued"),
        ("echo one \\\n  two \\\n three", "one two three"),
        ('echo "in\\\nside"', "inside"),
        ("echo 'x\\' \\\ny", "x\\ y"),
    ]
    for script, want in BACKSLASH:
        r = subprocess.run([emulator, shell], input="FOO=bar\n" + script + "\n", capture_output=True,
                           text=True, timeout=60)
        if r.stdout != want + "\n" or r.stderr:
            errors.append("%r printed %r (errors %r), want %r" % (script, r.stdout, r.stderr, want))
    # A backslash that ends the text of -c has nothing to escape.
    r = subprocess.run([emulator, shell, "-c", "echo end\\"], capture_output=True, text=True, timeout=60)
    if r.stdout != "end\\\n":
        errors.append("sh -c 'echo end\\' printed %r" % r.stdout)

    # Jobs by number for kill and wait, without job control; a job killed
    # and waited for is said once.
    script = "\n".join([
        "sleep 5 &",
        "kill %1; echo kill $?",
        "wait %1; echo wait $?",
        "kill %1; echo again $?",
        "sleep 5 &",
        "kill -9 %%; wait; echo waited $?",
    ]) + "\n"
    r = subprocess.run([emulator, shell], input=script, capture_output=True, text=True, timeout=60)
    want = ["kill 0", "wait 143", "again 1", "waited 137"]
    if r.stdout.splitlines() != want:
        errors.append("jobs by number: stdout %r, want %r" % (r.stdout, want))
    want_err = [r"\[1\] \d+", "sh: sleep 5: killed by signal 15", "sh: kill: %1: no such job", r"\[1\] \d+",
                "sh: sleep 5: killed by signal 9"]
    lines = r.stderr.splitlines()
    if len(lines) != len(want_err) or not all(re.fullmatch(w, l) for w, l in zip(want_err, lines)):
        errors.append("jobs by number: stderr %r" % r.stderr)

    # Built-ins in a pipeline run in its own process, as a program would:
    # their output goes down the pipe, their status is the stage's, and
    # what they change (the directory, exit) is not the shell's. "jobs"
    # marks the current job, the most recent, with "+".
    script = "\n".join([
        "sleep 5 & sleep 6 &",
        "jobs",
        "jobs | wc -l",
        "export SHOWN=yes; export | grep SHOWN | tr a-z A-Z",
        "cd / | true; pwd",
        "true | cd /no/such/dir; echo cd $?",
        "exit 7 | true; echo still $?",
        "true | exit 7; echo last $?",
        "kill %1 | true; kill %2 | true; wait; echo waited $?",
    ]) + "\n"
    r = subprocess.run([emulator, shell], input=script, capture_output=True, text=True, timeout=60, cwd=tmp)
    want = ["[1]  Running  sleep 5 &", "[2]+ Running  sleep 6 &", "2", "EXPORT SHOWN=YES", os.path.realpath(tmp),
            "cd 1", "still 0", "last 7", "waited 143"]
    if [l.strip() for l in r.stdout.splitlines()] != want:
        errors.append("built-ins in pipelines: stdout %r, want %r" % (r.stdout, want))
    for msg in ("sh: cd: /no/such/dir: No such file or directory", "sh: sleep 6: killed by signal 15"):
        if msg not in r.stderr:
            errors.append("built-ins in pipelines: stderr lacks %r: %r" % (msg, r.stderr))
    if "No such file or directory" in r.stderr.replace("sh: cd: /no/such/dir: No such file or directory", ""):
        errors.append("built-ins in pipelines were looked up as programs: %r" % r.stderr)

    # The words after the text of -c are $0, $1...; without any, $0 is the
    # shell's own name.
    for words, want in ((["echo $0 $1", "a", "b"], "a b"), (["echo $0 [$1]"], shell + " []"),
                        (["echo $0 $1 $2", "-Q", "--", "x y"], "-Q -- x y")):
        r = subprocess.run([emulator, shell, "-c"] + words, capture_output=True, text=True, timeout=60)
        if r.stdout != want + "\n" or r.stderr or r.returncode:
            errors.append("sh -c %r: %r (errors %r, status %d), want %r"
                          % (words, r.stdout, r.stderr, r.returncode, want))

    # A command ended by SIGINT or SIGQUIT (here a host shell that sends
    # itself the signal, as ^C would) ends the rest of its line and the
    # script, and the shell ends by the same signal, so that whoever runs
    # it stops too; other signals do not stop the script.
    def no_core():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    for sig in ("INT", "QUIT"):
        number = getattr(signal, "SIG" + sig)
        body = "echo before\n/bin/sh -c 'kill -%s $$'; echo same-line\necho next-line\n" % sig
        script = os.path.join(tmp, "interrupted")
        with open(script, "w") as f:
            f.write(body)
        for how, argv, stdin in (("script", [script], None), ("standard input", [], body),
                                 ("-c", ["-c", body.replace("\n", "; ").rstrip("; ")], None)):
            r = subprocess.run([emulator, shell] + argv, input=stdin, capture_output=True, text=True,
                               timeout=60, cwd=tmp, preexec_fn=no_core)
            if r.stdout != "before\n" or r.returncode != -number:
                errors.append("SIG%s from %s: stdout %r, status %d, want 'before' and killed by signal %d"
                              % (sig, how, r.stdout, r.returncode, number))
    r = subprocess.run([emulator, shell, "-c", "/bin/sh -c 'kill -TERM $$'; echo st $?"], capture_output=True,
                       text=True, timeout=60)
    if r.stdout != "st 143\n" or r.returncode != 0:
        errors.append("SIGTERM: stdout %r, status %d, want 'st 143' and 0" % (r.stdout, r.returncode))
    if errors:
        print("\n".join(errors))
        sys.exit(1)
    print("shell checks passed")
