// The system-call side of file locks: fcntl's record-lock commands, flock,
// and the text of /proc/locks.
#include "locks_internal.h"
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

// A mandatory lock cannot be taken while the file may be mapped shared:
// the mapping would bypass it.
bool shared_mapping(inode* i)
{
    for (vm_area_struct* vma = i->i_mmap; vma; vma = vma->share_next)
        if (vma->flags & VM_MAYSHARE)
            return true;
    return false;
}

}  // namespace

namespace {

// The 32-bit record widened: start and length sign-extended.
flock64 widen(const flock& fl)
{
    flock64 w;
    w.l_type = fl.l_type;
    w.l_whence = fl.l_whence;
    w.l_start = fl.l_start;
    w.l_len = fl.l_len;
    w.l_pid = fl.l_pid;
    return w;
}

// Tests the lock the record describes; the answer replaces the record.
int getlk(unsigned int fd, flock64* fl)
{
    file_lock request;
    file_lock* found = nullptr;
    if (fl->l_type != F_RDLCK && fl->l_type != F_WRLCK)
        return -EINVAL;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    int error = -EINVAL;
    if (!f->f_dentry || !f->f_dentry->d_inode)
        goto out;
    error = posix_make_lock(f, &request, fl);
    if (error)
        goto out;

    if (f->f_op && f->f_op->lock) {
        error = f->f_op->lock(f, F_GETLK, &request);
        if (error < 0)
            goto out;
        if (error == 1)
            found = posix_test_lock(f, &request);
        else if (request.fl_type != F_UNLCK)
            found = &request;
    } else {
        found = posix_test_lock(f, &request);
    }
    error = 0;
    fl->l_type = F_UNLCK;
    if (found) {
        fl->l_type = found->fl_type;
        fl->l_whence = 0;
        fl->l_pid = static_cast<int>(found->fl_pid);
        fl->l_start = found->fl_start;
        fl->l_len = found->fl_end == OFFSET_MAX ? 0 : found->fl_end - found->fl_start + 1;
    }
out:
    fput(f);
    return error;
}

int setlk(unsigned int fd, unsigned int cmd, flock64* fl, bool wait)
{
    file_lock request;
    inode* i;
    file* f = fget(fd);
    if (!f)
        return -EBADF;
    int error = -EINVAL;
    if (!f->f_dentry || !(i = f->f_dentry->d_inode))
        goto out;

    error = -EAGAIN;
    if (MANDATORY_LOCK(i) && shared_mapping(i))
        goto out;

    error = posix_make_lock(f, &request, fl);
    if (error)
        goto out;

    error = -EBADF;
    switch (fl->l_type) {
    case F_RDLCK:
        if (!(f->f_mode & FMODE_READ))
            goto out;
        break;
    case F_WRLCK:
        if (!(f->f_mode & FMODE_WRITE))
            goto out;
        break;
    case F_UNLCK:
        break;
    default:
        error = -EINVAL;
        goto out;
    }

    if (f->f_op && f->f_op->lock) {
        error = f->f_op->lock(f, static_cast<int>(cmd), &request);
        if (error < 0)
            goto out;
    }
    error = posix_lock_file(f, &request, wait);
out:
    fput(f);
    return error;
}

}  // namespace

int fcntl_getlk(unsigned int fd, flock* l)
{
    flock fl;
    if (copy_from_user(&fl, l, sizeof(fl)))
        return -EFAULT;
    flock64 w = widen(fl);
    int error = getlk(fd, &w);
    if (error)
        return error;
    if constexpr (config::bigmem) {
        // An answer the 32-bit record cannot hold is refused, not cut.
        u64 start = u64(w.l_start), len = u64(w.l_len);
        if (start > 0x7FFFFFFE || len > 0x7FFFFFFE || start + len > 0x7FFFFFFE)
            return -EOVERFLOW;
    }
    fl.l_type = w.l_type;
    fl.l_whence = w.l_whence;
    fl.l_pid = w.l_pid;
    fl.l_start = static_cast<long>(w.l_start);
    fl.l_len = static_cast<long>(w.l_len);
    return copy_to_user(l, &fl, sizeof(fl)) ? -EFAULT : 0;
}

int fcntl_setlk(unsigned int fd, unsigned int cmd, flock* l)
{
    flock fl;
    if (copy_from_user(&fl, l, sizeof(fl)))
        return -EFAULT;
    flock64 w = widen(fl);
    return setlk(fd, cmd, &w, cmd == F_SETLKW);
}

#if CONFIG_BIGMEM
int fcntl_getlk64(unsigned int fd, flock64* l)
{
    flock64 fl;
    if (copy_from_user(&fl, l, sizeof(fl)))
        return -EFAULT;
    int error = getlk(fd, &fl);
    if (error)
        return error;
    return copy_to_user(l, &fl, sizeof(fl)) ? -EFAULT : 0;
}

int fcntl_setlk64(unsigned int fd, unsigned int cmd, flock64* l)
{
    flock64 fl;
    if (copy_from_user(&fl, l, sizeof(fl)))
        return -EFAULT;
    return setlk(fd, cmd, &fl, cmd == F_SETLKW64);
}
#endif

extern "C" long sys_flock(unsigned int fd, unsigned int cmd)
{
    file_lock request;
    kernel_lock_guard k;
    int error = -EBADF;
    file* f = fget(fd);
    if (!f)
        goto out;
    error = flock_make_lock(f, &request, cmd);
    if (error)
        goto out_putf;
    error = -EBADF;
    if (request.fl_type != F_UNLCK && !(f->f_mode & (FMODE_READ | FMODE_WRITE)))
        goto out_putf;
    error = flock_lock_file(f, &request, (cmd & (LOCK_UN | LOCK_NB)) ? 0 : 1);
out_putf:
    fput(f);
out:
    return error;
}

// ---------------------------------------------------------------------------
// /proc/locks: one line per lock, each followed by the requests blocked on
// it. The record addresses are shown to the superuser only (others see
// zeros of the same width): the file is world-readable.

namespace {

// i is the inode of the lock (a blocked request's blocker's inode: the
// mandatory-lock check's request may have no file).
int lock_get_status(char* p, const file_lock* fl, inode* i, int id, const char* pfx, bool show_addresses)
{
    char* q = p;
    q += sprintf(q, "%d:%s ", id, pfx);
    if (fl->fl_flags & FL_POSIX)
        q += sprintf(q, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
                     MANDATORY_LOCK(i) ? "MANDATORY" : "ADVISORY ");
    else
        q += sprintf(q, "FLOCK  ADVISORY  ");
    q += sprintf(q, "%s ", fl->fl_type == F_RDLCK ? "READ " : "WRITE");
    // The range's low words, signed: a lock to the end of the file shows -1.
    q += sprintf(q, "%d %s:%ld %ld %ld ", static_cast<int>(fl->fl_pid), kdevname(i->i_dev),
                 static_cast<long>(i->i_ino), static_cast<long>(fl->fl_start), static_cast<long>(fl->fl_end));
    auto addr = [show_addresses](const void* a) {
        return show_addresses ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)) : 0UL;
    };
    q += sprintf(q, "%08lx %08lx %08lx %08lx %08lx\n", addr(fl), addr(fl->fl_prevlink), addr(fl->fl_nextlink),
                 addr(fl->fl_next), addr(fl->fl_nextblock));
    return static_cast<int>(q - p);
}

// Appends the part of one line that falls in [offset, offset + length).
void take_line(char* buffer, const char* line, int len, off_t offset, int length, int* pos, int* produced)
{
    for (int k = 0; k < len && *produced < length; k++, (*pos)++)
        if (*pos >= offset)
            buffer[(*produced)++] = line[k];
}

}  // namespace

int get_locks_status(char* buffer, char** start, off_t offset, int length)
{
    char line[160];
    int pos = 0, produced = 0, id = 0;
    bool show = current->euid == 0;
    {
        kernel_lock_guard k;
        for (file_lock* fl = file_lock_table; fl && produced < length; fl = fl->fl_nextlink) {
            id++;
            inode* i = fl->fl_file->f_dentry->d_inode;
            take_line(buffer, line, lock_get_status(line, fl, i, id, "", show), offset, length, &pos, &produced);
            if (!fl->fl_nextblock)
                continue;
            for (file_lock* w = fl->fl_nextblock; w != fl && produced < length; w = w->fl_nextblock)
                take_line(buffer, line, lock_get_status(line, w, i, id, " ->", show), offset, length, &pos,
                          &produced);
        }
    }
    if (produced)
        *start = buffer;
    return produced;
}
