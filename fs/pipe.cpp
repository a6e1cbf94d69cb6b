// Pipes: an anonymous inode with a one-page ring buffer, opened through a
// read end and a write end. FIFOs share the operations (fs/fifo.cpp).
//
// Locking: everything runs under the big kernel lock; the pipe's lock count
// keeps others out of the buffer while a user copy may sleep on a fault,
// and the inode's atomic-write semaphore serves writers one at a time.
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pipe.h>
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int send_sig(unsigned long sig, task_struct* p, int priv);

namespace {

constexpr int SIGPIPE = 13;

inline pipe_inode_info& PIPE(inode* i) { return i->u.pipe_i; }
inline unsigned PIPE_SIZE(inode* i) { return static_cast<unsigned>(i->i_size); }
inline bool PIPE_EMPTY(inode* i) { return PIPE_SIZE(i) == 0; }
inline bool PIPE_FULL(inode* i) { return PIPE_SIZE(i) == PIPE_BUF; }
inline unsigned PIPE_FREE(inode* i) { return PIPE_BUF - PIPE_SIZE(i); }
inline unsigned PIPE_END(inode* i) { return (PIPE(i).start + PIPE_SIZE(i)) & (PIPE_BUF - 1); }
inline unsigned PIPE_MAX_RCHUNK(inode* i) { return PIPE_BUF - PIPE(i).start; }
inline unsigned PIPE_MAX_WCHUNK(inode* i) { return PIPE_BUF - PIPE_END(i); }

long now() { return xtime.tv_sec; }

unsigned min3(unsigned a, unsigned b, unsigned c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }

}  // namespace

ssize_t pipe_read(file* filp, char* buf, size_t count, s64* ppos)
{
    inode* i = filp->f_dentry->d_inode;
    if (ppos != &filp->f_pos)
        return -ESPIPE;
    if (!count)
        return 0;

    if (filp->f_flags & O_NONBLOCK) {
        if (PIPE(i).lock)
            return -EAGAIN;
        if (PIPE_EMPTY(i))
            return PIPE(i).writers ? -EAGAIN : 0;
    } else {
        while (PIPE_EMPTY(i) || PIPE(i).lock) {
            if (PIPE_EMPTY(i) && !PIPE(i).writers)
                return 0;
            if (signal_pending(current))
                return -ERESTARTSYS;
            interruptible_sleep_on(&PIPE(i).wait);
        }
    }

    ssize_t read = 0;
    bool fault = false;
    PIPE(i).lock++;
    while (count > 0 && PIPE_SIZE(i)) {
        unsigned chars = min3(PIPE_MAX_RCHUNK(i), static_cast<unsigned>(count), PIPE_SIZE(i));
        const char* from = PIPE(i).base + PIPE(i).start;
        // Only the bytes that reached the reader leave the pipe.
        unsigned left = static_cast<unsigned>(copy_to_user(buf, from, chars));
        unsigned moved = chars - left;
        PIPE(i).start = (PIPE(i).start + moved) & (PIPE_BUF - 1);
        i->i_size -= moved;
        read += moved;
        buf += moved;
        count -= moved;
        if (left) {
            fault = true;
            break;
        }
    }
    PIPE(i).lock--;
    wake_up_interruptible(&PIPE(i).wait);
    if (read) {
        update_atime(i);
        return read;
    }
    if (fault)
        return -EFAULT;
    return PIPE(i).writers ? -EAGAIN : 0;
}

ssize_t pipe_write(file* filp, const char* buf, size_t count, s64* ppos)
{
    inode* i = filp->f_dentry->d_inode;
    if (ppos != &filp->f_pos)
        return -ESPIPE;
    if (!PIPE(i).readers) {
        send_sig(SIGPIPE, current, 0);
        return -EPIPE;
    }
    // Up to PIPE_BUF bytes go in at once or not at all.
    unsigned free = count <= PIPE_BUF ? static_cast<unsigned>(count) : 1;

    up(&i->i_sem);
    if (down_interruptible(&i->i_atomic_write)) {
        down(&i->i_sem);
        return -ERESTARTSYS;
    }

    ssize_t written = 0;
    ssize_t err = 0;
    while (count > 0) {
        while (PIPE_FREE(i) < free || PIPE(i).lock) {
            if (!PIPE(i).readers) {
                send_sig(SIGPIPE, current, 0);
                err = -EPIPE;
                goto out;
            }
            if (signal_pending(current)) {
                err = -ERESTARTSYS;
                goto out;
            }
            if (filp->f_flags & O_NONBLOCK) {
                err = -EAGAIN;
                goto out;
            }
            interruptible_sleep_on(&PIPE(i).wait);
        }
        PIPE(i).lock++;
        while (count > 0 && PIPE_FREE(i)) {
            unsigned chars = min3(PIPE_MAX_WCHUNK(i), static_cast<unsigned>(count), PIPE_FREE(i));
            char* to = PIPE(i).base + PIPE_END(i);
            // Bytes that could not be read from the writer never enter the
            // pipe (the copy zero-filled them).
            unsigned left = static_cast<unsigned>(copy_from_user(to, buf, chars));
            unsigned moved = chars - left;
            i->i_size += moved;
            written += moved;
            buf += moved;
            count -= moved;
            if (left) {
                err = -EFAULT;
                PIPE(i).lock--;
                wake_up_interruptible(&PIPE(i).wait);
                goto out;
            }
        }
        PIPE(i).lock--;
        wake_up_interruptible(&PIPE(i).wait);
        free = 1;
    }
out:
    i->i_mtime = i->i_ctime = now();
    mark_inode_dirty(i);
    up(&i->i_atomic_write);
    down(&i->i_sem);
    return written ? written : err;
}

s64 pipe_lseek(file*, s64, int) { return -ESPIPE; }

ssize_t bad_pipe_r(file*, char*, size_t, s64*) { return -EBADF; }
ssize_t bad_pipe_w(file*, const char*, size_t, s64*) { return -EBADF; }

int pipe_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg)
{
    if (cmd != FIONREAD)
        return -EINVAL;
    int n = static_cast<int>(PIPE_SIZE(i));
    return copy_to_user(reinterpret_cast<void*>(arg), &n, sizeof(n)) ? -EFAULT : 0;
}

unsigned int pipe_poll(file* filp, poll_table_struct* wait)
{
    inode* i = filp->f_dentry->d_inode;
    poll_wait(filp, &PIPE(i).wait, wait);
    unsigned mask = PIPE_EMPTY(i) ? POLLOUT | POLLWRNORM : POLLIN | POLLRDNORM;
    if (!PIPE(i).writers)
        mask |= POLLHUP;
    if (!PIPE(i).readers)
        mask |= POLLERR;
    return mask;
}

// A FIFO's read end opened without writers: end of file and "writable"
// until data or a writer shows up, then an ordinary read end.
ssize_t connect_read(file* filp, char* buf, size_t count, s64* ppos)
{
    inode* i = filp->f_dentry->d_inode;
    if (PIPE_EMPTY(i) && !PIPE(i).writers)
        return 0;
    filp->f_op = &read_fifo_fops;
    return pipe_read(filp, buf, count, ppos);
}

unsigned int connect_poll(file* filp, poll_table_struct* wait)
{
    inode* i = filp->f_dentry->d_inode;
    poll_wait(filp, &PIPE(i).wait, wait);
    if (!PIPE_EMPTY(i)) {
        filp->f_op = &read_fifo_fops;
        return POLLIN | POLLRDNORM;
    }
    if (PIPE(i).writers)
        filp->f_op = &read_fifo_fops;
    return POLLOUT | POLLWRNORM;
}

namespace {

int pipe_release(inode* i)
{
    if (!PIPE(i).readers && !PIPE(i).writers) {
        if (PIPE(i).base) {
            free_page(reinterpret_cast<unsigned long>(PIPE(i).base));
            PIPE(i).base = nullptr;
        }
    }
    wake_up_interruptible(&PIPE(i).wait);
    return 0;
}

}  // namespace

int pipe_read_release(inode* i, file*)
{
    PIPE(i).readers--;
    return pipe_release(i);
}

int pipe_write_release(inode* i, file*)
{
    PIPE(i).writers--;
    return pipe_release(i);
}

int pipe_rdwr_release(inode* i, file* filp)
{
    if (filp->f_mode & FMODE_READ)
        PIPE(i).readers--;
    if (filp->f_mode & FMODE_WRITE)
        PIPE(i).writers--;
    return pipe_release(i);
}

int pipe_read_open(inode* i, file*)
{
    PIPE(i).readers++;
    return 0;
}

int pipe_write_open(inode* i, file*)
{
    PIPE(i).writers++;
    return 0;
}

int pipe_rdwr_open(inode* i, file* filp)
{
    if (filp->f_mode & FMODE_READ)
        PIPE(i).readers++;
    if (filp->f_mode & FMODE_WRITE)
        PIPE(i).writers++;
    return 0;
}

// llseek read write readdir poll ioctl mmap open close release; pipes and
// FIFOs have tables of their own with the same slots.
#define READ_FOPS {pipe_lseek, pipe_read, bad_pipe_w, nullptr, pipe_poll, pipe_ioctl, nullptr, \
                   pipe_read_open, nullptr, pipe_read_release}
#define WRITE_FOPS {pipe_lseek, bad_pipe_r, pipe_write, nullptr, pipe_poll, pipe_ioctl, nullptr, \
                    pipe_write_open, nullptr, pipe_write_release}
#define RDWR_FOPS {pipe_lseek, pipe_read, pipe_write, nullptr, pipe_poll, pipe_ioctl, nullptr, \
                   pipe_rdwr_open, nullptr, pipe_rdwr_release}
file_operations read_fifo_fops = READ_FOPS;
file_operations write_fifo_fops = WRITE_FOPS;
file_operations rdwr_fifo_fops = RDWR_FOPS;
file_operations read_pipe_fops = READ_FOPS;
file_operations write_pipe_fops = WRITE_FOPS;
file_operations rdwr_pipe_fops = RDWR_FOPS;
file_operations connecting_fifo_fops = {pipe_lseek, connect_read, bad_pipe_w, nullptr, connect_poll,
                                        pipe_ioctl, nullptr, pipe_read_open, nullptr, pipe_read_release};

inode_operations pipe_inode_operations = {&rdwr_pipe_fops};

namespace {

inode* get_pipe_inode()
{
    inode* i = get_empty_inode();
    if (!i)
        return nullptr;
    unsigned long page = __get_free_page(GFP_USER);
    if (!page) {
        iput(i);
        return nullptr;
    }
    PIPE(i).wait = nullptr;
    PIPE(i).base = reinterpret_cast<char*>(page);
    PIPE(i).start = PIPE(i).lock = 0;
    PIPE(i).rd_openers = PIPE(i).wr_openers = 0;
    PIPE(i).readers = PIPE(i).writers = 1;
    i->i_size = 0;
    i->i_op = &pipe_inode_operations;
    i->i_pipe = 1;
    // Dirty from birth: never put on a dirty list.
    i->i_state = I_DIRTY;
    i->i_mode = static_cast<unsigned short>(S_IFIFO | 0600);
    i->i_uid = static_cast<unsigned short>(current->fsuid);
    i->i_gid = static_cast<unsigned short>(current->fsgid);
    i->i_atime = i->i_mtime = i->i_ctime = now();
    i->i_blksize = PAGE_SIZE;
    return i;
}

}  // namespace

int do_pipe(int* fd)
{
    int error = -ENFILE;
    file* f1 = get_empty_filp();
    if (!f1)
        return error;
    file* f2 = get_empty_filp();
    if (!f2) {
        put_filp(f1);
        return error;
    }
    inode* i = get_pipe_inode();
    if (!i) {
        put_filp(f2);
        put_filp(f1);
        return error;
    }
    int i1 = get_unused_fd();
    if (i1 < 0) {
        error = i1;
        goto close_inode;
    }
    {
        int j = get_unused_fd();
        if (j < 0) {
            error = j;
            put_unused_fd(i1);
            goto close_inode;
        }
        error = -ENOMEM;
        dentry* d = d_alloc_root(i, nullptr);
        if (!d) {
            put_unused_fd(j);
            put_unused_fd(i1);
            goto close_inode;
        }
        // One reference per file.
        f1->f_dentry = f2->f_dentry = dget(d);
        f1->f_pos = f2->f_pos = 0;
        f1->f_flags = O_RDONLY;
        f1->f_op = &read_pipe_fops;
        f1->f_mode = FMODE_READ;
        f2->f_flags = O_WRONLY;
        f2->f_op = &write_pipe_fops;
        f2->f_mode = FMODE_WRITE;
        fd_install(i1, f1);
        fd_install(j, f2);
        fd[0] = i1;
        fd[1] = j;
        return 0;
    }
close_inode:
    free_page(reinterpret_cast<unsigned long>(PIPE(i).base));
    PIPE(i).base = nullptr;
    iput(i);
    put_filp(f2);
    put_filp(f1);
    return error;
}
