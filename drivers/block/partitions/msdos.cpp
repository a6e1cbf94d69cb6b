// The MS-DOS partition table with its extended-partition chain and the
// disk-manager variants, and the tables nested in its partitions: BSD
// disklabels, UnixWare and Solaris x86 slices.
#include <vemox/kernel.h>
#include "check.h"

namespace {

// MS-DOS table, in the first 512 bytes of block 0.
constexpr unsigned DM_SIG_OFFSET = 2;    // 16-bit offset of a disk-manager signature
constexpr unsigned OLD_DM_MAGIC = 0xfc;  // 0xAA55 when the 12 old entries are present
constexpr unsigned OLD_DM_TOP = 0x1ae;   // old entries run downwards from here
constexpr unsigned PART_TABLE = 0x1be;   // four primary entries
constexpr unsigned MBR_MAGIC = 0x1fe;    // 0xAA55
constexpr unsigned ENTRY = 16;
static_assert(PART_TABLE + 4 * ENTRY == MBR_MAGIC && MBR_MAGIC + 2 == 512);
static_assert(OLD_DM_TOP - 11 * ENTRY == 0xfe && OLD_DM_TOP + ENTRY == PART_TABLE);

// An entry: +0 boot, +1 head, +2 sector, +3 cylinder, +4 type, +5 end head,
// +6 end sector, +7 end cylinder, +8 start (LE32), +12 count (LE32).
inline u8 sys_ind(const u8* p) { return p[4]; }
inline u8 start_sector(const u8* p) { return p[2] & 0x3f; }
inline u8 end_head(const u8* p) { return p[5]; }
inline u8 end_sector(const u8* p) { return p[6] & 0x3f; }
inline u32 start_sect(const u8* p) { return le32(p + 8); }
inline u32 nr_sects(const u8* p) { return le32(p + 12); }

bool is_extended(int type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// BSD disklabel, at byte 512 of block 0 of the BSD partition.
constexpr u32 BSD_DISKMAGIC = 0x82564557;
constexpr unsigned BSD_NPARTITIONS = 138;
constexpr unsigned BSD_PARTITIONS = 148;
constexpr unsigned BSD_MAXPARTITIONS = 16;
static_assert(512 + BSD_PARTITIONS + BSD_MAXPARTITIONS * 16 <= PTABLE_MIN_BLOCK);

// UnixWare disklabel, at byte 512 of block 14 of the UnixWare partition.
constexpr u32 UNIXWARE_DISKMAGIC = 0xca5e600d;
constexpr u32 UNIXWARE_DISKMAGIC2 = 0x600ddeee;
constexpr unsigned UNIXWARE_SLICES = 216;
constexpr unsigned UNIXWARE_NUMSLICE = 16;
static_assert(512 + UNIXWARE_SLICES + UNIXWARE_NUMSLICE * 12 <= PTABLE_MIN_BLOCK);

// Solaris x86 table, at byte 512 of block 0 of the Solaris partition.
constexpr u32 SOLARIS_X86_VTOC_SANE = 0x600ddeee;
constexpr unsigned SOLARIS_SLICES = 72;
constexpr unsigned SOLARIS_X86_NUMSLICE = 8;
static_assert(512 + SOLARIS_SLICES + SOLARIS_X86_NUMSLICE * 12 <= PTABLE_MIN_BLOCK);

int xlate_1024(kdev_t dev, int xparm, const char* msg)
{
    if (!disk_scan->ide_xlate_1024)
        return 0;
    return disk_scan->ide_xlate_1024(dev, xparm, msg);
}

// Adds a slice of a BSD label unless a partition already read covers it.
void check_and_add_bsd_partition(gendisk* hd, const u8* bsd_p, kdev_t dev)
{
    u32 size = le32(bsd_p);
    u32 offset = le32(bsd_p + 4);
    u64 bsd_start = offset;
    // A slice running past the disk's end is compared as it will be kept.
    u64 bsd_end = min(bsd_start + size, max(disk_end(hd, MINOR(dev)), bsd_start));

    for (int i = MINOR(dev) + 1; i < current_minor; i++) {
        const hd_struct* lin = &hd->part[i];
        if (!lin->nr_sects)
            continue;
        u64 lin_start = u32(lin->start_sect);
        u64 lin_end = lin_start + u32(lin->nr_sects);
        if (lin_end <= bsd_start || lin_start >= bsd_end)
            continue;  // no overlap
        if (lin_start == bsd_start && lin_end == bsd_end)
            return;  // known already
        if (lin_start <= bsd_start && lin_end >= bsd_end)
            break;  // inside a partition
        printk("???");
        return;
    }
    add_partition(hd, current_minor, offset, size, 0);
    current_minor++;
}

void bsd_disklabel_partition(gendisk* hd, kdev_t dev, unsigned limit)
{
    ptable_block b;
    if (!read_ptable_block(dev, 0, get_ptable_blocksize(dev), &b))
        return;
    const u8* l = b.data + 512;
    if (le32(l) != BSD_DISKMAGIC) {
        release_ptable_block(&b, true);
        return;
    }
    unsigned npart = le16(l + BSD_NPARTITIONS);
    if (limit > npart)
        limit = npart;
    for (unsigned i = 0; i < limit && minors_left(hd); i++) {
        const u8* p = l + BSD_PARTITIONS + 16 * i;
        if (p[12])  // file-system type
            check_and_add_bsd_partition(hd, p, dev);
    }
    release_ptable_block(&b, true);
}

void unixware_partition(gendisk* hd, kdev_t dev)
{
    ptable_block b;
    if (!read_ptable_block(dev, 14, get_ptable_blocksize(dev), &b))
        return;
    const u8* l = b.data + 512;
    if (le32(l + 4) != UNIXWARE_DISKMAGIC || le32(l + 156) != UNIXWARE_DISKMAGIC2) {
        release_ptable_block(&b, true);
        return;
    }
    printk(" <unixware:");
    // Slice 0 is the whole disk.
    for (unsigned i = 1; i < UNIXWARE_NUMSLICE && minors_left(hd); i++) {
        const u8* p = l + UNIXWARE_SLICES + 12 * i;
        if (le16(p))  // tag
            add_partition(hd, current_minor++, le32(p + 4), le32(p + 8), 0);
    }
    release_ptable_block(&b, true);
    printk(" >");
}

void solaris_x86_partition(gendisk* hd, kdev_t dev, u64 offset)
{
    ptable_block b;
    if (!read_ptable_block(dev, 0, get_ptable_blocksize(dev), &b))
        return;
    const u8* v = b.data + 512;
    if (le32(v + 12) != SOLARIS_X86_VTOC_SANE) {
        release_ptable_block(&b);
        return;
    }
    printk(" <solaris:");
    u32 version = le32(v + 16);
    if (version != 1) {
        printk("  cannot handle version %ld vtoc>", long(version));
        release_ptable_block(&b);
        return;
    }
    for (unsigned i = 0; i < SOLARIS_X86_NUMSLICE && minors_left(hd); i++) {
        const u8* s = v + SOLARIS_SLICES + 12 * i;
        u32 size = le32(s + 8);
        if (!size)
            continue;
        printk(" [s%d]", int(i));
        add_partition(hd, current_minor, le32(s + 4) + offset, size, 0);
        current_minor++;
    }
    release_ptable_block(&b);
    printk(" >");
}

// Reads the chain of tables of an extended partition whose table gives it
// first_size sectors. Logical partitions start relative to the current
// link; links relative to the first extended partition. Sizes are judged
// as the tables give them, whatever was cut at the disk's end.
void extended_partition(gendisk* hd, kdev_t dev, int scale, u64 first_size)
{
    u32 first_sect = u32(hd->part[MINOR(dev)].start_sect);
    u64 this_size = first_size;
    u32 this_sector = first_sect;
    int loopct = 0;
    int blocksize = get_ptable_blocksize(dev);

    for (;;) {
        // A chain that loops, or runs on without data partitions, ends here.
        if (++loopct > 100)
            return;
        if (!minors_left(hd))
            return;
        ptable_block b;
        if (!read_ptable_block(dev, 0, blocksize, &b))
            return;
        if (le16(b.data + MBR_MAGIC) != 0xaa55) {
            release_ptable_block(&b, true);
            return;
        }
        const u8* p = b.data + PART_TABLE;

        for (int i = 0; i < 4; i++, p += ENTRY) {
            if (!nr_sects(p) || is_extended(sys_ind(p)))
                continue;
            // The third and fourth entries must lie inside this link or the
            // first extended partition (some tables carry junk there).
            u64 start = this_sector + u64(start_sect(p));
            u64 end = start + nr_sects(p);
            if (i >= 2 && u64(start_sect(p)) + nr_sects(p) > this_size &&
                (start < first_sect || end > u64(first_sect) + first_size))
                continue;
            add_partition(hd, current_minor, this_sector + u64(start_sect(p)) * scale, u64(nr_sects(p)) * scale,
                          sys_ind(p));
            current_minor++;
            if (!minors_left(hd)) {
                release_ptable_block(&b, true);
                return;
            }
            loopct = 0;
        }

        p = b.data + PART_TABLE;
        int i = 0;
        for (; i < 4; i++, p += ENTRY)
            if (nr_sects(p) && is_extended(sys_ind(p)))
                break;
        if (i == 4) {
            release_ptable_block(&b, true);
            return;
        }
        // The link's minor is reused for the next data partition. A link
        // at or past the disk's end is not read; one running past it is cut
        // there, so that no part of it is left registered beyond the end.
        u64 link = first_sect + u64(start_sect(p)) * scale;
        u64 link_size = u64(nr_sects(p)) * scale;
        release_ptable_block(&b, true);
        u64 end = disk_end(hd, current_minor);
        if (link >= end) {
            note_link_past_end(link);
            return;
        }
        this_sector = u32(link);
        this_size = link_size;
        hd->part[current_minor].nr_sects = long(min(this_size, end - this_sector));
        hd->part[current_minor].start_sect = long(this_sector);
        dev = MKDEV(hd->major, current_minor);
    }
}

}  // namespace

int msdos_partition(gendisk* hd, kdev_t dev, unsigned long first_sector)
{
    char buf[32];
    int m0 = current_minor;
    int mask = partition_mask(hd);
    int drive = MINOR(dev) >> hd->minor_shift;
    int bsd_minor = 0;
    unsigned bsd_limit = 8;
    bool tested_for_xlate = false;
    int blocksize = get_ptable_blocksize(dev);
    ptable_block b;
    const u8* data;

read_mbr:
    if (!read_ptable_block(dev, 0, blocksize, &b)) {
        printk(" unable to read partition table\n");
        return -1;
    }
    data = b.data;
    int scale = 1;
    if (disk_scan->hardsect_size) {
        int hardsect = disk_scan->hardsect_size(dev);
        if (hardsect >= 512)
            scale = hardsect / 512;
    }

check_table:
    if (le16(data + MBR_MAGIC) != 0xaa55) {
        release_ptable_block(&b, true);
        return 0;
    }
    const u8* p = data + PART_TABLE;

    if (!tested_for_xlate) {
        tested_for_xlate = true;
        u8 t = sys_ind(p);
        unsigned sig = le16(data + DM_SIG_OFFSET);
        if (t == 0x55) {
            // EZ-Drive: the real table is in the second sector.
            if (xlate_1024(dev, -1, " [EZD]")) {
                data += 512;
                goto check_table;
            }
        } else if (t == 0x54) {
            // Disk manager DDO: the whole disk moves by 63 sectors.
            if (xlate_1024(dev, 1, " [DM6:DDO]")) {
                release_ptable_block(&b, true);
                goto read_mbr;
            }
        } else if (sig <= OLD_DM_TOP && le16(data + sig) == 0x55aa && (data[sig + 2] & 1)) {
            xlate_1024(dev, 0, " [DM6:MBR]");
        } else if (t == 0x51 || t == 0x53) {
            xlate_1024(dev, 0, " [DM6:AUX]");
        } else {
            // A geometry the table itself shows: codes ending at the last
            // sector of a cylinder with a usual head count.
            for (int i = 0; i < 4; i++) {
                const u8* q = p + i * ENTRY;
                if (!nr_sects(q) || start_sector(q) != 1 || end_sector(q) != 63)
                    continue;
                int heads = end_head(q) + 1;
                if (heads == 32 || heads == 64 || heads == 128 || heads == 240 || heads == 255) {
                    xlate_1024(dev, heads, " [PTBL]");
                    break;
                }
            }
        }
    }

    // Tables written with 512-byte units on a disk of larger sectors.
    if (scale > 1) {
        u64 disk_size = u32(hd->part[MINOR(dev)].nr_sects);
        for (int i = 0; i < 4; i++) {
            const u8* q = p + i * ENTRY;
            if (!nr_sects(q))
                continue;
            u64 end = u64(start_sect(q)) + nr_sects(q);
            if (first_sector + end * scale > disk_size + 1 && first_sector + end <= disk_size) {
                printk(" %s: RESETTINGING SECTOR SCALE from %d to 1",
                       disk_name(hd, MINOR(dev), buf), scale);
                scale = 1;
                break;
            }
        }
    }

    // The four primary entries own minors m0..m0+3, used or not.
    current_minor += 4;
    for (int i = 1; i <= 4; i++, p += ENTRY) {
        int minor = m0 + i - 1;
        if (!nr_sects(p))
            continue;
        if (minor >> hd->minor_shift != drive)
            break;  // the drive has fewer minors than primary entries
        int type = sys_ind(p);
        // Nothing is read inside a partition that is not registered.
        if (!add_partition(hd, minor, first_sector + u64(start_sect(p)) * scale, u64(nr_sects(p)) * scale, type))
            continue;
        if (is_extended(type)) {
            printk(" <");
            // The extended partition must be readable for its chain.
            if (hd->sizes)
                hd->sizes[minor] = int(hd->part[minor].nr_sects >> 1);
            extended_partition(hd, MKDEV(hd->major, minor), scale, u64(nr_sects(p)) * scale);
            printk(" >");
            // Only its first sectors belong to it: those that hold its table.
            if (hd->part[minor].nr_sects > 2)
                hd->part[minor].nr_sects = 2;
        } else if (type == 0xa5 || type == 0xa9) {
            printk("!");
            if (!bsd_minor) {
                bsd_minor = minor;
                bsd_limit = 8;
            }
        } else if (type == 0xa6) {
            printk("!");
            if (!bsd_minor) {
                bsd_minor = minor;
                bsd_limit = 16;
            }
        } else if (type == 0x63) {
            unixware_partition(hd, MKDEV(hd->major, minor));
        } else if (type == 0x82) {
            solaris_x86_partition(hd, MKDEV(hd->major, minor), first_sector + u64(start_sect(p)));
        }
    }
    if (bsd_minor) {
        printk(" <");
        bsd_disklabel_partition(hd, MKDEV(hd->major, bsd_minor), bsd_limit);
        printk(" >");
    }

    // The old disk manager's twelve further entries below the table. Their
    // fields are unsigned 32-bit sector numbers like the primary entries':
    // a size of 0xffffffff is a partition cut at the disk's end, not -1.
    if (le16(data + OLD_DM_MAGIC) == 0xaa55) {
        for (int i = 0; i < 12 && (current_minor & mask); i++, current_minor++) {
            const u8* q = data + OLD_DM_TOP - i * ENTRY;
            if (start_sect(q) && nr_sects(q))
                add_partition(hd, current_minor, u64(start_sect(q)), u64(nr_sects(q)), 0);
        }
    }
    printk("\n");
    release_ptable_block(&b, true);
    return 1;
}
