#!/usr/bin/env python3
"""A session typed into the console shell, judged in the guest's answers
and then on the host in the disks it wrote:

- ^C stops a running cat (the shell gave it the terminal), and the shell
  says $? = 130; ^C (^\\) ends the rest of a list, and a script being run,
  with $? = 130 (131), and ^C during wait ends the rest of its list too;
- mkdir -p, cp, mv, ln -s, rm -r and a script without an interpreter line
  build a tree on the root disk, which debugfs then lists on the host;
- cat into a small second disk until it is full reports "No space left on
  device", and so does "echo x > /mnt/full-disk-file";
- df's free counts match dumpe2fs on both disks, and df of a directory or a
  file shows the line of the disk that holds it;
- poweroff ends QEMU with status 0; e2fsck finds both disks clean.

    console_session.py --timeout S --root-image IMG -- RUN-QEMU-ARGUMENTS...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import Console, RUN_QEMU  # noqa: E402
from qemu_session import driver_arguments  # noqa: E402

PROMPT = r"(?m)^# "

for d in ("/usr/local/sbin", "/usr/sbin", "/sbin"):
    if d not in os.environ.get("PATH", "").split(os.pathsep):
        os.environ["PATH"] += os.pathsep + d


def tool(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)


def fs_counts(image):
    """(block size, blocks, free blocks, reserved blocks) from dumpe2fs."""
    out = tool("dumpe2fs", "-h", image).stdout
    get = lambda key: int(re.search(r"^%s:\s+(\d+)" % key, out, re.M).group(1))
    return get("Block size"), get("Block count"), get("Free blocks"), get("Reserved block count")


def main():
    p, own, qemu_args = driver_arguments(sys.argv[1:], __doc__, 180, run_qemu=False)
    p.add_argument("--root-image", required=True)
    args = p.parse_args(own)
    work = tempfile.mkdtemp(prefix="vemox-console-")
    root = os.path.join(work, "root.img")
    small = os.path.join(work, "small.img")
    shutil.copyfile(args.root_image, root)
    r = tool("mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-N", "16",
             "-O", "none,filetype,sparse_super", small, "128")
    if r.returncode:
        print("console session: FAIL: mke2fs: " + r.stderr)
        return 1
    cmd = [sys.executable, RUN_QEMU] + qemu_args + [
        "--hda", root, "--hdb", small, "--append", "root=/dev/hda rw"]
    deadline = time.monotonic() + args.timeout
    con = Console(cmd, deadline)
    errors = []
    status = None
    try:
        at = con.wait_for(PROMPT, 0)

        def say(line, want=None):
            nonlocal at
            con.type(line)
            start = at
            if want:
                at = con.wait_for(want, at)
            at = con.wait_for(PROMPT, at)
            return con.text[start:at]

        # ^C reaches the program in the foreground, not the shell.
        con.type("cat")
        time.sleep(1.0)
        con.p.stdin.write(b"\x03")
        con.p.stdin.flush()
        at = con.wait_for(PROMPT, at)
        say("echo status=$?", r"status=130")

        # ^C (and ^\) end the rest of a list and a script being read: the
        # next command does not run, and $? is 130 (131).
        con.type("echo 'sleep 20' > /tmp/ic; echo 'echo SCRIPT-NEXT' >> /tmp/ic")
        at = con.wait_for(PROMPT, at)
        for line, key, status in (("sleep 20; echo NEXT", b"\x03", 130),
                                  ("sleep 20 && echo A; echo NEXT", b"\x03", 130),
                                  ("sh /tmp/ic; echo NEXT", b"\x03", 130),
                                  ("sleep 20 & wait; echo NEXT", b"\x03", 130),
                                  ("sleep 20 | cat; echo NEXT", b"\x1c", 131)):
            start = at
            con.type(line)
            time.sleep(1.0)
            con.p.stdin.write(key)
            con.p.stdin.flush()
            at = con.wait_for(PROMPT, at)
            ran = re.findall(r"(?m)^(?:NEXT|A|SCRIPT-NEXT)$", con.text[start:at])
            if ran:
                errors.append("%r then %r ran %s" % (line, key, ran))
            said = re.search(r"status=(\d+)", say("echo status=$?", r"status=\d+")).group(1)
            if said != str(status):
                errors.append("%r then %r: $? %s, not %d" % (line, key, said, status))
        # ^C ended the wait, not the job it waited for.
        say("kill %1 && echo killed", r"(?m)^killed")

        say("mkdir -p /d/a/b && echo hello > /d/a/b/f && cp /d/a/b/f /d/a/g && mv /d/a/g /d/h")
        say("mkdir -p /d/x/y; cp /bin/echo /d/x/y/e; rm -r /d/x; ln -s a/b/f /d/link")
        say("echo 'echo from-script $1' > /d/s; chmod 755 /d/s; /d/s arg", r"from-script arg")
        say("sleep 1 & wait; echo waited=$?", r"waited=0")
        say("mount /dev/hdb /mnt && echo mounted", r"mounted")
        say("cat /tests/files /tests/exec /tests/svc /tests/signals /tests/names /tests/processes "
            "/tests/tty /tests/memory /bin/sh /sbin/init > /mnt/fill",
            r"cat: write: No space left on device")
        say("echo x > /mnt/full-disk-file; echo status=$?",
            r"echo: write: No space left on device\s+status=1")
        say("ls /nowhere", r"ls: /nowhere: No such file or directory")
        say("sync")
        df_line = r"^(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+%\s+(\S+)\s*$"
        df = say("df", r"Mounted on")
        # The file system on the root disk and the small one, by directory.
        shown, devices = {}, {}
        for m in re.finditer(df_line, df, re.M):
            shown[m.group(5)] = tuple(int(x) for x in m.group(2, 3, 4))
            devices[m.group(5)] = m.group(1)
        # df of a file or directory shows the line of the file system that
        # holds it, as plain df does.
        named = {"/mnt": "/mnt", "/mnt/fill": "/mnt", "/d/a/b/f": "/", "/d": "/"}
        df_named = say("df " + " ".join(named), r"Mounted on")
        got = [(m.group(1), tuple(int(x) for x in m.group(2, 3, 4)), m.group(5))
               for m in re.finditer(df_line, df_named, re.M)]
        want = [(devices.get(d), shown.get(d), d) for d in named.values()]
        if got != want:
            errors.append("df %s showed %r, not %r" % (" ".join(named), got, want))
        con.type("poweroff")
        try:
            status = con.p.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise RuntimeError("QEMU still runs after poweroff")
        con.text += con.p.stdout.read().decode("latin-1")
    except RuntimeError as e:
        con.stop()
        print("\nconsole session: FAIL: %s" % e)
        return 1
    print(con.text[-300:])

    if status != 0:
        errors.append("QEMU ended with status %s after poweroff" % status)
    for image, directory in ((root, "/"), (small, "/mnt")):
        fsck = tool("e2fsck", "-fn", image)
        if fsck.returncode:
            errors.append("e2fsck %s:\n%s" % (directory, fsck.stdout))
        bs, blocks, free, reserved = fs_counts(image)
        if directory not in shown:
            errors.append("df showed no line for %s" % directory)
            continue
        total_kb, used_kb, avail_kb = shown[directory]
        if total_kb - used_kb != free * bs // 1024 or avail_kb != max(0, free - reserved) * bs // 1024:
            errors.append("df %s: %d total, %d used, %d available; dumpe2fs: %d free, %d reserved "
                          "(of %d %d-byte blocks)" % (directory, total_kb, used_kb, avail_kb,
                                                      free, reserved, blocks, bs))
    _, _, free, _ = fs_counts(small)
    if free != 0:
        errors.append("the small disk was not filled: %d blocks free" % free)

    def listing(path):
        out = tool("debugfs", "-R", "ls " + path, root).stdout
        return sorted(set(out.split()) - {".", ".."})

    want = {"/d": ["a", "h", "link", "s"], "/d/a": ["b"], "/d/a/b": ["f"]}
    for path, names in want.items():
        got = [n for n in listing(path) if not n.startswith("(") and not n.isdigit()]
        if got != names:
            errors.append("debugfs ls %s: %r, want %r" % (path, got, names))
    content = tool("debugfs", "-R", "cat /d/h", root).stdout
    if content != "hello\n":
        errors.append("debugfs cat /d/h: %r" % content)
    link = tool("debugfs", "-R", "stat /d/link", root).stdout
    if 'Fast link dest: "a/b/f"' not in link:
        errors.append("debugfs stat /d/link: %r" % link)

    shutil.rmtree(work, ignore_errors=True)
    if errors:
        print("console session: FAIL:\n" + "\n".join(errors))
        return 1
    print("console session: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
