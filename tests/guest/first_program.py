"""Boots a kernel whose first program is a test program and stops QEMU once
that program's last line is in the serial log: when the first program ends
the machine has nothing left to run."""
import os
import subprocess
import sys
import time
from log_lines import read_whole_lines
from scratch import scratch_dir


def run_first_program(run_qemu, qemu_args, append, extra_qemu, last_line, timeout, label):
    """Runs run-qemu with qemu_args (run-qemu's own options, then an
    optional "--" and raw QEMU options), the kernel arguments append and the
    raw QEMU options extra_qemu; returns (serial log lines, runner output)
    once a line matches last_line or after timeout seconds."""
    log_path = os.path.join(scratch_dir(prefix="vemox-first-program-"), "serial.log")
    split = qemu_args.index("--") if "--" in qemu_args else len(qemu_args)
    cmd = ([sys.executable, run_qemu] + qemu_args[:split] + ["--log", log_path, "--append", append, "--"] +
           extra_qemu + qemu_args[split + 1:])
    print(label + ": " + " ".join(cmd), flush=True)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def log_lines(ended):
        text = read_whole_lines(log_path, ended, raw=True)
        return [l.strip("\r") for l in text.split("\n")] if text else []

    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.5)
        if any(last_line.match(l) for l in log_lines(False)):
            time.sleep(0.5)
            break
    proc.terminate()
    out, _ = proc.communicate()
    return log_lines(True), out.decode("latin-1")
