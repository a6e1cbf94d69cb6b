// The RAM disk: block major 1, sixteen disks whose blocks live only in the
// buffer cache (a written block is protected there, a never-written one
// reads as zeros), I/O through buffer heads that are not the cache's own
// copied to and from those blocks, and the loading of a disk image into RAM
// disk 0 from the initial RAM disk or from floppies at start-up.
#include "rd.h"
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/mm.h>
#include <asm/hardirq.h>
#include <asm/uaccess.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <vemox/tqueue.h>
#include <vemox/fd.h>
#include <vemox/tty.h>
#include <uapi/errno.h>

extern "C" {
int rd_size = 4096;          // KB
int rd_doload = 0;
int rd_prompt = 1;
int rd_image_start = 0;
int mount_initrd = 1;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok = 0;

int rd_length[16];     // bytes
int rd_hardsec[16];    // 512
int rd_blocksizes[16]; // 1024
int rd_kbsize[16];     // KB
}

namespace {

constexpr int MAJOR_NR = 1;
constexpr int NUM_RAMDISKS = 16;
constexpr int INITRD_MINOR = 250;

// Whether bh is the buffer cache's own buffer of its block on dev, the one
// that holds the block. Anything else that reaches the disk (an array's
// buffer mapped onto it or its member I/O, a raw transfer, page I/O's
// temporary heads) only carries data to or from that buffer. The hash is
// walked under the big kernel lock, which every caller of the block layer
// holds.
bool cache_buffer(const buffer_head* bh, kdev_t dev)
{
    return bh && bh->b_dev == dev && find_buffer(dev, int(bh->b_blocknr), int(bh->b_size)) == bh;
}

// Moves len bytes at byte offset of a RAM disk between data and the
// disk's cached blocks. A read gives zeros for what no block holds. A
// write needs every block it touches present (rd_ready_for_write made
// them so); with one missing it fails and changes nothing.
bool copy_through_cache(kdev_t dev, unsigned long offset, char* data, unsigned long len, bool write)
{
    const unsigned long size = unsigned(block_size_of(dev));
    const unsigned long first = offset / size;
    const unsigned long n = (offset + len - 1) / size - first + 1;
    buffer_head* blocks[PAGE_SIZE / 512];
    if (n > sizeof(blocks) / sizeof(*blocks))
        return false;
    for (unsigned long k = 0; k < n; k++) {
        blocks[k] = find_buffer(dev, int(first + k), int(size));
        if (write && !blocks[k])
            return false;
    }
    for (unsigned long k = 0; k < n; k++) {
        const unsigned long start = (first + k) * size;
        const unsigned long from = offset > start ? offset : start;
        const unsigned long to = offset + len < start + size ? offset + len : start + size;
        char* mem = data + (from - offset);
        buffer_head* c = blocks[k];
        if (!write) {
            if (c && buffer_uptodate(c))
                memcpy(mem, c->b_data + (from - start), to - from);
            else
                memset(mem, 0, to - from);
            continue;
        }
        if (!buffer_uptodate(c))
            memset(c->b_data, 0, size);
        memcpy(c->b_data + (from - start), mem, to - from);
        set_bit(BH_Uptodate, &c->b_state);
        set_bit(BH_Protected, &c->b_state);
    }
    return true;
}

// Serves the request's current buffer: whether it succeeded.
bool serve(request* req)
{
    const bool write = req->cmd == WRITE;
    const unsigned long len = req->current_nr_sectors << 9;
    buffer_head* bh = req->bh;
    if (cache_buffer(bh, req->rq_dev)) {
        // The block's own buffer: written, it is kept; read, it was never
        // written, unless a copy through another head filled it since.
        if (write)
            set_bit(BH_Protected, &bh->b_state);
        else if (!buffer_uptodate(bh))
            memset(req->buffer, 0, len);
        return true;
    }
    return copy_through_cache(req->rq_dev, req->sector << 9, req->buffer, len, write);
}

// Works the queue of major 1; every request completes at once.
void rd_request()
{
    blk_queue* q = &blk_dev[MAJOR_NR];
    for (;;) {
        request* req = q->current_request;
        if (!req || req == &q->plug)
            return;
        if (MAJOR(req->rq_dev) != unsigned(MAJOR_NR))
            panic("ramdisk: request list destroyed");
        if (req->bh && !test_bit(BH_Lock, &req->bh->b_state))
            panic("ramdisk: block not locked");

        unsigned minor = MINOR(req->rq_dev);
        unsigned long offset = req->sector << 9;
        unsigned long len = req->current_nr_sectors << 9;
        int uptodate = 1;
        if (minor >= unsigned(NUM_RAMDISKS) || offset + len > unsigned(rd_length[minor])) {
            uptodate = 0;
        } else if (req->cmd == READ || req->cmd == WRITE) {
            uptodate = serve(req);
        } else {
            printk(KERN_INFO "RAMDISK: bad command: %d\n", req->cmd);
            uptodate = 0;
        }
        // Past a served buffer the request goes on at the next one's
        // sector (a failure is stepped over by the block layer).
        if (uptodate) {
            req->sector += req->current_nr_sectors;
            req->nr_sectors -= req->current_nr_sectors;
        }
        if (!end_that_request_first(req, uptodate, "ramdisk")) {
            q->current_request = req->next;
            end_that_request_last(req);
        }
    }
}

// The initial RAM disk's memory as a read-only stream.
int initrd_mem_read(rd_file* f, char* buf, int count)
{
    long len = long(initrd_end - initrd_start);
    if (f->pos < 0 || f->pos >= len)
        return 0;
    if (count > len - f->pos)
        count = int(len - f->pos);
    memcpy(buf, reinterpret_cast<const char*>(initrd_start + f->pos), size_t(count));
    f->pos += count;
    return count;
}

// A RAM disk's blocks can never be given back to reclaim: a new block is
// taken only while memory above the allocator's reserve is left (after
// reclaim had its try), so that a disk larger than memory fails its load
// instead of eating the last page and waiting for ever.
bool memory_for_new_block(kdev_t dev, int block, int size)
{
    if (nr_free_pages > freepages.min)
        return true;
    buffer_head* bh = get_hash_table(dev, block, size);
    if (bh) {
        __brelse(bh);
        return true;
    }
    // A task that is itself freeing memory (swap-out) must not reclaim
    // again from here.
    if (current_memalloc())
        return false;
    try_to_free_pages(GFP_BUFFER);
    return nr_free_pages > freepages.min;
}

// True when a block holds zero bytes only.
bool all_zero(const char* data, int size)
{
    const unsigned long* w = reinterpret_cast<const unsigned long*>(data);
    for (size_t k = 0; k < size_t(size) / sizeof(*w); k++)
        if (w[k])
            return false;
    return true;
}

// The part of a stream's next count bytes that lies in the 1 KB block
// under its position.
struct block_span {
    int block, offset, chunk;
};
block_span span_at(long pos, int count)
{
    block_span s = {int(pos >> 10), int(pos & 1023), 1024 - int(pos & 1023)};
    if (s.chunk > count)
        s.chunk = count;
    return s;
}

// Writes through the buffer cache as a block-device file does: each block
// is filled, marked dirty and written, which protects it in the cache.
int ramdisk_write(rd_file* f, const char* buf, int count)
{
    kdev_t dev = kdev_t(reinterpret_cast<uintptr_t>(f->priv));
    long limit = rd_length[MINOR(dev)];
    int done = 0;
    while (done < count && f->pos < limit) {
        block_span s = span_at(f->pos, count - done);
        if (!memory_for_new_block(dev, s.block, 1024))
            return done ? done : -ENOMEM;
        buffer_head* bh = getblk(dev, s.block, 1024);
        if (!bh)
            return done ? done : -EIO;
        if (!test_bit(BH_Uptodate, &bh->b_state))
            memset(bh->b_data, 0, 1024);
        memcpy(bh->b_data + s.offset, buf + done, size_t(s.chunk));
        set_bit(BH_Uptodate, &bh->b_state);
        set_bit(BH_Dirty, &bh->b_state);
        ll_rw_block(WRITE, 1, &bh);
        run_task_queue(&tq_disk);
        if (test_bit(BH_Lock, &bh->b_state))
            __wait_on_buffer(bh);
        bool ok = test_bit(BH_Protected, &bh->b_state);
        __brelse(bh);
        if (!ok)
            return done ? done : -EIO;
        done += s.chunk;
        f->pos += s.chunk;
    }
    return done;
}

int ramdisk_read(rd_file*, char*, int) { return -EINVAL; }

int initrd_users;  // opens of minor 250

ssize_t initrd_read(file*, char* buf, size_t count, s64* ppos)
{
    s64 len = s64(initrd_end - initrd_start);
    if (*ppos < 0 || *ppos >= len)
        return 0;
    if (s64(count) > len - *ppos)
        count = size_t(len - *ppos);
    if (copy_to_user(buf, reinterpret_cast<const char*>(initrd_start + *ppos), count))
        return -EFAULT;
    *ppos += s64(count);
    return ssize_t(count);
}

// The image's pages go back to the allocator when its last user closes it.
int initrd_release(inode*, file*)
{
    if (--initrd_users)
        return 0;
    for (unsigned long i = initrd_start; i < initrd_end; i += PAGE_SIZE)
        free_page(i);
    initrd_start = 0;
    return 0;
}

file_operations initrd_fops = {
    nullptr, initrd_read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, initrd_release, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int rd_open(inode* i, file* f)
{
    unsigned minor = MINOR(i->i_rdev);
    if (minor == unsigned(INITRD_MINOR)) {
        if (!initrd_start)
            return -ENODEV;
        initrd_users++;
        f->f_op = &initrd_fops;
        return 0;
    }
    if (minor >= unsigned(NUM_RAMDISKS))
        return -ENXIO;
    return 0;
}

int rd_release(inode*, file*) { return 0; }

constexpr unsigned BLKROSET = 0x125d;
constexpr unsigned BLKROGET = 0x125e;
constexpr unsigned BLKGETSIZE = 0x1260;
constexpr unsigned BLKFLSBUF = 0x1261;
constexpr unsigned BLKSSZGET = 0x1268;

int rd_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg)
{
    if (!i || !i->i_rdev)
        return -EINVAL;
    unsigned minor = MINOR(i->i_rdev);
    if (minor >= unsigned(NUM_RAMDISKS))
        return -EINVAL;
    int* user = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case BLKROSET: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int flag;
        if (get_user(flag, user))
            return -EFAULT;
        set_device_ro(i->i_rdev, flag);
        return 0;
    }
    case BLKROGET:
        return put_user(is_read_only(i->i_rdev) ? 1 : 0, user) ? -EFAULT : 0;
    case BLKGETSIZE:
        if (!arg)
            return -EINVAL;
        return put_user(int(rd_length[minor] / 512), user) ? -EFAULT : 0;
    case BLKFLSBUF:
        // Dropping the buffers, dirty and protected ones included, frees
        // the disk's contents. Not under a swap area: swapped-out pages
        // live in the blocks swapon made present, and would come back as
        // zeros.
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (is_active_swap_device(i->i_rdev))
            return -EBUSY;
        destroy_buffers(i->i_rdev);
        return 0;
    case BLKSSZGET:
        if (!arg)
            return -EINVAL;
        return put_user(rd_blocksizes[minor], user) ? -EFAULT : 0;
    }
    return -EINVAL;
}

file_operations fd_fops = {
    nullptr, block_read, block_write, nullptr, nullptr, rd_ioctl, nullptr, rd_open,
    nullptr, rd_release, block_fsync, nullptr, nullptr, nullptr, nullptr,
};

// A load that stopped leaves no half disk behind: its blocks (and the
// memory they hold) go, so mounting it fails with the usual message.
void drop_failed_load(kdev_t ram_device)
{
    // Also ends a message of the decompressor that has no line end.
    printk("\nRAMDISK: loading stopped, the RAM disk is left empty\n");
    destroy_buffers(ram_device);
}

// A block device as a read-only stream of 1 KB blocks through the buffer
// cache; reading stops at the device's size.
int blkdev_stream_read(rd_file* f, char* buf, int count)
{
    kdev_t dev = kdev_t(reinterpret_cast<uintptr_t>(f->priv));
    int* sizes = blk_size[MAJOR(dev)];
    long limit = sizes ? long(sizes[MINOR(dev)]) << 10 : 0x7fffffff;
    int done = 0;
    while (done < count && f->pos < limit) {
        block_span s = span_at(f->pos, count - done);
        buffer_head* bh = bread(dev, s.block, 1024);
        if (!bh)
            return done ? done : -EIO;
        memcpy(buf + done, bh->b_data + s.offset, size_t(s.chunk));
        brelse(bh);
        done += s.chunk;
        f->pos += s.chunk;
    }
    return done;
}

// The source of a load: the initial RAM disk's memory, or a block device
// (a floppy) opened as a file is.
struct rd_source {
    kdev_t device;
    inode* node;
    file filp;
    bool open;
};

int open_source(rd_source* src)
{
    src->node = get_empty_inode();
    if (!src->node)
        return -ENOMEM;
    src->node->i_rdev = src->device;
    src->filp = {};
    src->filp.f_mode = 1;
    int err = blkdev_open(src->node, &src->filp);
    if (err) {
        iput(src->node);
        src->node = nullptr;
        return err;
    }
    src->open = true;
    return 0;
}

void close_source(rd_source* src)
{
    if (!src->open)
        return;
    if (src->filp.f_op && src->filp.f_op->release)
        src->filp.f_op->release(src->node, &src->filp);
    iput(src->node);
    src->node = nullptr;
    src->open = false;
}

void rd_load_image(kdev_t device, int offset, int unit)
{
    bool from_initrd = device == MKDEV(MAJOR_NR, INITRD_MINOR);
    if (from_initrd && !initrd_start)
        return;
    kdev_t ram_device = MKDEV(MAJOR_NR, unsigned(unit));
    rd_source src = {device, nullptr, {}, false};
    rd_file in = {0, initrd_mem_read, nullptr, nullptr};
    if (!from_initrd) {
        if (open_source(&src))
            return;
        in.read = blkdev_stream_read;
        in.priv = reinterpret_cast<void*>(uintptr_t(device));
    }
    rd_file out = {0, ramdisk_read, ramdisk_write,
                   reinterpret_cast<void*>(uintptr_t(ram_device))};
    char* buf = nullptr;

    int nblocks = identify_ramdisk_image(device, &in, offset);
    if (nblocks < 0)
        goto done;
    if (nblocks == 0) {
        if (crd_load(&in, &out) == 0) {
            if (!from_initrd)
                invalidate_buffers(device);
            ROOT_DEV = ram_device;
        } else {
            drop_failed_load(ram_device);
        }
        goto done;
    }
    {
        int rd_blocks = rd_length[unit] >> 10;
        if (nblocks > rd_blocks) {
            printk("RAMDISK: image too big! (%d/%ld blocks)\n", nblocks, long(rd_blocks));
            goto done;
        }
        buf = static_cast<char*>(kmalloc(1024, GFP_KERNEL));
        if (!buf) {
            printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
            goto done;
        }
        // The initial RAM disk is one "disk" holding the whole image; a
        // floppy holds as many blocks as its size says.
        int devblocks = nblocks;
        if (!from_initrd) {
            int* sizes = blk_size[MAJOR(device)];
            devblocks = sizes ? u16(sizes[MINOR(device)]) : 0;
        }
        if (devblocks == 0) {
            printk(KERN_ERR "RAMDISK: could not determine device size\n");
            goto done;
        }
        printk(KERN_NOTICE "RAMDISK: Loading %d blocks [%d disk%s] into ram disk... ", nblocks,
               (nblocks - 1) / devblocks + 1, nblocks > devblocks ? "s" : "");
        static const char rotator[4] = {'|', '/', '-', '\\'};
        int rotate = 0;
        for (int i = 0; i < nblocks; i++) {
            if (i && i % devblocks == 0) {
                printk("done disk #%d.\n", i / devblocks);
                invalidate_buffers(device);
                close_source(&src);
                printk("Please insert disk #%d and press ENTER\n", i / devblocks + 1);
                wait_for_keypress();
                if (open_source(&src)) {
                    printk("Error opening disk.\n");
                    goto done;
                }
                in.pos = 0;
                printk("Loading disk #%d... ", i / devblocks + 1);
            }
            if (in.read(&in, buf, 1024) != 1024)
                break;
            int n = out.write(&out, buf, 1024);
            if (n != 1024) {
                printk("\nRAMDISK: write of block %d failed (%d)\n", i, n);
                drop_failed_load(ram_device);
                goto done;
            }
            if (!(i % 16)) {
                printk("%c\b", rotator[rotate & 3]);
                rotate++;
            }
        }
        printk("done.\n");
        if (!from_initrd)
            invalidate_buffers(device);
        ROOT_DEV = ram_device;
    }
done:
    kfree(buf);
    close_source(&src);
}

void rd_load_disk(int n)
{
    if (rd_doload == 0)
        return;
    if (MAJOR(ROOT_DEV) != 2 && MAJOR(real_root_dev) != 2)
        return;
    if (rd_prompt) {
        floppy_eject();
        printk(KERN_NOTICE "VFS: Insert root floppy disk to be loaded into RAM disk and press ENTER\n");
        wait_for_keypress();
    }
    rd_load_image(ROOT_DEV, rd_image_start, n);
}

}  // namespace

extern "C" {

int rd_init()
{
    if (register_blkdev(MAJOR_NR, "ramdisk", &fd_fops)) {
        printk("RAMDISK: Could not get major %d", MAJOR_NR);
        return -EIO;
    }
    for (int i = 0; i < NUM_RAMDISKS; i++) {
        rd_length[i] = rd_size << 10;
        rd_hardsec[i] = 512;
        rd_blocksizes[i] = 1024;
        rd_kbsize[i] = rd_size;
    }
    blk_dev[MAJOR_NR].request_fn = rd_request;
    hardsect_size[MAJOR_NR] = rd_hardsec;
    blksize_size[MAJOR_NR] = rd_blocksizes;
    blk_size[MAJOR_NR] = rd_kbsize;
    printk("RAM disk driver initialized:  %d RAM disks of %dK size\n", NUM_RAMDISKS, rd_size);
    return 0;
}

namespace {

bool is_ram_disk(kdev_t dev) { return MAJOR(dev) == unsigned(MAJOR_NR) && MINOR(dev) < unsigned(NUM_RAMDISKS); }

// Blocks [first, end) of a RAM disk given back to reclaim where they hold
// only zeros (a block the disk lacks reads as zeros all the same).
void give_back_zero_blocks(kdev_t dev, int first, int end)
{
    int size = block_size_of(dev);
    for (int block = first; block < end; block++) {
        buffer_head* bh = get_hash_table(dev, block, size);
        if (!bh)
            continue;
        wait_on_buffer(bh);
        if (!buffer_dirty(bh) && all_zero(bh->b_data, size))
            clear_bit(BH_Protected, &bh->b_state);
        __brelse(bh);
    }
}

// Makes blocks [first, end) of a RAM disk present and protected; the
// number of the first one memory could not be had for, or end.
int keep_disk_blocks(kdev_t dev, int first, int end)
{
    int size = block_size_of(dev);
    int block = first;
    for (; block < end && memory_for_new_block(dev, block, size); block++) {
        buffer_head* bh = getblk(dev, block, size);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            memset(bh->b_data, 0, size_t(size));
            set_bit(BH_Uptodate, &bh->b_state);
        }
        set_bit(BH_Protected, &bh->b_state);
        __brelse(bh);
    }
    return block;
}

// The blocks of RAM disk ram that writes to blocks [0, end) of the array
// dev (of its block size) can land on. An array places what is at byte x
// of it at byte x of a member or before: its data start at each member's
// first block, and it lays them end to end, in stripes, as mirrors or with
// parity. So those are the disk's blocks up to the same byte.
int blocks_reached(kdev_t ram, kdev_t dev, int end)
{
    const int size = block_size_of(ram), dev_size = block_size_of(dev);
    const int whole = rd_length[MINOR(ram)] / size;
    const long n = dev_size >= size ? long(end) * (dev_size / size) : (long(end) * dev_size + size - 1) / size;
    return n < whole ? int(n) : whole;
}

}  // namespace

static_assert(NUM_RAMDISKS <= 32, "a mask of RAM disks is one word");

unsigned rd_disks_under(kdev_t dev)
{
    if (is_ram_disk(dev))
        return 1u << MINOR(dev);
    // The arrays still to walk and those walked, by minor: an array may be
    // built on arrays, and a walk by recursion would have as many frames
    // as there are arrays on the small kernel stack.
    u32 todo[MAX_MD_DEVS / 32] = {}, seen[MAX_MD_DEVS / 32] = {};
    unsigned disks = 0;
    auto note = [&](kdev_t d) {
        if (is_ram_disk(d)) {
            disks |= 1u << MINOR(d);
        } else if (kdev_to_mddev(d) && !(seen[MINOR(d) / 32] & (1u << (MINOR(d) % 32)))) {
            seen[MINOR(d) / 32] |= 1u << (MINOR(d) % 32);
            todo[MINOR(d) / 32] |= 1u << (MINOR(d) % 32);
        }
    };
    note(dev);
    for (bool more = true; more;) {
        more = false;
        for (int minor = 0; minor < MAX_MD_DEVS; minor++) {
            if (!(todo[minor / 32] & (1u << (minor % 32))))
                continue;
            todo[minor / 32] &= ~(1u << (minor % 32));
            more = true;
            mdk_rdev_t* r;
            ITERATE_RDEV(mddev_map[minor].mddev, r, tmp) {
                note(r->dev);
            }
        }
    }
    return disks;
}

// Writes through heads that are not the cache's own buffers (page I/O,
// arrays, raw transfers) are copied into the disk's cached blocks, which
// the request function, running with interrupts off, cannot allocate, and
// which a task freeing memory (swap-out) may not get when it queues the
// write. So every block such writes to the range of dev can reach is made
// present (zero where never written) and protected here, where the caller
// may wait for memory: the range itself of a RAM disk, the blocks of each
// RAM disk under an array that the range can land on.
int rd_keep_blocks(kdev_t dev, int first, int end)
{
    if (is_ram_disk(dev)) {
        int block = keep_disk_blocks(dev, first, end);
        if (block == end)
            return 0;
        give_back_zero_blocks(dev, first, block);
        return -ENOMEM;
    }
    // The members are collected first: taking blocks may sleep, and the
    // arrays change meanwhile.
    const unsigned disks = rd_disks_under(dev);
    for (unsigned minor = 0; minor < unsigned(NUM_RAMDISKS); minor++) {
        if (!(disks & (1u << minor)))
            continue;
        const kdev_t ram = MKDEV(MAJOR_NR, minor);
        const int reached = blocks_reached(ram, dev, end);
        const int block = keep_disk_blocks(ram, 0, reached);
        if (block == reached)
            continue;
        // Memory ran out: the refusal leaves the memory it took free again.
        give_back_zero_blocks(ram, 0, block);
        while (minor-- > 0)
            if (disks & (1u << minor))
                give_back_zero_blocks(MKDEV(MAJOR_NR, minor), 0, blocks_reached(MKDEV(MAJOR_NR, minor), dev, end));
        return -ENOMEM;
    }
    return 0;
}

// The blocks a write through bh (queued to a RAM disk by make_request,
// which checked it lies within the disk) touches, made present while the
// writer can still wait. Those memory could not be had for stay missing,
// and the request function fails the write. A task freeing memory takes
// new blocks only while memory is left.
void rd_ready_for_write(buffer_head* bh)
{
    const kdev_t dev = bh->b_rdev;
    if (cache_buffer(bh, dev) || in_interrupt())
        return;
    const unsigned long size = unsigned(block_size_of(dev));
    const unsigned long offset = bh->b_rsector << 9;
    rd_keep_blocks(dev, int(offset / size), int((offset + bh->b_size + size - 1) / size));
}

void rd_load() { rd_load_disk(0); }
void rd_load_secondary() { rd_load_disk(1); }
void initrd_load() { rd_load_image(MKDEV(MAJOR_NR, INITRD_MINOR), 0, 0); }

}  // extern "C"
