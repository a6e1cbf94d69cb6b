#!/usr/bin/env python3
"""Boot a multiprocessor image until its I/O APIC register dump, then ask
QEMU's monitor what the hardware holds: every processor's local APIC timer
must be periodic at vector 0x41 with divide-by-16, and every I/O APIC pin
must carry the vector, trigger and polarity the kernel's dump printed.

    smp_monitor.py --cpus N [--timeout S] -- RUN-QEMU-ARGUMENTS...
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import time

from log_lines import read_whole_lines
from scratch import finish, scratch_dir

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_QEMU = os.path.join(HERE, "..", "..", "tools", "run-qemu")

DUMP_ROW = re.compile(r"^ ([0-9a-f]{2}) [0-9A-F]{3} [0-9A-F]{2}  (\d)    (\d)    (\d)   (\d)   (\d)    (\d)    (\d)    ([0-9A-F]{2})$")
PIC_PIN = re.compile(r"^\s+pin (\d+)\s+0x[0-9a-f]+ dest=[0-9a-f]+ vec=(\d+)\s+(active-hi|active-lo) (edge|level)")


def monitor(sock_path, command):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.settimeout(2.0)
    s.sendall((command + "\n").encode())
    data = b""
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        if data.count(b"(qemu)") >= 2:
            break
    s.close()
    return data.decode(errors="replace").replace("\r", "")


def main(argv):
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cpus", type=int, required=True)
    p.add_argument("--timeout", type=float, default=90)
    p.add_argument("--run-qemu", default=RUN_QEMU)
    args = p.parse_args(argv)

    tmp = scratch_dir(prefix="vemox-smp-monitor-")
    log = os.path.join(tmp, "serial.log")
    sock = os.path.join(tmp, "monitor.sock")
    cmd = [sys.executable, args.run_qemu] + extra[:]
    if "--" not in cmd:
        cmd.append("--")
    cmd[cmd.index("--"):cmd.index("--")] = ["--log", log]
    cmd += ["-monitor", "unix:%s,server,nowait" % sock]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    failures = []
    text = ""
    try:
        deadline = time.time() + args.timeout
        while time.time() < deadline:
            exited = proc.poll() is not None
            text = read_whole_lines(log, ended=exited)
            if "................. done." in text or exited:
                break
            time.sleep(0.5)
        else:
            failures.append("no register dump within %ds" % args.timeout)
        if not failures:
            dump = {}
            for line in text.splitlines():
                m = DUMP_ROW.match(line)
                if m:
                    pin = int(m.group(1), 16)
                    dump[pin] = (int(m.group(9), 16), int(m.group(3)), int(m.group(5)))
            total = re.search(r"^Total of (\d+) processors activated \((\d+)\.(\d\d) BogoMIPS\)", text, re.M)
            if not total or int(total.group(1)) != args.cpus:
                failures.append("processors activated: %s" % (total.group(1) if total else "none"))
            else:
                # The total is the processors' own figures summed (each
                # rounded to hundredths, so allow one hundredth apiece).
                each = [int(a) * 100 + int(b) for a, b in
                        re.findall(r"^Calibrating delay loop\.\.\. (\d+)\.(\d\d) BogoMIPS", text, re.M)]
                got = int(total.group(2)) * 100 + int(total.group(3))
                if len(each) != args.cpus or abs(sum(each) - got) > args.cpus:
                    failures.append("total BogoMIPS %d.%02d, the processors' own %s" %
                                    (got // 100, got % 100, ["%d.%02d" % (e // 100, e % 100) for e in each]))
            for cpu in range(args.cpus):
                out = monitor(sock, "info lapic %d" % cpu)
                if not re.search(r"^LVTT\s+0x00020041 .*periodic", out, re.M):
                    failures.append("cpu %d timer not periodic at vector 0x41:\n%s" % (cpu, out))
                if "DCR=0x3 (divide by 16)" not in out:
                    failures.append("cpu %d timer not divided by 16:\n%s" % (cpu, out))
            out = monitor(sock, "info pic")
            pins = {}
            for line in out.splitlines():
                m = PIC_PIN.match(line)
                if m:
                    pins[int(m.group(1))] = (int(m.group(2)), 1 if m.group(4) == "level" else 0,
                                             1 if m.group(3) == "active-lo" else 0)
            if not dump or not pins:
                failures.append("no redirection table (dump %d rows, monitor %d pins)" % (len(dump), len(pins)))
            for pin, want in dump.items():
                if pins.get(pin) != want:
                    failures.append("pin %d: kernel (vector, level, low) %s, hardware %s" % (pin, want, pins.get(pin)))
    finally:
        proc.kill()
        proc.wait()
    if failures:
        print(text)
        for f in failures:
            print("FAILED: " + f)
        return 1
    print("smp monitor checks passed for %d processors" % args.cpus)
    return 0


if __name__ == "__main__":
    sys.exit(finish(main(sys.argv[1:])))
