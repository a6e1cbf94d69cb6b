// System calls made from inside the kernel by init and the threads it
// starts. Like a user program's stubs they report failure as -1 with the
// error number in errno. They call the handlers directly; once the
// system-call gate exists they go through int 0x80 like any program.
#pragma once
#include <vemox/host_names.h>
#include <vemox/types.h>

extern "C" int errno;

int sys_open(const char* filename, int flags, int mode);
int sys_close(unsigned int fd);
int sys_dup(unsigned int fd);
int sys_setsid();
int sys_waitpid(pid_t pid, unsigned int* stat_addr, int options);
int kernel_execve(const char* filename, const char* const argv[], const char* const envp[]);

namespace kernel_syscall {
inline int result(int r)
{
    if (r < 0 && r >= -125) {
        errno = -r;
        return -1;
    }
    return r;
}
}  // namespace kernel_syscall

static inline int open(const char* name, int flags, int mode) { return kernel_syscall::result(sys_open(name, flags, mode)); }
static inline int close(unsigned int fd) { return kernel_syscall::result(sys_close(fd)); }
static inline int dup(unsigned int fd) { return kernel_syscall::result(sys_dup(fd)); }
static inline int setsid() { return kernel_syscall::result(sys_setsid()); }
static inline int waitpid(pid_t pid, unsigned int* status, int options) { return kernel_syscall::result(sys_waitpid(pid, status, options)); }
static inline int execve(const char* name, const char* const argv[], const char* const envp[])
{
    return kernel_syscall::result(kernel_execve(name, argv, envp));
}
