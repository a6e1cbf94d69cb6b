// Seeking, reading and writing open files, also at an explicit position and
// through vectors. Writers hold the inode's semaphore so that writes to one
// file are serialised; readers do not.
//
// Every call runs under the big kernel lock.
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/locks.h>
#include <vemox/net.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include "file_calls.h"


static inline int locks_verify_area(int read_write, inode* i, file* f, s64 offset, size_t count)
{
    if (MANDATORY_LOCK(i))
        return locks_mandatory_area(read_write, i, f, offset, count);
    return 0;
}

static s64 default_llseek(file* f, s64 offset, int whence)
{
    switch (whence) {
    case 2:
        offset += f->f_dentry->d_inode->i_size;
        break;
    case 1:
        offset += f->f_pos;
        break;
    }
    if (offset < 0)
        return -EINVAL;
    llseek_move(f, offset);
    return offset;
}

static inline s64 llseek(file* f, s64 offset, int whence)
{
    if (f->f_op && f->f_op->llseek)
        return f->f_op->llseek(f, offset, whence);
    return default_llseek(f, offset, whence);
}

// In the large-memory build, a program that did not open a regular file
// for large files cannot seek it to where a 32-bit signed position could
// no longer be reported (the two top values stay unreachable, as the
// read limit below them needs them).
static inline bool beyond_small_file_limit(file* f, s64 pos)
{
    if constexpr (config::bigmem)
        return small_file_reader(f) && pos > 0x7FFFFFFD;
    return false;
}

// Pipes and sockets have no position; where large files exist the seek
// calls say so themselves rather than leave it to the file's operations.
static inline bool unseekable(file* f)
{
    if constexpr (config::bigmem) {
        inode* i = f->f_dentry->d_inode;
        return i->i_pipe || i->i_sock;
    }
    return false;
}

// What both seek calls refuse before they move the position.
static long seek_refused(file* f, unsigned int whence)
{
    if (!f->f_dentry || !f->f_dentry->d_inode)
        return -EBADF;
    if (whence > 2)
        return -EINVAL;
    if (unseekable(f))
        return -ESPIPE;
    return 0;
}

extern "C" long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
    return with_file(fd, [offset, whence](file* f) -> long {
        if (long err = seek_refused(f, whence))
            return err;
        s64 old = f->f_pos;
        s64 pos = llseek(f, offset, whence);
        long retval = static_cast<long>(pos);
        if (retval >= 0 && beyond_small_file_limit(f, pos)) {
            f->f_pos = static_cast<s32>(old);
            retval = -EOVERFLOW;
        }
        return retval;
    });
}

extern "C" long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, s64* result,
                           unsigned int whence)
{
    return with_file(fd, [=](file* f) -> long {
        if (long err = seek_refused(f, whence))
            return err;
        s64 old = f->f_pos;
        s64 offset = llseek(f, (static_cast<s64>(offset_high) << 32) | offset_low, whence);
        long retval = static_cast<long>(offset);
        if (offset >= 0) {
            retval = copy_to_user(result, &offset, sizeof(offset)) ? -EFAULT : 0;
            // The new position was already stored for the caller.
            if (beyond_small_file_limit(f, offset)) {
                f->f_pos = old;
                retval = -EOVERFLOW;
            }
        }
        return retval;
    });
}

extern "C" ssize_t sys_read(unsigned int fd, char* buf, size_t count)
{
    return with_file(fd, [buf, count](file* f) -> ssize_t {
        if (!(f->f_mode & FMODE_READ))
            return -EBADF;
        if (ssize_t ret = locks_verify_area(1, f->f_dentry->d_inode, f, f->f_pos, count))
            return ret;
        if (!f->f_op || !f->f_op->read)
            return -EINVAL;
        return f->f_op->read(f, buf, count, &f->f_pos);
    });
}

extern "C" ssize_t sys_write(unsigned int fd, const char* buf, size_t count)
{
    return with_file(fd, [buf, count](file* f) -> ssize_t {
        if (!(f->f_mode & FMODE_WRITE))
            return -EBADF;
        inode* i = f->f_dentry->d_inode;
        if (ssize_t ret = locks_verify_area(2, i, f, f->f_pos, count))
            return ret;
        if (!f->f_op || !f->f_op->write)
            return -EINVAL;
        sem_guard s(i->i_sem);
        return f->f_op->write(f, buf, count, &f->f_pos);
    });
}

// Passes each element to the read or write slot in turn; a short transfer
// stops the vector.
static ssize_t do_readv_writev(int type, file* f, const iovec* vector, unsigned long count)
{
    if (!count)
        return 0;
    if (count > UIO_MAXIOV)
        return -EINVAL;
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    if (count > UIO_FASTIOV) {
        iov = static_cast<iovec*>(kmalloc(count * sizeof(iovec), GFP_KERNEL));
        if (!iov)
            return -ENOMEM;
    }
    ssize_t ret = -EFAULT;
    size_t tot_len = 0;
    inode* i = f->f_dentry->d_inode;
    if (copy_from_user(iov, vector, count * sizeof(*vector)))
        goto out;
    ret = -EINVAL;
    for (unsigned long k = 0; k < count; k++) {
        if (iov[k].iov_len < 0)
            goto out;
        size_t before = tot_len;
        tot_len += iov[k].iov_len;
        if (tot_len < before)
            goto out;  // the total wrapped
    }
    ret = locks_verify_area(type == READ ? 1 : 2, i, f, f->f_pos, tot_len);
    if (ret)
        goto out;
    if (i->i_sock) {
        // The socket layer counts direction 1 as reading.
        ret = sock_readv_writev(type == READ ? 1 : 0, i, f, iov, count, tot_len);
        goto out;
    }
    ret = -EINVAL;
    if (!f->f_op)
        goto out;
    {
        ssize_t (*fn)(file*, char*, size_t, s64*) = f->f_op->read;
        if (type != READ)
            fn = reinterpret_cast<ssize_t (*)(file*, char*, size_t, s64*)>(f->f_op->write);
        ret = 0;
        for (unsigned long k = 0; k < count; k++) {
            size_t len = iov[k].iov_len;
            ssize_t nr = fn(f, static_cast<char*>(iov[k].iov_base), len, &f->f_pos);
            if (nr < 0) {
                if (!ret)
                    ret = nr;
                break;
            }
            ret += nr;
            if (static_cast<size_t>(nr) != len)
                break;
        }
    }
out:
    if (iov != iovstack)
        kfree(iov);
    return ret;
}

extern "C" ssize_t sys_readv(unsigned long fd, const iovec* vector, unsigned long count)
{
    return with_file(fd, [vector, count](file* f) -> ssize_t {
        if (f->f_op && f->f_op->read && (f->f_mode & FMODE_READ))
            return do_readv_writev(READ, f, vector, count);
        return -EBADF;
    });
}

extern "C" ssize_t sys_writev(unsigned long fd, const iovec* vector, unsigned long count)
{
    return with_file(fd, [vector, count](file* f) -> ssize_t {
        if (!f->f_op || !f->f_op->write || !(f->f_mode & FMODE_WRITE))
            return -EBADF;
        sem_guard s(f->f_dentry->d_inode->i_sem);
        return do_readv_writev(WRITE, f, vector, count);
    });
}

extern "C" ssize_t sys_pread(unsigned int fd, char* buf, size_t count, unsigned long pos_low, long pos_high)
{
    s64 pos = (static_cast<s64>(pos_high) << 32) | pos_low;
    return with_file(fd, [&](file* f) -> ssize_t {
        if (!(f->f_mode & FMODE_READ))
            return -EBADF;
        if (pos < 0)
            return -EINVAL;
        // A program that does not know large files gets no data it could not
        // seek to; the end of the file itself still reads as end of file.
        if (config::bigmem && small_file_reader(f) && pos < f->f_dentry->d_inode->i_size && pos > 0x7FFFFFFD)
            return -EOVERFLOW;
        if (ssize_t ret = locks_verify_area(1, f->f_dentry->d_inode, f, pos, count))
            return ret;
        if (!f->f_op || !f->f_op->read)
            return -EINVAL;
        return f->f_op->read(f, buf, count, &pos);
    });
}

extern "C" ssize_t sys_pwrite(unsigned int fd, const char* buf, size_t count, unsigned long pos_low,
                              long pos_high)
{
    s64 pos = (static_cast<s64>(pos_high) << 32) | pos_low;
    return with_file(fd, [&](file* f) -> ssize_t {
        if (!(f->f_mode & FMODE_WRITE))
            return -EBADF;
        inode* i = f->f_dentry->d_inode;
        if (pos < 0)
            return -EINVAL;
        // Judged by the file position, as the write's own limit is.
        if (config::bigmem && small_file_reader(f) && f->f_pos > 0x7FFFFFFD)
            return -EOVERFLOW;
        if (ssize_t ret = locks_verify_area(2, i, f, pos, count))
            return ret;
        if (!f->f_op || !f->f_op->write)
            return -EINVAL;
        sem_guard s(i->i_sem);
        return f->f_op->write(f, buf, count, &pos);
    });
}
