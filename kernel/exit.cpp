// Process exit and wait.
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>

int sys_waitpid(pid_t, unsigned int*, int) { return -ECHILD; }
