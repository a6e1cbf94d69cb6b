// The system-call wrappers: a negative result from -4095 to -1 is an error
// number, stored in errno with -1 returned.
#include "vemox.h"
#include "syscall.h"
#include <vemox/kernel.h>
#include <uapi/signal.h>
#include <uapi/termios.h>

namespace {

long result(long r)
{
    if (r < 0 && r >= -4095) {
        errno = int(-r);
        return -1;
    }
    return r;
}

template <typename... A>
long call(long n, A... args)
{
    return result(__syscall(n, long(args)...));
}

}  // namespace

extern "C" {

pid_t fork() { return pid_t(call(NR_sys_fork)); }
int execve(const char* path, char* const argv[], char* const envp[]) { return int(call(NR_sys_execve, path, argv, envp)); }
pid_t waitpid(pid_t pid, int* status, int options) { return pid_t(call(NR_sys_waitpid, pid, status, options)); }
pid_t wait4(pid_t pid, int* status, int options, void* rusage) { return pid_t(call(NR_sys_wait4, pid, status, options, rusage)); }
pid_t getpid() { return pid_t(call(NR_sys_getpid)); }
pid_t getppid() { return pid_t(call(NR_sys_getppid)); }
int kill(pid_t pid, int sig) { return int(call(NR_sys_kill, pid, sig)); }
pid_t setsid() { return pid_t(call(NR_sys_setsid)); }
int setpgid(pid_t pid, pid_t pgid) { return int(call(NR_sys_setpgid, pid, pgid)); }
unsigned getuid() { return unsigned(call(NR_sys_getuid)); }
unsigned geteuid() { return unsigned(call(NR_sys_geteuid)); }
unsigned getgid() { return unsigned(call(NR_sys_getgid)); }
unsigned getegid() { return unsigned(call(NR_sys_getegid)); }
int pause() { return int(call(NR_sys_pause)); }
unsigned alarm(unsigned seconds) { return unsigned(call(NR_sys_alarm, seconds)); }
pid_t getpgrp() { return pid_t(call(NR_sys_getpgrp)); }
pid_t getsid(pid_t pid) { return pid_t(call(NR_sys_getsid, pid)); }
int tcsetpgrp(int fd, pid_t pgrp) { return ioctl(fd, TIOCSPGRP, (unsigned long)&pgrp); }
pid_t tcgetpgrp(int fd)
{
    pid_t pgrp;
    return ioctl(fd, TIOCGPGRP, (unsigned long)&pgrp) < 0 ? -1 : pgrp;
}
int set_signal(int sig, unsigned long handler)
{
    signal_action a = {};
    a.sa_handler = handler;
    return int(call(NR_sys_rt_sigaction, sig, &a, 0, sizeof(a.sa_mask)));
}
void end_by_signal(int sig)
{
    set_signal(sig, SIG_DFL_VALUE);
    // Within its handler the signal is blocked: let it through.
    sigset_t s = {};
    s.sig[(sig - 1) / 32] = 1ul << ((sig - 1) % 32);
    call(NR_sys_rt_sigprocmask, SIG_UNBLOCK, &s, 0, sizeof(s));
    kill(getpid(), sig);
    _exit(128 + sig);  // for a signal whose default is to go on
}
int nanosleep(const timespec* req, timespec* rem) { return int(call(NR_sys_nanosleep, req, rem)); }

// vfork shares the parent's stack until the child executes or exits: the
// call must not return through a frame of its own, so it is made inline
// with the return address kept in a register.
__attribute__((naked)) pid_t vfork()
{
    asm volatile("popl %%edx\n\t"
                 "movl %0, %%eax\n\t"
                 "int $0x80\n\t"
                 "pushl %%edx\n\t"
                 "cmpl $-4095, %%eax\n\t"
                 "jae 1f\n\t"
                 "ret\n"
                 "1:\tnegl %%eax\n\t"
                 "movl %%eax, errno\n\t"
                 "movl $-1, %%eax\n\t"
                 "ret"
                 :
                 : "i"(NR_sys_vfork));
}

ssize_t read(int fd, void* buf, size_t count) { return call(NR_sys_read, fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return call(NR_sys_write, fd, buf, count); }
int open(const char* path, int flags, int mode) { return int(call(NR_sys_open, path, flags, mode)); }
int close(int fd) { return int(call(NR_sys_close, fd)); }
off_t lseek(int fd, off_t offset, int whence) { return call(NR_sys_lseek, fd, offset, whence); }
int dup(int fd) { return int(call(NR_sys_dup, fd)); }
int dup2(int oldfd, int newfd) { return int(call(NR_sys_dup2, oldfd, newfd)); }
int pipe(int fds[2]) { return int(call(NR_sys_pipe, fds)); }
int ioctl(int fd, unsigned long request, unsigned long arg) { return int(call(NR_sys_ioctl, fd, request, arg)); }
int fcntl(int fd, int cmd, long arg) { return int(call(NR_sys_fcntl, fd, cmd, arg)); }
int chdir(const char* path) { return int(call(NR_sys_chdir, path)); }
int mkdir(const char* path, int mode) { return int(call(NR_sys_mkdir, path, mode)); }
int rmdir(const char* path) { return int(call(NR_sys_rmdir, path)); }
int unlink(const char* path) { return int(call(NR_sys_unlink, path)); }
int link(const char* from, const char* to) { return int(call(NR_sys_link, from, to)); }
int symlink(const char* from, const char* to) { return int(call(NR_sys_symlink, from, to)); }
int rename(const char* from, const char* to) { return int(call(NR_sys_rename, from, to)); }
int mknod(const char* path, int mode, unsigned dev) { return int(call(NR_sys_mknod, path, mode, dev)); }
char* getcwd(char* buf, size_t size) { return call(NR_sys_getcwd, buf, size) < 0 ? nullptr : buf; }
int mount(const char* dev, const char* dir, const char* type, unsigned long flags, const void* data)
{
    return int(call(NR_sys_mount, dev, dir, type, flags, data));
}
int umount(const char* dir) { return int(call(NR_sys_umount, dir, 0)); }
void sync() { call(NR_sys_sync); }
int chmod(const char* path, int mode) { return int(call(NR_sys_chmod, path, mode)); }
int chown(const char* path, unsigned uid, unsigned gid) { return int(call(NR_sys_chown, path, uid, gid)); }
int lchown(const char* path, unsigned uid, unsigned gid) { return int(call(NR_sys_lchown, path, uid, gid)); }
int utime(const char* path, const long* times) { return int(call(NR_sys_utime, path, times)); }
int statfs(const char* path, kstatfs* buf) { return int(call(NR_sys_statfs, path, buf)); }
int fsync(int fd) { return int(call(NR_sys_fsync, fd)); }
int umask(int mask) { return int(call(NR_sys_umask, mask)); }
int stat(const char* path, struct stat* st) { return int(call(NR_sys_newstat, path, st)); }
int lstat(const char* path, struct stat* st) { return int(call(NR_sys_newlstat, path, st)); }
int fstat(int fd, struct stat* st) { return int(call(NR_sys_newfstat, fd, st)); }
ssize_t readlink(const char* path, char* buf, size_t size) { return call(NR_sys_readlink, path, buf, size); }
int getdents(int fd, void* buf, unsigned count) { return int(call(NR_sys_getdents, fd, buf, count)); }

// brk answers the new break, which is the old one when the request failed.
int brk(void* end)
{
    long r = __syscall(NR_sys_brk, long(end));
    if ((unsigned long)r < (unsigned long)end) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void* sbrk(long increment)
{
    static unsigned long current;
    if (!current)
        current = (unsigned long)__syscall(NR_sys_brk, 0);
    unsigned long old = current;
    if (increment == 0)
        return (void*)old;
    unsigned long want = old + increment;
    unsigned long got = (unsigned long)__syscall(NR_sys_brk, long(want));
    if (got != want) {
        errno = ENOMEM;
        return (void*)-1;
    }
    current = got;
    return (void*)old;
}

// The old mmap call takes its six arguments in a block in memory.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    unsigned long block[6] = {(unsigned long)addr, length, (unsigned long)prot,
                              (unsigned long)flags, (unsigned long)fd, (unsigned long)offset};
    long r = __syscall(NR_old_mmap, long(block));
    if (r < 0 && r >= -4095) {
        errno = int(-r);
        return (void*)-1;
    }
    return (void*)r;
}
int munmap(void* addr, size_t length) { return int(call(NR_sys_munmap, addr, length)); }

int reboot(int magic1, int magic2, int cmd, void* arg) { return int(call(NR_sys_reboot, magic1, magic2, cmd, arg)); }
int ioperm(unsigned long from, unsigned long num, int on) { return int(call(NR_sys_ioperm, from, num, on)); }
int iopl(int level) { return int(call(NR_sys_iopl, level)); }
int uname(new_utsname* name) { return int(call(NR_sys_newuname, name)); }
int sethostname(const char* name, int len) { return int(call(NR_sys_sethostname, name, len)); }
int gettimeofday(timeval* tv, time_zone* tz) { return int(call(NR_sys_gettimeofday, tv, tz)); }
int settimeofday(const timeval* tv, const time_zone* tz) { return int(call(NR_sys_settimeofday, tv, tz)); }
int syslog(int type, char* buf, int len) { return int(call(NR_sys_syslog, type, buf, len)); }

}  // extern "C"
