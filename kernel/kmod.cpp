// On-demand loading: a subsystem that misses a module asks user space for
// it by name. A kernel thread runs the loader program as root, detached
// from the requester, and the requester waits for it.
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/netdevice.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>

extern "C" int sys_wait4(pid_t pid, unsigned int* stat_addr, int options, void* ru);

namespace {

constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr int WAIT_CLONE = int(0x80000000);

int kmod_concurrent;
int kmod_loop_msg;
spinlock_t kmod_lock = SPIN_LOCK_UNLOCKED;

// The number of running requests after adding delta.
int kmod_count(int delta)
{
    unsigned long flags;
    spin_lock_irqsave(&kmod_lock, flags);
    int n = kmod_concurrent += delta;
    spin_unlock_irqrestore(&kmod_lock, flags);
    return n;
}

// Runs a program as a fresh root process; returns only on failure.
int exec_usermodehelper(const char* program_path, const char* const argv[], const char* const envp[])
{
    task_struct* tsk = current;
    tsk->session = 1;
    tsk->pgrp = 1;

    {
        kernel_lock_guard k;
        fs_context* fs = tsk->fs;
        dput(fs->root);
        dput(fs->pwd);
        fs->root = dget(init_task.fs->root);
        fs->pwd = dget(init_task.fs->pwd);
        fs->umask = 022;
    }

    // The thread was forked from the requester and has its signal mask,
    // which exec would hand on: the program starts blocking nothing, as
    // any program started afresh does.
    spin_lock_irq(&tsk->sigmask_lock);
    flush_signals(tsk);
    flush_signal_handlers(tsk);
    sigemptyset(&tsk->blocked);
    spin_unlock_irq(&tsk->sigmask_lock);

    for (int i = 0; i < tsk->files->max_fds; i++)
        if (tsk->files->fd[i])
            sys_close(i);

    free_uid(tsk);
    tsk->uid = tsk->euid = tsk->fsuid = 0;
    tsk->cap_effective = ~0u;
    // Limits are the requester's own choice for its own programs: the
    // loader runs with process 0's, or a user who lowered them could make
    // it fail or cut its work short.
    for (int i = 0; i < RLIM_NLIMITS; i++)
        tsk->rlim[i] = init_task.rlim[i];

    // The vectors are kernel memory.
    set_fs(KERNEL_DS_LIMIT);
    return kernel_execve(program_path, argv, envp);
}

int exec_modprobe(void* module_name)
{
    static const char* const envp[] = {"HOME=/", "TERM=vemox", "PATH=/sbin:/usr/sbin:/bin:/usr/bin",
                                       nullptr};
    const char* name = static_cast<const char*>(module_name);
    const char* argv[] = {modprobe_path, "-s", "-k", name, nullptr};
    int ret = exec_usermodehelper(modprobe_path, argv, envp);
    // Any process can ask for modules again and again: the console must
    // not drown in the same failure.
    if (ret && net_ratelimit())
        printk(KERN_ERR "kmod: failed to exec %s -s -k %s, errno = %d\n", modprobe_path, name, -ret);
    return ret;
}

}  // namespace

extern "C" int request_module(const char* module_name)
{
    task_struct* tsk = current;
    if (!tsk->fs->root) {
        printk(KERN_ERR "request_module[%s]: Root fs not mounted\n", module_name);
        return -EPERM;
    }
    if (kmod_count(1) > MAX_KMOD_CONCURRENT) {
        if (kmod_loop_msg++ < 5)
            printk(KERN_ERR "kmod: runaway modprobe loop assumed and stopped\n");
        kmod_count(-1);
        return -ENOMEM;
    }
    int pid = kernel_thread(exec_modprobe, const_cast<char*>(module_name), 0);
    if (pid < 0) {
        if (net_ratelimit())
            printk(KERN_ERR "request_module[%s]: fork failed, errno %d\n", module_name, -pid);
        kmod_count(-1);
        return pid;
    }

    // Only a fatal signal interrupts the wait.
    spin_lock_irq(&tsk->sigmask_lock);
    sigset_t saved = tsk->blocked;
    tsk->blocked.sig[0] = ~UNBLOCKABLE;
    tsk->blocked.sig[1] = ~0ul;
    recalc_sigpending(tsk);
    spin_unlock_irq(&tsk->sigmask_lock);

    int waitpid_result = sys_wait4(pid, nullptr, WAIT_CLONE, nullptr);
    kmod_count(-1);

    spin_lock_irq(&tsk->sigmask_lock);
    tsk->blocked = saved;
    recalc_sigpending(tsk);
    spin_unlock_irq(&tsk->sigmask_lock);

    if (waitpid_result != pid && net_ratelimit())
        printk(KERN_ERR "request_module[%s]: waitpid(%d,...) failed, errno %d\n", module_name, pid,
               -waitpid_result);
    return 0;
}
