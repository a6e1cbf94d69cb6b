// The root directory of the pty file system: look-up by number, listing,
// and revalidation of cached names against the slave table.
#include "internal.h"
#include <uapi/errno.h>

namespace {

// A cached name stays only while its inode is still the one in its slot:
// negative entries are looked up again, names of killed slaves go away.
int devpts_revalidate(dentry* d, int)
{
    inode* i = d->d_inode;
    if (!i)
        return 0;
    devpts_sb_part* sbi = devpts_sbi(i->i_sb);
    unsigned long idx = i->i_ino - DEVPTS_FIRST_INO;
    return idx < sbi->max_ptys && sbi->inodes[idx] == i;
}

dentry_operations devpts_dentry_operations = {
    devpts_revalidate, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int devpts_root_lookup(inode* dir, dentry* d)
{
    devpts_sb_part* sbi = devpts_sbi(dir->i_sb);
    int idx = devpts_name_index(d->d_name.name, d->d_name.len, sbi->max_ptys);
    // A name that is no slave number finds nothing and is not cached.
    if (idx < 0)
        return 0;
    d->d_op = &devpts_dentry_operations;
    inode* i = sbi->inodes[idx];
    if (i)
        i->i_count++;
    d_add(d, i);
    return 0;
}

int devpts_root_readdir(file* f, void* cookie, filldir_t filldir)
{
    inode* dir = f->f_dentry ? f->f_dentry->d_inode : nullptr;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    return devpts_fill_dir(devpts_sbi(dir->i_sb), dir->i_ino, &f->f_pos, cookie, filldir);
}

file_operations devpts_root_operations = {
    nullptr, nullptr, nullptr, devpts_root_readdir, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

inode_operations devpts_root_inode_operations = {
    &devpts_root_operations, nullptr, devpts_root_lookup, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};
