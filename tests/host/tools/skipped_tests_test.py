#!/usr/bin/env python3
"""tools/skipped-tests on a real ctest run: each test that did not run is
named with the line that says why, and only those, with the README's
command for the tests that need root under the list when one was not root.
tools/test --no-build runs the tests of a build that is there, several at a
time, with that list at the end, and hands ctest's log back to whoever ran
it through sudo."""
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# meet-a and meet-b each wait for the other: they pass only when they run
# at the same time.
PROJECT = r'''cmake_minimum_required(VERSION 3.16)
project(skips NONE)
enable_testing()
add_test(NAME needs-root COMMAND sh -c "echo starting; echo 'skipped: the tap lab needs root (not root)'; echo done; exit 77")
add_test(NAME no-reason COMMAND sh -c "echo setting up; echo nothing to do here; exit 77")
add_test(NAME silent COMMAND sh -c "exit 77")
set_tests_properties(needs-root no-reason silent PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME passes COMMAND sh -c "echo skipped nothing")
add_test(NAME fails COMMAND sh -c "echo skipped: not really; exit 1")
foreach(me a b)
    if(me STREQUAL "a")
        set(other b)
    else()
        set(other a)
    endif()
    add_test(NAME meet-${me} COMMAND sh -c
             "touch ${CMAKE_BINARY_DIR}/here-${me}; i=0; while [ ! -e ${CMAKE_BINARY_DIR}/here-${other} ]; do i=$((i+1)); [ $i -lt 300 ] || exit 1; sleep 0.1; done")
endforeach()
'''
ROOT_COMMAND = "sudo tools/test --no-build -L netlab"
ROOT_LINE = ("Those that need root run with: %s (from the top of the tree; README.md, \"Trying it\")\n"
             % ROOT_COMMAND)
SKIPPED = """  needs-root (Skipped): skipped: the tap lab needs root (not root)
  no-reason (Skipped): nothing to do here
  silent (Skipped): no reason given
"""
WANT_ALL = "3 tests did not run:\n" + SKIPPED + ROOT_LINE
# (ctest arguments, what tools/skipped-tests says after that run)
CASES = [
    (["-E", "^meet-"], WANT_ALL),
    # Skips, none for want of root: no command under the list.
    (["-E", "^(needs-root|meet-.)$"], "2 tests did not run:\n" + SKIPPED.split("\n", 1)[1]),
    # Every test ran: nothing said.
    (["-R", "^passes$"], ""),
]

errors = []
tool = os.path.join(TOP, "tools", "skipped-tests")
with tempfile.TemporaryDirectory() as tmp:
    with open(os.path.join(tmp, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT)
    build = os.path.join(tmp, "build")
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    # Ninja: tools/install-deps installs it, and no make.
    subprocess.run(["cmake", "-G", "Ninja", "-S", tmp, "-B", build], check=True, stdout=subprocess.DEVNULL)
    said = os.path.join(tmp, "ctest.out")
    for args, want in CASES:
        with open(said, "w") as f:
            f.write(subprocess.run(["ctest", "-j", "3"] + args, cwd=build, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True).stdout)
        got = subprocess.run([tool, said, log], stdout=subprocess.PIPE, text=True).stdout
        if got != want:
            errors.append("after ctest %s:\n%s\nwanted:\n%s" % (" ".join(args), got, want))

    # The whole run through tools/test, as through sudo when root: meet-a and
    # meet-b pass only side by side, fails fails, and the list comes last
    # before the time taken.
    env = dict(os.environ, VEMOX_BUILD=build)
    handed = os.geteuid() == 0
    if handed:
        env.update(SUDO_UID="65534", SUDO_GID="65534")
    r = subprocess.run([os.path.join(TOP, "tools", "test"), "--no-build"], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    tail = r.stdout.rsplit("\n", len(WANT_ALL.splitlines()) + 2)[1:-1]
    for name in ("meet-a", "meet-b", "passes"):
        if not re.search(r"(?m)Test +#\d+: %s \.+ +Passed" % name, r.stdout):
            errors.append("tools/test --no-build: %s did not pass" % name)
    if r.returncode == 0:
        errors.append("tools/test --no-build: status 0 with a test failing")
    if "\n".join(tail[:-1]) + "\n" != WANT_ALL or not tail[-1].startswith("tools/test: "):
        errors.append("tools/test --no-build ended with:\n%s\nwanted:\n%s" % ("\n".join(tail), WANT_ALL))
    if handed:
        owners = {(os.stat(os.path.join(d, n)).st_uid, os.stat(os.path.join(d, n)).st_gid)
                  for d, dirs, files in os.walk(os.path.join(build, "Testing")) for n in dirs + files}
        if owners != {(65534, 65534)}:
            errors.append("ctest's log after a run through sudo belongs to %s" % sorted(owners))
    else:
        print("skipped: handing ctest's log back after sudo (not root)")

# The command named under the list is the README's, given in "Trying it"
# with the set-up commands, not deep in one of its parts.
with open(os.path.join(TOP, "README.md")) as f:
    intro = f.read().partition("\n## Trying it\n")[2].split("\n#", 1)[0]
    if "\n    %s\n" % ROOT_COMMAND not in intro:
        errors.append("README.md's \"Trying it\" does not give the command %r before its parts" % ROOT_COMMAND)

for e in errors:
    print(e)
print("skipped tests: %s" % ("FAIL" if errors else "ok"))
sys.exit(1 if errors else 0)
