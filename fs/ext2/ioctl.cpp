// ext2 ioctls: the inode's flags word and version word.
#include <vemox/capability.h>
#include <vemox/ext2_fs.h>
#include <vemox/sched.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

int ext2_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg)
{
    ext2_inode_part* ei = EXT2_I(i);
    u32* user = reinterpret_cast<u32*>(arg);
    switch (cmd) {
    case EXT2_IOC_GETFLAGS:
        return put_user(ei->i_flags, user) ? -EFAULT : 0;
    case EXT2_IOC_SETFLAGS: {
        u32 flags;
        if (get_user(flags, user))
            return -EFAULT;
        flags &= 0xff;
        u32 changing = (flags ^ ei->i_flags) & (EXT2_APPEND_FL | EXT2_IMMUTABLE_FL);
        if (changing) {
            if (!capable(EXT2_CAP_IMMUTABLE))
                return -EPERM;
        }
        if (current->fsuid != i->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
        if (IS_RDONLY(i))
            return -EROFS;
        ei->i_flags = (ei->i_flags & ~0xffu) | flags;
        const struct {
            u32 flag;
            unsigned long vfs;
        } map[] = {
            {EXT2_SYNC_FL, S_SYNC},
            {EXT2_APPEND_FL, S_APPEND},
            {EXT2_IMMUTABLE_FL, S_IMMUTABLE},
            {EXT2_NOATIME_FL, S_NOATIME},
        };
        for (const auto& m : map) {
            if (flags & m.flag)
                i->i_flags |= unsigned(m.vfs);
            else
                i->i_flags &= ~unsigned(m.vfs);
        }
        i->i_ctime = ext2_now();
        mark_inode_dirty(i);
        return 0;
    }
    case EXT2_IOC_GETVERSION:
        return put_user(ei->i_version, user) ? -EFAULT : 0;
    case EXT2_IOC_SETVERSION: {
        if (current->fsuid != i->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
        if (IS_RDONLY(i))
            return -EROFS;
        u32 v = 0;
        int fault = get_user(v, user);
        ei->i_version = fault ? 0 : v;
        i->i_generation = ei->i_version;
        i->i_ctime = ext2_now();
        mark_inode_dirty(i);
        return fault ? -EFAULT : 0;
    }
    default:
        return -ENOTTY;
    }
}
