// Opening a FIFO: each side waits for the other unless it opens both
// ways or without blocking.
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/pipe.h>
#include <vemox/sched.h>
#include <vemox/wait.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

inline pipe_inode_info& PIPE(inode* i) { return i->u.pipe_i; }

void wait_for_zero(unsigned int* v, inode* i)
{
    while (*v)
        interruptible_sleep_on(&PIPE(i).wait);
}

}  // namespace

int fifo_open(inode* i, file* filp)
{
    int retval = 0;
    switch (filp->f_mode) {
    case FMODE_READ:
        filp->f_op = &connecting_fifo_fops;
        if (!PIPE(i).readers++)
            wake_up_interruptible(&PIPE(i).wait);
        if (!(filp->f_flags & O_NONBLOCK) && !PIPE(i).writers) {
            PIPE(i).rd_openers++;
            while (!PIPE(i).writers) {
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                interruptible_sleep_on(&PIPE(i).wait);
            }
            if (!--PIPE(i).rd_openers)
                wake_up_interruptible(&PIPE(i).wait);
        }
        wait_for_zero(&PIPE(i).wr_openers, i);
        if (PIPE(i).writers)
            filp->f_op = &read_fifo_fops;
        if (retval && !--PIPE(i).readers)
            wake_up_interruptible(&PIPE(i).wait);
        break;
    case FMODE_WRITE:
        if ((filp->f_flags & O_NONBLOCK) && !PIPE(i).readers) {
            retval = -ENXIO;
            break;
        }
        filp->f_op = &write_fifo_fops;
        if (!PIPE(i).writers++)
            wake_up_interruptible(&PIPE(i).wait);
        if (!PIPE(i).readers) {
            PIPE(i).wr_openers++;
            while (!PIPE(i).readers) {
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                interruptible_sleep_on(&PIPE(i).wait);
            }
            if (!--PIPE(i).wr_openers)
                wake_up_interruptible(&PIPE(i).wait);
        }
        wait_for_zero(&PIPE(i).rd_openers, i);
        if (retval && !--PIPE(i).writers)
            wake_up_interruptible(&PIPE(i).wait);
        break;
    case FMODE_READ | FMODE_WRITE:
        filp->f_op = &rdwr_fifo_fops;
        if (!PIPE(i).readers++)
            wake_up_interruptible(&PIPE(i).wait);
        wait_for_zero(&PIPE(i).wr_openers, i);
        if (!PIPE(i).writers++)
            wake_up_interruptible(&PIPE(i).wait);
        wait_for_zero(&PIPE(i).rd_openers, i);
        break;
    default:
        retval = -EINVAL;
    }
    if (retval || PIPE(i).base)
        return retval;
    unsigned long page = __get_free_page(GFP_KERNEL);
    if (PIPE(i).base) {
        // Another opener installed one while the allocation slept.
        if (page)
            free_page(page);
        return 0;
    }
    if (!page) {
        // The open fails, so no release will give back the side it took.
        if ((filp->f_mode & FMODE_READ) && !--PIPE(i).readers)
            wake_up_interruptible(&PIPE(i).wait);
        if ((filp->f_mode & FMODE_WRITE) && !--PIPE(i).writers)
            wake_up_interruptible(&PIPE(i).wait);
        return -ENOMEM;
    }
    PIPE(i).lock = 0;
    PIPE(i).start = 0;
    i->i_size = 0;
    PIPE(i).base = reinterpret_cast<char*>(page);
    return 0;
}

// open only: the others come from the table fifo_open picks.
file_operations def_fifo_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fifo_open};

inode_operations fifo_inode_operations = {&def_fifo_fops};

void init_fifo(inode* i)
{
    i->i_op = &fifo_inode_operations;
    PIPE(i).lock = 0;
    PIPE(i).base = nullptr;
    PIPE(i).start = 0;
    PIPE(i).rd_openers = PIPE(i).wr_openers = 0;
    PIPE(i).readers = PIPE(i).writers = 0;
    PIPE(i).wait = nullptr;
    i->i_size = 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(def_fifo_fops);
EXPORT_SYMBOL(init_fifo);
}  // namespace
