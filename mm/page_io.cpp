// Swap I/O: one page to or from one slot, through the block I/O of pages.
// A partition slot is one 4096-byte block of the device; a file slot is
// mapped block by block through its file system. A swap-cache transfer
// holds the slot's lock bit, which completion releases.
#include <vemox/swap.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <vemox/pagemap.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/tqueue.h>
#include <asm/bitops.h>
#include <vemox/export.h>

extern "C" {
int nr_async_pages;
}

namespace {

waitqueue* lock_queue;

// The large-memory build names its subsystem in this message.
constexpr const char* entry_mismatch = config::bigmem ? "VM: swap entry mismatch" : "swap entry mismatch";

inline page* page_of(unsigned long addr) { return mem_map + MAP_NR(addr); }

void unlock_slot(swap_area* p, unsigned long offset)
{
    if (!test_and_clear_bit(int(offset), p->lock_map))
        printk("swap_after_unlock_page: lock already cleared\n");
    wake_up(&lock_queue);
}

// The page of a transfer that will not happen, when the caller locked it
// for the transfer: unlocked with the error mark, so that its waiters wake
// (they sleep where no kill wakes them) and a read's page is never taken
// for the slot's data. A write's page still holds its data.
void fail_page(int rw, page* pg)
{
    if (!PageLocked(pg))
        return;
    if (rw)
        set_page_bit(PG_uptodate, pg);
    else
        set_page_bit(PG_error, pg);
    clear_page_bit(PG_locked, pg);
    wake_up(&pg->wait);
}

// A transfer given up after the slot lock: the lock and the transfer's use
// go back, and the page fails.
void abandon(int rw, swap_area* p, unsigned long offset, page* pg, bool slot_locked, bool use_taken)
{
    if (slot_locked)
        unlock_slot(p, offset);
    fail_page(rw, pg);
    if (use_taken)
        __free_pages(pg, 0);
}

}  // namespace

void rw_swap_page_base(int rw, unsigned long entry, page* pg, int wait)
{
    // Each check below refuses the transfer before it began; the page,
    // locked for it, fails. An entry whose area went away while its
    // reader slept (swapoff takes the slots back) ends here.
    unsigned long type = SWP_TYPE(entry);
    if (type >= static_cast<unsigned long>(nr_swapfiles)) {
        printk("Internal error: bad swap-device\n");
        fail_page(rw, pg);
        return;
    }
    if (nr_async_pages > pager_daemon[2])
        wait = 1;
    swap_area* p = &swap_info[type];
    unsigned long offset = SWP_OFFSET(entry);
    if (offset >= p->slots) {
        printk("rw_swap_page: weirdness\n");
        fail_page(rw, pg);
        return;
    }
    if (p->use_map && !p->use_map[offset]) {
        printk(KERN_ERR "rw_swap_page: Trying to %s unallocated swap (%08lx)\n", rw ? "write" : "read", entry);
        fail_page(rw, pg);
        return;
    }
    if (!(p->flags & SWP_USED)) {
        printk(KERN_ERR "rw_swap_page: Trying to swap to unused swap-device\n");
        fail_page(rw, pg);
        return;
    }
    if (!PageLocked(pg)) {
        printk(KERN_ERR "VM: swap page is unlocked\n");
        return;
    }

    bool cache_page = PageSwapCache(pg);
    if (cache_page) {
        if (test_and_set_bit(int(offset), p->lock_map)) {
            // Completion clears the bit from an interrupt: test again after
            // joining the queue so that its wake-up is not missed.
            task_struct* tsk = current;
            waitqueue wait = {tsk, nullptr};
            add_wait_queue(&lock_queue, &wait);
            for (;;) {
                set_task_state(tsk, TASK_UNINTERRUPTIBLE);
                if (!test_and_set_bit(int(offset), p->lock_map))
                    break;
                run_task_queue(&tq_disk);
                schedule();
            }
            tsk->state = TASK_RUNNING;
            remove_wait_queue(&lock_queue, &wait);
        }
        if (pg->offset != entry) {
            printk("%s", entry_mismatch);
            abandon(rw, p, offset, pg, true, false);
            return;
        }
    }
    if (rw == 0) {
        clear_page_bit(PG_uptodate, pg);
        kstat.pswpin++;
    } else {
        kstat.pswpout++;
    }
    page_count_inc(pg);

    int zones[PAGE_SIZE / 512];
    int zones_used;
    int block_size;
    kdev_t dev;
    if (p->device) {
        zones[0] = int(offset);
        zones_used = 1;
        block_size = PAGE_SIZE;
        dev = p->device;
    } else if (p->file) {
        inode* swapf = p->file->d_inode;
        dev = swapf->i_dev;
        if (!swapf->i_op->bmap && swapf->i_op->smap) {
            block_size = 512;
            zones_used = PAGE_SIZE / 512;
            for (int j = 0; j < zones_used; j++)
                zones[j] = swapf->i_op->smap(swapf, int(offset * 8 + j));
        } else {
            block_size = int(swapf->i_sb->s_blocksize);
            zones_used = PAGE_SIZE / block_size;
            int block = int(offset << (PAGE_SHIFT - swapf->i_sb->s_blocksize_bits));
            for (int j = 0; j < zones_used; j++)
                zones[j] = bmap(swapf, block++);
        }
        for (int j = 0; j < zones_used; j++) {
            if (!zones[j]) {
                printk("rw_swap_page: bad swap file\n");
                abandon(rw, p, offset, pg, cache_page, true);
                return;
            }
        }
    } else {
        printk(KERN_ERR "rw_swap_page: no swap file or device\n");
        abandon(rw, p, offset, pg, cache_page, true);
        return;
    }

    if (!wait) {
        set_page_bit(PG_decr_after, pg);
        asm volatile("lock; incl %0" : "+m"(nr_async_pages) : : "memory");
    }
    if (cache_page)
        set_page_bit(PG_swap_unlock_after, pg);
    set_page_bit(PG_free_after, pg);
    brw_page(rw, pg, dev, zones, block_size, 0);
    if (wait) {
        if (PageLocked(pg))
            __wait_on_page(pg);
        if (pg->count == 0)
            printk(KERN_ERR "rw_swap_page: page unused while waiting!\n");
    }
}

void rw_swap_page(int rw, unsigned long entry, char* buf, int wait)
{
    page* pg = page_of(reinterpret_cast<unsigned long>(buf));
    if (pg->inode && pg->inode != &swapper_inode)
        panic("Tried to swap a non-swapper page");
    if (!PageSwapCache(pg)) {
        printk("VM: swap page is not in swap cache\n");
        fail_page(rw, pg);
        return;
    }
    if (pg->offset != entry) {
        printk("%s", entry_mismatch);
        fail_page(rw, pg);
        return;
    }
    rw_swap_page_base(rw, entry, pg, wait);
}

void rw_swap_page_nocache(int rw, unsigned long entry, char* buf)
{
    page* pg = page_of(reinterpret_cast<unsigned long>(buf));
    wait_on_page(pg);
    set_page_bit(PG_locked, pg);
    if (PageSwapCache(pg) || pg->inode) {
        printk(PageSwapCache(pg) ? "VM: read_swap_page: page already in swap cache!\n"
                                 : "VM: read_swap_page: page already in page cache!\n");
        clear_page_bit(PG_locked, pg);
        wake_up(&pg->wait);
        return;
    }
    set_page_bit(PG_swap_cache, pg);
    pg->inode = &swapper_inode;
    pg->offset = entry;
    page_count_inc(pg);
    rw_swap_page(rw, entry, buf, 1);
    __free_pages(pg, 0);
    pg->inode = nullptr;
    clear_page_bit(PG_swap_cache, pg);
}

void swap_after_unlock_page(unsigned long entry)
{
    unsigned long type = SWP_TYPE(entry);
    if (type >= static_cast<unsigned long>(nr_swapfiles)) {
        printk("swap_after_unlock_page: bad swap-device\n");
        return;
    }
    swap_area* p = &swap_info[type];
    unsigned long offset = SWP_OFFSET(entry);
    if (offset >= p->slots) {
        printk("swap_after_unlock_page: weirdness\n");
        return;
    }
    unlock_slot(p, offset);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(nr_async_pages);
}  // namespace
