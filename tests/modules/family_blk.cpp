// A block driver: major 60 while the module is loaded. Its request routine
// answers every read with a pattern of the sector number and ends each
// request with the block layer's completion calls; the start routine queues
// one buffer with make_request and checks what comes back.
#include <vemox/module.h>
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(register_blkdev);
VERSIONED(unregister_blkdev);
VERSIONED(blk_dev);
VERSIONED(make_request);
VERSIONED(end_that_request_first);
VERSIONED(end_that_request_last);
VERSIONED(getblk);
VERSIONED(__wait_on_buffer);
VERSIONED(__brelse);
VERSIONED(__invalidate_buffers);
VERSIONED(printk);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr int MAJOR_NR = 60;
constexpr int BLOCK = 5;

file_operations fops = {};
int reads;

unsigned char pattern(unsigned long sector, int i) { return (unsigned char)(sector * 7 + i); }

// Called with io_request_lock held: every queued request is answered at
// once, buffer by buffer, and ended as the kernel's own drivers end theirs.
void do_request()
{
    blk_queue* q = &blk_dev[MAJOR_NR];
    while (request* req = q->current_request) {
        unsigned long count = req->current_nr_sectors;
        if (req->cmd == READ) {
            for (unsigned i = 0; i < count << 9; i++)
                req->buffer[i] = char(pattern(req->sector, int(i)));
            reads++;
        }
        req->sector += count;
        req->nr_sectors -= count;
        if (!end_that_request_first(req, 1, "family_blk")) {
            q->current_request = req->next;
            end_that_request_last(req);
        }
    }
}

}  // namespace

int vemox_module_init()
{
    if (int err = register_blkdev(MAJOR_NR, "family_blk", &fops))
        return err < 0 ? err : -EBUSY;
    blk_dev[MAJOR_NR].request_fn = do_request;

    kdev_t dev = MKDEV(MAJOR_NR, 0);
    buffer_head* bh = getblk(dev, BLOCK, 1024);
    if (!bh) {
        vemox_module_cleanup();
        return -ENOMEM;
    }
    // Its real place, as the block layer would give it; make_request
    // locks the buffer itself.
    __atomic_fetch_and(&bh->b_state, ~(1ul << BH_Uptodate), __ATOMIC_SEQ_CST);
    bh->b_rdev = dev;
    bh->b_rsector = BLOCK * 2;
    make_request(MAJOR_NR, READ, bh);
    wait_on_buffer(bh);
    bool ok = buffer_uptodate(bh) && reads == 1;
    for (int i = 0; ok && i < 1024; i++)
        ok = (unsigned char)bh->b_data[i] == pattern(BLOCK * 2, i);
    __brelse(bh);
    if (!ok) {
        printk("family_blk: the queued buffer did not come back with the driver's data\n");
        vemox_module_cleanup();
        return -EIO;
    }
    printk("family_blk: one buffer read through make_request\n");
    return 0;
}

void vemox_module_cleanup()
{
    __invalidate_buffers(MKDEV(MAJOR_NR, 0), 1);
    blk_dev[MAJOR_NR].request_fn = nullptr;
    unregister_blkdev(MAJOR_NR, "family_blk");
}
