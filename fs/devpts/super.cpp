// Mounting the pty file system, its inodes, and the creation and removal of
// slave nodes in every mounted instance as Unix98 masters open and close.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

extern inode_operations devpts_root_inode_operations;

namespace {

// The mounted instances, newest first.
super_block* mounts;

void devpts_read_inode(inode* i)
{
    i->i_op = nullptr;
    i->i_mode = 0;
    i->i_nlink = 0;
    i->i_size = 0;
    i->i_mtime = i->i_atime = i->i_ctime = long(xtime.tv_sec);
    i->i_blocks = 0;
    i->i_blksize = 1024;
    i->i_uid = i->i_gid = 0;
    unsigned long ino = i->i_ino;
    if (ino == DEVPTS_ROOT_INO) {
        i->i_mode = S_IFDIR | 0755;
        i->i_nlink = 2;
        i->i_op = &devpts_root_inode_operations;
        return;
    }
    if (ino >= DEVPTS_FIRST_INO && ino < DEVPTS_FIRST_INO + DEVPTS_NR_PTYS) {
        // devpts_pty_new gives the node its owner, mode and device.
        i->i_mode = S_IFCHR;
        i->i_rdev = 0;
        i->i_op = &chrdev_inode_operations;
    }
}

void devpts_write_inode(inode*) {}

void devpts_put_super(super_block* s)
{
    devpts_sb_part* sbi = devpts_sbi(s);
    for (unsigned idx = 0; idx < sbi->max_ptys; idx++) {
        inode* i = sbi->inodes[idx];
        if (!i)
            continue;
        if (i->i_count != 1)
            printk("devpts_put_super: badness: entry %d count %d\n", idx, i->i_count);
        sbi->inodes[idx] = nullptr;
        i->i_nlink--;
        iput(i);
    }
    *sbi->back = sbi->next;
    if (sbi->next)
        devpts_sbi(sbi->next)->back = sbi->back;
    kfree(sbi->inodes);
    kfree(sbi);
    s->u.generic_sbp = nullptr;
}

int devpts_statfs(super_block*, void* buf, int bufsiz)
{
    return statfs_no_counts(DEVPTS_SUPER_MAGIC, buf, bufsiz);
}

super_operations devpts_sops = {
    devpts_read_inode, devpts_write_inode, nullptr, nullptr, nullptr, devpts_put_super,
    nullptr, devpts_statfs, nullptr, nullptr, nullptr,
};

super_block* devpts_read_super(super_block* s, void* data, int)
{
    lock_super(s);
    // Someone else completed this super block while we waited.
    if (s->s_root) {
        unlock_super(s);
        return s;
    }
    devpts_sb_part* sbi = static_cast<devpts_sb_part*>(kmalloc(sizeof(devpts_sb_part), GFP_KERNEL));
    inode** table = sbi ? static_cast<inode**>(kmalloc(sizeof(inode*) * DEVPTS_NR_PTYS, GFP_KERNEL))
                        : nullptr;
    if (!table) {
        kfree(sbi);
        s->s_dev = 0;
        unlock_super(s);
        return nullptr;
    }
    memset(sbi, 0, sizeof(*sbi));
    memset(table, 0, sizeof(inode*) * DEVPTS_NR_PTYS);
    sbi->magic = DEVPTS_SBI_MAGIC;
    sbi->max_ptys = DEVPTS_NR_PTYS;
    sbi->inodes = table;
    s->u.generic_sbp = sbi;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    unlock_super(s);

    inode* root_inode = iget(s, DEVPTS_ROOT_INO);
    dentry* root = root_inode ? d_alloc_root(root_inode, nullptr) : nullptr;
    if (s->s_root) {
        // Completed meanwhile by another caller: drop ours.
        if (root)
            dput(root);
        else if (root_inode)
            iput(root_inode);
        kfree(table);
        kfree(sbi);
        return s;
    }
    const char* failure = nullptr;
    if (!root) {
        failure = "devpts: get root dentry failed\n";
        if (root_inode)
            iput(root_inode);
    } else if (devpts_parse_options(static_cast<char*>(data), sbi)) {
        failure = "devpts: called with bogus options\n";
        dput(root);
    }
    if (failure) {
        printk("%s", failure);
        s->u.generic_sbp = nullptr;
        kfree(table);
        kfree(sbi);
        s->s_dev = 0;
        return nullptr;
    }
    lock_super(s);
    s->s_root = root;
    sbi->next = mounts;
    if (mounts)
        devpts_sbi(mounts)->back = &sbi->next;
    sbi->back = &mounts;
    mounts = s;
    unlock_super(s);
    return s;
}

fs_type devpts_fs_type = {"devpts", 0, devpts_read_super, nullptr};

}  // namespace

void devpts_pty_new(int index, kdev_t device)
{
    if (index < 0 || unsigned(index) >= DEVPTS_NR_PTYS)
        return;
    for (super_block* s = mounts; s; s = devpts_sbi(s)->next) {
        devpts_sb_part* sbi = devpts_sbi(s);
        if (sbi->inodes[index])
            continue;
        inode* i = iget(s, DEVPTS_FIRST_INO + unsigned(index));
        if (!i)
            continue;
        i->i_uid = sbi->setuid ? sbi->uid : u16(current->fsuid);
        i->i_gid = sbi->setgid ? sbi->gid : u16(current->fsgid);
        i->i_mode = u16(S_IFCHR | sbi->mode);
        i->i_rdev = device;
        i->i_nlink++;
        sbi->inodes[index] = i;
    }
}

void devpts_pty_kill(int index)
{
    if (index < 0 || unsigned(index) >= DEVPTS_NR_PTYS)
        return;
    for (super_block* s = mounts; s; s = devpts_sbi(s)->next) {
        devpts_sb_part* sbi = devpts_sbi(s);
        inode* i = sbi->inodes[index];
        if (!i)
            continue;
        sbi->inodes[index] = nullptr;
        i->i_nlink--;
        iput(i);
    }
}

int init_devpts_fs() { return register_filesystem(&devpts_fs_type); }
