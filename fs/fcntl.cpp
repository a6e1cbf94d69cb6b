// Descriptor control.
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>

int sys_dup(unsigned int) { return -EBADF; }
