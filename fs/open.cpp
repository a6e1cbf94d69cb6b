// Opening and closing files, and the calls that change a file's attributes
// or a process's working and root directories: open, creat, close,
// truncate, ftruncate, statfs, fstatfs, utime, access, chdir, fchdir,
// chroot, chmod, fchmod, chown, lchown, fchown, vhangup.
//
// Every call runs under the big kernel lock (open copies its name first).
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/locks.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/quota.h>
#include <vemox/sched.h>
#include <vemox/swap.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <asm/kernel_syscalls.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>
#include "file_calls.h"


extern "C" int do_truncate(dentry* d, fsize_t length)
{
    if (length < 0)
        return -EINVAL;
    inode* i = d->d_inode;
    // Only a regular file has a size of its own to change: given to a FIFO
    // or a device node it would be stored on disk as a corrupt special
    // inode. Directories were refused by the callers with their own error.
    if (!S_ISREG(i->i_mode))
        return -EINVAL;
    down(&i->i_sem);
    // A swap area's slots are the file's blocks: cut off, the pages
    // written to them would be lost, and those on their way there too.
    if (is_active_swap_file(i)) {
        up(&i->i_sem);
        return -ETXTBSY;
    }
    inode_attr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | ATTR_CTIME;
    int error = notify_change(d, &newattrs);
    if (!error) {
        vmtruncate(i, length);
        if (i->i_op && i->i_op->truncate)
            i->i_op->truncate(i);
    }
    up(&i->i_sem);
    return error;
}

// The range between the old and the new end must be free of others' locks.
// The count is taken from the low words alone, as the lock check counts in
// 32 bits.
static int truncate_mandatory_check(inode* i, file* f, fsize_t length)
{
    if (!MANDATORY_LOCK(i))
        return 0;
    fsize_t old = i->i_size;
    fsize_t from = old < length ? old : length;
    u32 lo_old = u32(old), lo_new = u32(length);
    u32 count = lo_old < lo_new ? lo_new - lo_old : lo_old - lo_new;
    return locks_mandatory_area(2, i, f, from, count);
}

namespace {

int truncate_path(const char* path, fsize_t length)
{
    return with_path(path, LOOKUP_FOLLOW, [length](dentry* d) {
        inode* i = d->d_inode;
        if (S_ISDIR(i->i_mode))
            return -EACCES;
        if (int error = permission(i, MAY_WRITE))
            return error;
        if (IS_RDONLY(i))
            return -EROFS;
        if (IS_IMMUTABLE(i) || IS_APPEND(i))
            return -EPERM;
        if (int error = get_write_access(i))
            return error;
        int error = truncate_mandatory_check(i, nullptr, length);
        if (!error) {
            dquot_init(i);
            error = do_truncate(d, length);
        }
        put_write_access(i);
        return error;
    });
}

int truncate_fd(unsigned int fd, fsize_t length)
{
    return with_file(fd, [length](file* f) {
        dentry* d = f->f_dentry;
        inode* i = d ? d->d_inode : nullptr;
        if (!i)
            return -ENOENT;
        if (S_ISDIR(i->i_mode) || !(f->f_mode & FMODE_WRITE))
            return -EACCES;
        if (IS_IMMUTABLE(i) || IS_APPEND(i))
            return -EPERM;
        int error = truncate_mandatory_check(i, f, length);
        if (!error)
            error = do_truncate(d, length);
        return error;
    });
}

}  // namespace

// The 32-bit calls: a length of 2 GB or more reads as negative and is
// refused by do_truncate.
extern "C" int sys_truncate(const char* path, unsigned long length)
{
    return truncate_path(path, static_cast<long>(length));
}

extern "C" int sys_ftruncate(unsigned int fd, unsigned long length)
{
    return truncate_fd(fd, static_cast<long>(length));
}

#if CONFIG_BIGMEM
namespace {
// The 64-bit length of the large-file calls, given low word first.
long long length64(unsigned long low, unsigned long high)
{
    return (long long)((unsigned long long)high << 32 | low);
}
}  // namespace

extern "C" int sys_truncate64(const char* path, unsigned long low, unsigned long high)
{
    long long length = length64(low, high);
    if (length < 0)
        return -EINVAL;  // before the path is looked up
    return truncate_path(path, length);
}

extern "C" int sys_ftruncate64(unsigned int fd, unsigned long low, unsigned long high)
{
    long long length = length64(low, high);
    return truncate_fd(fd, length);
}
#endif

// The status of a file system without blocks or files to count: its type,
// block size 1024, names up to 255 bytes, every other word 0.
int statfs_no_counts(unsigned long type, void* buf, int bufsiz)
{
    kstatfs tmp = {};
    tmp.f_type = long(type);
    tmp.f_bsize = 1024;
    tmp.f_namelen = 255;
    if (bufsiz < 0)
        return -EINVAL;
    if (unsigned(bufsiz) > sizeof(tmp))
        bufsiz = int(sizeof(tmp));
    return copy_to_user(buf, &tmp, unsigned(bufsiz)) ? -EFAULT : 0;
}

static int do_statfs(inode* i, void* buf)
{
    super_block* sb = i->i_sb;
    if (!sb || !sb->s_op || !sb->s_op->statfs)
        return -ENODEV;
    return sb->s_op->statfs(sb, buf, sizeof(kstatfs));
}

extern "C" int sys_statfs(const char* path, void* buf)
{
    return with_path(path, LOOKUP_FOLLOW, [buf](dentry* d) { return do_statfs(d->d_inode, buf); });
}

extern "C" int sys_fstatfs(unsigned int fd, void* buf)
{
    return with_file(fd, [buf](file* f) {
        dentry* d = f->f_dentry;
        if (d && d->d_inode)
            return do_statfs(d->d_inode, buf);
        return -ENOENT;
    });
}

// Sets access and modify times; without times the owner may touch the file,
// or anyone who may write it (owner_ok = 0 demands write permission always).
static int do_utimes(const char* path, const long* times, bool have_times, bool owner_ok)
{
    return with_path(path, LOOKUP_FOLLOW, [&](dentry* d) {
        inode* i = d->d_inode;
        if (IS_RDONLY(i))
            return -EROFS;
        inode_attr newattrs = {};
        newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
        if (have_times) {
            newattrs.ia_atime = times[0];
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_ATIME_SET | ATTR_MTIME_SET;
        } else if (!owner_ok || current->fsuid != i->i_uid) {
            if (int error = permission(i, MAY_WRITE))
                return error;
        }
        return notify_change(d, &newattrs);
    });
}

extern "C" int sys_utime(const char* path, const long* user_times)
{
    long times[2];
    if (user_times) {
        if (get_user(times[0], user_times) || get_user(times[1], user_times + 1))
            return -EFAULT;
    }
    return do_utimes(path, times, user_times != nullptr, true);
}

extern "C" int sys_utimes(const char* path, const long* user_tvs)
{
    long tv[4];
    long times[2];
    if (user_tvs) {
        if (copy_from_user(tv, user_tvs, sizeof(tv)))
            return -EFAULT;
        times[0] = tv[0];
        times[1] = tv[2];
    }
    return do_utimes(path, times, user_tvs != nullptr, false);
}

extern "C" int sys_access(const char* path, int mode)
{
    if (mode != (mode & 7))
        return -EINVAL;
    kernel_lock_guard k;
    task_struct* t = current;
    uid_t old_fsuid = t->fsuid;
    gid_t old_fsgid = t->fsgid;
    u32 old_cap = t->cap_effective;
    t->fsuid = t->uid;
    t->fsgid = t->gid;
    t->cap_effective = t->uid ? 0 : t->cap_permitted;

    dentry* d = __namei(path, LOOKUP_FOLLOW);
    int res = PTR_ERR(d);
    if (!IS_ERR(d)) {
        res = permission(d->d_inode, mode);
        if (!res && (mode & MAY_WRITE) && IS_RDONLY(d->d_inode))
            res = -EROFS;
        dput(d);
    }
    t->fsuid = old_fsuid;
    t->fsgid = old_fsgid;
    t->cap_effective = old_cap;
    return res;
}

// chdir and chroot: the directory looked up replaces the working or the
// root directory, whose old entry's reference goes.
static int change_dir(const char* path, dentry* fs_context::*which, bool chroot)
{
    kernel_lock_guard k;
    dentry* d = __namei(path, LOOKUP_FOLLOW | LOOKUP_DIRECTORY);
    if (IS_ERR(d))
        return PTR_ERR(d);
    int error = -ENOTDIR;
    if (S_ISDIR(d->d_inode->i_mode))
        error = permission(d->d_inode, MAY_EXEC);
    if (chroot && !error && !capable(CAP_SYS_CHROOT))
        error = -EPERM;
    if (!error) {
        dentry* old = current->fs->*which;
        current->fs->*which = d;
        d = old;
    }
    dput(d);
    return error;
}

extern "C" int sys_chdir(const char* path) { return change_dir(path, &fs_context::pwd, false); }

extern "C" int sys_fchdir(unsigned int fd)
{
    return with_file(fd, [](file* f) {
        dentry* d = f->f_dentry;
        if (!d || !d->d_inode)
            return -ENOENT;
        int error = -ENOTDIR;
        if (S_ISDIR(d->d_inode->i_mode))
            error = permission(d->d_inode, MAY_EXEC);
        if (!error) {
            dentry* old = current->fs->pwd;
            current->fs->pwd = d_ref(d);
            dput(old);
        }
        return error;
    });
}

extern "C" int sys_chroot(const char* path) { return change_dir(path, &fs_context::root, true); }

static int chmod_common(dentry* d, mode_t mode)
{
    inode* i = d->d_inode;
    if (IS_RDONLY(i))
        return -EROFS;
    if (IS_IMMUTABLE(i) || IS_APPEND(i))
        return -EPERM;
    if (mode == static_cast<mode_t>(-1))
        mode = i->i_mode;
    inode_attr newattrs = {};
    newattrs.ia_mode = (mode & S_IALLUGO) | (i->i_mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    return notify_change(d, &newattrs);
}

extern "C" int sys_chmod(const char* path, mode_t mode)
{
    return with_path(path, LOOKUP_FOLLOW, [mode](dentry* d) { return chmod_common(d, mode); });
}

extern "C" int sys_fchmod(unsigned int fd, mode_t mode)
{
    return with_file(fd, [mode](file* f) {
        if (f->f_dentry && f->f_dentry->d_inode)
            return chmod_common(f->f_dentry, mode);
        return -ENOENT;
    });
}

static int chown_common(dentry* d, uid_t user, gid_t group)
{
    inode* i = d->d_inode;
    if (!i) {
        printk("chown_common: NULL inode\n");
        return -ENOENT;
    }
    if (IS_RDONLY(i))
        return -EROFS;
    if (IS_IMMUTABLE(i) || IS_APPEND(i))
        return -EPERM;
    if (user == static_cast<uid_t>(-1))
        user = i->i_uid;
    if (group == static_cast<gid_t>(-1))
        group = i->i_gid;
    inode_attr newattrs = {};
    newattrs.ia_mode = i->i_mode;
    newattrs.ia_uid = user;
    newattrs.ia_gid = group;
    newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_CTIME;
    if (!S_ISDIR(i->i_mode)) {
        // A new owner does not inherit the right to run as the old one.
        if (i->i_mode & S_ISUID) {
            newattrs.ia_mode &= ~S_ISUID;
            newattrs.ia_valid |= ATTR_MODE;
        }
        if ((i->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            newattrs.ia_mode &= ~S_ISGID;
            newattrs.ia_valid |= ATTR_MODE;
        }
    }
    if constexpr (config::quota) {
        if (i->i_sb && i->i_sb->dq_op) {
            dquot_init(i);
            if (i->i_sb->dq_op->transfer)
                return i->i_sb->dq_op->transfer(d, &newattrs, current->fsuid);
        }
    }
    return notify_change(d, &newattrs);
}

static int do_chown(const char* path, uid_t user, gid_t group, unsigned int follow)
{
    return with_path(path, follow, [user, group](dentry* d) { return chown_common(d, user, group); });
}

extern "C" int sys_chown(const char* path, uid_t user, gid_t group) { return do_chown(path, user, group, LOOKUP_FOLLOW); }
extern "C" int sys_lchown(const char* path, uid_t user, gid_t group) { return do_chown(path, user, group, 0); }

extern "C" int sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    return with_file(fd, [user, group](file* f) {
        if (f->f_dentry)
            return chown_common(f->f_dentry, user, group);
        return -ENOENT;
    });
}

extern "C" file* filp_open(const char* name, int flags, int mode)
{
    file* f = get_empty_filp();
    if (!f)
        return ERR_PTR<file>(-ENFILE);
    f->f_flags = flags;
    f->f_mode = (flags + 1) & O_ACCMODE;
    int flag = flags;
    if (f->f_mode)
        flag++;
    if (flag & O_TRUNC)
        flag |= 2;
    int error;
    inode* i;
    dentry* d = open_namei(name, flag, mode);
    if (IS_ERR(d)) {
        error = PTR_ERR(d);
        goto cleanup_file;
    }
    i = d->d_inode;
    if (f->f_mode & FMODE_WRITE) {
        error = get_write_access(i);
        if (error)
            goto cleanup_dentry;
    }
    f->f_dentry = d;
    f->f_pos = 0;
    f->f_reada = 0;
    f->f_op = nullptr;
    if (i->i_op)
        f->f_op = i->i_op->default_file_ops;
    if (f->f_op && f->f_op->open) {
        error = f->f_op->open(i, f);
        if (error)
            goto cleanup_all;
    }
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    return f;

cleanup_all:
    if (f->f_mode & FMODE_WRITE)
        put_write_access(i);
    f->f_dentry = nullptr;
cleanup_dentry:
    dput(d);
cleanup_file:
    put_filp(f);
    return ERR_PTR<file>(error);
}

file* filp_open_user(const char* uname, int flags, int mode)
{
    user_name name(uname);
    if (int err = name.error())
        return ERR_PTR<file>(err);
    return filp_open(name.get(), flags, mode);
}

extern "C" int sys_open(const char* filename, int flags, int mode)
{
    // The name is copied before the lock is taken and given back after.
    user_name name(filename);
    if (int err = name.error())
        return err;
    kernel_lock_guard k;
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    file* f = filp_open(name.get(), flags, mode);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}

extern "C" int sys_creat(const char* path, int mode) { return sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

extern "C" int filp_close(file* f, files_table* owner)
{
    if (!f->f_count) {
        printk("VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (f->f_op && f->f_op->close)
        retval = f->f_op->close(f);
    if (f->f_dentry && f->f_dentry->d_inode)
        locks_remove_posix(f, owner);
    fput(f);
    return retval;
}

extern "C" int sys_close(unsigned int fd)
{
    kernel_lock_guard k;
    int error = -EBADF;
    files_table* files = current->files;
    if (files && fd < static_cast<unsigned>(files->max_fds)) {
        file* f = files->fd[fd];
        if (f) {
            files->fd[fd] = nullptr;
            __clear_bit(fd, files->open_fds);
            __clear_bit(fd, files->close_on_exec);
            if (fd < static_cast<unsigned>(files->next_fd))
                files->next_fd = fd;
            error = filp_close(f, files);
        }
    }
    return error;
}

extern "C" int sys_vhangup()
{
    kernel_lock_guard k;
    if (!capable(CAP_SYS_TTY_CONFIG))
        return -EPERM;
    if (current->tty)
        tty_vhangup(current->tty);
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(filp_open);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(sys_close);
}  // namespace
