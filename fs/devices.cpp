// The device-number registry: which driver serves each character and block
// major, opening device special files through it, media changes, and the
// names of device numbers in messages and /proc/devices.
//
// Everything here runs under the big kernel lock; table entries are single
// pointer stores.
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct device_struct {
    const char* name;
    file_operations* fops;
};

static device_struct chrdevs[MAX_CHRDEV];
static device_struct blkdevs[MAX_BLKDEV];


static file_operations* get_fops(unsigned int major, unsigned int minor, unsigned int maxdev,
                                 const char* mangle, device_struct* tb)
{
    if (major >= maxdev)
        return nullptr;
    bool ask = major && !tb[major].fops;
    if ((major == 4 || major == 5) && !tty_driver_serves(MKDEV(major, minor)))
        ask = true;
    if constexpr (config::kmod) {
        if (ask) {
            char name[20];
            sprintf(name, mangle, major);
            request_module(name);
        }
    }
    return tb[major].fops;
}

extern "C" file_operations* get_blkfops(unsigned int major)
{
    return get_fops(major, 0, MAX_BLKDEV, "block-major-%d", blkdevs);
}

static file_operations* get_chrfops(unsigned int major, unsigned int minor)
{
    return get_fops(major, minor, MAX_CHRDEV, "char-major-%d", chrdevs);
}

static int register_dev(device_struct* tb, unsigned int max, unsigned int major, const char* name,
                        file_operations* fops)
{
    if (major == 0) {
        for (major = max - 1; major > 0; major--) {
            if (!tb[major].fops) {
                tb[major].name = name;
                tb[major].fops = fops;
                return major;
            }
        }
        return -EBUSY;
    }
    if (major >= max)
        return -EINVAL;
    if (tb[major].fops && tb[major].fops != fops)
        return -EBUSY;
    tb[major].name = name;
    tb[major].fops = fops;
    return 0;
}

static int unregister_dev(device_struct* tb, unsigned int max, unsigned int major, const char* name)
{
    if (major >= max || !tb[major].fops)
        return -EINVAL;
    if (!tb[major].name || !name || strcmp(tb[major].name, name))
        return -EINVAL;
    tb[major].name = nullptr;
    tb[major].fops = nullptr;
    return 0;
}

extern "C" int register_chrdev(unsigned int major, const char* name, file_operations* fops)
{
    return register_dev(chrdevs, MAX_CHRDEV, major, name, fops);
}
extern "C" int register_blkdev(unsigned int major, const char* name, file_operations* fops)
{
    return register_dev(blkdevs, MAX_BLKDEV, major, name, fops);
}
extern "C" int unregister_chrdev(unsigned int major, const char* name)
{
    return unregister_dev(chrdevs, MAX_CHRDEV, major, name);
}
extern "C" int unregister_blkdev(unsigned int major, const char* name)
{
    return unregister_dev(blkdevs, MAX_BLKDEV, major, name);
}

// Opening a character special file installs the driver's operations.
extern "C" int chrdev_open(inode* i, file* f)
{
    f->f_op = get_chrfops(MAJOR(i->i_rdev), MINOR(i->i_rdev));
    if (!f->f_op)
        return -ENODEV;
    if (f->f_op->open)
        return f->f_op->open(i, f);
    return 0;
}

extern "C" int blkdev_open(inode* i, file* f)
{
    f->f_op = get_blkfops(MAJOR(i->i_rdev));
    if (!f->f_op)
        return -ENODEV;
    if (f->f_op->open)
        return f->f_op->open(i, f);
    return 0;
}

extern "C" int blkdev_release(inode* i)
{
    file_operations* fops = get_blkfops(MAJOR(i->i_rdev));
    if (fops && fops->release)
        return fops->release(i, nullptr);
    return 0;
}

file_operations def_chr_fops = {.open = chrdev_open};
file_operations def_blk_fops = {.open = blkdev_open};
inode_operations chrdev_inode_operations = {.default_file_ops = &def_chr_fops};
inode_operations blkdev_inode_operations = {.default_file_ops = &def_blk_fops};

// A removable medium was changed: whatever is cached of it is stale.
extern "C" int check_disk_change(kdev_t dev)
{
    unsigned int major = MAJOR(dev);
    if (major >= MAX_BLKDEV)
        return 0;
    file_operations* fops = blkdevs[major].fops;
    if (!fops || !fops->check_media_change)
        return 0;
    if (!fops->check_media_change(dev))
        return 0;
    super_block* sb = get_super(dev);
    if (sb && invalidate_inodes(sb))
        printk("VFS: busy inodes on changed media.\n");
    destroy_buffers(dev);
    if (fops->revalidate)
        fops->revalidate(dev);
    return 1;
}

extern "C" const char* kdevname(kdev_t dev)
{
    static char buffer[32];
    sprintf(buffer, "%02x:%02x", MAJOR(dev), MINOR(dev));
    return buffer;
}

extern "C" const char* bdevname(kdev_t dev)
{
    static char buffer[32];
    const char* name = blkdevs[MAJOR(dev) < MAX_BLKDEV ? MAJOR(dev) : 0].name;
    if (!name || MAJOR(dev) >= MAX_BLKDEV)
        name = "unknown-block";
    snprintf(buffer, sizeof(buffer), "%s(%d,%d)", name, MAJOR(dev), MINOR(dev));
    return buffer;
}

extern "C" const char* cdevname(kdev_t dev)
{
    static char buffer[32];
    const char* name = chrdevs[MAJOR(dev) < MAX_CHRDEV ? MAJOR(dev) : 0].name;
    if (!name || MAJOR(dev) >= MAX_CHRDEV)
        name = "unknown-char";
    snprintf(buffer, sizeof(buffer), "%s(%d,%d)", name, MAJOR(dev), MINOR(dev));
    return buffer;
}

// The /proc/devices text, cut at the end of its one page.
extern "C" int get_device_list(char* page)
{
    constexpr int limit = 4096;
    int len = snprintf(page, limit, "Character devices:\n");
    for (int i = 0; i < MAX_CHRDEV && len < limit - 1; i++) {
        if (chrdevs[i].fops)
            len += snprintf(page + len, limit - len, "%3d %s\n", i, chrdevs[i].name ? chrdevs[i].name : "");
    }
    if (len < limit - 1)
        len += snprintf(page + len, limit - len, "\nBlock devices:\n");
    for (int i = 0; i < MAX_BLKDEV && len < limit - 1; i++) {
        if (blkdevs[i].fops)
            len += snprintf(page + len, limit - len, "%3d %s\n", i, blkdevs[i].name ? blkdevs[i].name : "");
    }
    return len < limit - 1 ? len : limit - 1;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(get_blkfops);
EXPORT_SYMBOL(check_disk_change);
EXPORT_SYMBOL(blkdev_open);
EXPORT_SYMBOL(blkdev_release);
EXPORT_SYMBOL(kdevname);
EXPORT_SYMBOL(bdevname);
EXPORT_SYMBOL(cdevname);
}  // namespace
