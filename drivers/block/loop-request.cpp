// The loop device's request function. A write is done at once through the
// backing device's buffer cache. A read takes two passes: the first looks
// its backing buffers up and starts reading those not yet in memory, then
// parks the request; the "loopd" thread later waits for them, runs the
// transfer and ends the request. The block layer hands the loop device one
// buffer per request (it never merges them), so a request's current sector
// count is its whole length.
//
// The request function sleeps with interrupts enabled: that holds only in
// the uniprocessor build this driver is part of.
#include "loop-internal.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

// The most pieces one request can have: a page-sized buffer over backing
// blocks of 512 bytes, one more when the data offset splits them.
constexpr int LO_MAX_PIECES = int(PAGE_SIZE / 512) + 1;
// Buffers whose reading the first pass starts at once.
constexpr int LO_MAX_READS = 64;

// What the first pass of a read leaves for the second: the buffers it holds
// (a null for a hole), one per piece, and where the first piece starts.
struct lo_pending_read {
    int npieces;
    int block;   // of the first piece, in the backing object
    int offset;
    int blksize;
    buffer_head* bh[LO_MAX_PIECES];
};
lo_pending_read pending_reads[NR_REQUEST];

// Reads whose first pass is done: pushed at the head, taken from the tail.
request* async_queue;
waitqueue* loopd_wait;
waitqueue* loopd_done_wait;

lo_pending_read* pending_of(request* req) { return &pending_reads[req - all_requests]; }

void release_pending(lo_pending_read* p)
{
    for (int i = 0; i < p->npieces; i++) {
        brelse(p->bh[i]);
        p->bh[i] = nullptr;
    }
    p->npieces = 0;
}

// Ends a request taken off the queue. Interrupts are off.
void lo_end_request(request* req, int uptodate)
{
    blk_queue* q = &blk_dev[LOOP_MAJOR];
    req->next = q->current_request;
    q->current_request = req;
    if (!end_that_request_first(req, uptodate, "loop")) {
        q->current_request = req->next;
        end_that_request_last(req);
    }
}

inode* backing_inode(loop_device* lo) { return lo->lo_dentry->d_inode; }

// The device block holding block `block` of the backing object; 0 is a
// hole, but only in a file: on a block device block 0 is a block.
int lo_map(loop_device* lo, int block)
{
    if (!(lo->lo_flags & LO_FLAGS_DO_BMAP))
        return block;
    return bmap(backing_inode(lo), block);
}

bool lo_hole(loop_device* lo, int real) { return !real && (lo->lo_flags & LO_FLAGS_DO_BMAP); }

// Gives a hole of the backing file its block by writing one zero byte at
// the block's start through the private file. 1 on success.
int create_missing_block(loop_device* lo, int block, int blksize)
{
    file* f = lo->lo_backing_file;
    if (!f) {
        printk(KERN_WARNING "loop: cannot create block - no backing file\n");
        return 0;
    }
    if (!f->f_op) {
        printk(KERN_WARNING "loop: cannot create block - no file ops\n");
        return 0;
    }
    if (!f->f_op->write) {
        printk(KERN_WARNING "loop: cannot create block - file not writeable\n");
        return 0;
    }
    s64 pos = s64(block) * blksize;
    if (f->f_op->llseek) {
        f->f_op->llseek(f, pos, 0);
    } else if (f->f_pos != pos) {
        f->f_pos = pos;
        f->f_reada = 0;
        f->f_version = ++global_event;
    }
    inode* i = f->f_dentry->d_inode;
    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    down(&i->i_sem);
    char zero = 0;
    ssize_t ret = f->f_op->write(f, &zero, 1, &f->f_pos);
    up(&i->i_sem);
    set_fs(fs);
    if (ret < 0) {
        printk(KERN_WARNING "loop: cannot create block - FS write failed: code %d\n", int(ret));
        return 0;
    }
    return 1;
}

// The first pass of one request, with interrupts on and lo_sem held.
// Returns 1 when the request is done (a write) or parked (a read), 0 when it
// failed; on failure it holds no buffer of the request.
int lo_first_pass(loop_device* lo, request* req)
{
    int blksize = block_size_of(lo->lo_device);
    loop_position pos = loop_start_position(req->sector, blksize, lo->lo_offset);
    int len = int(req->current_nr_sectors << 9);
    char* dest = req->buffer;
    bool reading = req->cmd == READ;
    lo_pending_read* p = pending_of(req);
    p->npieces = 0;
    p->block = pos.block;
    p->offset = pos.offset;
    p->blksize = blksize;
    buffer_head* to_read[LO_MAX_READS];
    int nread = 0;

    for (int block = pos.block, offset = pos.offset; len > 0; block++, offset = 0) {
        int size = blksize - offset < len ? blksize - offset : len;
        int real = lo_map(lo, block);
        buffer_head* bh = nullptr;
        if (lo_hole(lo, real) && reading)
            goto next;  // the second pass gives zeros
        if (lo_hole(lo, real)) {
            if (!create_missing_block(lo, block, blksize))
                goto fail;
            real = lo_map(lo, block);
            if (lo_hole(lo, real))
                goto fail;
        }
        bh = getblk(lo->lo_device, real, blksize);
        if (!bh) {
            printk(KERN_ERR "loop: device %s: getblk(-, %d, %d) returned NULL", kdevname(lo->lo_device), real,
                   blksize);
            goto fail;
        }
        if (reading) {
            if (p->npieces >= LO_MAX_PIECES) {
                brelse(bh);
                goto fail;
            }
            p->bh[p->npieces++] = bh;
            if (!buffer_uptodate(bh) && nread < LO_MAX_READS)
                to_read[nread++] = bh;
            goto advance;
        }
        if (!buffer_uptodate(bh) && !(offset == 0 && size >= blksize)) {
            ll_rw_block(READ, 1, &bh);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                brelse(bh);
                goto fail;
            }
        }
        if (lo->transfer(lo, WRITE, bh->b_data + offset, dest, size, block)) {
            printk(KERN_ERR "loop: transfer error block %d\n", block);
            brelse(bh);
            goto fail;
        }
        mark_buffer_uptodate(bh, 1);
        up(&lo->lo_sem);
        mark_buffer_dirty(bh, 0);
        down(&lo->lo_sem);
        brelse(bh);
        goto advance;
    next:
        if (reading) {
            if (p->npieces >= LO_MAX_PIECES)
                goto fail;
            p->bh[p->npieces++] = nullptr;
        }
    advance:
        dest += size;
        len -= size;
    }
    if (nread)
        ll_rw_block(READ, nread, to_read);
    return 1;
fail:
    release_pending(p);
    return 0;
}

// The second pass of a parked read, with interrupts on and lo_sem held.
// Lets go of every buffer the first pass kept, whatever the outcome.
int lo_second_pass(loop_device* lo, request* req)
{
    lo_pending_read* p = pending_of(req);
    int len = int(req->current_nr_sectors << 9);
    char* dest = req->buffer;
    int ok = 1;
    // Transfers see the block of the backing object, as on writes, so that
    // a coding that depends on it reads back what it wrote.
    int block = p->block;
    for (int i = 0, offset = p->offset; i < p->npieces && len > 0; i++, offset = 0, block++) {
        int size = p->blksize - offset < len ? p->blksize - offset : len;
        buffer_head* bh = p->bh[i];
        if (!bh) {
            memset(dest, 0, size_t(size));
        } else {
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh) || !lo->transfer) {
                ok = 0;
                break;
            }
            if (lo->transfer(lo, READ, bh->b_data + offset, dest, size, block)) {
                printk(KERN_ERR "loop: transfer error block %d\n", block);
                ok = 0;
                break;
            }
        }
        dest += size;
        len -= size;
    }
    release_pending(p);
    return ok;
}

// Takes the next request of a pass off its list. Interrupts are off.
request* lo_next_request(int second)
{
    if (second) {
        request** link = &async_queue;
        if (!*link)
            return nullptr;
        while ((*link)->next)
            link = &(*link)->next;
        request* req = *link;
        *link = nullptr;
        return req;
    }
    blk_queue* q = &blk_dev[LOOP_MAJOR];
    request* req = q->current_request;
    if (!req || req == &q->plug)
        return nullptr;
    if (MAJOR(req->rq_dev) != unsigned(LOOP_MAJOR))
        panic("loop: request list destroyed");
    if (req->bh && !buffer_locked(req->bh))
        panic("loop: block not locked");
    q->current_request = req->next;
    return req;
}

// Runs one pass over its requests. Entered and left with interrupts off.
void __do_lo_request(int second)
{
    for (;;) {
        request* req = lo_next_request(second);
        if (!req)
            return;
        unsigned minor = MINOR(req->rq_dev);
        loop_device* lo = minor < unsigned(MAX_LOOP) ? &loop_dev[minor] : nullptr;
        bool usable = lo && lo->lo_dentry && lo->transfer;
        if (usable && req->cmd == WRITE && (lo->lo_flags & LO_FLAGS_READ_ONLY))
            usable = false;
        if (usable && req->cmd != READ && req->cmd != WRITE) {
            printk(KERN_ERR "unknown loop device command (%d)?!?", req->cmd);
            usable = false;
        }
        if (!usable) {
            if (second)
                release_pending(pending_of(req));
            lo_end_request(req, 0);
            continue;
        }
        __sti();
        down(&lo->lo_sem);
        int ok;
        if (second)
            ok = lo_second_pass(lo, req);
        else if (!lo->lo_dentry || !lo->transfer)
            ok = 0;  // unbound while this request waited for the device
        else
            ok = lo_first_pass(lo, req);
        __cli();
        if (ok && !second && req->cmd == READ) {
            req->next = async_queue;
            async_queue = req;
        } else {
            lo_end_request(req, ok);
        }
        up(&lo->lo_sem);
    }
}

int loopd(void*)
{
    strcpy(current->comm, "loopd");
    for (;;) {
        __cli();
        __do_lo_request(1);
        waitqueue wait = {current, nullptr};
        add_wait_queue(&loopd_wait, &wait);
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!async_queue) {
            __sti();
            wake_up(&loopd_done_wait);
            schedule();
        }
        remove_wait_queue(&loopd_wait, &wait);
        set_current_state(TASK_RUNNING);
    }
    return 0;
}

}  // namespace

void loop_wait_second_passes(loop_device* lo)
{
    while (async_queue) {
        waitqueue wait = {current, nullptr};
        add_wait_queue(&loopd_done_wait, &wait);
        set_current_state(TASK_UNINTERRUPTIBLE);
        up(&lo->lo_sem);
        __sti();
        schedule();
        remove_wait_queue(&loopd_done_wait, &wait);
        set_current_state(TASK_RUNNING);
        down(&lo->lo_sem);
        __cli();
    }
}

void do_lo_request()
{
    __do_lo_request(0);
    wake_up(&loopd_wait);
    wake_up(&loopd_done_wait);
}

void loop_start_loopd()
{
    // Shares file-system context, descriptors and signal handlers with init.
    kernel_thread(loopd, nullptr, 0xe00);
}
