// File status in the old and new record layouts, and readlink.
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/stat.h>
#include "file_calls.h"

namespace {

constexpr unsigned long ceil_div(unsigned long a, unsigned long b) { return (a + b - 1) / b; }

// 512-byte blocks of a file on a file system that keeps no block counts:
// the data blocks of 1 KB plus the indirect blocks an ext2-like layout of
// 7 direct pointers and 512 per indirect block would need.
constexpr unsigned long estimate_blocks(foff_t size)
{
    // Counted in 1 KB units on the whole size, then kept to one word.
    unsigned long b = static_cast<unsigned long>((size + 1023) >> 10);
    if (b > 7) {
        unsigned long i1 = ceil_div(b - 7, 512);
        b += i1;
        if (i1 > 1) {
            unsigned long i2 = ceil_div(i1 - 1, 512);
            b += i2;
            if (i2 > 1)
                b += 1;
        }
    }
    return 2 * b;
}
static_assert(estimate_blocks(0) == 0);
static_assert(estimate_blocks(1) == 2);
static_assert(estimate_blocks(7 * 1024) == 14);
static_assert(estimate_blocks(8 * 1024) == 18);
static_assert(estimate_blocks((7 + 512) * 1024) == 2 * (7 + 512 + 1));
static_assert(estimate_blocks((7 + 512 + 1) * 1024) == 2 * (7 + 513 + 2 + 1));
static_assert(estimate_blocks(10240) == 22);
static_assert(sizeof(foff_t) == 4 || estimate_blocks(foff_t(0xFFFFFFFFu)) == 2 * (4194304 + 8192 + 16 + 1));

int old_stat_warnings = 5;

int do_revalidate(dentry* d)
{
    inode* i = d->d_inode;
    if (i->i_op && i->i_op->revalidate)
        return i->i_op->revalidate(d);
    return 0;
}

int cp_old_stat(inode* i, __old_kernel_stat* statbuf)
{
    if (old_stat_warnings > 0) {
        old_stat_warnings--;
        printk("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    }
    __old_kernel_stat tmp{};
    tmp.st_dev = i->i_dev;
    tmp.st_ino = static_cast<unsigned short>(i->i_ino);
    tmp.st_mode = i->i_mode;
    tmp.st_nlink = i->i_nlink;
    tmp.st_uid = i->i_uid;
    tmp.st_gid = i->i_gid;
    tmp.st_rdev = i->i_rdev;
    tmp.st_size = static_cast<unsigned long>(i->i_size);
    tmp.st_atime = static_cast<unsigned long>(i->i_atime);
    tmp.st_mtime = static_cast<unsigned long>(i->i_mtime);
    tmp.st_ctime = static_cast<unsigned long>(i->i_ctime);
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The fields the new and the large-file records share; the size is set
// by the caller, in the record's width.
template <typename Rec>
void fill_new_stat(inode* i, Rec& tmp)
{
    tmp.st_dev = i->i_dev;
    tmp.st_ino = i->i_ino;
    tmp.st_mode = i->i_mode;
    tmp.st_nlink = i->i_nlink;
    tmp.st_uid = i->i_uid;
    tmp.st_gid = i->i_gid;
    tmp.st_rdev = i->i_rdev;
    tmp.st_atime = static_cast<unsigned long>(i->i_atime);
    tmp.st_mtime = static_cast<unsigned long>(i->i_mtime);
    tmp.st_ctime = static_cast<unsigned long>(i->i_ctime);
    if (!i->i_blksize) {
        tmp.st_blksize = 1024;
        tmp.st_blocks = estimate_blocks(static_cast<foff_t>(i->i_size));
    } else {
        tmp.st_blksize = i->i_blksize;
        tmp.st_blocks = i->i_blocks;
    }
}

int cp_new_stat(inode* i, stat* statbuf)
{
    stat tmp{};
    fill_new_stat(i, tmp);
    tmp.st_size = static_cast<unsigned long>(i->i_size);
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

#if CONFIG_BIGMEM
// The large-file record, the inode number in both its fields.
int cp_new_stat64(inode* i, stat64* statbuf)
{
    stat64 tmp{};
    fill_new_stat(i, tmp);
    tmp.__st_ino = i->i_ino;
    tmp.st_size = i->i_size;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
#endif

template <typename Rec>
int stat_path(const char* filename, Rec* statbuf, unsigned int flags, int (*cp)(inode*, Rec*))
{
    return with_path(filename, flags, [statbuf, cp](dentry* d) {
        int error = do_revalidate(d);
        if (!error)
            error = cp(d->d_inode, statbuf);
        return error;
    });
}

template <typename Rec>
int stat_fd(unsigned int fd, Rec* statbuf, int (*cp)(inode*, Rec*))
{
    return with_file(fd, [statbuf, cp](file* f) {
        dentry* d = f->f_dentry;
        int err = do_revalidate(d);
        if (!err)
            err = cp(d->d_inode, statbuf);
        return err;
    });
}

}  // namespace

extern "C" int sys_stat(const char* filename, __old_kernel_stat* statbuf)
{
    return stat_path(filename, statbuf, LOOKUP_FOLLOW, cp_old_stat);
}
extern "C" int sys_lstat(const char* filename, __old_kernel_stat* statbuf)
{
    return stat_path(filename, statbuf, 0, cp_old_stat);
}
extern "C" int sys_fstat(unsigned int fd, __old_kernel_stat* statbuf) { return stat_fd(fd, statbuf, cp_old_stat); }
extern "C" int sys_newstat(const char* filename, stat* statbuf)
{
    return stat_path(filename, statbuf, LOOKUP_FOLLOW, cp_new_stat);
}
extern "C" int sys_newlstat(const char* filename, stat* statbuf)
{
    return stat_path(filename, statbuf, 0, cp_new_stat);
}
extern "C" int sys_newfstat(unsigned int fd, stat* statbuf) { return stat_fd(fd, statbuf, cp_new_stat); }

#if CONFIG_BIGMEM
extern "C" int sys_stat64(const char* filename, stat64* statbuf)
{
    return stat_path(filename, statbuf, LOOKUP_FOLLOW, cp_new_stat64);
}
extern "C" int sys_lstat64(const char* filename, stat64* statbuf)
{
    return stat_path(filename, statbuf, 0, cp_new_stat64);
}
extern "C" int sys_fstat64(unsigned int fd, stat64* statbuf) { return stat_fd(fd, statbuf, cp_new_stat64); }
#endif

extern "C" int sys_readlink(const char* path, char* buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    return with_path(path, 0, [buf, bufsiz](dentry* d) {
        inode* i = d->d_inode;
        int error = -EINVAL;
        if (i->i_op && i->i_op->readlink && !(error = do_revalidate(d))) {
            update_atime(i);
            error = i->i_op->readlink(d, buf, bufsiz);
        }
        return error;
    });
}
