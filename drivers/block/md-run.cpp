// RAID arrays as a whole: their records, sizing, starting, stopping and the
// read-only switch.
#include <vemox/blkdev.h>
#include <vemox/genhd.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>

// The installation build has no module loading: a missing personality is
// then unavailable.
extern "C" __attribute__((weak)) int request_module(const char*);

extern "C" {

list_head all_mddevs = LIST_HEAD_INIT(all_mddevs);

}  // extern "C"

namespace {

constexpr int MAX_CHUNK_SIZE = 4 * 1024 * 1024;
constexpr int MIN_CHUNK_SIZE = 4096;

bool sem_held(semaphore* s) { return s->count <= 0; }

// An array device that is mounted cannot be stopped under the file system.
bool still_mounted(kdev_t dev) { return get_super(dev) != nullptr; }

// The device of a member whose copy gave the array its chunk size.
kdev_t member_with_chunk(mddev_t* mddev, u32 chunk)
{
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->sb && rdev->sb->chunk_size == chunk)
            return rdev->dev;
    }
    return 0;
}

}  // namespace

extern "C" {

mddev_t* alloc_mddev(kdev_t dev)
{
    if (MAJOR(dev) != unsigned(MD_MAJOR)) {
        MD_BUG();
        return nullptr;
    }
    auto* mddev = static_cast<mddev_t*>(kmalloc(sizeof(mddev_t), GFP_KERNEL));
    if (!mddev)
        return nullptr;
    memset(mddev, 0, sizeof(*mddev));
    mddev->__minor = int(MINOR(dev));
    sema_init(&mddev->reconfig_sem, 1);
    sema_init(&mddev->recovery_sem, 1);
    sema_init(&mddev->resync_sem, 1);
    INIT_LIST_HEAD(&mddev->disks);
    INIT_LIST_HEAD(&mddev->all_mddevs);
    if (mddev_map[MINOR(dev)].mddev)
        MD_BUG();
    mddev_map[MINOR(dev)].mddev = mddev;
    list_add(&mddev->all_mddevs, &all_mddevs);
    return mddev;
}

void free_mddev(mddev_t* mddev)
{
    if (!mddev) {
        MD_BUG();
        return;
    }
    // A resynchronisation or a reconstruction still holds its semaphore.
    while (sem_held(&mddev->resync_sem) || sem_held(&mddev->recovery_sem))
        schedule();
    int minor = mdidx(mddev);
    if (mddev_map[minor].mddev != mddev)
        MD_BUG();
    else
        mddev_map[minor].mddev = nullptr;
    list_del(&mddev->all_mddevs);
    kfree(mddev);
}

void export_array(mddev_t* mddev)
{
    if (mddev->sb) {
        free_page((unsigned long)mddev->sb);
        mddev->sb = nullptr;
    }
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (!rdev->mddev) {
            MD_BUG();
            continue;
        }
        kick_rdev_from_array(rdev);
    }
    if (mddev->nb_dev)
        MD_BUG();
}

int device_size_calculation(mddev_t* mddev)
{
    mdp_super_t* sb = mddev->sb;
    const int persistent = !sb->not_persistent;
    const int chunk_kb = int(sb->chunk_size / 1024);
    const int minor = mdidx(mddev);
    mdk_rdev_t* rdev;

    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->faulty)
            continue;
        if (rdev->size) {
            MD_BUG();
            continue;
        }
        rdev->size = calc_dev_size(rdev->dev, mddev, persistent);
        if (rdev->size < chunk_kb) {
            printk(KERN_WARNING "Dev %s smaller than chunk_size: %dk < %dk\n",
                   partition_name(rdev->dev), rdev->size, chunk_kb);
            return -22;
        }
    }

    int data_disks = 0;
    bool summed = false;
    switch (sb->level) {
    case -3:
    case -2:
    case 1: data_disks = 1; break;
    case -1: data_disks = 1; summed = true; break;
    case 0: data_disks = int(sb->raid_disks); summed = true; break;
    case 4:
    case 5: data_disks = int(sb->raid_disks) - 1; break;
    default:
        printk(KERN_ERR "md: md%d: unsupported raid level %d\n", minor, sb->level);
        return 1;
    }
    if (summed) {
        // A chunk size of 0 is allowed for linear arrays: nothing to round.
        const unsigned mask = chunk_kb ? ~unsigned(chunk_kb - 1) : ~0u;
        ITERATE_RDEV(mddev, rdev, tmp2) {
            if (rdev->faulty)
                continue;
            printk("mask %08x\n", mask);
            printk(" rdev->size: %d\n", rdev->size);
            rdev->size &= int(mask);
            printk(" masked rdev->size: %d\n", rdev->size);
            md_size[minor] += rdev->size;
            printk("  new md_size: %d\n", md_size[minor]);
        }
    }
    if (!md_size[minor])
        md_size[minor] = data_disks * int(sb->size);

    int readahead;
    if (sb->level == 0 || sb->level == 4 || sb->level == 5) {
        readahead = 4 * int(sb->chunk_size) * data_disks;
        if (readahead < data_disks * 128 * 1024)
            readahead = data_disks * 128 * 1024;
    } else if (sb->level == -3) {
        readahead = 0;
    } else {
        readahead = 128 * 1024;
    }
    md_maxreadahead[minor] = readahead;
    printk(KERN_INFO "md%d: max total readahead window set to %dk\n", minor, readahead / 1024);
    printk(KERN_INFO "md%d: %d data-disks, max readahead per data-disk: %dk\n", minor, data_disks,
           data_disks ? readahead / data_disks / 1024 : 0);
    return 0;
}

int do_md_run(mddev_t* mddev)
{
    if (!mddev->nb_dev) {
        MD_BUG();
        return -22;
    }
    if (mddev->pers)
        return -16;
    const int minor = mdidx(mddev);
    md_size[minor] = 0;
    // Assembling reports what it refuses itself: the members' copies are
    // outside input.
    if (analyze_sbs(mddev))
        return -22;
    mdp_super_t* sb = mddev->sb;
    const int chunk = int(sb->chunk_size);
    const int pnum = level_to_pers(sb->level);
    mddev->param.chunk_size = chunk;
    mddev->param.personality = pnum;

    // A chunk size of 0 means "not given": linear and mirrored arrays do
    // not cut their members into chunks, every other layout needs one.
    if (chunk == 0) {
        if (pnum != LINEAR && pnum != RAID1) {
            printk(KERN_ERR "md%d: no chunk size given, level %d needs one\n", minor, sb->level);
            return -22;
        }
    } else {
        if (unsigned(chunk) > unsigned(MAX_CHUNK_SIZE)) {
            printk(KERN_ERR "too big chunk_size: %d > %d\n", chunk, MAX_CHUNK_SIZE);
            return -22;
        }
        if (chunk & (chunk - 1)) {
            printk(KERN_ERR "md: md%d: refusing %s: chunk_size %d is not a power of two\n", minor,
                   partition_name(member_with_chunk(mddev, sb->chunk_size)), chunk);
            return -22;
        }
        if (chunk < MIN_CHUNK_SIZE) {
            printk(KERN_ERR "too small chunk_size: %d < %ld\n", chunk, long(MIN_CHUNK_SIZE));
            return -22;
        }
    }

    if (!pers[pnum]) {
        if (request_module) {
            char name[32];
            sprintf(name, "md-personality-%d", pnum);
            request_module(name);
        }
        if (!pers[pnum])
            return -22;
    }
    if (device_size_calculation(mddev))
        return -22;

    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        if (rdev->faulty)
            continue;
        fsync_dev(rdev->dev);
        invalidate_buffers(rdev->dev);
    }

    mddev->pers = pers[pnum];
    if (mddev->pers->run(mddev)) {
        printk("pers->run() failed ...\n");
        mddev->pers = nullptr;
        return -22;
    }
    sb->state &= ~(1u << MD_SB_CLEAN);
    // A superblock that could not be written leaves a running array whose
    // members do not say so: the caller stops it again.
    int err = md_update_sb(mddev);
    if (err)
        return err;
    md_hd_struct[minor].start_sect = 0;
    md_hd_struct[minor].nr_sects = 2 * md_size[minor];
    read_ahead[MD_MAJOR] = 1024;
    return 0;
}

int restart_array(mddev_t* mddev)
{
    if (!mddev->nb_dev)
        return -6;
    if (!mddev->pers)
        return -22;
    if (!mddev->ro)
        return -16;
    mddev->ro = 0;
    set_device_ro(MKDEV(MD_MAJOR, mdidx(mddev)), 0);
    printk(KERN_INFO "md%d switched to read-write mode.\n", mdidx(mddev));
    md_recover_arrays();
    if (mddev->pers->restart_resync)
        mddev->pers->restart_resync(mddev);
    return 0;
}

int do_md_stop(mddev_t* mddev, int ro)
{
    const kdev_t dev = MKDEV(MD_MAJOR, mdidx(mddev));
    const int minor = mdidx(mddev);
    if (!ro && still_mounted(dev)) {
        printk(KERN_WARNING "md: md%d still mounted.\n", minor);
        return -16;
    }
    if (!mddev->nb_dev)
        return -6;

    int resync_interrupted = 0;
    int err = 0;
    if (mddev->pers) {
        if (mddev->pers->stop_resync && mddev->pers->stop_resync(mddev))
            resync_interrupted = 1;
        if (mddev->recovery_running)
            md_interrupt_thread(md_recovery_thread);
        // Waits for a reconstruction to notice and end.
        down(&mddev->recovery_sem);
        up(&mddev->recovery_sem);
        fsync_dev(dev);
        invalidate_buffers(dev);

        if (ro) {
            if (mddev->ro)
                return -6;
            mddev->ro = 1;
        } else {
            const int was_ro = mddev->ro;
            if (was_ro)
                set_device_ro(dev, 0);
            if (mddev->pers->stop(mddev)) {
                if (was_ro)
                    set_device_ro(dev, 1);
                return -16;
            }
            mddev->ro = 0;
        }
        if (mddev->sb) {
            if (!mddev->recovery_running && !resync_interrupted) {
                printk("marking sb clean...\n");
                mddev->sb->state |= 1u << MD_SB_CLEAN;
            }
            err = md_update_sb(mddev);
        }
        if (ro)
            set_device_ro(dev, 1);
    }

    if (!ro) {
        export_array(mddev);
        md_size[minor] = 0;
        md_hd_struct[minor].nr_sects = 0;
        mddev->pers = nullptr;
        free_mddev(mddev);
        printk(KERN_INFO "md%d stopped.\n", minor);
    } else {
        printk(KERN_INFO "md%d switched to read-only mode.\n", minor);
    }
    // The stop itself is done; superblocks that could not be written are
    // still reported.
    return err;
}

}  // extern "C"
