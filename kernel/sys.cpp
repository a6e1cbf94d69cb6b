// Identity, sessions and limits.
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>

int sys_setsid() { return -ENOSYS; }
