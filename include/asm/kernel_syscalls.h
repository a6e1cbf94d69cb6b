// System calls made from inside the kernel by init and the threads it
// starts. They enter through int 0x80 like any program's, so they pass the
// same dispatch and exit path, and like a program's stubs they report
// failure as -1 with the error number in errno.
#pragma once
#include <vemox/host_names.h>
#include <vemox/types.h>

extern "C" int errno;

// Handlers (C linkage: they are slots of the system-call table).
extern "C" {
int sys_open(const char* filename, int flags, int mode);
int sys_close(unsigned int fd);
int sys_dup(unsigned int fd);
int sys_setsid();
int sys_waitpid(pid_t pid, unsigned int* stat_addr, int options);
}
int kernel_execve(const char* filename, const char* const argv[], const char* const envp[]);

namespace kernel_syscall {

enum : long {
    NR_close = 6,
    NR_open = 5,
    NR_waitpid = 7,
    NR_execve = 11,
    NR_dup = 41,
    NR_setsid = 66,
};

inline long call(long nr, long a = 0, long b = 0, long c = 0)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "0"(nr), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

inline int result(long r)
{
    if (r < 0 && r >= -125) {
        errno = (int)-r;
        return -1;
    }
    return (int)r;
}

}  // namespace kernel_syscall

static inline int open(const char* name, int flags, int mode)
{
    return kernel_syscall::result(kernel_syscall::call(kernel_syscall::NR_open, (long)name, flags, mode));
}
static inline int close(unsigned int fd)
{
    return kernel_syscall::result(kernel_syscall::call(kernel_syscall::NR_close, fd));
}
static inline int dup(unsigned int fd)
{
    return kernel_syscall::result(kernel_syscall::call(kernel_syscall::NR_dup, fd));
}
static inline int setsid() { return kernel_syscall::result(kernel_syscall::call(kernel_syscall::NR_setsid)); }
static inline int waitpid(pid_t pid, unsigned int* status, int options)
{
    return kernel_syscall::result(
        kernel_syscall::call(kernel_syscall::NR_waitpid, pid, (long)status, options));
}
static inline int execve(const char* name, const char* const argv[], const char* const envp[])
{
    return kernel_syscall::result(
        kernel_syscall::call(kernel_syscall::NR_execve, (long)name, (long)argv, (long)envp));
}
