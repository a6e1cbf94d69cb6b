// The Macintosh partition map.
//
// The map's block size comes from the disk, so map entry i may sit anywhere
// relative to the blocks the cache reads: each entry is looked up by its
// byte position on the disk, the block holding it is read when needed, and
// an entry that does not lie wholly inside one block ends the map.
#include <vemox/kernel.h>
#include "check.h"

namespace {

// Block 0 (driver descriptor), big-endian.
constexpr u16 MAC_DRIVER_MAGIC = 0x4552;
// A map entry, big-endian: +0 signature, +4 map entries, +8 start block,
// +12 block count (both in map blocks).
constexpr u16 MAC_PARTITION_MAGIC = 0x504d;
constexpr unsigned MAC_ENTRY_BYTES = 16;  // the fields read

// The block of the disk held, and where it starts.
struct map_reader {
    kdev_t dev;
    int blocksize;
    ptable_block b;
    u64 held_pos;  // disk byte offset of b's first byte
};

// The entry at disk byte pos: its bytes, null when it straddles a block
// boundary, or *failed when a block was unreadable.
const u8* map_entry(map_reader* r, u64 pos, bool* failed)
{
    *failed = false;
    u64 bs = u64(r->blocksize);
    u64 within = pos % bs;
    if (within + MAC_ENTRY_BYTES > bs)
        return nullptr;
    u64 block = pos / bs;
    if (block * bs != r->held_pos) {
        release_ptable_block(&r->b);
        if (block > 0x7fffffff || !read_ptable_block(r->dev, int(block), r->blocksize, &r->b)) {
            *failed = true;
            return nullptr;
        }
        r->held_pos = block * bs;
    }
    return r->b.data + within;
}

int read_error(kdev_t dev)
{
    char buf[8];
    printk("%s: error reading partition table\n", devno_text(dev, buf));
    return -1;
}

}  // namespace

int mac_partition(gendisk* hd, kdev_t dev, unsigned long first_sector)
{
    map_reader r{dev, get_ptable_blocksize(dev), {}, 0};
    if (!read_ptable_block(dev, 0, r.blocksize, &r.b))
        return read_error(dev);
    if (be16(r.b.data) != MAC_DRIVER_MAGIC) {
        release_ptable_block(&r.b);
        return 0;
    }
    u32 secsize = be16(r.b.data + 2);
    u32 scale = secsize / 512;
    bool failed;

    const u8* e = map_entry(&r, secsize, &failed);
    if (failed)
        return read_error(dev);
    if (!e || be16(e) != MAC_PARTITION_MAGIC) {
        release_ptable_block(&r.b);
        return 0;
    }
    u32 blocks_in_map = be32(e + 4);
    for (u32 i = 1; i <= blocks_in_map && minors_left(hd); i++) {
        e = map_entry(&r, u64(i) * secsize, &failed);
        if (failed)
            return read_error(dev);
        if (!e || be16(e) != MAC_PARTITION_MAGIC)
            break;
        blocks_in_map = be32(e + 4);
        add_partition(hd, current_minor, first_sector + u64(be32(e + 8)) * scale, u64(be32(e + 12)) * scale, 0);
        current_minor++;
    }
    release_ptable_block(&r.b);
    printk("\n");
    return 1;
}
