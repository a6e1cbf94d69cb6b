// The loop device's file operations, ioctls and start-up: binding a device
// to a regular file or another block device, its status record, and the
// registration of major 7.
#include "loop-internal.h"
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern "C" {
loop_device loop_dev[MAX_LOOP];
int loop_sizes[MAX_LOOP];     // 1024-byte units
int loop_blksizes[MAX_LOOP];  // all 0: the default of 1024
int max_loop_segments[MAX_LOOP];
}

namespace {

// The size by the current offset of a device backed by inode i.
int backing_size(loop_device* lo, inode* i)
{
    if (S_ISREG(i->i_mode))
        return loop_file_size(i->i_size, lo->lo_offset);
    kdev_t dev = i->i_rdev;
    int* sizes = blk_size[MAJOR(dev)];
    if (!sizes)
        return 0x40000000;
    int kb = sizes[MINOR(dev)] - lo->lo_offset / 1024;
    return kb < 0 ? 0 : kb;
}

void figure_loop_size(loop_device* lo)
{
    loop_sizes[lo->lo_number] = backing_size(lo, lo->lo_dentry->d_inode);
}

// What binding to a descriptor's file sets up, before it is stored.
struct lo_backing {
    kdev_t device;
    int flags;
    file* private_file;
    bool opened_blkdev;
};

// Opens the backing object of file f for a device; 0 or an error.
int lo_open_backing(file* f, inode* i, lo_backing* b)
{
    *b = {};
    if (S_ISBLK(i->i_mode)) {
        b->device = i->i_rdev;
        int err = blkdev_open(i, f);
        if (err)
            return err;
        b->opened_blkdev = true;
        return 0;
    }
    if (!S_ISREG(i->i_mode))
        return -EINVAL;
    if (!i->i_op || !i->i_op->bmap) {
        printk(KERN_ERR "loop: device has no block access/not implemented\n");
        return -EINVAL;
    }
    b->device = i->i_dev;
    b->flags = LO_FLAGS_DO_BMAP;
    file* pf = get_empty_filp();
    if (!pf)
        return -ENFILE;
    // The private record writes the blocks a hole lacks. It always carries
    // write mode: the write access taken here is given back when it goes.
    pf->f_mode = f->f_mode | FMODE_WRITE;
    pf->f_pos = f->f_pos;
    pf->f_flags = f->f_flags;
    pf->f_owner = f->f_owner;
    pf->f_uid = f->f_uid;
    pf->f_gid = f->f_gid;
    pf->f_dentry = f->f_dentry;
    pf->f_op = f->f_op;
    pf->private_data = f->private_data;
    int err = get_write_access(i);
    if (err) {
        pf->f_dentry = nullptr;
        put_filp(pf);
        return err;
    }
    b->private_file = pf;
    return 0;
}

// Lets go of what lo_open_backing set up for a bind that did not happen.
void lo_drop_backing(lo_backing* b, inode* i)
{
    if (b->opened_blkdev)
        blkdev_release(i);
    if (b->private_file) {
        put_write_access(i);
        b->private_file->f_dentry = nullptr;
        put_filp(b->private_file);
    }
}

int loop_change_fd(loop_device* lo, file* lo_file, kdev_t lodev, unsigned int fd, bool bind)
{
    if (bind ? lo->lo_dentry != nullptr : !(lo->lo_dentry && (lo->lo_flags & LO_FLAGS_READ_ONLY)))
        return bind ? -EBUSY : -EINVAL;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    int err = -EINVAL;
    inode* i = f->f_dentry->d_inode;
    lo_backing b;
    if (!i) {
        printk(KERN_ERR "loop_change_fd: NULL inode?!?\n");
        goto out;
    }
    err = lo_open_backing(f, i, &b);
    if (err)
        goto out;

    if (bind) {
        if (IS_RDONLY(i) || is_read_only(b.device) || !(lo_file->f_mode & FMODE_WRITE)) {
            b.flags |= LO_FLAGS_READ_ONLY;
            set_device_ro(lodev, 1);
        } else {
            invalidate_inode_pages(i);
            set_device_ro(lodev, 0);
        }
        lo->lo_device = b.device;
        lo->lo_flags = b.flags;
        lo->lo_backing_file = b.private_file;
        lo->lo_dentry = dget(f->f_dentry);
        // Until a status is set the device is what its status reports:
        // a plain copy from offset 0. Failing every request instead left
        // a bound image unmountable by a caller that sets no status.
        lo->transfer = xfer_funcs[LO_CRYPT_NONE]->transfer;
        lo->ioctl = nullptr;
        figure_loop_size(lo);
        err = 0;
        goto out;
    }

    if (backing_size(lo, i) != loop_sizes[lo->lo_number]) {
        lo_drop_backing(&b, i);
        err = -EINVAL;
        goto out;
    }
    {
        dentry* old_dentry = lo->lo_dentry;
        file* old_file = lo->lo_backing_file;
        inode* old_inode = old_dentry->d_inode;
        down(&lo->lo_sem);
        __cli();
        loop_wait_second_passes(lo);
        lo->lo_device = b.device;
        lo->lo_backing_file = b.private_file;
        lo->lo_dentry = dget(f->f_dentry);
        lo->lo_flags = b.flags | LO_FLAGS_READ_ONLY;
        __sti();
        up(&lo->lo_sem);
        if (S_ISBLK(old_inode->i_mode))
            blkdev_release(old_inode);
        if (old_file)
            fput(old_file);
        else
            dput(old_dentry);
        err = 0;
    }
out:
    fput(f);
    return err;
}

int loop_clr_fd(loop_device* lo, kdev_t dev)
{
    if (!lo->lo_dentry)
        return -ENXIO;
    if (lo->lo_refcnt > 1)
        return -EBUSY;
    // What the caller wrote through its own open still sits in the cache:
    // write it while the backing object is there, not lose it after.
    fsync_dev(dev);
    down(&lo->lo_sem);
    dentry* d = lo->lo_dentry;
    file* f = lo->lo_backing_file;
    if (S_ISBLK(d->d_inode->i_mode))
        blkdev_release(d->d_inode);
    lo->lo_dentry = nullptr;
    lo->lo_backing_file = nullptr;
    if (f)
        fput(f);
    else
        dput(d);
    loop_release_xfer(lo);
    lo->transfer = nullptr;
    lo->ioctl = nullptr;
    lo->lo_device = 0;
    lo->lo_encrypt_type = 0;
    lo->lo_offset = 0;
    lo->lo_encrypt_key_size = 0;
    memset(lo->lo_encrypt_key, 0, sizeof(lo->lo_encrypt_key));
    memset(lo->lo_name, 0, sizeof(lo->lo_name));
    loop_sizes[lo->lo_number] = 0;
    up(&lo->lo_sem);
    __invalidate_buffers(dev, 0);
    return 0;
}

int loop_set_status(loop_device* lo, loop_status* arg)
{
    if (lo->lo_encrypt_key_size && lo->lo_key_owner != current->uid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!lo->lo_dentry)
        return -ENXIO;
    loop_status info;
    if (copy_from_user(&info, arg, sizeof(info)))
        return -EFAULT;
    int err = loop_status_check(&info);
    if (err)
        return err;
    down(&lo->lo_sem);
    err = loop_release_xfer(lo);
    if (!err)
        err = loop_init_xfer(lo, info.lo_encrypt_type, &info);
    if (!err) {
        loop_transfer* funcs = xfer_funcs[lo->lo_encrypt_type];
        lo->lo_offset = info.lo_offset;
        strncpy(lo->lo_name, info.lo_name, LO_NAME_SIZE);
        lo->transfer = funcs->transfer;
        lo->ioctl = funcs->ioctl;
        lo->lo_encrypt_key_size = info.lo_encrypt_key_size;
        lo->lo_init[0] = info.lo_init[0];
        lo->lo_init[1] = info.lo_init[1];
        if (info.lo_encrypt_key_size) {
            memcpy(lo->lo_encrypt_key, info.lo_encrypt_key, size_t(info.lo_encrypt_key_size));
            lo->lo_key_owner = current->uid;
        }
        figure_loop_size(lo);
    }
    up(&lo->lo_sem);
    return err;
}

int loop_get_status(loop_device* lo, loop_status* arg)
{
    if (!lo->lo_dentry)
        return -ENXIO;
    if (!arg)
        return -EINVAL;
    loop_status info;
    memset(&info, 0, sizeof(info));
    inode* i = lo->lo_dentry->d_inode;
    info.lo_number = lo->lo_number;
    info.lo_device = i->i_dev;
    info.lo_inode = u32(i->i_ino);
    info.lo_rdevice = lo->lo_device;
    info.lo_offset = lo->lo_offset;
    info.lo_encrypt_type = lo->lo_encrypt_type;
    info.lo_flags = lo->lo_flags;
    memcpy(info.lo_name, lo->lo_name, LO_NAME_SIZE);
    if (lo->lo_encrypt_key_size && capable(CAP_SYS_ADMIN)) {
        info.lo_encrypt_key_size = lo->lo_encrypt_key_size;
        memcpy(info.lo_encrypt_key, lo->lo_encrypt_key, size_t(lo->lo_encrypt_key_size));
    }
    return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// The minor of a loop device node, or -EINVAL for no inode and -ENODEV for
// a node of another major (reported under the caller's name) or a minor
// beyond the sixteen devices.
int lo_minor(inode* i, const char* who)
{
    if (!i)
        return -EINVAL;
    if (MAJOR(i->i_rdev) != unsigned(LOOP_MAJOR)) {
        printk(KERN_WARNING "%s: pseudo-major != %d\n", who, LOOP_MAJOR);
        return -ENODEV;
    }
    unsigned minor = MINOR(i->i_rdev);
    return minor < unsigned(MAX_LOOP) ? int(minor) : -ENODEV;
}

int lo_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg)
{
    int minor = lo_minor(i, "lo_ioctl");
    if (minor < 0)
        return minor;
    loop_device* lo = &loop_dev[minor];
    switch (cmd) {
    case LOOP_SET_FD:
        return loop_change_fd(lo, f, i->i_rdev, unsigned(arg), true);
    case LOOP_CHANGE_FD:
        return loop_change_fd(lo, f, i->i_rdev, unsigned(arg), false);
    case LOOP_CLR_FD:
        return loop_clr_fd(lo, i->i_rdev);
    case LOOP_SET_STATUS:
        return loop_set_status(lo, reinterpret_cast<loop_status*>(arg));
    case LOOP_GET_STATUS:
        return loop_get_status(lo, reinterpret_cast<loop_status*>(arg));
    case LOOP_BLKGETSIZE:
        if (!lo->lo_dentry)
            return -ENXIO;
        if (!arg)
            return -EINVAL;
        return put_user(long(loop_sizes[minor]) << 1, reinterpret_cast<long*>(arg));
    }
    return lo->ioctl ? lo->ioctl(lo, int(cmd), arg) : -EINVAL;
}

int lo_open(inode* i, file*)
{
    int minor = lo_minor(i, "lo_open");
    if (minor < 0)
        return minor;
    loop_device* lo = &loop_dev[minor];
    int type = lo->lo_encrypt_type;
    if (type && xfer_funcs[type] && xfer_funcs[type]->lock)
        xfer_funcs[type]->lock(lo);
    lo->lo_refcnt++;
    return 0;
}

int lo_release(inode* i, file*)
{
    int minor = lo_minor(i, "lo_release");
    if (minor < 0)
        return 0;
    int err = fsync_dev(i->i_rdev);
    loop_device* lo = &loop_dev[minor];
    if (lo->lo_refcnt <= 0) {
        printk(KERN_ERR "lo_release: refcount(%d) <= 0\n", lo->lo_refcnt);
    } else {
        lo->lo_refcnt--;
        int type = lo->lo_encrypt_type;
        if (type && xfer_funcs[type] && xfer_funcs[type]->unlock)
            xfer_funcs[type]->unlock(lo);
    }
    return err;
}

file_operations lo_fops = {
    nullptr,      // llseek
    block_read,   // read
    block_write,  // write
    nullptr,      // readdir
    nullptr,      // poll
    lo_ioctl,     // ioctl
    nullptr,      // mmap
    lo_open,      // open
    nullptr,      // close
    lo_release,   // release
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

EXPORT_SYMBOL(loop_register_transfer);
EXPORT_SYMBOL(loop_unregister_transfer);

extern "C" int loop_init()
{
    loop_start_loopd();
    for (int& n : max_loop_segments)
        n = 64;
    max_segments[LOOP_MAJOR] = max_loop_segments;
    if (register_blkdev(LOOP_MAJOR, "loop", &lo_fops)) {
        printk(KERN_WARNING "Unable to get major number %d for loop device\n", LOOP_MAJOR);
        return -EIO;
    }
    printk(KERN_INFO "loop: registered device at major %d\n", LOOP_MAJOR);
    blk_dev[LOOP_MAJOR].request_fn = do_lo_request;
    for (int n = 0; n < MAX_LOOP; n++) {
        memset(&loop_dev[n], 0, sizeof(loop_dev[n]));
        loop_dev[n].lo_number = n;
        sema_init(&loop_dev[n].lo_sem, 1);
    }
    memset(loop_sizes, 0, sizeof(loop_sizes));
    memset(loop_blksizes, 0, sizeof(loop_blksizes));
    blk_size[LOOP_MAJOR] = loop_sizes;
    blksize_size[LOOP_MAJOR] = loop_blksizes;
    return 0;
}
