// The Sun disk label.
#include <vemox/kernel.h>
#include "check.h"

namespace {

// In the first 512 bytes of block 0, big-endian.
constexpr unsigned SUN_TYPES = 143;       // type byte of partition i at +4i
constexpr unsigned SUN_NTRKS = 436;       // tracks per cylinder
constexpr unsigned SUN_NSECT = 438;       // sectors per track
constexpr unsigned SUN_PARTITIONS = 444;  // 8 x {start cylinder, sector count}
constexpr unsigned SUN_MAGIC_OFFSET = 508;
constexpr u16 SUN_LABEL_MAGIC = 0xdabe;
static_assert(SUN_PARTITIONS + 8 * 8 == SUN_MAGIC_OFFSET && SUN_MAGIC_OFFSET + 4 == 512);
static_assert(SUN_TYPES + 4 * 7 < SUN_NTRKS);

}  // namespace

int sun_partition(gendisk* hd, kdev_t dev, unsigned long first_sector)
{
    char buf[8];
    ptable_block b;
    if (!read_ptable_block(dev, 0, get_ptable_blocksize(dev), &b)) {
        printk("Dev %s: unable to read partition table\n", devno_text(dev, buf));
        return -1;
    }
    const u8* label = b.data;
    if (be16(label + SUN_MAGIC_OFFSET) != SUN_LABEL_MAGIC) {
        release_ptable_block(&b);
        return 0;
    }
    u16 csum = 0;
    for (unsigned i = 0; i < 512; i += 2)
        csum ^= be16(label + i);
    if (csum) {
        release_ptable_block(&b);
        return 0;
    }
    u32 spc = u32(be16(label + SUN_NTRKS)) * be16(label + SUN_NSECT);
    // Each entry owns the next minor, used or not.
    for (unsigned i = 0; i < 8 && minors_left(hd); i++, current_minor++) {
        const u8* p = label + SUN_PARTITIONS + 8 * i;
        u32 count = be32(p + 4);
        if (count)
            add_partition(hd, current_minor, first_sector + u64(be32(p)) * spc, count, label[SUN_TYPES + 4 * i]);
    }
    printk("\n");
    release_ptable_block(&b);
    return 1;
}
