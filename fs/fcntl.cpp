// Descriptor control: dup, dup2 and fcntl, and the asynchronous I/O signal
// to the owner of a file.
#include <vemox/capability.h>
#include <vemox/fasync.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/locks.h>
#include <vemox/net.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/smp_lock.h>
#include <asm/bitops.h>
#include <asm/kernel_syscalls.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include <vemox/export.h>

namespace {

constexpr int RLIMIT_NOFILE = 7;
constexpr unsigned long DUP_LIMIT = 1048575;

// Duplicates f (whose reference the caller took for it) to the lowest free
// descriptor >= start; drops the reference on error.
int dupfd(file* f, int start)
{
    files_table* files = current->files;
    int error;
    for (;;) {
        if (start < files->next_fd)
            start = files->next_fd;
        if (start >= files->max_fdset)
            printk(KERN_ERR "dupfd: fd %d, max %d\n", start, files->max_fdset);
        int newfd = start < files->max_fdset
                        ? find_next_zero_bit(files->open_fds, files->max_fdset, start)
                        : start;
        error = -EMFILE;
        if (newfd >= current->rlim[RLIMIT_NOFILE].rlim_cur)
            break;
        if (newfd >= files->max_fdset) {
            error = expand_fdset(files, newfd + 1);
            if (error)
                break;
            continue;
        }
        if (newfd >= files->max_fds) {
            error = expand_fd_array(files, newfd + 1);
            if (error)
                break;
            continue;
        }
        __set_bit(newfd, files->open_fds);
        __clear_bit(newfd, files->close_on_exec);
        if (start <= files->next_fd)
            files->next_fd = newfd + 1;
        fd_install(newfd, f);
        return newfd;
    }
    fput(f);
    return error;
}

int setfl(int fd, file* filp, unsigned long arg)
{
    inode* i = filp->f_dentry->d_inode;
    if (!(arg & O_APPEND) && IS_APPEND(i))
        return -EPERM;
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op && filp->f_op->fasync)
        filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
    constexpr unsigned SETFL_MASK = O_APPEND | O_NONBLOCK | FASYNC;
    filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    return 0;
}

bool is_socket(file* f) { return f->f_dentry && f->f_dentry->d_inode && f->f_dentry->d_inode->i_sock; }

}  // namespace

extern "C" int sys_dup(unsigned int fildes)
{
    kernel_lock_guard k;
    file* f = fget(fildes);
    int ret = f ? dupfd(f, 0) : -EBADF;
    return ret;
}

extern "C" int sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    kernel_lock_guard k;
    int err = -EBADF;
    file* f = fget(oldfd);
    if (!f)
        goto out;
    if (newfd > DUP_LIMIT) {
        fput(f);
        goto out;
    }
    err = static_cast<int>(newfd);
    if (newfd == oldfd) {
        fput(f);
        goto out;
    }
    if (newfd >= static_cast<unsigned>(current->files->max_fdset)) {
        err = expand_fdset(current->files, newfd + 1);
        if (err) {
            fput(f);
            goto out;
        }
    }
    if (newfd >= static_cast<unsigned>(current->files->max_fds)) {
        err = expand_fd_array(current->files, newfd + 1);
        if (err) {
            fput(f);
            goto out;
        }
    }
    sys_close(newfd);
    err = dupfd(f, static_cast<int>(newfd));
out:
    return err;
}

long do_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    file* filp = fget(fd);
    if (!filp)
        return -EBADF;
    long err = 0;
    files_table* files = current->files;
    switch (cmd) {
    case F_DUPFD:
        if (arg > DUP_LIMIT) {
            err = -EINVAL;
            break;
        }
        // dupfd consumes a reference of its own.
        filp->f_count++;
        err = dupfd(filp, static_cast<int>(arg));
        break;
    case F_GETFD:
        err = test_bit(fd, files->close_on_exec) ? 1 : 0;
        break;
    case F_SETFD:
        if (arg & 1)
            __set_bit(fd, files->close_on_exec);
        else
            __clear_bit(fd, files->close_on_exec);
        break;
    case F_GETFL:
        err = filp->f_flags;
        break;
    case F_SETFL:
        err = setfl(fd, filp, arg);
        break;
    case F_GETLK:
        err = fcntl_getlk(fd, reinterpret_cast<flock*>(arg));
        break;
    case F_SETLK:
    case F_SETLKW:
        err = fcntl_setlk(fd, cmd, reinterpret_cast<flock*>(arg));
        break;
#if CONFIG_BIGMEM
    case F_GETLK64:
        err = fcntl_getlk64(fd, reinterpret_cast<flock64*>(arg));
        break;
    case F_SETLK64:
    case F_SETLKW64:
        err = fcntl_setlk64(fd, cmd, reinterpret_cast<flock64*>(arg));
        break;
#endif
    case F_GETOWN:
        err = filp->f_owner.pid;
        break;
    case F_SETOWN:
        filp->f_owner.pid = static_cast<int>(arg);
        filp->f_owner.uid = static_cast<unsigned short>(current->uid);
        filp->f_owner.euid = static_cast<unsigned short>(current->euid);
        if (is_socket(filp))
            err = sock_fcntl(filp, F_SETOWN, arg);
        break;
    case F_GETSIG:
        err = filp->f_owner.signum;
        break;
    case F_SETSIG:
        if (arg >= 1 && arg <= 64)
            filp->f_owner.signum = static_cast<int>(arg);
        else
            err = -EINVAL;
        break;
    default:
        err = is_socket(filp) ? sock_fcntl(filp, cmd, arg) : -EINVAL;
        break;
    }
    fput(filp);
    return err;
}

extern "C" long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    kernel_lock_guard k;
    long err = do_fcntl(fd, cmd, arg);
    return err;
}

namespace {

// Poll bands by reason code (0-6); any other reason gives every bit.
constexpr unsigned band_table[] = {0xFFFFFFFF, 0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

}  // namespace

// Signals every task the owner record names, when the owner may signal it.
// A chosen signal carries a record of the reason, its poll band and the
// descriptor; plain SIGIO carries none.
void send_sigio(fown_struct* fown, fasync_struct* fa, int reason)
{
    int pid = fown->pid;
    // To a group, the signal must also reach a child a member is forking.
    auto send = pid > 0 ? send_sig_info : send_group_sig_info;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (pid > 0 ? p->pid != pid : p->pgrp != -pid)
            continue;
        if (fown->euid != 0 && (fown->euid ^ p->suid) && (fown->euid ^ p->uid) && (fown->uid ^ p->suid) &&
            (fown->uid ^ p->uid))
            continue;
        if (fown->signum) {
            siginfo si = {};
            si.si_signo = fown->signum;
            si.si_errno = 0;
            si.si_code = reason;
            si.fields.sigpoll.band =
                int(unsigned(reason) < sizeof(band_table) / sizeof(band_table[0]) ? band_table[reason] : 0xFFFFFFFFu);
            si.fields.sigpoll.fd = fa->fa_fd;
            if (send(fown->signum, &si, p) >= 0)
                continue;
        }
        send(SIGIO, SEND_SIG_KERNEL, p);
    }
    read_unlock(&tasklist_lock);
}

void kill_fasync(fasync_struct* fa, int sig) { kill_fasync(fa, sig, 0); }

void kill_fasync(fasync_struct* fa, int sig, int reason)
{
    for (; fa; fa = fa->fa_next) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        fown_struct* fown = &fa->fa_file->f_owner;
        if (fown->pid && !(sig == SIGURG && fown->signum == 0))
            send_sigio(fown, fa, reason);
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL_OVERLOAD(kill_fasync, void (*)(fasync_struct*, int, int));
}  // namespace
