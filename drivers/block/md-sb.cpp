// RAID member superblocks: where they sit on a member, their checksum, and
// reading, checking and writing them. The array's superblock is the master;
// every update copies it to each member's page, stamps the member's own
// descriptor into it and writes all the pages out.
#include <asm/checksum.h>
#include <vemox/blkdev.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/string.h>
#include <vemox/timer.h>

namespace {

constexpr int MAX_UPDATE_ROUNDS = 100;

int dev_size_kb(kdev_t dev)
{
    int* sizes = blk_size[MAJOR(dev)];
    return sizes ? sizes[MINOR(dev)] : 0;
}

int chunk_kb(const mddev_t* mddev)
{
    return mddev && mddev->sb ? int(mddev->sb->chunk_size / 1024) : 0;
}

}  // namespace

extern "C" {

void md_bug(const char* file, int line)
{
    printk("md: bug in file %s, line %d\n", file, line);
    md_print_devices();
}

int calc_dev_sboffset(kdev_t dev, mddev_t*, int persistent)
{
    int size = dev_size_kb(dev);
    if (persistent)
        size = (size & ~(MD_RESERVED_BLOCKS - 1)) - MD_RESERVED_BLOCKS;
    return size;
}

int calc_dev_size(kdev_t dev, mddev_t* mddev, int persistent)
{
    int size = calc_dev_sboffset(dev, mddev, persistent);
    int chunk = chunk_kb(mddev);
    if (chunk > 0 && size > 0)
        size -= size % chunk;
    return size;
}

unsigned int calc_sb_csum(mdp_super_t* sb)
{
    u32 saved = sb->sb_csum;
    sb->sb_csum = 0;
    u32 sum = csum_partial(sb, MD_SB_BYTES, 0);
    sb->sb_csum = saved;
    return sum;
}

int read_disk_sb(mdk_rdev_t* rdev)
{
    if (!rdev->sb) {
        MD_BUG();
        return -22;
    }
    kdev_t dev = rdev->dev;
    int sb_offset = calc_dev_sboffset(dev, rdev->mddev, 1);
    rdev->sb_offset = sb_offset;
    printk("(read) %s's sb offset: %d", partition_name(dev), sb_offset);
    buffer_head* bh = nullptr;
    // A member under 64 KB has no place for a superblock.
    if (sb_offset >= 0) {
        fsync_dev(dev);
        set_blocksize(dev, MD_SB_BYTES);
        bh = bread(dev, sb_offset / (MD_SB_BYTES / 1024), MD_SB_BYTES);
    }
    if (!bh) {
        printk(KERN_ERR "md: disabled device %s, could not read superblock.\n", partition_name(dev));
        return -22;
    }
    memcpy(rdev->sb, bh->b_data, MD_SB_BYTES);
    __brelse(bh);
    printk(" [events: %08lx]\n", (unsigned long)rdev->sb->events_lo);
    return 0;
}

int check_disk_sb(mdk_rdev_t* rdev)
{
    mdp_super_t* sb = rdev->sb;
    if (!sb) {
        MD_BUG();
        return -22;
    }
    if (sb->md_magic != MD_SB_MAGIC) {
        printk(KERN_ERR "md: invalid raid superblock magic on %s\n", partition_name(rdev->dev));
        return -22;
    }
    if (sb->md_minor >= unsigned(MAX_MD_DEVS)) {
        printk(KERN_ERR "md: %s: invalid raid minor (%x)\n", partition_name(rdev->dev), sb->md_minor);
        return -22;
    }
    // Only a warning: the events comparison counts such a copy one older.
    if (calc_sb_csum(sb) != sb->sb_csum)
        printk(KERN_WARNING "md: invalid superblock checksum on %s\n", partition_name(rdev->dev));
    return 0;
}

int write_disk_sb(mdk_rdev_t* rdev)
{
    if (!rdev->sb || rdev->faulty || rdev->sb->md_magic != MD_SB_MAGIC) {
        MD_BUG();
        return -1;
    }
    kdev_t dev = rdev->dev;
    int sb_offset = calc_dev_sboffset(dev, rdev->mddev, 1);
    if (rdev->sb_offset != sb_offset) {
        printk("%s's sb offset has changed from %d to %d, skipping\n", partition_name(dev),
               rdev->sb_offset, sb_offset);
        return 0;
    }
    // A member resized under the array keeps its old superblock: writing at
    // the new place would leave two disagreeing copies.
    int size = calc_dev_size(dev, rdev->mddev, 1);
    if (size != rdev->size) {
        printk("%s's size has changed from %d to %d since import, skipping\n", partition_name(dev),
               rdev->size, size);
        return 0;
    }
    printk("(write) %s's sb offset: %d\n", partition_name(dev), sb_offset);
    fsync_dev(dev);
    set_blocksize(dev, MD_SB_BYTES);
    buffer_head* bh = getblk(dev, sb_offset / (MD_SB_BYTES / 1024), MD_SB_BYTES);
    if (!bh) {
        printk(KERN_ERR "md: getblk failed for device %s\n", partition_name(dev));
        return 1;
    }
    memset(bh->b_data, 0, bh->b_size);
    memcpy(bh->b_data, rdev->sb, MD_SB_BYTES);
    mark_buffer_uptodate(bh, 1);
    mark_buffer_dirty(bh, 1);  // also clears the low-priority bit
    ll_rw_block(WRITE, 1, &bh);
    wait_on_buffer(bh);
    // A write the disk refused leaves the buffer not up to date: count it as
    // a failure so that the update is repeated instead of trusted.
    int failed = !buffer_uptodate(bh);
    __brelse(bh);
    fsync_dev(dev);
    return failed;
}

void set_this_disk(mddev_t* mddev, mdk_rdev_t* rdev)
{
    for (int i = 0; i < MD_SB_DISKS; i++) {
        mdp_disk_t* desc = &mddev->sb->disks[i];
        if (desc->major == MAJOR(rdev->dev) && desc->minor == MINOR(rdev->dev)) {
            rdev->sb->this_disk = *desc;
            rdev->desc_nr = int(desc->number);
            return;
        }
    }
    MD_BUG();
}

int sync_sbs(mddev_t* mddev)
{
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (!md_rdev_has_sb(rdev))
            continue;
        memcpy(rdev->sb, mddev->sb, MD_SB_BYTES);
        set_this_disk(mddev, rdev);
        rdev->sb->sb_csum = calc_sb_csum(rdev->sb);
    }
    return 0;
}

int md_update_sb(mddev_t* mddev)
{
    for (int round = 1;; round++) {
        mdp_super_t* sb = mddev->sb;
        sb->utime = u32(current_seconds());
        u64 ev = md_event(sb) + 1;
        if (ev == 0) {
            MD_BUG();
            ev = ~u64(0);
        }
        md_set_event(sb, ev);
        sync_sbs(mddev);

        if (sb->not_persistent)
            return 0;

        printk(KERN_INFO "md: updating md%d RAID superblock on device\n", mdidx(mddev));
        int errors = 0;
        mdk_rdev_t* rdev;
        ITERATE_RDEV(mddev, rdev, tmp) {
            if (rdev->faulty) {
                printk("(skipping faulty ");
                printk("%s ", partition_name(rdev->dev));
                printk(")\n");
                continue;
            }
            printk("%s ", partition_name(rdev->dev));
            printk("[events: %08lx]", (unsigned long)sb->events_lo);
            // Counted, not summed: an inconsistency (-1) and a lost buffer
            // (1) must not cancel out into a success.
            if (write_disk_sb(rdev))
                errors++;
        }
        printk(".\n");
        if (!errors)
            return 0;
        if (round == MAX_UPDATE_ROUNDS) {
            printk("excessive errors occured during superblock update, exiting\n");
            return -5;
        }
        printk("errors occured during superblock update, repeating\n");
    }
}

int sb_equal(mdp_super_t* sb1, mdp_super_t* sb2)
{
    // The constant part of the superblock, nr_disks aside: it changes with
    // every member added while the identity stays the same.
    const u32* a = reinterpret_cast<const u32*>(sb1);
    const u32* b = reinterpret_cast<const u32*>(sb2);
    constexpr int skip = __builtin_offsetof(mdp_super_t, nr_disks) / 4;
    for (int i = 0; i < 128 / 4; i++)
        if (i != skip && a[i] != b[i])
            return 0;
    return 1;
}

int uuid_equal(mdk_rdev_t* rdev1, mdk_rdev_t* rdev2)
{
    const mdp_super_t* a = rdev1->sb;
    const mdp_super_t* b = rdev2->sb;
    return a->set_uuid0 == b->set_uuid0 && a->set_uuid1 == b->set_uuid1 &&
           a->set_uuid2 == b->set_uuid2 && a->set_uuid3 == b->set_uuid3;
}

void print_desc(mdp_disk_t* desc)
{
    printk(" DISK<N:%d,%s(%d,%d),R:%d,S:%d>\n", desc->number,
           partition_name(MKDEV(desc->major, desc->minor)), desc->major, desc->minor,
           desc->raid_disk, desc->state);
}

void print_sb(mdp_super_t* sb)
{
    printk("  SB: (V:%d.%d.%d) ID:<%08x.%08x.%08x.%08x> CT:%08x\n", sb->major_version,
           sb->minor_version, sb->patch_version, sb->set_uuid0, sb->set_uuid1, sb->set_uuid2,
           sb->set_uuid3, sb->ctime);
    printk("     L%d S%08d ND:%d RD:%d md%d LO:%d CS:%d\n", sb->level, sb->size, sb->nr_disks,
           sb->raid_disks, sb->md_minor, sb->layout, sb->chunk_size);
    printk("     UT:%08x ST:%d AD:%d WD:%d FD:%d SD:%d CSUM:%08x E:%08lx\n", sb->utime, sb->state,
           sb->active_disks, sb->working_disks, sb->failed_disks, sb->spare_disks, sb->sb_csum,
           (unsigned long)sb->events_lo);
    for (int i = 0; i < MD_SB_DISKS; i++) {
        printk("     D %2d: ", i);
        print_desc(&sb->disks[i]);
    }
    printk("     THIS: ");
    print_desc(&sb->this_disk);
}

// Personality modules may work on member superblocks directly.
EXPORT_SYMBOL(calc_dev_sboffset);
EXPORT_SYMBOL(calc_dev_size);
EXPORT_SYMBOL(calc_sb_csum);
EXPORT_SYMBOL(read_disk_sb);
EXPORT_SYMBOL(check_disk_sb);
EXPORT_SYMBOL(write_disk_sb);
EXPORT_SYMBOL(sync_sbs);
EXPORT_SYMBOL(set_this_disk);
EXPORT_SYMBOL(sb_equal);
EXPORT_SYMBOL(uuid_equal);
EXPORT_SYMBOL(print_sb);
EXPORT_SYMBOL(print_desc);

}  // extern "C"
