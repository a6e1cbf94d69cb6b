// The buffer cache: disk blocks of block devices held in whole pages, one
// buffer_head per block, found by (device, block) through a hash and aged
// on three lists (CLEAN, LOCKED, DIRTY); free buffers sit on a list per
// size. Also the flush threads "kflushd" and "kupdate", the sync calls and
// block I/O of whole pages.
//
// Locking: everything under the big kernel lock, except the completion
// routines, which run in driver interrupts and only change state bits, wake
// waiters and hand heads back through reuse_list under reuse_list_lock. An
// interrupt's "global" cli is only a local one, so that lock is what keeps
// a completion's push and the pool's take on two processors apart. Functions
// that sleep (__wait_on_buffer, refill_freelist, async create_buffers) let
// the lists change: scans re-check.
#include <vemox/blkdev.h>
#include <vemox/guards.h>
#include <vemox/pagemap.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/genhd.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/quota.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <vemox/tqueue.h>
#include <asm/entry_deps.h>
#include <asm/hardirq.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>
#include "file_calls.h"

static constexpr int NR_SIZES = 7;
static constexpr int MAX_UNUSED_BUFFERS = 36;  // idle heads kept at most
static constexpr int NR_RESERVED = 16;         // heads kept for page I/O
static constexpr int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

static const char buffersize_index[65] = {
    -1, 0,  1,  -1, 2,  -1, -1, -1, 3,  -1, -1, -1, -1, -1, -1, -1, 4,  -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 5,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 6};
#define BUFSIZE_INDEX(size) static_cast<int>(buffersize_index[static_cast<int>((size) >> 9)])

buffer_head** hash_table;
unsigned int bh_hash_mask, bh_hash_shift;
static buffer_head* lru_list[NR_LIST];
static buffer_head* free_list[NR_SIZES];
static int nr_buffers_type[NR_LIST];
static const char* const buf_types[NR_LIST] = {"CLEAN", "LOCKED", "DIRTY"};

extern "C" {
int nr_buffers;
int nr_hashed_buffers;
long buffermem;
}
static buffer_head* unused_list;
static int nr_unused_buffer_heads;
static buffer_head* reuse_list;  // heads handed back from interrupts
static spinlock_t reuse_list_lock = SPIN_LOCK_UNLOCKED;
static int nr_buffer_heads;
static waitqueue* buffer_wait;
static kmem_cache* bh_cachep;

// The flush tunables: percentage dirty, buffers per pass, two unread,
// kupdate period, data age, super-block age, two unread.
extern "C" {
int bdf_prm[9] = {40, 500, 64, 256, 500, 3000, 500, 1884, 2};
int bdflush_min[9] = {0, 10, 5, 25, 0, 100, 100, 1, 1};
int bdflush_max[9] = {100, 5000, 2000, 2000, 6000, 60000, 60000, 2047, 5};
}
#define nfract bdf_prm[0]
#define ndirty bdf_prm[1]
#define interval bdf_prm[4]
#define age_buffer bdf_prm[5]
#define age_super bdf_prm[6]

static task_struct* bdflush_tsk;
static waitqueue* bdflush_wait;
static waitqueue* bdflush_done;


static inline page* page_of(const void* addr) { return mem_map + MAP_NR(reinterpret_cast<unsigned long>(addr)); }

// ---------------------------------------------------------------------------
// Hash and lists.

// Shift counts here go negative for small tables; the hash means them
// modulo 32, as the processor takes them, so they are reduced explicitly.
static inline unsigned int shl(unsigned int v, int n) { return v << (n & 31); }

unsigned int buffer_hashfn(kdev_t dev, unsigned int block)
{
    int s = static_cast<int>(bh_hash_shift);
    unsigned int d = dev;
    unsigned int h = (shl(d, s - 6) ^ shl(d, s - 9)) ^
                     (shl(block, s - 6) ^ static_cast<unsigned int>(static_cast<int>(block) >> 13) ^
                      shl(block, s - 12));
    return h & bh_hash_mask;
}
#define hash(dev, block) hash_table[buffer_hashfn(dev, block)]

static void insert_into_queues(buffer_head* bh)
{
    if (bh->b_dev == B_FREE)
        panic("B_FREE inserted into queues");
    buffer_head** bhp = &lru_list[bh->b_list];
    if (!*bhp) {
        *bhp = bh;
        bh->b_prev_free = bh;
    }
    if (bh->b_next_free)
        panic("VFS: buffer LRU pointers corrupted");
    bh->b_next_free = *bhp;
    bh->b_prev_free = (*bhp)->b_prev_free;
    (*bhp)->b_prev_free->b_next_free = bh;
    (*bhp)->b_prev_free = bh;
    nr_buffers_type[bh->b_list]++;

    bh->b_next = nullptr;
    bh->b_pprev = nullptr;
    if (bh->b_dev) {
        buffer_head** head = &hash(bh->b_dev, bh->b_blocknr);
        if ((bh->b_next = *head) != nullptr)
            bh->b_next->b_pprev = &bh->b_next;
        *head = bh;
        bh->b_pprev = head;
        nr_hashed_buffers++;
    }
}

static void remove_from_lru_list(buffer_head* bh)
{
    if (!bh->b_prev_free || !bh->b_next_free)
        panic("VFS: LRU block list corrupted");
    if (bh->b_dev == B_FREE)
        panic("LRU list corrupted");
    bh->b_prev_free->b_next_free = bh->b_next_free;
    bh->b_next_free->b_prev_free = bh->b_prev_free;
    if (lru_list[bh->b_list] == bh)
        lru_list[bh->b_list] = bh->b_next_free;
    if (lru_list[bh->b_list] == bh)
        lru_list[bh->b_list] = nullptr;
    bh->b_next_free = bh->b_prev_free = nullptr;
}

static void remove_from_free_list(buffer_head* bh)
{
    int isize = BUFSIZE_INDEX(bh->b_size);
    if (!bh->b_prev_free || !bh->b_next_free)
        panic("VFS: Free block list corrupted");
    if (!free_list[isize])
        panic("Free list empty");
    if (bh->b_next_free == bh) {
        free_list[isize] = nullptr;
    } else {
        bh->b_prev_free->b_next_free = bh->b_next_free;
        bh->b_next_free->b_prev_free = bh->b_prev_free;
        if (free_list[isize] == bh)
            free_list[isize] = bh->b_next_free;
    }
    bh->b_next_free = bh->b_prev_free = nullptr;
}

static void remove_from_queues(buffer_head* bh)
{
    if (bh->b_dev == B_FREE) {
        remove_from_free_list(bh);
        return;
    }
    nr_buffers_type[bh->b_list]--;
    if (bh->b_pprev) {
        if (bh->b_next)
            bh->b_next->b_pprev = bh->b_pprev;
        *bh->b_pprev = bh->b_next;
        bh->b_pprev = nullptr;
        nr_hashed_buffers--;
    }
    remove_from_lru_list(bh);
}

static void put_last_free(buffer_head* bh)
{
    if (bh) {
        bh->b_count = 0;
        bh->b_state = 0;
        remove_from_queues(bh);
        bh->b_dev = B_FREE;
        buffer_head** bhp = &free_list[BUFSIZE_INDEX(bh->b_size)];
        if (!*bhp) {
            *bhp = bh;
            bh->b_prev_free = bh;
        }
        bh->b_next_free = *bhp;
        bh->b_prev_free = (*bhp)->b_prev_free;
        (*bhp)->b_prev_free->b_next_free = bh;
        (*bhp)->b_prev_free = bh;
    }
}

extern "C" buffer_head* find_buffer(kdev_t dev, int block, int size)
{
    for (buffer_head* tmp = hash(dev, block); tmp; tmp = tmp->b_next) {
        if (tmp->b_blocknr == static_cast<unsigned long>(block) && tmp->b_size == static_cast<unsigned long>(size) &&
            tmp->b_dev == dev)
            return tmp;
    }
    return nullptr;
}

extern "C" buffer_head* get_hash_table(kdev_t dev, int block, int size)
{
    buffer_head* bh = find_buffer(dev, block, size);
    if (bh)
        bh->b_count++;
    return bh;
}

// ---------------------------------------------------------------------------
// Waiting, ages and refiling.

extern "C" void __wait_on_buffer(buffer_head* bh)
{
    task_struct* tsk = current;
    waitqueue wait = {tsk, nullptr};
    bh->b_count++;
    add_wait_queue(&bh->b_wait, &wait);
    for (;;) {
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        run_task_queue(&tq_disk);
        if (!buffer_locked(bh))
            break;
        schedule();
    }
    tsk->state = TASK_RUNNING;
    remove_wait_queue(&bh->b_wait, &wait);
    bh->b_count--;
}

extern "C" void set_writetime(buffer_head* bh, int flag)
{
    if (buffer_dirty(bh)) {
        unsigned long newtime = jiffies + (flag ? age_super : age_buffer);
        if (!bh->b_flushtime || bh->b_flushtime > newtime)
            bh->b_flushtime = newtime;
    } else {
        bh->b_flushtime = 0;
    }
}

extern "C" void refile_buffer(buffer_head* bh)
{
    if (bh->b_dev == B_FREE) {
        printk("Attempt to refile free buffer\n");
        return;
    }
    unsigned int dispose = BUF_CLEAN;
    if (buffer_dirty(bh))
        dispose = BUF_DIRTY;
    else if (buffer_locked(bh))
        dispose = BUF_LOCKED;
    if (dispose != bh->b_list) {
        remove_from_queues(bh);
        bh->b_list = dispose;
        insert_into_queues(bh);
        if (dispose == BUF_DIRTY) {
            if (nr_buffers_type[BUF_DIRTY] > nr_buffers * nfract / 100)
                wakeup_bdflush(1);
            // The loop device writes through another file system's buffers.
            if (MAJOR(bh->b_dev) == 7 && 2 * nr_buffers_type[BUF_DIRTY] > nr_buffers)
                wakeup_bdflush(1);
        }
    }
}

extern "C" void __brelse(buffer_head* bh)
{
    set_writetime(bh, 0);
    refile_buffer(bh);
    if (bh->b_data)
        set_page_bit(PG_referenced, page_of(bh->b_data));
    if (bh->b_count) {
        bh->b_count--;
        return;
    }
    printk("VFS: brelse: Trying to free free buffer\n");
}

extern "C" void __bforget(buffer_head* bh)
{
    if (bh->b_count == 1 && !buffer_locked(bh)) {
        put_last_free(bh);
        return;
    }
    __brelse(bh);
}

extern "C" void init_buffer(buffer_head* bh, kdev_t dev, int block, void (*handler)(buffer_head*, int),
                            void* dev_id)
{
    bh->b_count = 1;
    bh->b_list = BUF_CLEAN;
    bh->b_flushtime = 0;
    bh->b_dev = dev;
    bh->b_blocknr = block;
    bh->b_end_io = handler;
    bh->b_dev_id = dev_id;
}

// ---------------------------------------------------------------------------
// Buffer heads and buffer pages.

static void put_unused_buffer_head(buffer_head* bh)
{
    if (nr_unused_buffer_heads >= MAX_UNUSED_BUFFERS) {
        nr_buffer_heads--;
        kmem_cache_free(bh_cachep, bh);
        return;
    }
    memset(bh, 0, sizeof(*bh));
    nr_unused_buffer_heads++;
    bh->b_next_free = unused_list;
    unused_list = bh;
}

// Moves the heads interrupts handed back into the pool.
static void recover_reusable_buffer_heads()
{
    buffer_head* head;
    {
        irq_spin_guard g(reuse_list_lock);
        head = reuse_list;
        reuse_list = nullptr;
    }
    while (head) {
        buffer_head* bh = head;
        head = head->b_next_free;
        put_unused_buffer_head(bh);
    }
}

buffer_head* get_unused_buffer_head(int async)
{
    recover_reusable_buffer_heads();
    if (nr_unused_buffer_heads > NR_RESERVED) {
        buffer_head* bh = unused_list;
        unused_list = bh->b_next_free;
        nr_unused_buffer_heads--;
        return bh;
    }
    buffer_head* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, GFP_BUFFER));
    if (bh) {
        memset(bh, 0, sizeof(*bh));
        nr_buffer_heads++;
        return bh;
    }
    // The last heads are kept for page I/O, which must not fail.
    if (async && unused_list) {
        bh = unused_list;
        unused_list = bh->b_next_free;
        nr_unused_buffer_heads--;
        return bh;
    }
    return nullptr;
}

static buffer_head* create_buffers(unsigned long page_addr, unsigned long size, int async)
{
    for (;;) {
        buffer_head* head = nullptr;
        bool missing = false;
        for (long offset = PAGE_SIZE - size; offset >= 0; offset -= size) {
            buffer_head* bh = get_unused_buffer_head(async);
            if (!bh) {
                missing = true;
                break;
            }
            bh->b_dev = B_FREE;
            bh->b_this_page = head;
            head = bh;
            bh->b_state = 0;
            bh->b_next_free = nullptr;
            bh->b_count = 0;
            bh->b_size = size;
            bh->b_data = reinterpret_cast<char*>(page_addr + offset);
            bh->b_list = BUF_CLEAN;
        }
        if (!missing)
            return head;
        while (head) {
            buffer_head* bh = head;
            head = head->b_this_page;
            put_unused_buffer_head(bh);
        }
        wake_up(&buffer_wait);
        if (!async)
            return nullptr;
        // Page I/O may not fail: wait for heads to come back from I/O.
        run_task_queue(&tq_disk);
        task_struct* tsk = current;
        waitqueue wait = {tsk, nullptr};
        add_wait_queue(&buffer_wait, &wait);
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        int before = nr_unused_buffer_heads;
        recover_reusable_buffer_heads();
        if (nr_unused_buffer_heads == before)
            schedule();
        remove_wait_queue(&buffer_wait, &wait);
        tsk->state = TASK_RUNNING;
    }
}

extern "C" int grow_buffers(int size)
{
    if ((size & 511) || size > static_cast<int>(PAGE_SIZE)) {
        printk("VFS: grow_buffers: size = %d\n", size);
        return 0;
    }
    unsigned long page_addr = __get_free_page(GFP_BUFFER);
    if (!page_addr)
        return 0;
    buffer_head* bh = create_buffers(page_addr, size, 0);
    if (!bh) {
        free_page(page_addr);
        return 0;
    }
    int isize = BUFSIZE_INDEX(size);
    buffer_head* insert_point = free_list[isize];
    buffer_head* tmp = bh;
    for (;;) {
        if (insert_point) {
            tmp->b_next_free = insert_point->b_next_free;
            tmp->b_prev_free = insert_point;
            insert_point->b_next_free->b_prev_free = tmp;
            insert_point->b_next_free = tmp;
        } else {
            tmp->b_prev_free = tmp;
            tmp->b_next_free = tmp;
        }
        insert_point = tmp;
        ++nr_buffers;
        if (tmp->b_this_page)
            tmp = tmp->b_this_page;
        else
            break;
    }
    tmp->b_this_page = bh;
    free_list[isize] = bh;
    page_of(reinterpret_cast<void*>(page_addr))->buffers = bh;
    buffermem += PAGE_SIZE;
    return 1;
}

static void refill_freelist(int size)
{
    if (grow_buffers(size))
        return;
    wakeup_bdflush(1);
    current->policy |= SCHED_YIELD;
    current->state = TASK_RUNNING;
    schedule();
}

extern "C" buffer_head* getblk(kdev_t dev, int block, int size)
{
    int isize = BUFSIZE_INDEX(size);
    for (;;) {
        buffer_head* bh = get_hash_table(dev, block, size);
        if (bh) {
            if (!buffer_dirty(bh))
                bh->b_flushtime = 0;
            return bh;
        }
        for (;;) {
            bh = free_list[isize];
            if (bh) {
                if (bh->b_dev != B_FREE)
                    panic("Free list corrupted");
                remove_from_free_list(bh);
                init_buffer(bh, dev, block, end_buffer_io_sync, nullptr);
                bh->b_state = 0;
                insert_into_queues(bh);
                return bh;
            }
            refill_freelist(size);
            if (find_buffer(dev, block, size))
                break;  // another task made it while this one slept
        }
    }
}

extern "C" buffer_head* bread(kdev_t dev, int block, int size)
{
    return bread_fill(getblk(dev, block, size));
}

extern "C" buffer_head* breada(kdev_t dev, int block, int bufsize, unsigned int pos, unsigned int filesize)
{
    if (pos >= filesize || block < 0)
        return nullptr;
    buffer_head* bh = getblk(dev, block, bufsize);
    int index = BUFSIZE_INDEX(bh->b_size);
    if (buffer_uptodate(bh))
        return bh;
    ll_rw_block(READ, 1, &bh);

    int blocks = (filesize - pos) >> (9 + index);
    int ra = MAJOR(dev) < MAX_BLKDEV ? read_ahead[MAJOR(dev)] >> index : 0;
    if (blocks < ra)
        blocks = ra;
    if (blocks > 16)
        blocks = 16;

    buffer_head* bhlist[16];
    int j = 0;
    for (int i = 1; i < blocks; i++) {
        buffer_head* bh2 = getblk(dev, block + i, bufsize);
        if (buffer_uptodate(bh2)) {
            brelse(bh2);
            break;
        }
        bhlist[j++] = bh2;
    }
    if (j) {
        ll_rw_block(READA, j, bhlist);
        for (int i = 0; i < j; i++)
            brelse(bhlist[i]);
    }
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

extern "C" int get_hardblocksize(kdev_t dev)
{
    if (MAJOR(dev) < MAX_BLKDEV && hardsect_size[MAJOR(dev)])
        return hardsect_size[MAJOR(dev)][MINOR(dev)];
    return 0;
}

// A protected buffer is the only copy of its block (the RAM disk keeps its
// data nowhere else), so before a size change drops it its bytes go into
// protected buffers of the new size: several old blocks gather into one new
// block, or one old block splits into several. Parts of a new block that no
// old buffer covers read as zeros, as never-written RAM disk blocks do.
static void carry_protected(buffer_head* old, int size)
{
    unsigned long from = old->b_size, to = static_cast<unsigned long>(size);
    old->b_count++;  // getblk may sleep; keep the old buffer from going away
    // Both sizes are powers of two: a gather copies the old block into its
    // slot of one new block, a split copies each slice to its own block.
    unsigned long n = min(from, to);
    for (unsigned long done = 0; done < from; done += n) {
        int block;
        unsigned long in;
        if (to > from) {
            block = static_cast<int>(old->b_blocknr / (to / from));
            in = (old->b_blocknr % (to / from)) * from;
        } else {
            block = static_cast<int>(old->b_blocknr * (from / to) + done / to);
            in = 0;
        }
        buffer_head* bh = getblk(old->b_dev, block, size);
        wait_on_buffer(bh);  // a read racing the change must not land on top
        if (!buffer_uptodate(bh))
            memset(bh->b_data, 0, to);
        memcpy(bh->b_data + in, old->b_data + done, n);
        set_bit(BH_Uptodate, &bh->b_state);
        set_bit(BH_Protected, &bh->b_state);
        __brelse(bh);
    }
    old->b_count--;
    clear_bit(BH_Protected, &old->b_state);
}

extern "C" void set_blocksize(kdev_t dev, int size)
{
    unsigned int major = MAJOR(dev);
    if (major >= MAX_BLKDEV || !blksize_size[major])
        return;
    if (size < 512 || size > static_cast<int>(PAGE_SIZE) || (size & (size - 1)))
        panic("Invalid blocksize passed to set_blocksize");
    int& recorded = blksize_size[major][MINOR(dev)];
    if (recorded == 0 && size == BLOCK_SIZE) {
        recorded = size;
        return;
    }
    if (recorded == size)
        return;
    sync_buffers(dev, 2);
    recorded = size;

repeat:
    for (int nlist = 0; nlist < NR_LIST; nlist++) {
        buffer_head* bh = lru_list[nlist];
        for (int i = nr_buffers_type[nlist] * 2; --i > 0 && bh; bh = bh->b_next_free) {
            if (bh->b_dev != dev || bh->b_size == static_cast<unsigned long>(size))
                continue;
            if (buffer_locked(bh)) {
                __wait_on_buffer(bh);
                goto repeat;
            }
            if (buffer_protected(bh) && buffer_uptodate(bh)) {
                carry_protected(bh, size);
                goto repeat;  // carrying may sleep and changes the lists
            }
            if (buffer_dirty(bh))
                printk(KERN_WARNING "set_blocksize: dev %s buffer_dirty %lu size %lu\n", kdevname(dev),
                       bh->b_blocknr, bh->b_size);
            if (!bh->b_count) {
                put_last_free(bh);
                goto repeat;  // the list changed under the walk
            }
            clear_bit(BH_Dirty, &bh->b_state);
            clear_bit(BH_Uptodate, &bh->b_state);
            clear_bit(BH_Req, &bh->b_state);
            printk(KERN_WARNING "set_blocksize: b_count %d, dev %s, block %lu, from %p\n", bh->b_count,
                   bdevname(bh->b_dev), bh->b_blocknr, __builtin_return_address(0));
            if (bh->b_list == BUF_DIRTY) {
                refile_buffer(bh);
                goto repeat;
            }
        }
    }
}

extern "C" void __invalidate_buffers(kdev_t dev, int destroy_dirty)
{
repeat:
    for (int nlist = 0; nlist < NR_LIST; nlist++) {
        buffer_head* bh = lru_list[nlist];
        for (int i = nr_buffers_type[nlist] * 2; --i > 0 && bh; bh = bh->b_next_free) {
            if (bh->b_dev != dev)
                continue;
            if (buffer_locked(bh)) {
                __wait_on_buffer(bh);
                goto repeat;
            }
            if (bh->b_count)
                continue;
            // A protected buffer is the only copy of its block (a RAM
            // disk's): only the destroying form drops it.
            if (destroy_dirty || !(buffer_dirty(bh) || buffer_protected(bh))) {
                put_last_free(bh);
                goto repeat;  // the list changed under the walk
            }
        }
    }
}

extern "C" int try_to_free_buffers(page* p)
{
    buffer_head* bh = p->buffers;
    buffer_head* tmp = bh;
    do {
        buffer_head* q = tmp;
        tmp = tmp->b_this_page;
        if (q->b_count || (q->b_state & ((1 << BH_Dirty) | (1 << BH_Lock) | (1 << BH_Protected)))) {
            wakeup_bdflush(0);
            return 0;
        }
    } while (tmp != bh);

    tmp = bh;
    do {
        buffer_head* q = tmp;
        tmp = tmp->b_this_page;
        nr_buffers--;
        remove_from_queues(q);
        put_unused_buffer_head(q);
    } while (tmp != bh);
    wake_up(&buffer_wait);
    buffermem -= PAGE_SIZE;
    p->buffers = nullptr;
    __free_pages(p, 0);
    return 1;
}

extern "C" void show_buffers()
{
    printk("Buffer memory:   %8ldkB\n", buffermem >> 10);
    printk("Buffer heads:    %6d\n", nr_buffer_heads);
    printk("Buffer blocks:   %6d\n", nr_buffers);
    printk("Buffer hashed:   %6d\n", nr_hashed_buffers);
    for (int nlist = 0; nlist < NR_LIST; nlist++) {
        buffer_head* bh = lru_list[nlist];
        if (!bh)
            continue;
        int found = 0, locked = 0, dirty = 0, used = 0, lastused = 0, protect = 0;
        do {
            found++;
            if (buffer_locked(bh))
                locked++;
            if (buffer_protected(bh))
                protect++;
            if (buffer_dirty(bh))
                dirty++;
            if (bh->b_count) {
                used++;
                lastused = found;
            }
            bh = bh->b_next_free;
        } while (bh != lru_list[nlist]);
        printk("%8s: %d buffers, %d used (last=%d), %d locked, %d protected, %d dirty\n", buf_types[nlist], found,
               used, lastused, locked, protect, dirty);
    }
}

// ---------------------------------------------------------------------------
// Completions (driver interrupts) and page I/O.

extern "C" void mark_buffer_uptodate(buffer_head* bh, int on)
{
    if (!on) {
        clear_bit(BH_Uptodate, &bh->b_state);
        return;
    }
    set_bit(BH_Uptodate, &bh->b_state);
    buffer_head* tmp = bh;
    do {
        if (!test_bit(BH_Uptodate, &tmp->b_state))
            return;
        tmp = tmp->b_this_page;
    } while (tmp && tmp != bh);
    set_page_bit(PG_uptodate, page_of(bh->b_data));
}

extern "C" void end_buffer_io_sync(buffer_head* bh, int uptodate)
{
    mark_buffer_uptodate(bh, uptodate);
    clear_bit(BH_Lock, &bh->b_state);
    wake_up(&bh->b_wait);
}

static inline int page_test_and_clear(int bit, page* p)
{
    return test_and_clear_bit(bit, &p->flags);
}


// What happens to a page once its I/O is over. The swap slot is released
// before the page's waiters wake: a waiter may drop the area's lock map
// (swapon after its header read) as soon as it runs, on another processor.
static void before_unlock_page(page* p)
{
    if (page_test_and_clear(PG_swap_unlock_after, p))
        swap_after_unlock_page(p->offset);
}

static void after_unlock_page(page* p)
{
    if (page_test_and_clear(PG_decr_after, p))
        nr_async_pages--;
    if (page_test_and_clear(PG_free_after, p))
        __free_pages(p, 0);
}

// Hands a page's whole ring of temporary heads back. The ring is linked as
// a chain through b_next_free first; only joining it to reuse_list needs
// the lock, taken from an interrupt or from process context alike.
static inline void free_async_buffers(buffer_head* bh)
{
    buffer_head* tail = bh;
    while (tail->b_this_page != bh) {
        tail->b_next_free = tail->b_this_page;
        tail = tail->b_this_page;
    }
    irq_spin_guard g(reuse_list_lock);
    tail->b_next_free = reuse_list;
    reuse_list = bh;
}

void put_unused_buffer_ring(buffer_head* bh)
{
    unsigned long flags = __global_save_flags();
    __global_cli();
    free_async_buffers(bh);
    wake_up(&buffer_wait);
    __global_restore_flags(flags);
}

static inline void unlock_page_wake(page* p)
{
    clear_bit(PG_locked, &p->flags);
    wake_up(&p->wait);
}

extern "C" void end_buffer_io_async(buffer_head* bh, int uptodate)
{
    mark_buffer_uptodate(bh, uptodate);
    clear_bit(BH_Lock, &bh->b_state);
    wake_up(&bh->b_wait);

    page* p = page_of(bh->b_data);
    if (!test_bit(PG_locked, &p->flags)) {
        printk("Whoops: end_buffer_io_async: async io complete on unlocked page\n");
        return;
    }
    if (bh->b_count != 1) {
        printk("Whoops: end_buffer_io_async: b_count != 1 on async io.\n");
        return;
    }
    if (!uptodate)
        set_bit(PG_error, &p->flags);

    unsigned long flags = __global_save_flags();
    __global_cli();
    bh->b_count--;
    for (buffer_head* tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
        if (tmp->b_count) {
            __global_restore_flags(flags);
            return;
        }
    }
    free_async_buffers(bh);
    wake_up(&buffer_wait);
    __global_restore_flags(flags);

    before_unlock_page(p);
    unlock_page_wake(p);
    after_unlock_page(p);
}

extern "C" int brw_page(int rw, page* p, kdev_t dev, int b[], int size, int bmap)
{
    if (!test_bit(PG_locked, &p->flags))
        panic("brw_page: page not locked for I/O");
    clear_bit(PG_uptodate, &p->flags);
    clear_bit(PG_error, &p->flags);

    unsigned long page_addr = PAGE_OFFSET + ((p - mem_map) << PAGE_SHIFT);
    buffer_head* head = create_buffers(page_addr, size, 1);
    if (!head) {
        unlock_page_wake(p);
        return -ENOMEM;
    }
    buffer_head* arr[MAX_BUF_PER_PAGE];
    int nr = 0;
    buffer_head* next = head;
    buffer_head* prev = nullptr;
    do {
        int block = *(b++);
        buffer_head* bh = next;
        next = bh->b_this_page;
        prev = bh;
        init_buffer(bh, dev, block, end_buffer_io_async, nullptr);
        set_bit(BH_Uptodate, &bh->b_state);
        if (bmap && !block) {
            memset(bh->b_data, 0, size);
            bh->b_count--;
            continue;
        }
        buffer_head* cached = get_hash_table(dev, block, size);
        if (cached) {
            if (!buffer_uptodate(cached) && rw == READ)
                ll_rw_block(READ, 1, &cached);
            wait_on_buffer(cached);
            if (rw == READ) {
                memcpy(bh->b_data, cached->b_data, size);
            } else {
                memcpy(cached->b_data, bh->b_data, size);
                mark_buffer_dirty(cached, 0);
            }
            brelse(cached);
            bh->b_count--;
            continue;
        }
        if (rw == READ)
            clear_bit(BH_Uptodate, &bh->b_state);
        else
            set_bit(BH_Dirty, &bh->b_state);
        arr[nr++] = bh;
    } while (next);
    prev->b_this_page = head;

    if (nr) {
        ll_rw_block(rw, nr, arr);
    } else {
        // Every block was a hole or cached: no I/O to wait for.
        before_unlock_page(p);
        unlock_page_wake(p);
        set_bit(PG_uptodate, &p->flags);
        unsigned long flags = __global_save_flags();
        __global_cli();
        free_async_buffers(head);
        wake_up(&buffer_wait);
        __global_restore_flags(flags);
        after_unlock_page(p);
    }
    current->maj_flt++;
    return 0;
}

extern "C" int generic_readpage(file* f, page* p)
{
    inode* i = f->f_dentry->d_inode;
    page_count_inc(p);
    set_bit(PG_locked, &p->flags);
    set_bit(PG_free_after, &p->flags);
    int bits = i->i_sb->s_blocksize_bits;
    int nr[MAX_BUF_PER_PAGE];
    int n = PAGE_SIZE >> bits;
    unsigned long block = static_cast<unsigned long>(page_cache_pos(p) >> bits);
    for (int k = 0; k < n; k++, block++)
        nr[k] = bmap(i, block);
    brw_page(READ, p, i->i_dev, nr, i->i_sb->s_blocksize, 1);
    return 0;
}

// ---------------------------------------------------------------------------
// Writing back.

// Writes one buffer of a scan: pinned with the next so the scan can go on
// from there after sleeping.
static void write_pinned(buffer_head* bh, buffer_head* next, int rw)
{
    bh->b_count++;
    if (next)
        next->b_count++;
    bh->b_flushtime = 0;
    ll_rw_block(rw, 1, &bh);
    bh->b_count--;
    if (next)
        next->b_count--;
}

extern "C" int sync_buffers(kdev_t dev, int wait)
{
    int err = 0;
    int pass = 0;
    int retry;
    do {
        retry = 0;
    repeat:
        buffer_head* bh = lru_list[BUF_DIRTY];
        for (int i = nr_buffers_type[BUF_DIRTY] * 2; bh && i-- > 0;) {
            if (bh->b_list != BUF_DIRTY)
                goto repeat;
            buffer_head* next = bh->b_next_free;
            if (dev && bh->b_dev != dev) {
                bh = next;
                continue;
            }
            if (buffer_locked(bh)) {
                if (!wait || !pass) {
                    retry = 1;
                    bh = next;
                    continue;
                }
                __wait_on_buffer(bh);
                goto repeat;
            }
            if (wait && buffer_req(bh) && !buffer_dirty(bh) && !buffer_uptodate(bh)) {
                err = -EIO;
                bh = next;
                continue;
            }
            if (buffer_dirty(bh) && pass < 2) {
                write_pinned(bh, next, WRITE);
                retry = 1;
            }
            if (!lru_list[BUF_DIRTY])
                break;
            bh = next;
        }
    repeat2:
        bh = lru_list[BUF_LOCKED];
        for (int i = nr_buffers_type[BUF_LOCKED] * 2; bh && i-- > 0;) {
            if (bh->b_list != BUF_LOCKED)
                goto repeat2;
            buffer_head* next = bh->b_next_free;
            if ((!dev || bh->b_dev == dev) && buffer_locked(bh)) {
                if (!wait || !pass) {
                    retry = 1;
                } else {
                    __wait_on_buffer(bh);
                    goto repeat2;
                }
            }
            if (!lru_list[BUF_LOCKED])
                break;
            bh = next;
        }
    } while (wait && retry && ++pass <= 2);
    return err;
}

extern "C" int sync_dev(kdev_t dev)
{
    sync_supers(dev);
    sync_inodes(dev);
    if constexpr (config::quota)
        sync_dquots(dev, -1);
    return sync_buffers(dev, 0);
}

extern "C" int fsync_dev(kdev_t dev)
{
    sync_buffers(dev, 0);
    sync_supers(dev);
    sync_inodes(dev);
    if constexpr (config::quota)
        sync_dquots(dev, -1);
    return sync_buffers(dev, 1);
}

extern "C" int sys_sync()
{
    kernel_lock_guard k;
    fsync_dev(0);
    return 0;
}

extern "C" int file_fsync(file* f, dentry* d)
{
    (void)f;
    inode* i = d->d_inode;
    super_block* sb = i->i_sb;
    kdev_t dev = i->i_dev;
    write_inode_now(i);
    wait_on_super(sb);
    if (sb->s_op && sb->s_op->write_super)
        sb->s_op->write_super(sb);
    return sync_buffers(dev, 1);
}

static int do_fsync(unsigned int fd)
{
    return with_file(fd, [](file* f) {
        dentry* d = f->f_dentry;
        if (!d || !d->d_inode)
            return -EBADF;
        if (!f->f_op || !f->f_op->fsync)
            return -EINVAL;
        sem_guard s(d->d_inode->i_sem);
        return f->f_op->fsync(f, d);
    });
}

extern "C" int sys_fsync(unsigned int fd) { return do_fsync(fd); }
extern "C" int sys_fdatasync(unsigned int fd) { return do_fsync(fd); }

extern "C" void wakeup_bdflush(int wait)
{
    if (current == bdflush_tsk)
        return;
    wake_up(&bdflush_wait);
    if (wait) {
        run_task_queue(&tq_disk);
        sleep_on(&bdflush_done);
    }
}

// Walks list nlist (locked or dirty) from its head while more() holds,
// calling visit(bh, next) for each buffer. A buffer found moved to another
// list (visit may sleep) sends the walk back to the head; a list emptied
// under the walk ends it.
template <class More, class Visit>
static inline void walk_lru(int nlist, More more, Visit visit)
{
repeat:
    buffer_head* bh = lru_list[nlist];
    for (int i = nr_buffers_type[nlist]; bh && i-- > 0 && more();) {
        if (bh->b_list != static_cast<unsigned>(nlist))
            goto repeat;
        buffer_head* next = bh->b_next_free;
        if (!lru_list[nlist]) {
            printk("Dirty list empty %d\n", i);
            break;
        }
        visit(bh, next);
        bh = next;
    }
}

// "kupdate"'s pass: buffers whose time has come.
static int sync_old_buffers()
{
    sync_supers(0);
    sync_inodes(0);
    for (int nlist = BUF_LOCKED; nlist <= BUF_DIRTY; nlist++) {
        walk_lru(nlist, [] { return true; }, [&](buffer_head* bh, buffer_head* next) {
            if ((nlist == BUF_DIRTY && !buffer_dirty(bh) && !buffer_locked(bh)) ||
                (nlist == BUF_LOCKED && !buffer_locked(bh))) {
                refile_buffer(bh);
            } else if (!buffer_locked(bh) && buffer_dirty(bh) &&
                       static_cast<long>(jiffies - bh->b_flushtime) >= 0) {
                write_pinned(bh, next, WRITE);
            }
        });
    }
    run_task_queue(&tq_disk);
    if (tq_disk)
        run_task_queue(&tq_disk);
    return 0;
}

// The bdflush system call: reads and sets the flush tunables.
extern "C" int sys_bdflush(int func, long data)
{
    kernel_lock_guard k;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (func == 1) {
        k.unlock();
        do_exit(0);
    }
    if (func >= 2) {
        int i = (func - 2) >> 1;
        if (i > 8)
            return -EINVAL;
        if ((func & 1) == 0)
            return put_user(bdf_prm[i], reinterpret_cast<int*>(data)) ? -EFAULT : 0;
        if (data < bdflush_min[i] || data > bdflush_max[i])
            return -EINVAL;
        bdf_prm[i] = data;
    }
    return 0;
}

int bdflush(void*)
{
    task_struct* tsk = current;
    tsk->session = 1;
    tsk->pgrp = 1;
    strcpy(tsk->comm, "kflushd");
    bdflush_tsk = tsk;
    lock_kernel();
    int major7_rw = WRITEA;  // the loop device first tries without blocking

    for (;;) {
        if (emergency_sync_scheduled)
            do_emergency_sync();
        int ndirty_written = 0;
        for (int nlist = BUF_LOCKED; nlist <= BUF_DIRTY; nlist++) {
            int written = 0;
            walk_lru(nlist, [&] { return written < ndirty; }, [&](buffer_head* bh, buffer_head* next) {
                if ((nlist == BUF_DIRTY && !buffer_dirty(bh)) || (nlist == BUF_LOCKED && !buffer_locked(bh))) {
                    refile_buffer(bh);
                    return;
                }
                if (buffer_locked(bh) || !buffer_dirty(bh))
                    return;
                bh->b_count++;
                next->b_count++;
                written++;
                bh->b_flushtime = 0;
                if (MAJOR(bh->b_dev) == 7) {
                    ll_rw_block(major7_rw, 1, &bh);
                    major7_rw = WRITEA;
                    if (buffer_dirty(bh))
                        written--;  // the request was dropped
                } else {
                    ll_rw_block(WRITE, 1, &bh);
                }
                bh->b_count--;
                next->b_count--;
            });
            if (nlist == BUF_DIRTY)
                ndirty_written = written;
        }
        if (!ndirty_written && nr_buffers_type[BUF_DIRTY] && major7_rw != WRITE) {
            major7_rw = WRITE;
            continue;
        }
        run_task_queue(&tq_disk);
        wake_up(&bdflush_done);

        if (ndirty_written && nr_buffers_type[BUF_DIRTY] > nr_buffers * nfract / 100)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&tsk->sigmask_lock, flags);
        flush_signals(tsk);
        spin_unlock_irqrestore(&tsk->sigmask_lock, flags);
        interruptible_sleep_on(&bdflush_wait);
    }
}

int kupdate(void*)
{
    task_struct* tsk = current;
    tsk->session = 1;
    tsk->pgrp = 1;
    strcpy(tsk->comm, "kupdate");
    // Only SIGCONT reaches it: the way to restart it after period 0.
    tsk->blocked.sig[0] = ~(1ul << (18 - 1));
    tsk->blocked.sig[1] = ~0ul;
    lock_kernel();
    for (;;) {
        if (interval) {
            set_task_state(tsk, TASK_INTERRUPTIBLE);
            schedule_timeout(interval);
        } else {
            tsk->state = TASK_STOPPED;
            schedule();
        }
        sync_old_buffers();
    }
}

// ---------------------------------------------------------------------------
// Start-up.

extern const disk_scan_ops buffer_disk_scan_ops;

__init void buffer_init(unsigned long memory_size)
{
    unsigned long mb = memory_size >> 20;
    int order = 0;
    while ((1ul << order) < mb)
        order++;
    unsigned long nr_hash;
    do {
        nr_hash = (PAGE_SIZE << order) / sizeof(buffer_head*);
        bh_hash_mask = nr_hash - 1;
        bh_hash_shift = 0;
        while ((1ul << bh_hash_shift) < nr_hash)
            bh_hash_shift++;
        hash_table = reinterpret_cast<buffer_head**>(__get_free_pages(GFP_ATOMIC, order));
    } while (!hash_table && --order >= 0);
    printk("Buffer cache hash table entries: %lu (order %d, %ldk)\n", nr_hash, order,
           static_cast<long>((PAGE_SIZE << (order < 0 ? 0 : order)) / 1024));
    if (!hash_table)
        panic("Failed to allocate buffer hash table\n");
    memset(hash_table, 0, nr_hash * sizeof(buffer_head*));

    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!bh_cachep)
        panic("Cannot create buffer head SLAB cache\n");
    while (nr_buffer_heads < NR_RESERVED) {
        buffer_head* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, GFP_ATOMIC));
        if (!bh)
            break;
        put_unused_buffer_head(bh);
        nr_buffer_heads++;
    }
    lru_list[BUF_CLEAN] = nullptr;
    grow_buffers(BLOCK_SIZE);
    disk_scan = &buffer_disk_scan_ops;
}

// What the partition scan reads through.
static const u8* scan_bread(kdev_t dev, int block, int size, void** buf)
{
    buffer_head* bh = bread(dev, block, size);
    *buf = bh;
    return bh ? reinterpret_cast<const u8*>(bh->b_data) : nullptr;
}
static void scan_brelse(void* buf, int forget)
{
    buffer_head* bh = static_cast<buffer_head*>(buf);
    if (!bh)
        return;
    if (forget)
        bh->b_state = 0;
    brelse(bh);
}
static int scan_blksize(kdev_t dev)
{
    return MAJOR(dev) < MAX_BLKDEV && blksize_size[MAJOR(dev)] ? blksize_size[MAJOR(dev)][MINOR(dev)] : 0;
}
static void scan_set_blk_size(int major, int* sizes)
{
    if (major >= 0 && major < MAX_BLKDEV)
        blk_size[major] = sizes;
}
// The IDE driver's geometry switch and the disk statistics.
extern "C" int ide_xlate_1024(kdev_t dev, int xparm, const char* msg);
extern "C" void disk_round_stats(hd_struct* hd);

const disk_scan_ops buffer_disk_scan_ops = {
    .bread = scan_bread,
    .brelse = scan_brelse,
    .blksize_size = scan_blksize,
    .hardsect_size = get_hardblocksize,
    .set_blk_size = scan_set_blk_size,
    .ide_xlate_1024 = ide_xlate_1024,
    .disk_round_stats = disk_round_stats,
};

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__wait_on_buffer);
EXPORT_SYMBOL(find_buffer);
EXPORT_SYMBOL(get_hash_table);
EXPORT_SYMBOL(get_hardblocksize);
EXPORT_SYMBOL(__invalidate_buffers);
EXPORT_SYMBOL(set_blocksize);
EXPORT_SYMBOL(init_buffer);
EXPORT_SYMBOL(getblk);
EXPORT_SYMBOL(set_writetime);
EXPORT_SYMBOL(refile_buffer);
EXPORT_SYMBOL(__brelse);
EXPORT_SYMBOL(__bforget);
EXPORT_SYMBOL(bread);
EXPORT_SYMBOL(breada);
EXPORT_SYMBOL(sync_dev);
EXPORT_SYMBOL(fsync_dev);
EXPORT_SYMBOL(file_fsync);
EXPORT_SYMBOL(brw_page);
EXPORT_SYMBOL(mark_buffer_uptodate);
EXPORT_SYMBOL(generic_readpage);
}  // namespace
