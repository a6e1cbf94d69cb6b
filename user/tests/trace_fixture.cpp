// A program whose system calls and their results are the same wherever it
// runs: the tracing tool's output for it is compared with the user-mode
// emulator's own list of calls on the build machine.
#include "syscall.h"
#include "vemox.h"

int main(int, char**, char**)
{
    static const char text[] = "traced\n";
    __syscall(NR_sys_write, 1, (long)text, sizeof text - 1);
    __syscall(NR_sys_open, (long)"/no/such/file/anywhere", 0);
    __syscall(NR_sys_close, 99);
    __syscall(NR_sys_dup, 99);
    __syscall(NR_sys_lseek, 99, 0, 0);
    __syscall(NR_sys_kill, 0x3ffffff0, 0);
    __syscall(NR_sys_access, (long)"/no/such/file/anywhere", 0);
    __syscall(NR_sys_rmdir, (long)"/no/such/file/anywhere");
    static const char last[] = "ok\n";
    __syscall(NR_sys_write, 1, (long)last, sizeof last - 1);
    __syscall(NR_sys_exit, 3);
    return 1;
}
