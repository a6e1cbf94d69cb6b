// Self-tests of the block layer and the RAM disk, through ll_rw_block with
// buffers of the test's own, of the RAM disk's blocks through the buffer
// cache across block-size changes, and of the initial RAM disk's image when
// one was given.
#include "selftest.h"
#include "../../drivers/block/rd.h"
#include "../../drivers/block/inflate.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>

namespace {

int last_uptodate;
int completions;

void note_end_io(buffer_head* bh, int uptodate)
{
    last_uptodate = uptodate;
    completions++;
    clear_bit(BH_Lock, &bh->b_state);
}

char block_data[1024];

// A RAM disk nothing else uses (RAM disk 0 may hold the root).
const kdev_t test_disk = MKDEV(1, 9);

// Runs one buffer of the test disk through the block layer and the plugged
// queue. Returns the completion's up-to-date flag, or -1 without one.
int one_block(int rw, unsigned long block, unsigned long state, buffer_head* bh)
{
    memset(bh, 0, sizeof(*bh));
    bh->b_blocknr = block;
    bh->b_size = 1024;
    bh->b_dev = test_disk;
    bh->b_data = block_data;
    bh->b_state = state;
    bh->b_end_io = note_end_io;
    completions = 0;
    last_uptodate = -1;
    ll_rw_block(rw, 1, &bh);
    run_task_queue(&tq_disk);
    return completions == 1 ? last_uptodate : -1;
}

}  // namespace

SELFTEST(blk_ramdisk_unwritten_block_reads_zeros)
{
    int failures = 0;
    buffer_head bh;
    memset(block_data, 0xaa, sizeof(block_data));
    failures += CHECK(one_block(READ, 7, 0, &bh) == 1);
    bool zeros = true;
    for (char c : block_data)
        zeros = zeros && c == 0;
    failures += CHECK(zeros);
    failures += CHECK(!test_bit(BH_Lock, &bh.b_state));
    return failures;
}

// A write through a buffer of the test's own lands in the cache's block,
// which keeps it (protected); a read through another buffer gets it back.
SELFTEST(blk_ramdisk_write_lands_in_the_cache)
{
    int failures = 0;
    kernel_lock_guard k;
    buffer_head bh;
    for (int i = 0; i < 1024; i++)
        block_data[i] = char(i * 3 + 1);
    failures += CHECK(one_block(WRITE, 3, 1u << BH_Dirty | 1u << BH_Uptodate, &bh) == 1);
    failures += CHECK(!test_bit(BH_Protected, &bh.b_state));
    buffer_head* cached = find_buffer(test_disk, 3, 1024);
    failures += CHECK(cached && test_bit(BH_Protected, &cached->b_state) && buffer_uptodate(cached) &&
                      memcmp(cached->b_data, block_data, 1024) == 0);
    memset(block_data, 0xaa, sizeof(block_data));
    failures += CHECK(one_block(READ, 3, 0, &bh) == 1);
    bool back = true;
    for (int i = 0; i < 1024; i++)
        back = back && block_data[i] == char(i * 3 + 1);
    failures += CHECK(back);
    // A clean buffer needs no write and completes with its up-to-date bit.
    memset(block_data, 0, sizeof(block_data));
    failures += CHECK(one_block(WRITE, 3, 1u << BH_Uptodate, &bh) == 1);
    failures += CHECK(cached == find_buffer(test_disk, 3, 1024) && cached->b_data[0] == 1);
    __invalidate_buffers(test_disk, 1);  // free the RAM disk's memory again
    return failures;
}

SELFTEST(blk_ramdisk_end_of_device)
{
    int failures = 0;
    buffer_head bh;
    int blocks = rd_size;  // 1 KB blocks
    failures += CHECK(one_block(READ, unsigned(blocks - 1), 0, &bh) == 1);
    failures += CHECK(one_block(READ, unsigned(blocks), 0, &bh) == 0);
    failures += CHECK(bh.b_state == 0);
    return failures;
}

SELFTEST(blk_read_only_device_refuses_writes)
{
    int failures = 0;
    buffer_head bh;
    set_device_ro(test_disk, 1);
    failures += CHECK(one_block(WRITE, 1, 1u << BH_Dirty | 1u << BH_Uptodate, &bh) == 0);
    failures += CHECK(!test_bit(BH_Dirty, &bh.b_state) && !test_bit(BH_Uptodate, &bh.b_state));
    set_device_ro(test_disk, 0);
    failures += CHECK(!is_read_only(test_disk));
    return failures;
}

namespace {

int mem_read(rd_file* f, char* buf, int count)
{
    long len = long(initrd_end - initrd_start);
    if (f->pos >= len)
        return 0;
    if (count > len - f->pos)
        count = int(len - f->pos);
    memcpy(buf, reinterpret_cast<const char*>(initrd_start + f->pos), size_t(count));
    f->pos += count;
    return count;
}

char ext2_probe[2048];

// Keeps the first 2 KB written (the ext2 super block) and counts the rest.
int sink_write(rd_file* f, const char* buf, int count)
{
    for (int i = 0; i < count; i++) {
        long at = f->pos + i;
        if (at < long(sizeof(ext2_probe)))
            ext2_probe[at] = buf[i];
    }
    f->pos += count;
    return count;
}

}  // namespace

// With a gzip image as the initial RAM disk, the loader's decompressor
// reads it whole with a good CRC and length, and it holds an ext2 volume.
SELFTEST(blk_initrd_image_decompresses)
{
    if (!initrd_start)
        return 0;
    int failures = 0;
    rd_file in = {0, mem_read, nullptr, nullptr};
    rd_file out = {0, nullptr, sink_write, nullptr};
    if (identify_ramdisk_image(MKDEV(1, 250), &in, 0) != 0)
        return 0;  // not compressed: nothing to decompress
    failures += CHECK(crd_load(&in, &out) == 0);
    failures += CHECK(out.pos > 2048 && out.pos == bytes_out);
    u8* sb = reinterpret_cast<u8*>(ext2_probe) + 1024;
    failures += CHECK((sb[56] | sb[57] << 8) == 0xef53);
    printk("initrd: %ld bytes decompressed\n", out.pos);
    return failures;
}

// A compressed initial RAM disk given with root=/dev/ram0 was loaded into
// RAM disk 0 at start-up: its ext2 super block is there, through the cache.
SELFTEST(blk_initrd_loaded_into_ramdisk)
{
    if (!initrd_start || ROOT_DEV != MKDEV(1, 0))
        return 0;
    int failures = 0;
    buffer_head* bh = bread(MKDEV(1, 0), 1, 1024);
    failures += CHECK(bh != nullptr);
    if (bh) {
        const u8* sb = reinterpret_cast<const u8*>(bh->b_data);
        failures += CHECK((sb[56] | sb[57] << 8) == 0xef53);
        failures += CHECK(test_bit(BH_Protected, &bh->b_state));
        brelse(bh);
    }
    return failures;
}

namespace {

char fill_byte(int block, int i) { return char(block * 7 + i); }

// Whether [data, data + 1024) holds 1 KB block `block` as written below, or
// zeros for the block that never was.
bool holds(const char* data, int block)
{
    for (int i = 0; i < 1024; i++)
        if (data[i] != (block == 13 ? 0 : fill_byte(block, i)))
            return false;
    return true;
}

}  // namespace

// A RAM disk keeps its blocks only in the buffer cache: a change of block
// size gathers the 1 KB blocks into 4 KB ones and splits them back, with
// the never-written block 13 reading as zeros either way.
SELFTEST(blk_ramdisk_keeps_data_across_block_sizes)
{
    int failures = 0;
    const kdev_t dev = MKDEV(1, 5);
    kernel_lock_guard k;
    set_blocksize(dev, 1024);
    for (int b = 8; b < 16; b++) {
        if (b == 13)
            continue;
        buffer_head* bh = getblk(dev, b, 1024);
        for (int i = 0; i < 1024; i++)
            bh->b_data[i] = fill_byte(b, i);
        mark_buffer_uptodate(bh, 1);
        mark_buffer_dirty(bh, 0);
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
        brelse(bh);
    }
    set_blocksize(dev, 4096);
    for (int b = 2; b < 4; b++) {
        buffer_head* bh = bread(dev, b, 4096);
        failures += CHECK(bh != nullptr);
        if (!bh)
            continue;
        failures += CHECK(test_bit(BH_Protected, &bh->b_state));
        for (int k = 0; k < 4; k++)
            failures += CHECK(holds(bh->b_data + k * 1024, b * 4 + k));
        brelse(bh);
    }
    failures += CHECK(find_buffer(dev, 8, 1024) == nullptr);
    set_blocksize(dev, 1024);
    for (int b = 8; b < 16; b++) {
        buffer_head* bh = bread(dev, b, 1024);
        failures += CHECK(bh != nullptr);
        if (!bh)
            continue;
        failures += CHECK(test_bit(BH_Protected, &bh->b_state) && holds(bh->b_data, b));
        brelse(bh);
    }
    __invalidate_buffers(dev, 1);  // free the RAM disk's memory again
    return failures;
}
