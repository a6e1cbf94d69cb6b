// Program execution. Until file systems exist there is nothing to run.
#include <vemox/init_entries.h>
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>

void binfmt_setup() {}
int kernel_execve(const char*, const char* const[], const char* const[]) { return -ENOENT; }
