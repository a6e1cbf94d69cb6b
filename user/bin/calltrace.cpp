// calltrace PROGRAM [ARGUMENT...]: runs the program (looked up in PATH, or
// /bin and /sbin, unless its name holds a '/') traced and prints, on
// standard error, each system call it makes as
//   NUMBER NAME(ARG1, ..., ARG6) = RESULT
// with the six argument registers in hexadecimal and the result in
// decimal (a negative result is the error number). Signals the program
// receives are shown and passed on; the last line tells how it ended.
#include "syscall.h"
#include "vemox.h"
#include <vemox/ptrace.h>
#include "options.h"

namespace {

constexpr int SIGTRAP_ = 5, SIGSTOP_ = 19;
constexpr int REGS_EBX = 0, REGS_EAX = 6, REGS_ORIG_EAX = 11;

struct call_name {
    int nr;
    const char* name;
};
#define CALLTRACE_ENTRY(n, handler) {n, #handler},
#define CALLTRACE_HOLE(n)
const call_name names[] = {VEMOX_SYSCALLS(CALLTRACE_ENTRY, CALLTRACE_HOLE)};

const char* name_of(long nr)
{
    for (const call_name& c : names)
        if (c.nr == nr)
            return strncmp(c.name, "sys_", 4) ? c.name : c.name + 4;
    return "unknown";
}

long pt(long request, long pid, long addr = 0, long data = 0)
{
    return __syscall(NR_sys_ptrace, request, pid, addr, data);
}

[[noreturn]] void run_child(const char* path, char** argv)
{
    pt(PTRACE_TRACEME, 0);
    // Wait for the tracer before the program starts.
    kill(getpid(), SIGSTOP_);
    execve(path, argv, environ);
    dprintf(2, "calltrace: %s: %s\n", path, strerror(errno));
    _exit(127);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    // The words after PROGRAM are its own.
    option_scan o;
    options_start(&o, argc, argv, "+", "calltrace PROGRAM [ARGUMENT...]");
    if (next_option(&o))
        return 2;
    if (o.count == 0)
        return usage_error(o.usage);
    // Looked up here, so that the trace holds only the program's own exec.
    char path[1024];
    if (!find_program(argv[1], getenv("PATH"), path, sizeof(path))) {
        report_error(argv[1]);
        return 127;
    }
    pid_t pid = fork();
    if (pid < 0)
        return report_error("fork");
    if (pid == 0)
        run_child(path, argv + 1);

    int status;
    if (waitpid(pid, &status, 0) != pid)
        return report_error("wait");
    bool entering = true;
    bool after_exec = false;
    unsigned long regs[17];
    unsigned long args[6] = {};
    long nr = -1;
    int resume_sig = 0;
    for (;;) {
        if (pt(PTRACE_SYSCALL, pid, 0, resume_sig) < 0) {
            dprintf(2, "calltrace: cannot resume process %d\n", pid);
            return 1;
        }
        resume_sig = 0;
        if (waitpid(pid, &status, 0) != pid)
            return report_error("wait");
        if ((status & 0x7f) == 0) {
            dprintf(2, "+++ exited with %d +++\n", (status >> 8) & 0xff);
            return 0;
        }
        if ((status & 0xff) != 0x7f) {
            dprintf(2, "+++ killed by signal %d +++\n", status & 0x7f);
            return 0;
        }
        int sig = (status >> 8) & 0xff;
        if (sig != SIGTRAP_ || after_exec) {
            // A signal for the program (the one a successful exec raises
            // is the tracer's alone).
            if (!(sig == SIGTRAP_ && after_exec)) {
                dprintf(2, "--- signal %d ---\n", sig);
                resume_sig = sig;
            }
            after_exec = false;
            continue;
        }
        if (pt(PTRACE_GETREGS, pid, 0, (long)regs) < 0) {
            dprintf(2, "calltrace: cannot read the registers of process %d\n", pid);
            return 1;
        }
        if (entering) {
            nr = regs[REGS_ORIG_EAX];
            for (int i = 0; i < 6; i++)
                args[i] = regs[REGS_EBX + i];
        } else {
            long result = regs[REGS_EAX];
            dprintf(2, "%ld %s(%#lx, %#lx, %#lx, %#lx, %#lx, %#lx) = %ld\n", nr, name_of(nr), args[0], args[1],
                    args[2], args[3], args[4], args[5], result);
            after_exec = nr == NR_sys_execve && result == 0;
        }
        entering = !entering;
    }
}
