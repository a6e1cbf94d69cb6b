// Reading directories in the two record formats of the system-call
// interface: one old record per call (readdir) or as many new records as
// fit (getdents). The directory's semaphore is held so it does not change
// while it is read.
//
// Records are written only after the whole destination range passed the
// address-limit check, and a fault while writing them is reported as -14:
// a user pointer into kernel memory must never be written through.
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <asm/uaccess.h>
#include <uapi/dirent.h>
#include <uapi/errno.h>
#include "file_calls.h"

// The length of a new record for a name: header, name and NUL, rounded up
// to a multiple of 4.
constexpr int dirent_reclen(int namlen) { return (namlen + 14) & ~3; }
static_assert(dirent_reclen(1) == 12 && dirent_reclen(2) == 16);

int vfs_readdir(file* f, filldir_t filler, void* buf)
{
    dentry* d = f->f_dentry;
    if (!d || !d->d_inode)
        return -EBADF;
    inode* i = d->d_inode;
    if (!f->f_op || !f->f_op->readdir)
        return -ENOTDIR;
    down(&i->i_sem);
    int res = f->f_op->readdir(f, buf, filler);
    up(&i->i_sem);
    return res;
}

struct readdir_callback {
    old_dirent_record* dirent;
    int count;
    int error;
};

static int fillonedir(void* buf, const char* name, int namlen, off_t offset, unsigned long ino)
{
    readdir_callback* cb = static_cast<readdir_callback*>(buf);
    if (cb->count)
        return -EINVAL;
    old_dirent_record* dirent = cb->dirent;
    unsigned long len = __builtin_offsetof(old_dirent_record, d_name) + namlen + 1;
    if (!range_ok(reinterpret_cast<unsigned long>(dirent), len, current_addr_limit())) {
        cb->error = -EFAULT;
        return -EFAULT;
    }
    cb->count++;
    unsigned long hdr[2] = {ino, static_cast<unsigned long>(offset)};
    unsigned short nl = namlen;
    char nul = 0;
    if (copy_to_user(dirent, hdr, sizeof(hdr)) || copy_to_user(&dirent->d_namlen, &nl, sizeof(nl)) ||
        copy_to_user(dirent->d_name, name, namlen) || copy_to_user(dirent->d_name + namlen, &nul, 1)) {
        cb->error = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

extern "C" int old_readdir(unsigned int fd, void* dirent, unsigned int)
{
    return with_file(fd, [dirent](file* f) {
        readdir_callback buf = {static_cast<old_dirent_record*>(dirent), 0, 0};
        int error = vfs_readdir(f, fillonedir, &buf);
        if (error >= 0)
            error = buf.error ? buf.error : buf.count;
        return error;
    });
}

struct getdents_callback {
    dirent_record* current_dir;
    dirent_record* previous;
    int count;
    int error;
};

static int filldir(void* buf, const char* name, int namlen, off_t offset, unsigned long ino)
{
    getdents_callback* cb = static_cast<getdents_callback*>(buf);
    int reclen = dirent_reclen(namlen);
    cb->error = -EINVAL;
    if (reclen > cb->count)
        return -EINVAL;
    dirent_record* prev = cb->previous;
    if (prev) {
        unsigned long off = offset;
        if (copy_to_user(&prev->d_off, &off, sizeof(off)))
            goto fault;
    }
    {
        dirent_record* dirent = cb->current_dir;
        unsigned long i = ino;
        unsigned short rl = reclen;
        char nul = 0;
        if (copy_to_user(&dirent->d_ino, &i, sizeof(i)) || copy_to_user(&dirent->d_reclen, &rl, sizeof(rl)) ||
            copy_to_user(dirent->d_name, name, namlen) || copy_to_user(dirent->d_name + namlen, &nul, 1))
            goto fault;
        cb->previous = dirent;
        cb->current_dir = reinterpret_cast<dirent_record*>(reinterpret_cast<char*>(dirent) + reclen);
        cb->count -= reclen;
        cb->error = 0;
    }
    return 0;
fault:
    cb->error = -EFAULT;
    return -EFAULT;
}

extern "C" int sys_getdents(unsigned int fd, void* dirent, unsigned int count)
{
    return with_file(fd, [dirent, count](file* f) {
        if (!range_ok(reinterpret_cast<unsigned long>(dirent), count, current_addr_limit()))
            return -EFAULT;
        getdents_callback buf = {static_cast<dirent_record*>(dirent), nullptr, static_cast<int>(count), 0};
        int error = vfs_readdir(f, filldir, &buf);
        if (error < 0 && buf.error != -EFAULT)
            return error;
        error = buf.error;
        dirent_record* last = buf.previous;
        if (last && buf.error != -EFAULT) {
            unsigned long pos = static_cast<unsigned long>(f->f_pos);
            if (copy_to_user(&last->d_off, &pos, sizeof(pos)))
                error = -EFAULT;
            else
                error = count - buf.count;
        }
        return error;
    });
}
