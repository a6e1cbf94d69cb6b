// Attribute changes of inodes (owner, group, mode, size, times): the rules
// that allow them, their application, and the "bad inode" whose operations
// all fail with an I/O error.
//
// Runs under the big kernel lock of the calling system call.
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/sys.h>
#include <vemox/timer.h>
#include <uapi/errno.h>
#include <vemox/export.h>



extern "C" int inode_change_ok(inode* i, inode_attr* attr)
{
    unsigned int valid = attr->ia_valid;
    if (valid & ATTR_FORCE)
        return 0;
    task_struct* t = current;
    // A uid change is the owner giving the file to itself, or privileged.
    if ((valid & ATTR_UID) && (t->fsuid != i->i_uid || attr->ia_uid != i->i_uid) && !capable(CAP_CHOWN))
        return -EPERM;
    if ((valid & ATTR_GID) && !in_group_p(attr->ia_gid) && attr->ia_gid != i->i_gid && !capable(CAP_CHOWN))
        return -EPERM;
    if (valid & ATTR_MODE) {
        if (t->fsuid != i->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
        gid_t g = (valid & ATTR_GID) ? attr->ia_gid : i->i_gid;
        if (!in_group_p(g) && !capable(CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET)) && t->fsuid != i->i_uid && !capable(CAP_FOWNER))
        return -EPERM;
    return 0;
}

extern "C" void inode_setattr(inode* i, inode_attr* attr)
{
    unsigned int valid = attr->ia_valid;
    if (valid & ATTR_UID)
        i->i_uid = attr->ia_uid;
    if (valid & ATTR_GID)
        i->i_gid = attr->ia_gid;
    if (valid & ATTR_SIZE)
        i->i_size = attr->ia_size;
    if (valid & ATTR_ATIME)
        i->i_atime = attr->ia_atime;
    if (valid & ATTR_MTIME)
        i->i_mtime = attr->ia_mtime;
    if (valid & ATTR_CTIME)
        i->i_ctime = attr->ia_ctime;
    if (valid & ATTR_MODE) {
        i->i_mode = attr->ia_mode;
        if (!in_group_p(i->i_gid) && !capable(CAP_FSETID))
            i->i_mode &= ~S_ISGID;
    }
    mark_inode_dirty(i);
}

extern "C" int notify_change(dentry* d, inode_attr* attr)
{
    inode* i = d->d_inode;
    long now = xtime.tv_sec;
    attr->ia_ctime = now;
    if (!(attr->ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(attr->ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    if (i->i_sb && i->i_sb->s_op && i->i_sb->s_op->notify_change)
        return i->i_sb->s_op->notify_change(d, attr);
    int error = inode_change_ok(i, attr);
    if (!error)
        inode_setattr(i, attr);
    return error;
}

// ---------------------------------------------------------------------------
// Bad inodes: what a file system makes of an inode it cannot read.

// return_EIO in the shape of each slot.
template <class F>
struct eio_of;
template <class R, class... A>
struct eio_of<R (*)(A...)> {
    static R return_EIO(A...) { return static_cast<R>(-EIO); }
};
template <class F>
static constexpr F eio()
{
    return &eio_of<F>::return_EIO;
}

static dentry* bad_follow_link(dentry* d, dentry* base, unsigned int)
{
    dput(base);
    return d_ref(d);
}

static file_operations bad_file_ops = {
    .llseek = eio<decltype(file_operations::llseek)>(),
    .read = eio<decltype(file_operations::read)>(),
    .write = eio<decltype(file_operations::write)>(),
    .readdir = eio<decltype(file_operations::readdir)>(),
    .poll = eio<decltype(file_operations::poll)>(),
    .ioctl = eio<decltype(file_operations::ioctl)>(),
    .mmap = eio<decltype(file_operations::mmap)>(),
    .open = eio<decltype(file_operations::open)>(),
    .close = eio<decltype(file_operations::close)>(),
    .release = eio<decltype(file_operations::release)>(),
    .fsync = eio<decltype(file_operations::fsync)>(),
    .fasync = eio<decltype(file_operations::fasync)>(),
    .check_media_change = eio<decltype(file_operations::check_media_change)>(),
    .revalidate = eio<decltype(file_operations::revalidate)>(),
    .lock = nullptr,
};

static inode_operations bad_inode_ops = {
    .default_file_ops = &bad_file_ops,
    .create = eio<decltype(inode_operations::create)>(),
    .lookup = eio<decltype(inode_operations::lookup)>(),
    .link = eio<decltype(inode_operations::link)>(),
    .unlink = eio<decltype(inode_operations::unlink)>(),
    .symlink = eio<decltype(inode_operations::symlink)>(),
    .mkdir = eio<decltype(inode_operations::mkdir)>(),
    .rmdir = eio<decltype(inode_operations::rmdir)>(),
    .mknod = eio<decltype(inode_operations::mknod)>(),
    .rename = eio<decltype(inode_operations::rename)>(),
    .readlink = eio<decltype(inode_operations::readlink)>(),
    .follow_link = bad_follow_link,
    .readpage = eio<decltype(inode_operations::readpage)>(),
    .writepage = eio<decltype(inode_operations::writepage)>(),
    .bmap = eio<decltype(inode_operations::bmap)>(),
    .truncate = eio<decltype(inode_operations::truncate)>(),
    .permission = eio<decltype(inode_operations::permission)>(),
    .smap = eio<decltype(inode_operations::smap)>(),
    .updatepage = eio<decltype(inode_operations::updatepage)>(),
    .revalidate = eio<decltype(inode_operations::revalidate)>(),
};

extern "C" void make_bad_inode(inode* i)
{
    i->i_mode = S_IFREG;
    i->i_atime = i->i_mtime = i->i_ctime = xtime.tv_sec;
    i->i_op = &bad_inode_ops;
}

extern "C" int is_bad_inode(inode* i) { return i->i_op == &bad_inode_ops; }

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(inode_change_ok);
EXPORT_SYMBOL(inode_setattr);
EXPORT_SYMBOL(notify_change);
EXPORT_SYMBOL(make_bad_inode);
EXPORT_SYMBOL(is_bad_inode);
}  // namespace
