// Raw block-device access: character major 162. Minor 0 is the control
// device that binds a raw minor (1-255) to a block device; reads and writes
// of a bound minor move whole sectors by DMA straight into the caller's
// pinned pages, around the buffer cache.
//
// Locking: the big kernel lock over the tables (opens, releases and the
// control ioctls run under it).
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/iobuf.h>
#include <vemox/kernel.h>
#include <vemox/memdev.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/raw.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

kdev_t raw_device_bindings[256];
int raw_device_inuse[256];
int raw_device_sector_size[256];
int raw_device_sector_bits[256];

int raw_open(inode* i, file* f);
int raw_release(inode* i, file* f);
ssize_t raw_read(file* f, char* buf, size_t size, s64* offp);
ssize_t raw_write(file* f, const char* buf, size_t size, s64* offp);
int raw_ctl_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);

file_operations raw_fops = {
    .read = raw_read,
    .write = raw_write,
    .open = raw_open,
    .release = raw_release,
};
file_operations raw_ctl_fops = {
    .ioctl = raw_ctl_ioctl,
    .open = raw_open,
};

// Opens the block device dev as a file of the given mode would.
int bdev_open(kdev_t dev, int mode)
{
    inode* i = get_empty_inode();
    if (!i)
        return -ENOMEM;
    dentry d;
    file f;
    memset(&d, 0, sizeof(d));
    memset(&f, 0, sizeof(f));
    int err = -ENODEV;
    file_operations* fops = get_blkfops(MAJOR(dev));
    if (fops) {
        err = 0;
        if (fops->open) {
            i->i_rdev = dev;
            d.d_inode = i;
            f.f_dentry = &d;
            f.f_mode = static_cast<unsigned short>(mode);
            err = fops->open(i, &f);
        }
    }
    iput(i);
    return err;
}

int bdev_close(kdev_t dev)
{
    inode* i = get_empty_inode();
    if (!i)
        return -ENOMEM;
    i->i_rdev = dev;
    int err = blkdev_release(i);
    iput(i);
    return err;
}

// The base-2 logarithm of a sector size; -1 for anything but a power of
// two of at least 512.
int sector_bits(int size)
{
    if (size < 512 || (size & (size - 1)))
        return -1;
    int bits = 0;
    while ((1 << bits) < size)
        bits++;
    return bits;
}

int raw_open(inode* i, file* f)
{
    int minor = int(MINOR(i->i_rdev));
    if (minor == 0) {
        f->f_op = &raw_ctl_fops;
        return 0;
    }
    kdev_t bdev = raw_device_bindings[minor];
    if (!bdev)
        return -ENODEV;
    int err = bdev_open(bdev, f->f_mode);
    if (err)
        return err;
    if (raw_device_inuse[minor]++)
        return 0;
    // First open: the sector size is the mounted file system's block size,
    // else the hardware's.
    int size = 512;
    int** table = lookup_vfsmnt(bdev) ? blksize_size : hardsect_size;
    if (table[MAJOR(bdev)])
        size = table[MAJOR(bdev)][MINOR(bdev)];
    int bits = sector_bits(size);
    if (bits < 0) {
        // A size the driver leaves at 0 (or any odd value) gives no sector
        // geometry to work in.
        raw_device_inuse[minor]--;
        bdev_close(bdev);
        return -EINVAL;
    }
    set_blocksize(bdev, size);
    raw_device_sector_size[minor] = size;
    raw_device_sector_bits[minor] = bits;
    return 0;
}

int raw_release(inode* i, file*)
{
    int minor = int(MINOR(i->i_rdev));
    bdev_close(raw_device_bindings[minor]);
    raw_device_inuse[minor]--;
    return 0;
}

int raw_ctl_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    if (cmd != RAW_SETBIND && cmd != RAW_GETBIND)
        return -EINVAL;
    raw_config_request rq;
    void* uarg = reinterpret_cast<void*>(arg);
    if (copy_from_user(&rq, uarg, sizeof(rq)))
        return -EFAULT;
    int minor = rq.raw_minor;
    if (minor <= 0 || minor > 255)
        return -EINVAL;
    if (cmd == RAW_SETBIND) {
        // A binding reaches the disk around its own node's permissions.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (rq.block_major == 0 || rq.block_major > 255 || rq.block_minor > 255)
            return -EINVAL;
        if (raw_device_inuse[minor])
            return -EBUSY;
        raw_device_bindings[minor] = MKDEV(unsigned(rq.block_major), unsigned(rq.block_minor));
        return 0;
    }
    kdev_t dev = raw_device_bindings[minor];
    rq.block_major = MAJOR(dev);
    rq.block_minor = MINOR(dev);
    if (copy_to_user(uarg, &rq, sizeof(rq)))
        return -EFAULT;
    return 0;
}

ssize_t rw_raw_dev(int rw, file* f, char* buf, size_t size, s64* offp)
{
    int minor = int(MINOR(f->f_dentry->d_inode->i_rdev));
    kdev_t dev = raw_device_bindings[minor];
    int sector_size = raw_device_sector_size[minor];
    int bits = raw_device_sector_bits[minor];
    s64 sector_mask = sector_size - 1;
    int max_sectors = KIO_MAX_ATOMIC_IO >> (bits - 9);
    // The limit in sectors, in 64 bits: a size table in KB times 1024.
    s64 limit = 0x7FFFFFFF;
    if (blk_size[MAJOR(dev)])
        limit = (s64(blk_size[MAJOR(dev)][MINOR(dev)]) << 10) >> bits;
    if ((*offp & sector_mask) || (s64(size) & sector_mask))
        return -EINVAL;
    if ((*offp >> bits) >= limit)
        return size ? -ENXIO : 0;
    kiobuf* iobuf;
    int err = alloc_kiovec(1, &iobuf);
    if (err)
        return err;
    unsigned long b[KIO_MAX_ATOMIC_IO];
    s64 block = *offp >> bits;
    ssize_t transferred = 0;
    err = 0;
    while (size > 0) {
        s64 blocks = s64(size >> bits);
        if (blocks > max_sectors)
            blocks = max_sectors;
        if (blocks > limit - block)
            blocks = limit - block;
        if (blocks <= 0)
            break;
        int iosize = int(blocks) << bits;
        err = map_user_kiobuf(rw, iobuf, reinterpret_cast<unsigned long>(buf), size_t(iosize));
        if (err)
            break;
        for (int i = 0; i < int(blocks); i++)
            b[i] = static_cast<unsigned long>(block + i);
        err = brw_kiovec(rw, 1, &iobuf, dev, b, sector_size);
        if (err >= 0) {
            transferred += err;
            size -= size_t(err);
            buf += err;
            block += err >> bits;
        }
        unmap_kiobuf(iobuf);
        if (err != iosize)
            break;
    }
    free_kiovec(1, &iobuf);
    if (transferred) {
        *offp += transferred;
        return transferred;
    }
    return err;
}

ssize_t raw_read(file* f, char* buf, size_t size, s64* offp)
{
    return rw_raw_dev(READ, f, buf, size, offp);
}

ssize_t raw_write(file* f, const char* buf, size_t size, s64* offp)
{
    return rw_raw_dev(WRITE, f, const_cast<char*>(buf), size, offp);
}

}  // namespace

void raw_init()
{
    register_chrdev(RAW_MAJOR, "raw", &raw_fops);
}
