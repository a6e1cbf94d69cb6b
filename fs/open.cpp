// Opening and closing files.
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>

int sys_open(const char*, int, int) { return -ENOENT; }
int sys_close(unsigned int) { return -EBADF; }
