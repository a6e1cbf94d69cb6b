// Path lookup and the name operations: copying names from user memory,
// permission checks, the walk through the directory-entry cache and the
// directories' lookup operations (links at most 5 deep, mount points, "."
// and ".."), opening by name, and mknod, mkdir, rmdir, unlink, symlink,
// link and rename with the rules common to every file system.
//
// Locking: the big kernel lock; a directory's semaphore serialises changes
// to it, two being taken in descending address order; directory renames
// also take the super block's rename semaphore.
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/locks.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/guards.h>
#include <vemox/quota.h>
#include <asm/bitops.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>


// Copies at most len bytes of a name; -36 when no NUL came within them.
static inline int do_getname(const char* filename, char* page)
{
    unsigned long len = PAGE_SIZE;
    unsigned long addr = reinterpret_cast<unsigned long>(filename);
    if (current_addr_limit() != 0xFFFFFFFFul) {
        if (addr >= PAGE_OFFSET)
            return -EFAULT;
        if (PAGE_OFFSET - addr < PAGE_SIZE)
            len = PAGE_OFFSET - addr;
    }
    long retval = strncpy_from_user(page, filename, len);
    if (retval > 0) {
        if (static_cast<unsigned long>(retval) < len)
            return 0;
        return -ENAMETOOLONG;
    }
    if (!retval)
        retval = -ENOENT;
    return retval;
}

// One name page is kept from a putname for the next getname: every call
// that takes a path takes and gives back a page, and the allocator's round
// trip costs more than the copy of a short name.
static char* spare_name_page;

extern "C" char* getname(const char* filename)
{
    char* tmp = xchg_ptr(&spare_name_page, static_cast<char*>(nullptr));
    if (!tmp)
        tmp = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!tmp)
        return ERR_PTR<char>(-ENOMEM);
    int retval = do_getname(filename, tmp);
    if (retval < 0) {
        putname(tmp);
        return ERR_PTR<char>(retval);
    }
    return tmp;
}

void putname(char* name)
{
    char* old = xchg_ptr(&spare_name_page, name);
    if (old)
        free_page(reinterpret_cast<unsigned long>(old));
}

// The parent of d, as the walk sees it: the root stays the root, and the
// root of a mounted file system has the mount point's parent.
static dentry* reserved_lookup(dentry* parent, hashed_name* name)
{
    dentry* result = nullptr;
    if (name->name[0] == '.') {
        switch (name->len) {
        default:
            break;
        case 2:
            if (name->name[1] != '.')
                break;
            if (parent != current->fs->root)
                parent = parent->d_covers->d_parent;
            [[fallthrough]];
        case 1:
            result = parent;
        }
    }
    return result ? d_ref(result) : nullptr;
}

static dentry* cached_lookup(dentry* parent, hashed_name* name, int flags)
{
    dentry* d = d_lookup(parent, name);
    if (d && d->d_op && d->d_op->d_revalidate) {
        if (!d->d_op->d_revalidate(d, flags) && !d_invalidate(d)) {
            dput(d);
            d = nullptr;
        }
    }
    return d;
}

static dentry* real_lookup(dentry* parent, hashed_name* name, int flags)
{
    inode* dir = parent->d_inode;
    down(&dir->i_sem);
    dentry* result = d_lookup(parent, name);
    if (!result) {
        dentry* d = d_alloc(parent, name);
        result = ERR_PTR<dentry>(-ENOMEM);
        if (d) {
            int error = dir->i_op->lookup(dir, d);
            result = d;
            if (error) {
                dput(d);
                result = ERR_PTR<dentry>(error);
            }
        }
        up(&dir->i_sem);
        return result;
    }
    up(&dir->i_sem);
    if (result->d_op && result->d_op->d_revalidate)
        result->d_op->d_revalidate(result, flags);
    return result;
}

static dentry* follow_mount(dentry* d)
{
    dentry* mnt = d->d_mounts;
    if (mnt != d) {
        d_ref(mnt);
        dput(d);
        d = mnt;
    }
    return d;
}

static dentry* do_follow_link(dentry* base, dentry* d, unsigned int follow)
{
    inode* i = d->d_inode;
    if ((follow & LOOKUP_FOLLOW) && i && i->i_op && i->i_op->follow_link) {
        if (current->link_count < MAX_SYMLINK_NESTING) {
            current->link_count++;
            dentry* result = i->i_op->follow_link(d, base, follow);
            current->link_count--;
            dput(d);
            return result;
        }
        dput(d);
        d = ERR_PTR<dentry>(-ELOOP);
    }
    dput(base);
    return d;
}

extern "C" dentry* lookup_dentry(const char* name, dentry* base, unsigned int lookup_flags)
{
    dentry* d;
    if (!current->fs->root) {
        // Before the root is mounted there is nothing to walk.
        if (base)
            dput(base);
        return ERR_PTR<dentry>(-ENOENT);
    }
    if (*name == '/') {
        if (base)
            dput(base);
        do
            name++;
        while (*name == '/');
        base = d_ref(current->fs->root);
    } else if (!base) {
        base = d_ref(current->fs->pwd);
    }
    if (!*name)
        return base;
    lookup_flags &= LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_SLASHOK;

    for (;;) {
        inode* i = base->d_inode;
        int err = permission(i, MAY_EXEC);
        d = ERR_PTR<dentry>(err);
        if (err)
            break;

        hashed_name this_name;
        this_name.name = reinterpret_cast<const unsigned char*>(name);
        unsigned int c = static_cast<unsigned char>(*name);
        unsigned int hash = 0;
        do {
            name++;
            hash = name_hash_step(hash, c);
            c = static_cast<unsigned char>(*name);
        } while (c && c != '/');
        this_name.len = reinterpret_cast<const unsigned char*>(name) - this_name.name;
        this_name.hash = hash;

        unsigned int flags = lookup_flags;
        if (c) {
            flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
            do
                c = static_cast<unsigned char>(*++name);
            while (c == '/');
            if (c)
                flags |= LOOKUP_CONTINUE;
        }

        if (base->d_op && base->d_op->d_hash) {
            int error = base->d_op->d_hash(base, &this_name);
            d = ERR_PTR<dentry>(error);
            if (error < 0)
                break;
        }

        d = reserved_lookup(base, &this_name);
        if (!d) {
            d = cached_lookup(base, &this_name, flags);
            if (!d) {
                d = real_lookup(base, &this_name, flags);
                if (IS_ERR(d))
                    break;
            }
        }

        d = follow_mount(d);
        base = do_follow_link(base, d, flags);
        if (IS_ERR(base))
            return base;

        i = base->d_inode;
        if (flags & LOOKUP_DIRECTORY) {
            if (!i) {
                if (!(flags & LOOKUP_CONTINUE) && (flags & LOOKUP_SLASHOK))
                    return base;
                d = ERR_PTR<dentry>(-ENOENT);
                break;
            }
            d = ERR_PTR<dentry>(-ENOTDIR);
            if (!i->i_op || !i->i_op->lookup)
                break;
            if (flags & LOOKUP_CONTINUE)
                continue;
        }
        return base;
    }
    dput(base);
    return d;
}

extern "C" dentry* __namei(const char* pathname, unsigned int lookup_flags)
{
    dentry* d;
    {
        user_name name(pathname);
        if (int err = name.error())
            return ERR_PTR<dentry>(err);
        d = lookup_dentry(name.get(), nullptr, lookup_flags);
    }
    if (!IS_ERR(d) && !d->d_inode) {
        dput(d);
        d = ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

static inline dentry* lock_parent(dentry* d)
{
    dentry* dir = d_ref(d->d_parent);
    down(&dir->d_inode->i_sem);
    return dir;
}

static inline void unlock_dir(dentry* dir)
{
    up(&dir->d_inode->i_sem);
    dput(dir);
}

// Locks two directories' semaphores, the higher address first.
static inline void double_down(semaphore* s1, semaphore* s2)
{
    if (s1 != s2) {
        if (reinterpret_cast<unsigned long>(s1) < reinterpret_cast<unsigned long>(s2)) {
            semaphore* tmp = s2;
            s2 = s1;
            s1 = tmp;
        }
        down(s1);
    }
    down(s2);
}

static inline void double_up(semaphore* s1, semaphore* s2)
{
    up(s1);
    if (s1 != s2)
        up(s2);
}

static inline void double_lock(dentry* d1, dentry* d2) { double_down(&d1->d_inode->i_sem, &d2->d_inode->i_sem); }
static inline void double_unlock(dentry* d1, dentry* d2)
{
    double_up(&d1->d_inode->i_sem, &d2->d_inode->i_sem);
    dput(d1);
    dput(d2);
}

// The entry still has this parent and is still hashed.
static inline int check_parent(dentry* dir, dentry* d) { return dir == d->d_parent && !d_unhashed(d); }

// Whether the new name d may be made in its locked parent dir by the
// directory's operation op: 0, or the first refusal in the order the
// create calls check (a parent that changed meanwhile is -ENOENT, except
// for mkdir, which says -EEXIST).
template <typename Op>
static int may_create(dentry* dir, dentry* d, Op inode_operations::*op, int moved = -ENOENT)
{
    if (!check_parent(dir, d))
        return moved;
    if (d->d_inode)
        return -EEXIST;
    if (int error = permission(dir->d_inode, MAY_WRITE | MAY_EXEC))
        return error;
    if (!dir->d_inode->i_op || !(dir->d_inode->i_op->*op))
        return -EPERM;
    return 0;
}

extern "C" dentry* open_namei(const char* pathname, int flag, int mode)
{
    static const int acc_mode_table[4] = {0, MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
    mode &= S_IALLUGO & ~current->fs->umask;
    mode |= S_IFREG;

    unsigned int lookup_flags = LOOKUP_FOLLOW;
    if ((flag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) || (flag & O_NOFOLLOW))
        lookup_flags = 0;
    if (flag & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    dentry* d = lookup_dentry(pathname, nullptr, lookup_flags);
    if (IS_ERR(d))
        return d;

    int acc_mode = acc_mode_table[flag & O_ACCMODE];
    int error;
    inode* i;
    if (flag & O_CREAT) {
        if (d->d_inode) {
            error = -EEXIST;
            if (flag & O_EXCL)
                goto exit;
        } else {
            dentry* dir = lock_parent(d);
            error = -ENOENT;
            if (!check_parent(dir, d)) {
                unlock_dir(dir);
                goto exit;
            }
            if (d->d_inode) {
                error = 0;
                if (flag & O_EXCL)
                    error = -EEXIST;
            } else if ((error = permission(dir->d_inode, MAY_WRITE | MAY_EXEC)) != 0) {
                // refused
            } else if (!dir->d_inode->i_op || !dir->d_inode->i_op->create) {
                error = -EACCES;
            } else {
                dquot_init(dir->d_inode);
                error = dir->d_inode->i_op->create(dir->d_inode, d, mode);
                acc_mode = 0;
                flag &= ~O_TRUNC;
            }
            unlock_dir(dir);
            if (error)
                goto exit;
        }
    }

    error = -ENOENT;
    i = d->d_inode;
    if (!i)
        goto exit;
    error = -ELOOP;
    if (S_ISLNK(i->i_mode))
        goto exit;
    error = -EISDIR;
    if (S_ISDIR(i->i_mode) && (flag & 2))
        goto exit;
    error = permission(i, acc_mode);
    if (error)
        goto exit;

    if (S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode)) {
        flag &= ~O_TRUNC;
    } else if (S_ISBLK(i->i_mode) || S_ISCHR(i->i_mode)) {
        error = -EACCES;
        if (IS_NODEV(i))
            goto exit;
        flag &= ~O_TRUNC;
    } else {
        error = -EROFS;
        if (IS_RDONLY(i) && (flag & 2))
            goto exit;
    }
    error = -EPERM;
    if (IS_APPEND(i)) {
        if ((flag & (O_APPEND | 2)) == 2)
            goto exit;
        if (flag & O_TRUNC)
            goto exit;
    }

    if (flag & O_TRUNC) {
        error = get_write_access(i);
        if (error)
            goto exit;
        error = 0;
        if (MANDATORY_LOCK(i))
            error = locks_mandatory_locked(i);
        if (!error) {
            dquot_init(i);
            error = do_truncate(d, 0);
        }
        put_write_access(i);
        if (error)
            goto exit;
    } else if (flag & 2) {
        dquot_init(i);
    }
    return d;

exit:
    dput(d);
    return ERR_PTR<dentry>(error);
}

extern "C" dentry* do_mknod(const char* filename, int mode, kdev_t dev)
{
    mode &= ~current->fs->umask;
    dentry* d = lookup_dentry(filename, nullptr, 0);
    dentry* retval = d;
    if (IS_ERR(d))
        return retval;
    dentry* dir = lock_parent(d);
    int error = may_create(dir, d, &inode_operations::mknod);
    if (error)
        goto exit_lock;
    dquot_init(dir->d_inode);
    error = dir->d_inode->i_op->mknod(dir->d_inode, d, mode, dev);
exit_lock:
    retval = ERR_PTR<dentry>(error);
    if (!error)
        retval = d_ref(d);
    unlock_dir(dir);
    dput(d);
    return retval;
}

extern "C" int sys_mknod(const char* filename, int mode, kdev_t dev)
{
    kernel_lock_guard k;
    if (S_ISDIR(mode) || (!S_ISFIFO(mode) && !capable(CAP_SYS_ADMIN)))
        return -EPERM;
    switch (mode & S_IFMT) {
    case 0:
        mode |= S_IFREG;
        break;
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    default:
        return -EINVAL;
    }
    dentry* d;
    {
        user_name name(filename);
        if (int err = name.error())
            return err;
        d = do_mknod(name.get(), mode, dev);
    }
    if (IS_ERR(d))
        return PTR_ERR(d);
    dput(d);
    return 0;
}

static int do_mkdir(const char* pathname, int mode)
{
    dentry* d = lookup_dentry(pathname, nullptr, LOOKUP_SLASHOK);
    int error = PTR_ERR(d);
    if (IS_ERR(d))
        return error;
    dentry* dir = lock_parent(d);
    error = may_create(dir, d, &inode_operations::mkdir, -EEXIST);
    if (error)
        goto exit_lock;
    dquot_init(dir->d_inode);
    mode &= 0777 & ~current->fs->umask;
    error = dir->d_inode->i_op->mkdir(dir->d_inode, d, mode);
exit_lock:
    unlock_dir(dir);
    dput(d);
    return error;
}

extern "C" int sys_mkdir(const char* pathname, int mode)
{
    return syscall_with_user_name(pathname, [mode](const char* name) { return do_mkdir(name, mode); });
}

int may_delete(inode* dir, dentry* victim, int isdir);

extern "C" int vfs_rmdir(inode* dir, dentry* d)
{
    int error = may_delete(dir, d, 1);
    if (error)
        return error;
    if (!dir->i_op || !dir->i_op->rmdir)
        return -EPERM;
    dquot_init(dir);
    if (d->d_count > 2)
        shrink_dcache_parent(d);
    // Unhashed now, the entry goes away at its last release.
    if (d->d_count == 2)
        list_del_init(&d->d_hash);
    return dir->i_op->rmdir(dir, d);
}

static int do_rmdir(const char* name)
{
    dentry* d = lookup_dentry(name, nullptr, 0);
    int error = PTR_ERR(d);
    if (IS_ERR(d))
        return error;
    error = -ENOENT;
    if (!d->d_inode) {
        dput(d);
        return error;
    }
    // A root (of the tree or of a mounted file system) has no entry in a
    // parent to remove: it is busy, not missing.
    if (IS_ROOT(d)) {
        dput(d);
        return -EBUSY;
    }
    dentry* dir = d_ref(d->d_parent);
    d_ref(d);
    semaphore* dir_sem = &dir->d_inode->i_sem;
    semaphore* d_sem = &d->d_inode->i_sem;
    double_down(dir_sem, d_sem);
    error = -ENOENT;
    if (check_parent(dir, d))
        error = vfs_rmdir(dir->d_inode, d);
    // The entry's inode first, then the parent's.
    double_up(d_sem, dir_sem);
    dput(dir);
    dput(d);
    dput(d);
    return error;
}

extern "C" int sys_rmdir(const char* pathname)
{
    return syscall_with_user_name(pathname, do_rmdir);
}

extern "C" int vfs_unlink(inode* dir, dentry* d)
{
    int error = may_delete(dir, d, 0);
    if (error)
        return error;
    if (!dir->i_op || !dir->i_op->unlink)
        return -EPERM;
    dquot_init(dir);
    return dir->i_op->unlink(dir, d);
}

static int do_unlink(const char* name)
{
    dentry* d = lookup_dentry(name, nullptr, 0);
    int error = PTR_ERR(d);
    if (IS_ERR(d))
        return error;
    dentry* dir = lock_parent(d);
    error = -ENOENT;
    if (check_parent(dir, d))
        error = vfs_unlink(dir->d_inode, d);
    unlock_dir(dir);
    dput(d);
    return error;
}

extern "C" int sys_unlink(const char* pathname)
{
    return syscall_with_user_name(pathname, do_unlink);
}

// The calls that take two path names (symlink, link, rename): both copied
// from user memory, then the operation under the big kernel lock.
static int with_two_names(const char* oldname, const char* newname, int (*op)(const char*, const char*))
{
    return syscall_with_user_name(oldname, [newname, op](const char* from) {
        return with_user_name(newname, [from, op](const char* to) { return op(from, to); });
    });
}

static int do_symlink(const char* oldname, const char* newname)
{
    dentry* d = lookup_dentry(newname, nullptr, 0);
    int error = PTR_ERR(d);
    if (IS_ERR(d))
        return error;
    dentry* dir = lock_parent(d);
    error = may_create(dir, d, &inode_operations::symlink);
    if (error)
        goto exit_lock;
    dquot_init(dir->d_inode);
    error = dir->d_inode->i_op->symlink(dir->d_inode, d, oldname);
exit_lock:
    unlock_dir(dir);
    dput(d);
    return error;
}

extern "C" int sys_symlink(const char* oldname, const char* newname)
{
    return with_two_names(oldname, newname, do_symlink);
}

static int do_link(const char* oldname, const char* newname)
{
    dentry* old_d = lookup_dentry(oldname, nullptr, 0);
    int error = PTR_ERR(old_d);
    if (IS_ERR(old_d))
        return error;
    dentry* new_d = lookup_dentry(newname, nullptr, 0);
    error = PTR_ERR(new_d);
    if (IS_ERR(new_d)) {
        dput(old_d);
        return error;
    }
    dentry* dir = lock_parent(new_d);
    inode* i;
    error = -ENOENT;
    if (!check_parent(dir, new_d))
        goto exit_lock;
    error = -ENOENT;
    i = old_d->d_inode;
    if (!i)
        goto exit_lock;
    error = -EEXIST;
    if (new_d->d_inode)
        goto exit_lock;
    error = permission(dir->d_inode, MAY_WRITE | MAY_EXEC);
    if (error)
        goto exit_lock;
    error = -EXDEV;
    if (dir->d_inode->i_dev != i->i_dev)
        goto exit_lock;
    error = -EPERM;
    if (IS_APPEND(i) || IS_IMMUTABLE(i))
        goto exit_lock;
    error = -EPERM;
    if (!dir->d_inode->i_op || !dir->d_inode->i_op->link)
        goto exit_lock;
    dquot_init(dir->d_inode);
    error = dir->d_inode->i_op->link(old_d, dir->d_inode, new_d);
exit_lock:
    unlock_dir(dir);
    dput(new_d);
    dput(old_d);
    return error;
}

extern "C" int sys_link(const char* oldname, const char* newname)
{
    return with_two_names(oldname, newname, do_link);
}

static int vfs_rename_common(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, int isdir)
{
    if (old_d->d_inode == new_d->d_inode)
        return 0;
    int error = may_delete(old_dir, old_d, isdir);
    if (error)
        return error;
    if (new_dir->i_dev != old_dir->i_dev)
        return -EXDEV;
    if (!new_d->d_inode)
        error = permission(new_dir, MAY_WRITE | MAY_EXEC);
    else
        error = may_delete(new_dir, new_d, isdir);
    if (error)
        return error;
    if (!old_dir->i_op || !old_dir->i_op->rename)
        return -EPERM;
    // Moving a directory changes its "..".
    if (isdir && new_dir != old_dir) {
        error = permission(old_d->d_inode, MAY_WRITE);
        if (error)
            return error;
    }
    dquot_init(old_dir);
    dquot_init(new_dir);
    return 1;
}

int vfs_rename_dir(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d)
{
    int error = vfs_rename_common(old_dir, old_d, new_dir, new_d, 1);
    if (error <= 0)
        return error;
    super_block* sb = old_dir->i_sb;
    down(&sb->s_vfs_rename_sem);
    error = -EINVAL;
    if (is_subdir(new_d, old_d))
        goto out_unlock;
    {
        bool need_rehash = false;
        if (new_d->d_inode) {
            error = -EBUSY;
            if (d_invalidate(new_d) < 0)
                goto out_unlock;
            need_rehash = true;
        }
        error = old_dir->i_op->rename(old_dir, old_d, new_dir, new_d);
        if (need_rehash)
            d_rehash(new_d);
        if (!error)
            d_move(old_d, new_d);
    }
out_unlock:
    up(&sb->s_vfs_rename_sem);
    return error;
}

int vfs_rename_other(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d)
{
    int error = vfs_rename_common(old_dir, old_d, new_dir, new_d, 0);
    if (error <= 0)
        return error;
    error = old_dir->i_op->rename(old_dir, old_d, new_dir, new_d);
    if (error)
        return error;
    if (!(old_dir->i_sb->s_flags & MS_ODD_RENAME))
        d_move(old_d, new_d);
    return 0;
}

extern "C" int vfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d)
{
    if (old_d->d_inode && S_ISDIR(old_d->d_inode->i_mode))
        return vfs_rename_dir(old_dir, old_d, new_dir, new_d);
    return vfs_rename_other(old_dir, old_d, new_dir, new_d);
}

static int do_rename(const char* oldname, const char* newname)
{
    dentry* old_d = lookup_dentry(oldname, nullptr, 0);
    int error = PTR_ERR(old_d);
    if (IS_ERR(old_d))
        return error;
    error = -ENOENT;
    if (!old_d->d_inode) {
        dput(old_d);
        return error;
    }
    unsigned int flags = S_ISDIR(old_d->d_inode->i_mode) ? LOOKUP_SLASHOK : 0;
    dentry* new_d = lookup_dentry(newname, nullptr, flags);
    error = PTR_ERR(new_d);
    if (IS_ERR(new_d)) {
        dput(old_d);
        return error;
    }
    dentry* new_dir = d_ref(new_d->d_parent);
    dentry* old_dir = d_ref(old_d->d_parent);
    double_lock(new_dir, old_dir);
    error = -ENOENT;
    if (check_parent(old_dir, old_d) && check_parent(new_dir, new_d))
        error = vfs_rename(old_dir->d_inode, old_d, new_dir->d_inode, new_d);
    double_unlock(new_dir, old_dir);
    dput(new_d);
    dput(old_d);
    return error;
}

extern "C" int sys_rename(const char* oldname, const char* newname)
{
    return with_two_names(oldname, newname, do_rename);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(getname);
EXPORT_SYMBOL(lookup_dentry);
EXPORT_SYMBOL(__namei);
EXPORT_SYMBOL(open_namei);
EXPORT_SYMBOL(do_mknod);
EXPORT_SYMBOL(vfs_rmdir);
EXPORT_SYMBOL(vfs_unlink);
EXPORT_SYMBOL(vfs_rename);
}  // namespace
