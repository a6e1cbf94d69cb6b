// RAID arrays and their members: binding members to an array, giving them
// back, and assembling an array from its members' superblocks (the freshest
// copy wins; stale, failed and vanished members are dropped).
#include <vemox/blkdev.h>
#include <vemox/genhd.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/hardirq.h>

list_head all_raid_disks = LIST_HEAD_INIT(all_raid_disks);
list_head pending_raid_disks = LIST_HEAD_INIT(pending_raid_disks);

namespace {

// Member names, kept for good: messages name members long after they left.
struct dev_name_t {
    dev_name_t* next;
    kdev_t dev;
    char name[32];
};
dev_name_t* device_names;

gendisk* find_gendisk(kdev_t dev)
{
    if (MAJOR(dev) < unsigned(MAX_BLKDEV) && major_gendisk[MAJOR(dev)])
        return major_gendisk[MAJOR(dev)];
    for (gendisk* g = gendisk_head; g; g = g->next)
        if (g->major == int(MAJOR(dev)))
            return g;
    return nullptr;
}

// Two members on one physical disk: the same whole-disk device.
bool same_disk(kdev_t a, kdev_t b)
{
    if (MAJOR(a) != MAJOR(b))
        return false;
    gendisk* g = find_gendisk(a);
    if (!g)
        return true;
    return (MINOR(a) >> g->minor_shift) == (MINOR(b) >> g->minor_shift);
}

void free_disk_sb(mdk_rdev_t* rdev)
{
    if (rdev->sb) {
        free_page((unsigned long)rdev->sb);
        rdev->sb = nullptr;
        rdev->sb_offset = 0;
        rdev->size = 0;
    }
}

int alloc_disk_sb(mdk_rdev_t* rdev)
{
    if (rdev->sb) {
        MD_BUG();
        return 0;
    }
    rdev->sb = reinterpret_cast<mdp_super_t*>(__get_free_page(GFP_KERNEL));
    if (!rdev->sb) {
        printk(KERN_ALERT "md: out of memory.\n");
        return -22;
    }
    memset(rdev->sb, 0, MD_SB_BYTES);
    return 0;
}

// Holds the member open for reading and writing through an inode of its own.
int lock_rdev(mdk_rdev_t* rdev)
{
    ::inode* ino = get_empty_inode();
    if (!ino)
        return -12;
    ino->i_dev = ino->i_rdev = rdev->dev;
    rdev->filp.f_mode = FMODE_READ | FMODE_WRITE;
    rdev->filp.f_flags = O_RDWR;
    int err = blkdev_open(ino, &rdev->filp);
    if (err) {
        printk("blkdev_open() failed: %d\n", err);
        iput(ino);
        return err;
    }
    rdev->inode = ino;
    return 0;
}

void unlock_rdev(mdk_rdev_t* rdev)
{
    if (!rdev->inode) {
        MD_BUG();
        return;
    }
    blkdev_release(rdev->inode);
    iput(rdev->inode);
    rdev->inode = nullptr;
}

mdk_rdev_t* find_rdev(mddev_t* mddev, kdev_t dev)
{
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->dev == dev)
            return rdev;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Takes a descriptor out of the array's table, counts included.
void remove_descriptor(mdp_super_t* sb, mdp_disk_t* d)
{
    if (disk_active(d))
        sb->working_disks--;
    if (disk_sync(d) || disk_faulty(d))
        sb->failed_disks--;
    if (disk_spare(d)) {
        sb->spare_disks--;
        sb->working_disks--;
    }
    sb->nr_disks--;
    d->major = d->minor = 0;
    d->state = 1u << MD_DISK_FAULTY | 1u << MD_DISK_REMOVED;
}

const char* partition_name(kdev_t dev)
{
    for (dev_name_t* n = device_names; n; n = n->next)
        if (n->dev == dev)
            return n->name;
    auto* n = static_cast<dev_name_t*>(kmalloc(sizeof(dev_name_t), GFP_KERNEL));
    if (!n)
        return "<nomem>";
    n->dev = dev;
    gendisk* g = find_gendisk(dev);
    if (g)
        disk_name(g, MINOR(dev), n->name);
    else
        sprintf(n->name, "[dev %s]", kdevname(dev));
    n->next = device_names;
    device_names = n;
    return n->name;
}

mdk_rdev_t* find_rdev_all(kdev_t dev)
{
    for (list_head* l = all_raid_disks.next; l != &all_raid_disks; l = l->next) {
        mdk_rdev_t* rdev = list_entry(l, mdk_rdev_t, all);
        if (rdev->dev == dev)
            return rdev;
    }
    return nullptr;
}

mdk_rdev_t* find_rdev_nr(mddev_t* mddev, int nr)
{
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->desc_nr == nr)
            return rdev;
    }
    return nullptr;
}

int md_import_device(kdev_t newdev, int on_disk)
{
    if (find_rdev_all(newdev))
        return -17;
    auto* rdev = static_cast<mdk_rdev_t*>(kmalloc(sizeof(mdk_rdev_t), GFP_KERNEL));
    if (!rdev) {
        printk("could not alloc mem for %s!\n", partition_name(newdev));
        return -12;
    }
    memset(rdev, 0, sizeof(*rdev));
    int err = 0;
    if (!fs_may_mount(newdev)) {
        printk("md: can not import %s, has active inodes!\n", partition_name(newdev));
        err = -16;
        goto abort_free;
    }
    if ((err = alloc_disk_sb(rdev)))
        goto abort_free;
    rdev->dev = newdev;
    if (lock_rdev(rdev)) {
        printk("md: could not lock %s, zero-size? Marking faulty.\n", partition_name(newdev));
        err = -22;
        goto abort_free;
    }
    rdev->desc_nr = -1;
    rdev->faulty = 0;
    if (!blk_size[MAJOR(newdev)] || !blk_size[MAJOR(newdev)][MINOR(newdev)]) {
        printk("md: %s has zero size, marking faulty!\n", partition_name(newdev));
        err = -22;
        goto abort_free;
    }
    if (on_disk) {
        if (read_disk_sb(rdev)) {
            printk("md: could not read %s's sb, not importing!\n", partition_name(newdev));
            err = -22;
            goto abort_free;
        }
        // The member's own descriptor number indexes the array's table
        // later: one outside the descriptors in use makes the copy invalid.
        if (check_disk_sb(rdev) || rdev->sb->this_disk.number >= unsigned(MD_SB_DISKS)) {
            printk("md: %s has invalid sb, not importing!\n", partition_name(newdev));
            err = -22;
            goto abort_free;
        }
        rdev->old_dev = MKDEV(rdev->sb->this_disk.major, rdev->sb->this_disk.minor);
        rdev->desc_nr = int(rdev->sb->this_disk.number);
    }
    list_add(&rdev->all, &all_raid_disks);
    INIT_LIST_HEAD(&rdev->pending);
    return 0;

abort_free:
    if (rdev->inode)
        unlock_rdev(rdev);
    free_disk_sb(rdev);
    kfree(rdev);
    return err;
}

void bind_rdev_to_array(mdk_rdev_t* rdev, mddev_t* mddev)
{
    if (rdev->mddev) {
        MD_BUG();
        return;
    }
    mdk_rdev_t* other;
    ITERATE_RDEV(mddev, other, tmp) {
        if (same_disk(rdev->dev, other->dev)) {
            printk(KERN_WARNING "md%d: WARNING: %s appears to be on the same physical disk as %s. "
                                "True\n     protection against single-disk failure might be "
                                "compromised.\n",
                   mdidx(mddev), partition_name(rdev->dev), partition_name(other->dev));
            break;
        }
    }
    list_add(&rdev->same_set, &mddev->disks);
    rdev->mddev = mddev;
    mddev->nb_dev++;
    printk("bind<%s,%d>\n", partition_name(rdev->dev), mddev->nb_dev);
}

void unbind_rdev_from_array(mdk_rdev_t* rdev)
{
    if (!rdev->mddev) {
        MD_BUG();
        return;
    }
    list_del(&rdev->same_set);
    rdev->same_set.next = rdev->same_set.prev = nullptr;
    rdev->mddev->nb_dev--;
    printk("unbind<%s,%d>\n", partition_name(rdev->dev), rdev->mddev->nb_dev);
    rdev->mddev = nullptr;
}

void export_rdev(mdk_rdev_t* rdev)
{
    printk("export_rdev(%s)\n", partition_name(rdev->dev));
    if (rdev->mddev)
        MD_BUG();
    if (rdev->inode)
        unlock_rdev(rdev);
    free_disk_sb(rdev);
    list_del_init(&rdev->all);
    if (rdev->pending.next && !list_empty(&rdev->pending)) {
        printk("(%s was pending)\n", partition_name(rdev->dev));
        list_del_init(&rdev->pending);
    }
    kfree(rdev);
}

void kick_rdev_from_array(mdk_rdev_t* rdev)
{
    unbind_rdev_from_array(rdev);
    export_rdev(rdev);
}

void mark_rdev_faulty(mdk_rdev_t* rdev)
{
    if (!rdev) {
        MD_BUG();
        return;
    }
    unsigned long flags = __global_save_flags();
    __global_cli();
    free_disk_sb(rdev);
    rdev->faulty = 1;
    __global_restore_flags(flags);
}

int md_check_ordering(mddev_t* mddev)
{
    int count = 0;
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->faulty) {
            printk("md: md%d's device %s faulty, aborting.\n", mdidx(mddev),
                   partition_name(rdev->dev));
            return 1;
        }
        count++;
    }
    if (count != mddev->nb_dev) {
        MD_BUG();
        return 1;
    }
    if (unsigned(count) != mddev->sb->raid_disks) {
        printk("md: md%d, array needs %d disks, has %d, aborting.\n", mdidx(mddev),
               mddev->sb->raid_disks, count);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        int found = 0;
        ITERATE_RDEV(mddev, rdev, tmp) {
            if (rdev->desc_nr == i)
                found++;
        }
        if (!found) {
            printk("md: md%d, missing disk #%d, aborting.\n", mdidx(mddev), i);
            return 1;
        }
        if (found > 1) {
            printk("md: md%d, too many disks #%d, aborting.\n", mdidx(mddev), i);
            return 1;
        }
    }
    return 0;
}

int analyze_sbs(mddev_t* mddev)
{
    mdk_rdev_t* rdev;
    mdk_rdev_t* first = nullptr;

    // 1. Every member holds a sound superblock.
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->faulty || !rdev->sb) {
            MD_BUG();
            return -22;
        }
        if (check_disk_sb(rdev))
            return -22;
    }

    // 2. All of them describe one array.
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (!first) {
            first = rdev;
            continue;
        }
        if (!sb_equal(first->sb, rdev->sb)) {
            printk(KERN_ERR "md: fatal superblock inconsistency in %s -- removing from array\n",
                   partition_name(rdev->dev));
            kick_rdev_from_array(rdev);
        }
    }
    if (!first)
        return -22;

    // 3.
    if (!mddev->sb) {
        mddev->sb = reinterpret_cast<mdp_super_t*>(__get_free_page(GFP_KERNEL));
        if (!mddev->sb)
            return -22;
        memset(mddev->sb, 0, MD_SB_BYTES);
    }

    // 4. The freshest copy; a copy with a wrong checksum counts one older.
    mdk_rdev_t* freshest = nullptr;
    bool out_of_date = false;
    ITERATE_RDEV(mddev, rdev, tmp) {
        u64 ev = md_event(rdev->sb);
        if (calc_sb_csum(rdev->sb) != rdev->sb->sb_csum && ev != 0) {
            ev--;
            md_set_event(rdev->sb, ev);
        }
        printk("%s's event counter: %08lx\n", partition_name(rdev->dev),
               (unsigned long)rdev->sb->events_lo);
        if (!freshest) {
            freshest = rdev;
            continue;
        }
        u64 best = md_event(freshest->sb);
        if (ev != best)
            out_of_date = true;
        if (ev > best)
            freshest = rdev;
    }
    if (out_of_date) {
        printk(KERN_ERR "md: superblock update time inconsistency -- using the most recent one\n");
        printk("freshest: %s\n", partition_name(freshest->dev));
    }
    memcpy(mddev->sb, freshest->sb, MD_SB_BYTES);
    mdp_super_t* sb = mddev->sb;
    const u64 events = md_event(sb);

    // 9, before anything is read from a copy of an unknown layout. The
    // table's descriptor numbers index it later: each must be its place.
    if (sb->major_version != 0 || sb->minor_version > 90) {
        printk(KERN_ALERT "md: md%d: unsupported raid array version %d.%d.%d\n", mdidx(mddev),
               sb->major_version, sb->minor_version, sb->patch_version);
        if (sb->major_version != 0)
            printk(KERN_ERR "md: md%d: refusing %s: major_version %u is not 0\n", mdidx(mddev),
                   partition_name(freshest->dev), sb->major_version);
        else
            printk(KERN_ERR "md: md%d: refusing %s: minor_version %u is above 90\n", mdidx(mddev),
                   partition_name(freshest->dev), sb->minor_version);
        return -22;
    }
    // A failed descriptor's number names the member to kick even when the
    // descriptor is empty: elsewhere than its place, it would drop a member
    // whose own descriptor had already been kept.
    for (int i = 0; i < MD_SB_DISKS; i++) {
        const mdp_disk_t* d = &sb->disks[i];
        if ((d->major || d->minor || disk_faulty(d)) && d->number != unsigned(i)) {
            printk(KERN_ERR "md: md%d: refusing %s: disks[%d].number is %u\n", mdidx(mddev),
                   partition_name(freshest->dev), i, d->number);
            return -22;
        }
    }

    // 5. Members more than one update behind.
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (md_event(rdev->sb) + 1 < events) {
            printk("md: kicking non-fresh %s from array!\n", partition_name(rdev->dev));
            kick_rdev_from_array(rdev);
        }
    }

    // 6. Members whose device number changed since their superblock was
    // written. The descriptor number comes from the member's own disk and
    // indexes the table only when it is one of the descriptors in use.
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->faulty) {
            MD_BUG();
            return -22;
        }
        u64 ev = md_event(rdev->sb);
        if (rdev->dev != rdev->old_dev && (ev == events || ev + 1 == events)) {
            printk("md: device name has changed from %s to %s since last import!\n",
                   partition_name(rdev->old_dev), partition_name(rdev->dev));
            if (unsigned(rdev->desc_nr) >= unsigned(MD_SB_DISKS)) {
                MD_BUG();
                return -22;
            }
            mdp_disk_t* d = &sb->disks[rdev->desc_nr];
            if (d->major != MAJOR(rdev->old_dev) || d->minor != MINOR(rdev->old_dev)) {
                printk(KERN_ERR "md: md%d: refusing %s: disks[%d] names %s, this_disk names %s\n",
                       mdidx(mddev), partition_name(rdev->dev), rdev->desc_nr,
                       partition_name(MKDEV(d->major, d->minor)), partition_name(rdev->old_dev));
                kick_rdev_from_array(rdev);
                continue;
            }
            d->major = rdev->sb->this_disk.major = MAJOR(rdev->dev);
            d->minor = rdev->sb->this_disk.minor = MINOR(rdev->dev);
        }
    }

    // A member the table places elsewhere than its own copy says, or in
    // two places, would be read and written under the wrong role.
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (unsigned(rdev->desc_nr) >= unsigned(MD_SB_DISKS)) {
            MD_BUG();
            return -22;
        }
        const mdp_disk_t* d = &sb->disks[rdev->desc_nr];
        if (MKDEV(d->major, d->minor) != rdev->dev) {
            printk(KERN_ERR "md: md%d: refusing %s: disks[%d] names %s, not this member\n",
                   mdidx(mddev), partition_name(rdev->dev), rdev->desc_nr,
                   partition_name(MKDEV(d->major, d->minor)));
            kick_rdev_from_array(rdev);
            continue;
        }
        for (int i = 0; i < MD_SB_DISKS; i++) {
            const mdp_disk_t* o = &sb->disks[i];
            if (i != rdev->desc_nr && MKDEV(o->major, o->minor) == rdev->dev) {
                printk(KERN_ERR "md: md%d: refusing %s: disks[%d] names it too, this_disk.number is %d\n",
                       mdidx(mddev), partition_name(rdev->dev), i, rdev->desc_nr);
                kick_rdev_from_array(rdev);
                break;
            }
        }
    }

    // 7. Descriptors of failed and vanished members.
    for (int i = 0; i < MD_SB_DISKS; i++) {
        mdp_disk_t* d = &sb->disks[i];
        kdev_t dev = MKDEV(d->major, d->minor);
        if (disk_faulty(d)) {
            mdk_rdev_t* holder = find_rdev_nr(mddev, int(d->number));
            if (holder) {
                printk("md%d: kicking faulty %s!\n", mdidx(mddev), partition_name(holder->dev));
                kick_rdev_from_array(holder);
            } else if (dev) {
                printk("md%d: removing former faulty %s!\n", mdidx(mddev), partition_name(dev));
            } else {
                continue;
            }
            remove_descriptor(sb, d);
            continue;
        }
        if (dev && !find_rdev(mddev, dev)) {
            printk("md%d: former device %s is unavailable, removing from array!\n", mdidx(mddev),
                   partition_name(dev));
            remove_descriptor(sb, d);
        }
    }

    // 8. What is left is consistent.
    for (int i = 0; i < MD_SB_DISKS; i++) {
        mdp_disk_t* d = &sb->disks[i];
        kdev_t dev = MKDEV(d->major, d->minor);
        if (dev && (disk_faulty(d) || !find_rdev(mddev, dev)))
            MD_BUG();
    }
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->desc_nr == -1) {
            MD_BUG();
            continue;
        }
        mdk_rdev_t* other;
        ITERATE_RDEV(mddev, other, tmp2) {
            if (other != rdev && (other->desc_nr == rdev->desc_nr || other->dev == rdev->dev))
                MD_BUG();
        }
    }

    // 10.
    if (sb->state != 1u << MD_SB_CLEAN &&
        (sb->level == 1 || sb->level == 4 || sb->level == 5))
        printk(KERN_ERR "md: md%d: raid array is not clean -- starting background reconstruction\n",
               mdidx(mddev));
    return 0;
}

}  // extern "C"
