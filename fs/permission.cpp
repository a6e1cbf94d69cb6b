// The access rules common to every file system: permission bits with the
// override capabilities, the writer count that keeps executing files from
// being written, and the checks for removing a name (sticky directories,
// append-only and immutable files, busy directories).
//
// Runs under the big kernel lock of the calling system call.
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <uapi/errno.h>
#include <vemox/export.h>


extern "C" int in_group_p(gid_t grp);

// The permission bits and override capabilities alone: what permission()
// decides for a file system without its own check, and what such a check
// (e.g. /proc's) starts from.
extern "C" int standard_permission(inode* i, int mask)
{
    unsigned int mode = i->i_mode;
    if (mask & MAY_WRITE) {
        if (IS_RDONLY(i) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(i))
            return -EACCES;
    }
    if (current->fsuid == i->i_uid)
        mode >>= 6;
    else if (in_group_p(i->i_gid))
        mode >>= 3;
    if (((mode & mask & 7) == static_cast<unsigned>(mask)))
        return 0;
    if (capable(CAP_DAC_OVERRIDE))
        return 0;
    if (mask == MAY_READ || (S_ISDIR(i->i_mode) && !(mask & ~(MAY_READ | MAY_EXEC)))) {
        if (capable(CAP_DAC_READ_SEARCH))
            return 0;
    }
    return -EACCES;
}

extern "C" int permission(inode* i, int mask)
{
    if (i->i_op && i->i_op->permission)
        return i->i_op->permission(i, mask);
    return standard_permission(i, mask);
}

extern "C" int get_write_access(inode* i)
{
    if (i->i_writecount < 0)
        return -ETXTBSY;
    i->i_writecount++;
    return 0;
}

extern "C" void put_write_access(inode* i) { i->i_writecount--; }

// The checks common to removing a name and renaming over one.
int may_delete(inode* dir, dentry* victim, int isdir)
{
    if (!victim->d_inode || victim->d_parent->d_inode != dir)
        return -ENOENT;
    int error = permission(dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    if ((dir->i_mode & S_ISVTX) && current->fsuid != victim->d_inode->i_uid && current->fsuid != dir->i_uid &&
        !capable(CAP_FOWNER))
        return -EPERM;
    if (IS_APPEND(victim->d_inode) || IS_IMMUTABLE(victim->d_inode))
        return -EPERM;
    if (isdir) {
        if (!S_ISDIR(victim->d_inode->i_mode))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
        if (victim->d_mounts != victim->d_covers)
            return -EBUSY;
    } else if (S_ISDIR(victim->d_inode->i_mode)) {
        return -EISDIR;
    }
    return 0;
}


// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(permission);
EXPORT_SYMBOL(get_write_access);
EXPORT_SYMBOL(put_write_access);
}  // namespace
