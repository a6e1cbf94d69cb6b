// The ioctl entry: descriptor commands common to all files, regular-file
// commands, then the driver's own.
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>

namespace {

int get_int(unsigned long arg, int* value)
{
    return copy_from_user(value, reinterpret_cast<const void*>(arg), sizeof(*value)) ? -EFAULT : 0;
}

int put_int(unsigned long arg, int value)
{
    return copy_to_user(reinterpret_cast<void*>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

int file_ioctl(file* filp, unsigned int cmd, unsigned long arg)
{
    inode* i = filp->f_dentry->d_inode;
    switch (cmd) {
    case FIBMAP: {
        if (!capable(CAP_SYS_RAWIO))
            return -EPERM;
        if (!i->i_op)
            return -EBADF;
        if (!i->i_op->bmap)
            return -EINVAL;
        int block;
        if (get_int(arg, &block))
            return -EFAULT;
        return put_int(arg, i->i_op->bmap(i, block));
    }
    case FIGETBSZ:
        if (!i->i_sb)
            return -EBADF;
        return put_int(arg, static_cast<int>(i->i_sb->s_blocksize));
    case FIONREAD:
        return put_int(arg, static_cast<int>(i->i_size - filp->f_pos));
    }
    if (filp->f_op && filp->f_op->ioctl)
        return filp->f_op->ioctl(i, filp, cmd, arg);
    return -ENOTTY;
}

}  // namespace

extern "C" int sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    kernel_lock_guard k;
    int error = -EBADF;
    file* filp = fget(fd);
    if (!filp)
        goto out;
    error = 0;
    switch (cmd) {
    case FIOCLEX:
        __set_bit(fd, current->files->close_on_exec);
        break;
    case FIONCLEX:
        __clear_bit(fd, current->files->close_on_exec);
        break;
    case FIONBIO: {
        int on;
        if ((error = get_int(arg, &on)) != 0)
            break;
        if (on)
            filp->f_flags |= O_NONBLOCK;
        else
            filp->f_flags &= ~O_NONBLOCK;
        break;
    }
    case FIOASYNC: {
        int on;
        if ((error = get_int(arg, &on)) != 0)
            break;
        unsigned flag = on ? FASYNC : 0;
        if ((flag ^ filp->f_flags) & FASYNC) {
            if (filp->f_op && filp->f_op->fasync)
                filp->f_op->fasync(fd, filp, on);
        }
        if (on)
            filp->f_flags |= FASYNC;
        else
            filp->f_flags &= ~FASYNC;
        break;
    }
    default:
        error = -ENOENT;
        if (!filp->f_dentry || !filp->f_dentry->d_inode)
            break;
        if (S_ISREG(filp->f_dentry->d_inode->i_mode))
            error = file_ioctl(filp, cmd, arg);
        else if (filp->f_op && filp->f_op->ioctl)
            error = filp->f_op->ioctl(filp->f_dentry->d_inode, filp, cmd, arg);
        else
            error = -ENOTTY;
    }
    fput(filp);
out:
    return error;
}
