// Super blocks, file-system types and mounting: the registry of types, the
// super block records and the mount list, mount, umount, ustat, sysfs and
// nfsservctl, the root mount at start-up and the switch from an initial RAM
// disk to the real root, and the /proc/mounts and /proc/filesystems texts.
//
// Locking: mount_sem serialises mounting and unmounting inside the big
// kernel lock; a super block's lock byte (waiters on s_wait) is held around
// put_super.
#include <vemox/acct.h>
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fd.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/quota.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

static constexpr int PAGE_BYTES = PAGE_SIZE;

list_head super_blocks = LIST_HEAD_INIT(super_blocks);
extern "C" {
int nr_super_blocks;
int max_super_blocks = NR_SUPER;
vfsmnt* vfsmntlist;
int (*do_nfsservctl)(int, void*, void*);
int (*do_lockdctl)(int, void*, void*);
}
static vfsmnt* vfsmnttail;
static vfsmnt* mru_vfsmnt;
static fs_type* file_systems;
static unsigned long unnamed_dev_in_use[256 / (8 * sizeof(unsigned long))];
static semaphore mount_sem = MUTEX;


// ---------------------------------------------------------------------------
// Types.

extern "C" int register_filesystem(fs_type* fs)
{
    if (!fs)
        return -EINVAL;
    if (fs->next)
        return -EBUSY;
    fs_type** tmp = &file_systems;
    while (*tmp) {
        if (strcmp((*tmp)->name, fs->name) == 0)
            return -EBUSY;
        tmp = &(*tmp)->next;
    }
    *tmp = fs;
    return 0;
}

extern "C" int unregister_filesystem(fs_type* fs)
{
    for (fs_type** tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

static fs_type* find_fs_type(const char* name)
{
    for (fs_type* fs = file_systems; fs; fs = fs->next) {
        if (strcmp(fs->name, name) == 0)
            return fs;
    }
    return nullptr;
}

extern "C" fs_type* get_fs_type(const char* name)
{
    if (!name)
        return file_systems;
    fs_type* fs = find_fs_type(name);
    if constexpr (config::kmod) {
        if (!fs && request_module(name) == 0)
            fs = find_fs_type(name);
    }
    return fs;
}

static int fs_index(const char* uname)
{
    return with_user_name(uname, [](const char* name) {
        int index = 0;
        for (fs_type* tmp = file_systems; tmp; tmp = tmp->next, index++) {
            if (strcmp(tmp->name, name) == 0)
                return index;
        }
        return -EINVAL;
    });
}

static int fs_name(unsigned int index, char* buf)
{
    fs_type* tmp = file_systems;
    for (; tmp && index > 0; tmp = tmp->next, index--)
        ;
    if (!tmp)
        return -EINVAL;
    int len = strlen(tmp->name) + 1;
    return copy_to_user(buf, tmp->name, len) ? -EFAULT : 0;
}

static int fs_maxindex()
{
    int index = 0;
    for (fs_type* tmp = file_systems; tmp; tmp = tmp->next)
        index++;
    return index;
}

extern "C" int sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
    kernel_lock_guard k;
    int retval = -EINVAL;
    switch (option) {
    case 1:
        retval = fs_index(reinterpret_cast<const char*>(arg1));
        break;
    case 2:
        retval = fs_name(arg1, reinterpret_cast<char*>(arg2));
        break;
    case 3:
        retval = fs_maxindex();
        break;
    }
    return retval;
}

extern "C" int get_filesystem_list(char* buf)
{
    int len = 0;
    for (fs_type* tmp = file_systems; tmp && len < PAGE_BYTES - 80; tmp = tmp->next)
        len += snprintf(buf + len, PAGE_SIZE - len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev",
                        tmp->name);
    return len < PAGE_BYTES ? len : PAGE_BYTES - 1;
}

// ---------------------------------------------------------------------------
// Mount list.

extern "C" vfsmnt* lookup_vfsmnt(kdev_t dev)
{
    if (mru_vfsmnt && mru_vfsmnt->mnt_dev == dev)
        return mru_vfsmnt;
    for (vfsmnt* lptr = vfsmntlist; lptr; lptr = lptr->mnt_next) {
        if (lptr->mnt_dev == dev) {
            mru_vfsmnt = lptr;
            return lptr;
        }
    }
    return nullptr;
}

static char* copy_name(const char* name)
{
    if (!name)
        return nullptr;
    user_name tmp(name);
    if (tmp.error())
        return nullptr;
    char* copy = static_cast<char*>(kmalloc(strlen(tmp.get()) + 1, GFP_KERNEL));
    if (copy)
        strcpy(copy, tmp.get());
    return copy;
}

// The mount point's name from the top of the tree, in a copy of its own: a
// mount by a relative name, or from a process with a root of its own, is
// listed where every process can find it (and take it off at shutdown).
static char* mount_point_name(dentry* dir)
{
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return nullptr;
    const char* path = d_path_from(dir, nullptr, page, PAGE_SIZE);
    char* copy = static_cast<char*>(kmalloc(strlen(path) + 1, GFP_KERNEL));
    if (copy)
        strcpy(copy, path);
    free_page(reinterpret_cast<unsigned long>(page));
    return copy;
}

static vfsmnt* add_vfsmnt(super_block* sb, const char* dev_name, dentry* dir)
{
    char* dir_name = mount_point_name(dir);
    if (!dir_name)
        return nullptr;
    vfsmnt* lptr = static_cast<vfsmnt*>(kmalloc(sizeof(vfsmnt), GFP_KERNEL));
    if (!lptr) {
        kfree(dir_name);
        return nullptr;
    }
    memset(lptr, 0, sizeof(*lptr));
    lptr->mnt_dev = sb->s_dev;
    lptr->mnt_flags = sb->s_flags;
    sema_init(&lptr->mnt_dquot.dqio_sem, 1);
    sema_init(&lptr->mnt_dquot.dqoff_sem, 1);
    lptr->mnt_sb = sb;
    lptr->mnt_devname = copy_name(dev_name);
    lptr->mnt_dirname = dir_name;
    if (vfsmntlist)
        vfsmnttail->mnt_next = lptr;
    else
        vfsmntlist = lptr;
    vfsmnttail = lptr;
    return lptr;
}

static void remove_vfsmnt(kdev_t dev)
{
    vfsmnt* prev = nullptr;
    vfsmnt* lptr = vfsmntlist;
    while (lptr && lptr->mnt_dev != dev) {
        prev = lptr;
        lptr = lptr->mnt_next;
    }
    if (!lptr)
        return;
    if (prev)
        prev->mnt_next = lptr->mnt_next;
    else
        vfsmntlist = lptr->mnt_next;
    if (vfsmnttail == lptr)
        vfsmnttail = prev;
    if (mru_vfsmnt == lptr)
        mru_vfsmnt = nullptr;
    kfree(lptr->mnt_devname);
    kfree(lptr->mnt_dirname);
    kfree(lptr);
}

// Appends to the page, never past its end.
static int page_append(char* buf, int len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static int page_append(char* buf, int len, const char* fmt, ...)
{
    if (len >= PAGE_BYTES - 1)
        return len;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf + len, PAGE_SIZE - len, fmt, args);
    va_end(args);
    len += n;
    return len < PAGE_BYTES - 1 ? len : PAGE_BYTES - 1;
}

// Appends a name as a word of its line: the space, tab, newline and
// backslash that would end or mangle the word are written as the octal
// escapes \040, \011, \012 and \134, which readers of the table decode.
static int page_append_name(char* buf, int len, const char* name)
{
    for (const char* p = name ? name : ""; *p && len < PAGE_BYTES - 1; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            len = page_append(buf, len, "\\%03o", static_cast<unsigned char>(c));
        else
            buf[len++] = c;
    }
    buf[len] = 0;
    return len;
}

extern "C" int get_filesystem_info(char* buf)
{
    static const struct {
        unsigned long flag;
        const char* str;
    } opts[] = {{MS_NOEXEC, ",noexec"}, {MS_NOSUID, ",nosuid"}, {MS_NODEV, ",nodev"},
                {MS_SYNCHRONOUS, ",sync"}, {MS_MANDLOCK, ",mand"}, {MS_NOATIME, ",noatime"},
                {MS_NODIRATIME, ",nodiratime"}};
    int len = 0;
    for (vfsmnt* tmp = vfsmntlist; tmp && len < PAGE_BYTES - 160; tmp = tmp->mnt_next) {
        super_block* sb = tmp->mnt_sb;
        len = page_append_name(buf, len, tmp->mnt_devname);
        len = page_append(buf, len, " ");
        len = page_append_name(buf, len, tmp->mnt_dirname);
        len = page_append(buf, len, " %s %s", sb && sb->s_type ? sb->s_type->name : "",
                          (tmp->mnt_flags & MS_RDONLY) ? "ro" : "rw");
        for (const auto& o : opts) {
            if (tmp->mnt_flags & o.flag)
                len = page_append(buf, len, "%s", o.str);
        }
        if (sb && sb->s_type && strcmp(sb->s_type->name, "nfs") == 0) {
            const u32* w = sb->u.raw;
            static const char* const nfs_flags[] = {",soft", ",intr", nullptr, ",posix", ",nocto", ",noac"};
            if (w[2] != 4096)
                len = page_append(buf, len, ",rsize=%u", w[2]);
            if (w[3] != 4096)
                len = page_append(buf, len, ",wsize=%u", w[3]);
            static const u32 defaults[4] = {300, 6000, 3000, 6000};
            static const char* const names[4] = {"acregmin", "acregmax", "acdirmin", "acdirmax"};
            for (int k = 0; k < 4; k++) {
                if (w[5 + k] / 100 != defaults[k] / 1)
                    len = page_append(buf, len, ",%s=%u", names[k], w[5 + k] / 100);
            }
            for (int k = 0; k < 6; k++) {
                if (nfs_flags[k] && (w[1] & (1u << k)))
                    len = page_append(buf, len, "%s", nfs_flags[k]);
            }
            const char* addr = reinterpret_cast<const char*>(w[9]);
            if (addr)
                len = page_append(buf, len, ",addr=%s", addr);
        }
        len = page_append(buf, len, " 0 0\n");
    }
    return len;
}

// ---------------------------------------------------------------------------
// Super blocks.

extern "C" void __wait_on_super(super_block* sb)
{
    task_struct* tsk = current;
    waitqueue wait = {tsk, nullptr};
    add_wait_queue(&sb->s_wait, &wait);
    for (;;) {
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        if (!sb->s_lock)
            break;
        schedule();
    }
    remove_wait_queue(&sb->s_wait, &wait);
    tsk->state = TASK_RUNNING;
}


extern "C" void sync_supers(kdev_t dev)
{
    for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
        super_block* sb = list_entry(p, super_block, s_list);
        if (!sb->s_dev || (dev && sb->s_dev != dev) || !sb->s_dirt)
            continue;
        wait_on_super(sb);
        if (!sb->s_dev || !sb->s_dirt || (dev && sb->s_dev != dev))
            continue;
        if (sb->s_op && sb->s_op->write_super)
            sb->s_op->write_super(sb);
    }
}

extern "C" super_block* get_super(kdev_t dev)
{
    if (!dev)
        return nullptr;
restart:
    for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
        super_block* s = list_entry(p, super_block, s_list);
        if (s->s_dev == dev) {
            wait_on_super(s);
            if (s->s_dev == dev)
                return s;
            goto restart;
        }
    }
    return nullptr;
}

extern "C" int sys_ustat(kdev_t dev, void* ubuf)
{
    kernel_lock_guard k;
    int err = -EINVAL;
    super_block* s = get_super(dev);
    if (!s)
        goto out;
    err = -ENOSYS;
    if (!s->s_op || !s->s_op->statfs)
        goto out;
    {
        kstatfs sbuf;
        unsigned long old_fs = get_fs();
        set_fs(0xFFFFFFFFul);
        err = s->s_op->statfs(s, &sbuf, sizeof(kstatfs));
        set_fs(old_fs);
        if (err)
            goto out;
        struct {
            long f_tfree;
            unsigned long f_tinode;
            char f_fname[6];
            char f_fpack[6];
        } tmp = {};
        static_assert(sizeof(tmp) == 20);
        tmp.f_tfree = sbuf.f_bfree;
        tmp.f_tinode = sbuf.f_ffree;
        err = copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
out:
    return err;
}

static super_block* get_empty_super()
{
    for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
        super_block* s = list_entry(p, super_block, s_list);
        if (s->s_dev)
            continue;
        if (!s->s_lock)
            return s;
        printk("VFS: empty superblock %p locked!\n", static_cast<void*>(s));
    }
    if (nr_super_blocks >= max_super_blocks)
        return nullptr;
    super_block* s = static_cast<super_block*>(kmalloc(sizeof(super_block), GFP_USER));
    if (s) {
        nr_super_blocks++;
        memset(s, 0, sizeof(*s));
        INIT_LIST_HEAD(&s->s_dirty);
        list_add_tail(&s->s_list, &super_blocks);
    }
    return s;
}

// The file system's part of giving a super block up, once its root entry
// is gone: write it back when dirty, take its lock (left held for the
// caller) and put it; then the inodes left over are dropped. Returns
// nonzero when some of them were still busy.
static int put_super_locked(super_block* sb)
{
    if (sb->s_op) {
        if (sb->s_op->write_super && sb->s_dirt)
            sb->s_op->write_super(sb);
        lock_super(sb);
        if (sb->s_op->put_super)
            sb->s_op->put_super(sb);
    } else {
        lock_super(sb);
    }
    return invalidate_inodes(sb);
}

// Gives back, as an unmount would, a super block that covers no directory:
// one set up for a mount that is then refused. Its root goes, then the file
// system's hold on it and its inodes.
static void give_back_super(super_block* s)
{
    dentry* root = s->s_root;
    s->s_root = nullptr;
    dput(root);
    put_super_locked(s);
    s->s_dev = 0;
    unlock_super(s);
}

// A root that is not a directory has no lookup operation for the first
// path walk to call: such a volume is refused, and the super block the file
// system just set up is given back as an unmount would.
static bool root_is_directory(super_block* s, fs_type* type)
{
    dentry* root = s->s_root;
    if (root && root->d_inode && S_ISDIR(root->d_inode->i_mode))
        return true;
    printk("VFS: root inode of the %s filesystem on %s is not a directory\n", type->name, kdevname(s->s_dev));
    give_back_super(s);
    return false;
}

static super_block* read_super(kdev_t dev, const char* name, int flags, void* data, int silent)
{
    if (!dev)
        return nullptr;
    check_disk_change(dev);
    super_block* s = get_super(dev);
    if (s)
        return s;
    fs_type* type = get_fs_type(name);
    if (!type) {
        printk("VFS: on device %s: get_fs_type(%s) failed\n", kdevname(dev), name);
        return nullptr;
    }
    s = get_empty_super();
    if (!s)
        return nullptr;
    s->s_dev = dev;
    s->s_flags = flags;
    s->s_dirt = 0;
    sema_init(&s->s_vfs_rename_sem, 1);
    INIT_LIST_HEAD(&s->s_dirty);
    if (!type->read_super(s, data, silent)) {
        s->s_dev = 0;
        return nullptr;
    }
    if (!root_is_directory(s, type)) {
        s->s_dev = 0;
        return nullptr;
    }
    s->s_dev = dev;
    s->s_rd_only = 0;
    s->s_type = type;
    return s;
}

extern "C" kdev_t get_unnamed_dev()
{
    for (int i = 1; i < 256; i++) {
        if (!test_and_set_bit(i, unnamed_dev_in_use))
            return MKDEV(0, i);
    }
    return 0;
}

extern "C" void put_unnamed_dev(kdev_t dev)
{
    if (!dev || MAJOR(dev))
        return;
    if (test_and_clear_bit(MINOR(dev), unnamed_dev_in_use))
        return;
    printk("VFS: put_unnamed_dev: freeing unused device %s\n", kdevname(dev));
}

extern "C" int fs_may_mount(kdev_t dev)
{
    super_block* sb = get_super(dev);
    if (!sb)
        return 1;
    dentry* root = sb->s_root;
    if (!root)
        return 1;
    if (root->d_count != 1 || root->d_covers != root)
        return 0;
    return 1;
}

extern "C" int do_remount_sb(super_block* sb, int flags, char* data)
{
    invalidate_inodes(sb);
    if (!(flags & MS_RDONLY) && sb->s_dev && is_read_only(sb->s_dev))
        return -EACCES;
    if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY) && !fs_may_remount_ro(sb))
        return -EBUSY;
    if (sb->s_op && sb->s_op->remount_fs) {
        int retval = sb->s_op->remount_fs(sb, &flags, data);
        if (retval)
            return retval;
    }
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
    vfsmnt* vfsmnt = lookup_vfsmnt(sb->s_dev);
    if (vfsmnt)
        vfsmnt->mnt_flags = sb->s_flags;
    return 0;
}

static int do_umount(kdev_t dev, int unmount_root, int flags)
{
    super_block* sb = get_super(dev);
    if (!sb || !sb->s_root)
        return -ENOENT;
    if constexpr (config::quota)
        quota_off(dev, -1);
    if constexpr (config::process_acct)
        acct_auto_close(dev);
    if ((flags & 1) && sb->s_op && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    shrink_dcache_sb(sb);
    fsync_dev(dev);

    if (dev == ROOT_DEV && !unmount_root) {
        if (!(sb->s_flags & MS_RDONLY))
            return do_remount_sb(sb, MS_RDONLY, nullptr);
        return 0;
    }

    dentry* root = sb->s_root;
    if (root->d_count != 1 || root->d_inode->i_state)
        return -EBUSY;
    sb->s_root = nullptr;
    if (root->d_covers != root) {
        dentry* covered = root->d_covers;
        d_umount(root);
        dput(covered);
    }
    dput(root);

    if (put_super_locked(sb))
        printk("VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice day...\n");
    sb->s_dev = 0;
    unlock_super(sb);
    remove_vfsmnt(dev);
    return 0;
}

static int umount_dev(kdev_t dev, int flags)
{
    inode* i = get_empty_inode();
    if (!i)
        return -ENOMEM;
    i->i_rdev = dev;
    int retval = -ENXIO;
    if (MAJOR(dev) >= MAX_BLKDEV)
        goto out_iput;
    fsync_dev(dev);
    down(&mount_sem);
    retval = do_umount(dev, 0, flags);
    if (!retval) {
        fsync_dev(dev);
        if (dev != ROOT_DEV) {
            blkdev_release(i);
            put_unnamed_dev(dev);
        }
    }
    up(&mount_sem);
out_iput:
    iput(i);
    return retval;
}

extern "C" int sys_umount(const char* name, int flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    kernel_lock_guard k;
    dentry* d = __namei(name, LOOKUP_FOLLOW);
    int retval = PTR_ERR(d);
    if (!IS_ERR(d)) {
        inode* i = d->d_inode;
        kdev_t dev = i->i_rdev;
        retval = 0;
        if (S_ISBLK(i->i_mode)) {
            if (IS_NODEV(i))
                retval = -EACCES;
        } else {
            super_block* sb = i->i_sb;
            retval = -EINVAL;
            if (sb && d == sb->s_root) {
                dev = sb->s_dev;
                retval = 0;
            }
        }
        dput(d);
        if (!retval)
            retval = umount_dev(dev, flags);
    }
    return retval;
}

extern "C" int sys_oldumount(const char* name) { return sys_umount(name, 0); }

extern "C" int do_mount(kdev_t dev, const char* dev_name, const char* dir_name, const char* type, int flags,
                        void* data)
{
    if (!(flags & MS_RDONLY) && dev && is_read_only(dev))
        return -EACCES;
    dentry* dir_d = __namei(dir_name, LOOKUP_FOLLOW);
    int error = PTR_ERR(dir_d);
    if (IS_ERR(dir_d))
        return error;
    down(&mount_sem);
    super_block* sb;
    error = -ENOTDIR;
    if (!S_ISDIR(dir_d->d_inode->i_mode))
        goto dput_and_out;
    // The directory was looked up before the semaphore: another mount may
    // have taken it meanwhile, while this one waited. Mounting over it
    // would list a mount that no path reaches, and that keeps the
    // directory's own volume busy for good.
    error = -EBUSY;
    if (dir_d->d_covers != dir_d || dir_d->d_mounts != dir_d)
        goto dput_and_out;
    error = -EINVAL;
    sb = read_super(dev, type, flags, data, 0);
    if (!sb)
        goto dput_and_out;
    // A root already in use means the super block is not this mount's: it
    // is that of the mount already on the device (or of the root file
    // system), found by read_super, and it stays as it is. One this mount
    // read has a root no one else holds yet.
    error = -EBUSY;
    if (!fs_may_mount(dev))
        goto dput_and_out;
    {
        // A directory already removed (a working directory named ".", or
        // one removed while the volume was read) is reached by no name: a
        // mount on it could never be undone, so it is refused as a walk to
        // its name would be. Removal holds the directory's semaphore and
        // refuses a mount point, so under it a directory still named stays
        // named until it is covered.
        sem_guard named(dir_d->d_inode->i_sem);
        if (!IS_ROOT(dir_d) && d_unhashed(dir_d)) {
            error = -ENOENT;
        } else if (!add_vfsmnt(sb, dev_name, dir_d)) {
            error = -ENOMEM;
        } else {
            d_mount(d_ref(dir_d), sb->s_root);
            error = 0;
        }
        // A refused mount gives back the volume read for it. Left set up,
        // it would be what the next mount of the device finds, flags and
        // options of the refused one included; with no device behind it,
        // it would keep the number the caller frees, for the next mount
        // that gets that number to find.
        if (error) {
            give_back_super(sb);
            fsync_dev(dev);
        }
    }
dput_and_out:
    dput(dir_d);
    up(&mount_sem);
    return error;
}

// Copies the mount options into a page, NUL-terminated: the copy takes at
// most 4095 bytes and stops where the caller's readable memory ends.
static int copy_mount_options(const void* data, unsigned long* where)
{
    *where = 0;
    if (!data)
        return 0;
    if (get_fs() == 0xFFFFFFFFul) {
        *where = reinterpret_cast<unsigned long>(data);
        return 0;
    }
    unsigned long addr = reinterpret_cast<unsigned long>(data);
    if (addr >= PAGE_OFFSET)
        return -EFAULT;
    unsigned long i = PAGE_OFFSET - addr;
    if (i > PAGE_SIZE - 1)
        i = PAGE_SIZE - 1;
    unsigned long page = __get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    char* p = reinterpret_cast<char*>(page);
    unsigned long left = copy_from_user(p, data, i);
    if (left == i) {
        free_page(page);
        return -EFAULT;
    }
    p[i - left] = 0;
    *where = page;
    return 0;
}

static void free_mount_page(unsigned long page)
{
    if (page && get_fs() != 0xFFFFFFFFul)
        free_page(page);
}

static int do_remount(const char* dir, int flags, char* data)
{
    dentry* d = __namei(dir, LOOKUP_FOLLOW);
    int retval = PTR_ERR(d);
    if (IS_ERR(d))
        return retval;
    super_block* sb = d->d_inode->i_sb;
    retval = -ENODEV;
    if (sb) {
        retval = -EINVAL;
        if (d == sb->s_root) {
            shrink_dcache_sb(sb);
            fsync_dev(sb->s_dev);
            if ((flags & MS_RDONLY) && config::process_acct)
                acct_auto_close(sb->s_dev);
            retval = do_remount_sb(sb, flags, data);
        }
    }
    dput(d);
    return retval;
}

extern "C" int sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long new_flags,
                         void* data)
{
    kernel_lock_guard k;
    int retval = -EPERM;
    fs_type* fstype;
    dentry* d = nullptr;
    kdev_t dev;
    file_operations* fops = nullptr;
    unsigned long flags = 0;
    unsigned long page = 0;
    bool opened = false;
    inode* i = nullptr;

    if (!capable(CAP_SYS_ADMIN))
        goto out;
    if ((new_flags & (MS_MGC_MSK | MS_REMOUNT)) == (MS_MGC_VAL | MS_REMOUNT)) {
        retval = copy_mount_options(data, &page);
        if (retval < 0)
            goto out;
        retval = do_remount(dir_name, new_flags & ~MS_MGC_MSK & ~MS_REMOUNT, reinterpret_cast<char*>(page));
        free_mount_page(page);
        goto out;
    }
    retval = copy_mount_options(type, &page);
    if (retval < 0)
        goto out;
    fstype = get_fs_type(reinterpret_cast<char*>(page));
    free_mount_page(page);
    retval = -ENODEV;
    if (!fstype)
        goto out;

    if (fstype->fs_flags & FS_REQUIRES_DEV) {
        d = __namei(dev_name, LOOKUP_FOLLOW);
        retval = PTR_ERR(d);
        if (IS_ERR(d)) {
            d = nullptr;
            goto out;
        }
        i = d->d_inode;
        retval = -ENOTBLK;
        if (!S_ISBLK(i->i_mode))
            goto dput_and_out;
        retval = -EACCES;
        if (IS_NODEV(i))
            goto dput_and_out;
        dev = i->i_rdev;
        retval = -ENXIO;
        if (MAJOR(dev) >= MAX_BLKDEV)
            goto dput_and_out;
        retval = -ENOTBLK;
        fops = get_blkfops(MAJOR(dev));
        if (!fops)
            goto dput_and_out;
        if (fops->open) {
            file dummy = {};
            dummy.f_dentry = d;
            dummy.f_mode = (new_flags & MS_RDONLY) ? 1 : 3;
            retval = fops->open(i, &dummy);
            if (retval)
                goto dput_and_out;
            opened = true;
        }
    } else {
        retval = -EMFILE;
        dev = get_unnamed_dev();
        if (!dev)
            goto out;
    }

    page = 0;
    if ((new_flags & MS_MGC_MSK) == MS_MGC_VAL) {
        flags = new_flags & ~MS_MGC_MSK;
        retval = copy_mount_options(data, &page);
        if (retval < 0)
            goto clean_up;
    }
    retval = do_mount(dev, dev_name, dir_name, fstype->name, flags, reinterpret_cast<void*>(page));
    free_mount_page(page);
    if (retval)
        goto clean_up;
dput_and_out:
    if (d)
        dput(d);
out:
    return retval;

clean_up:
    if (opened) {
        if (fops->release)
            fops->release(i, nullptr);
    } else if (!(fstype->fs_flags & FS_REQUIRES_DEV)) {
        put_unnamed_dev(dev);
    }
    goto dput_and_out;
}

extern "C" int sys_nfsservctl(int cmd, void* argp, void* resp)
{
    int (*hook)(int, void*, void*);
    if constexpr (!config::kmod) {
        if (cmd <= 0xFFFF || !do_lockdctl)
            return -ENOSYS;
        return do_lockdctl(cmd, argp, resp);
    } else {
        kernel_lock_guard k;
        int ret = -ENOSYS;
        if (cmd > 0xFFFF) {
            if (!do_lockdctl)
                request_module("lockd");
            hook = do_lockdctl;
        } else {
            if (!do_nfsservctl)
                request_module("nfsd");
            hook = do_nfsservctl;
        }
        if (hook)
            ret = hook(cmd, argp, resp);
        return ret;
    }
}

// ---------------------------------------------------------------------------
// The root file system.

__init void mount_root()
{
    if (MAJOR(ROOT_DEV) == 2) {
        floppy_eject();
        if (rd_doload == 2) {
            rd_load_secondary();
        } else {
            printk(KERN_NOTICE "VFS: Insert root floppy and press ENTER\n");
            wait_for_keypress();
        }
    }

    // Until some file system that lives on a device is built in there is
    // nothing to try: start-up goes on without a root.
    fs_type* t = file_systems;
    while (t && !(t->fs_flags & FS_REQUIRES_DEV))
        t = t->next;
    if (!t) {
        printk("VFS: no file system type to mount the root with\n");
        return;
    }

    // The self-test image boots without disks: its tests run after this
    // step, so a missing root device must not stop start-up there.
    if constexpr (config::selftest) {
        if (!ROOT_DEV) {
            printk("VFS: no root device\n");
            return;
        }
    }

    inode* d_inode = get_empty_inode();
    if (!d_inode)
        panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));
    d_inode->i_rdev = ROOT_DEV;
    file filp = {};
    filp.f_mode = (root_mountflags & MS_RDONLY) ? 1 : 3;
    int retval = blkdev_open(d_inode, &filp);
    if (retval == -EROFS) {
        root_mountflags |= MS_RDONLY;
        filp.f_mode = 1;
        retval = blkdev_open(d_inode, &filp);
    }
    iput(d_inode);
    if (retval) {
        printk("VFS: Cannot open root device %s\n", kdevname(ROOT_DEV));
    } else {
        for (fs_type* fs_type = file_systems; fs_type; fs_type = fs_type->next) {
            if (!(fs_type->fs_flags & FS_REQUIRES_DEV))
                continue;
            super_block* sb = read_super(ROOT_DEV, fs_type->name, root_mountflags, nullptr, 1);
            if (!sb)
                continue;
            sb->s_flags = root_mountflags;
            current->fs->root = d_ref(sb->s_root);
            current->fs->pwd = d_ref(sb->s_root);
            printk("VFS: Mounted root (%s filesystem)%s.\n", fs_type->name,
                   (sb->s_flags & MS_RDONLY) ? " readonly" : "");
            if (!add_vfsmnt(sb, "/dev/root", sb->s_root))
                panic("VFS: add_vfsmnt failed for root fs");
            return;
        }
    }
    panic("VFS: Unable to mount root fs on %s", kdevname(ROOT_DEV));
}

int change_root(kdev_t new_root_dev, const char* put_old)
{
    kdev_t old_root_dev = ROOT_DEV;
    dentry* old_root = current->fs->root;
    dentry* old_pwd = current->fs->pwd;

    if (!old_root) {
        // The RAM disk could not be mounted as the first root: there is
        // nothing to keep under put_old, so the real root is mounted alone.
        ROOT_DEV = new_root_dev;
        mount_root();
        return 0;
    }
    if (!fs_may_mount(new_root_dev)) {
        printk(KERN_CRIT "New root is busy. Staying in initrd.\n");
        return -EBUSY;
    }
    ROOT_DEV = new_root_dev;
    mount_root();
    dput(old_root);
    dput(old_pwd);
    prune_dcache(0, -1);
    printk("change_root: old root has d_count=%d\n", old_root->d_count);

    dentry* dir_d = lookup_dentry(put_old, nullptr, LOOKUP_FOLLOW);
    int error = 0;
    if (IS_ERR(dir_d)) {
        error = PTR_ERR(dir_d);
    } else if (!dir_d->d_inode) {
        dput(dir_d);
        error = -ENOENT;
    } else if (dir_d->d_covers != dir_d) {
        dput(dir_d);
        error = -EBUSY;
    } else if (!S_ISDIR(dir_d->d_inode->i_mode)) {
        dput(dir_d);
        error = -ENOTDIR;
    }
    if (error) {
        printk(KERN_NOTICE "Trying to unmount old root ... ");
        int umount_error = do_umount(old_root_dev, 1, 0);
        if (!umount_error) {
            printk("okay\n");
            // A RAM disk's memory goes with its buffers.
            destroy_buffers(old_root_dev);
            return 0;
        }
        printk(KERN_ERR "error %d\n", umount_error);
        return error;
    }
    remove_vfsmnt(old_root_dev);
    vfsmnt* vfsmnt = add_vfsmnt(old_root->d_sb, "/dev/root.old", dir_d);
    if (vfsmnt) {
        d_mount(dir_d, old_root);
        return 0;
    }
    printk(KERN_CRIT "Trouble: add_vfsmnt failed\n");
    return -ENOMEM;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(get_super);
EXPORT_SYMBOL(__wait_on_super);
// The installation build keeps only the lock-daemon half of nfsservctl:
// nothing there calls a file-server hook.
#if CONFIG_KMOD
EXPORT_SYMBOL(do_nfsservctl);
#endif
EXPORT_SYMBOL(do_lockdctl);
}  // namespace
