#!/usr/bin/env python3
"""tools/skipped-tests on a real ctest run: each test that did not run is
named with the line that says why, and only those."""
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PROJECT = r'''cmake_minimum_required(VERSION 3.16)
project(skips NONE)
enable_testing()
add_test(NAME needs-root COMMAND sh -c "echo starting; echo 'skipped: the tap lab needs root (not root)'; echo done; exit 77")
add_test(NAME no-reason COMMAND sh -c "echo setting up; echo nothing to do here; exit 77")
add_test(NAME silent COMMAND sh -c "exit 77")
set_tests_properties(needs-root no-reason silent PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME passes COMMAND sh -c "echo skipped nothing")
add_test(NAME fails COMMAND sh -c "echo skipped: not really; exit 1")
'''
WANT = """3 tests did not run:
  needs-root (Skipped): skipped: the tap lab needs root (not root)
  no-reason (Skipped): nothing to do here
  silent (Skipped): no reason given
"""

with tempfile.TemporaryDirectory() as tmp:
    with open(os.path.join(tmp, "CMakeLists.txt"), "w") as f:
        f.write(PROJECT)
    build = os.path.join(tmp, "build")
    subprocess.run(["cmake", "-S", tmp, "-B", build], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run(["ctest", "-j", "3"], cwd=build, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True).stdout
    said = os.path.join(tmp, "ctest.out")
    with open(said, "w") as f:
        f.write(out)
    tool = os.path.join(TOP, "tools", "skipped-tests")
    got = subprocess.run([tool, said, os.path.join(build, "Testing", "Temporary", "LastTest.log")],
                         stdout=subprocess.PIPE, text=True).stdout
    # Every test ran: nothing said.
    with open(said, "w") as f:
        f.write(subprocess.run(["ctest", "-R", "^passes$"], cwd=build, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True).stdout)
    quiet = subprocess.run([tool, said, os.path.join(build, "Testing", "Temporary", "LastTest.log")],
                           stdout=subprocess.PIPE, text=True).stdout

errors = []
if got != WANT:
    errors.append("after a run with skips:\n%s\nwanted:\n%s" % (got, WANT))
if quiet:
    errors.append("after a run without skips: %r" % quiet)
for e in errors:
    print(e)
print("skipped tests: %s" % ("FAIL" if errors else "ok"))
sys.exit(1 if errors else 0)
