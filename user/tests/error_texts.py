#!/usr/bin/env python3
"""Every error number of include/uapi/errno.h that a program can see has a
text of its own in the runtime's table (user/lib/errors.cpp), and no text
is given twice. Numbers only the kernel uses internally (the restart
requests) are left out.

    error_texts.py ERRNO_H ERRORS_CPP
"""
import re
import sys

errno_h, errors_cpp = sys.argv[1:3]
numbers = dict(re.findall(r"^#define (E[A-Z0-9]+) (\d+)", open(errno_h).read(), re.M))
internal = {n for n, v in numbers.items() if int(v) >= 512}
table = re.findall(r"\{(E[A-Z0-9]+), \"([^\"]+)\"\}", open(errors_cpp).read())
named = [n for n, _ in table]
errors = []
for name in sorted(set(numbers) - internal, key=lambda n: int(numbers[n])):
    if name not in named:
        errors.append("%s (%s) has no text" % (name, numbers[name]))
for name in set(named):
    if named.count(name) > 1:
        errors.append("%s has %d texts" % (name, named.count(name)))
texts = [t for _, t in table]
for t in set(texts):
    if texts.count(t) > 1:
        errors.append("the text %r is given twice" % t)
if errors:
    print("\n".join(errors))
    sys.exit(1)
print("%d error numbers have texts" % len(set(numbers) - internal))
