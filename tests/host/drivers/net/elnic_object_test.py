#!/usr/bin/env python3
"""Checks the delivered elnic object with the host's binutils: its undefined
symbols are exactly its imports under kernel-boot's versioned names, it
defines the entry points the loader looks for, and its information section
names the release, versioned symbols, its description and its parameters.

    elnic_object_test.py elnic.o versions.h vemox_version.h
"""
import re
import subprocess
import sys

IMPORTS = ["printk", "__const_udelay", "jiffies", "request_irq", "free_irq", "check_region",
           "request_region", "release_region", "__get_free_pages", "free_pages", "register_netdev",
           "unregister_netdev", "ether_setup", "alloc_skb", "__kfree_skb", "skb_over_panic",
           "eth_type_trans", "netif_rx"]


def main():
    obj, versions, release_header = sys.argv[1:4]
    names = dict(re.findall(r'#define KSYM_NAME_(\w+) "([^"]+)"', open(versions).read()))
    release = re.search(r'#define VEMOX_RELEASE "([^"]+)"', open(release_header).read()).group(1)
    failures = []

    nm = subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout
    undefined = sorted(l.split()[-1] for l in nm.splitlines() if l.split()[0] == "U")
    # The module's own record is bound by the loader, not the kernel.
    want = sorted([names[i] for i in IMPORTS] + ["vemox_this_module"])
    if undefined != want:
        failures.append("undefined symbols %s, expected %s" % (undefined, want))
    defined = {l.split()[-1] for l in nm.splitlines() if len(l.split()) == 3 and l.split()[1] in "TDB"}
    for entry in ["init_module", "cleanup_module", "vemox_module_init", "vemox_module_cleanup",
                  "i596_debug", "irq", "debug"]:
        if entry not in defined:
            failures.append("%s not defined" % entry)

    dump = subprocess.run(["readelf", "-p", ".modinfo", obj], capture_output=True, text=True,
                          check=True).stdout
    info = re.findall(r"\]\s+(\S.*)$", dump, re.M)
    want_info = ["kernel_version=" + release, "using_checksums=1", "description=ielnic driver",
                 "parm_i596_debug=i", "parm_irq=i", "parm_debug=i"]
    if info != want_info:
        failures.append("information section %s, expected %s" % (info, want_info))

    for f in failures:
        print("FAIL: " + f)
    print("object checks failed" if failures else "object checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
