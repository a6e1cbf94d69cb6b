// Assembling arrays without being told how: from the RAID partitions found
// at boot, or from one member named by the start ioctl. Members whose
// superblocks agree are gathered into the array their superblock names.
#include <vemox/blkdev.h>
#include <vemox/genhd.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/string.h>

namespace {

struct {
    int set;
    int noautodetect;
} raid_setup_args;

void autorun_array(mddev_t* mddev)
{
    if (list_empty(&mddev->disks)) {
        MD_BUG();
        return;
    }
    printk("running: ");
    mdk_rdev_t* rdev;
    ITERATE_RDEV(mddev, rdev, tmp) {
        printk("<%s>", partition_name(rdev->dev));
    }
    printk("\nnow!\n");
    int err = do_md_run(mddev);
    if (err) {
        printk("do_md_run() returned %d\n", err);
        mddev->sb_dirty = 0;
        do_md_stop(mddev, 0);
    }
}

}  // namespace

extern "C" {

void autorun_devices()
{
    printk("autorun ...\n");
    while (!list_empty(&pending_raid_disks)) {
        mdk_rdev_t* rdev0 = list_entry(pending_raid_disks.next, mdk_rdev_t, pending);
        printk("considering %s ...\n", partition_name(rdev0->dev));
        list_head candidates = LIST_HEAD_INIT(candidates);
        for (list_head* l = pending_raid_disks.next; l != &pending_raid_disks;) {
            mdk_rdev_t* rdev = list_entry(l, mdk_rdev_t, pending);
            l = l->next;
            if (!uuid_equal(rdev0, rdev))
                continue;
            if (!sb_equal(rdev0->sb, rdev->sb)) {
                printk("%s has same UUID as %s, but superblocks differ ...\n",
                       partition_name(rdev->dev), partition_name(rdev0->dev));
                continue;
            }
            printk("  adding %s ...\n", partition_name(rdev->dev));
            list_del(&rdev->pending);
            list_add(&rdev->pending, &candidates);
        }

        const int minor = int(rdev0->sb->md_minor);
        const kdev_t md_kdev = MKDEV(MD_MAJOR, minor);
        mddev_t* mddev = unsigned(minor) < unsigned(MAX_MD_DEVS) ? kdev_to_mddev(md_kdev) : nullptr;
        if (mddev)
            printk("md%d already running, cannot run %s\n", minor, partition_name(rdev0->dev));
        else if (unsigned(minor) < unsigned(MAX_MD_DEVS))
            mddev = alloc_mddev(md_kdev);
        if (!mddev || mddev->pers || !list_empty(&mddev->disks)) {
            // Already there, or no record to be had: the candidates go back.
            while (!list_empty(&candidates)) {
                mdk_rdev_t* rdev = list_entry(candidates.next, mdk_rdev_t, pending);
                list_del_init(&rdev->pending);
                export_rdev(rdev);
            }
            continue;
        }
        printk("created md%d\n", minor);
        while (!list_empty(&candidates)) {
            mdk_rdev_t* rdev = list_entry(candidates.next, mdk_rdev_t, pending);
            list_del_init(&rdev->pending);
            bind_rdev_to_array(rdev, mddev);
        }
        autorun_array(mddev);
    }
    printk("... autorun DONE.\n");
}

int autostart_array(kdev_t startdev)
{
    int err = md_import_device(startdev, 1);
    if (err) {
        printk("could not import %s!\n", partition_name(startdev));
        return -22;
    }
    mdk_rdev_t* start_rdev = find_rdev_all(startdev);
    if (!start_rdev) {
        MD_BUG();
        return -22;
    }
    if (start_rdev->faulty) {
        printk("can not autostart based on faulty %s!\n", partition_name(startdev));
        export_rdev(start_rdev);
        return -22;
    }
    list_add(&start_rdev->pending, &pending_raid_disks);

    mdp_super_t* sb = start_rdev->sb;
    if (sb->major_version == 0 && sb->minor_version < 90) {
        printk("md: array version is too old to be autostarted, use the RAID tools to "
               "upgrade the array without data loss!\n");
        export_rdev(start_rdev);
        return -22;
    }
    for (int i = 0; i < MD_SB_DISKS; i++) {
        mdp_disk_t* desc = &sb->disks[i];
        kdev_t dev = MKDEV(desc->major, desc->minor);
        if (!dev || dev == startdev)
            continue;
        if (md_import_device(dev, 1)) {
            printk("could not import %s, trying to run array nevertheless.\n", partition_name(dev));
            continue;
        }
        mdk_rdev_t* rdev = find_rdev_all(dev);
        if (rdev)
            list_add(&rdev->pending, &pending_raid_disks);
    }
    autorun_devices();
    return 0;
}

}  // extern "C"

void autodetect_raid()
{
    if (raid_setup_args.noautodetect) {
        printk(KERN_INFO "skipping autodetection of RAID arrays\n");
        return;
    }
    printk(KERN_INFO "autodetecting RAID arrays\n");
    for (gendisk* g = gendisk_head; g; g = g->next) {
        for (int i = 0; i < g->max_drives * g->max_parts; i++) {
            hd_struct* p = &g->part[i];
            if (p->part_type == 0x86) {
                printk(KERN_ALERT "md: %s's partition type has to be changed from type 0x86 to type "
                                  "0xfd\n    to maintain interoperability with other OSs! "
                                  "Autodetection support for\n    type 0x86 will be deleted after "
                                  "some migration timeout. Sorry.\n",
                       partition_name(MKDEV(g->major, i)));
                p->part_type = 0xfd;
            }
            if (p->part_type != 0xfd)
                continue;
            const kdev_t dev = MKDEV(g->major, i);
            if (md_import_device(dev, 1)) {
                printk(KERN_ALERT "could not import %s!\n", partition_name(dev));
                continue;
            }
            mdk_rdev_t* rdev = find_rdev_all(dev);
            if (!rdev || rdev->faulty) {
                MD_BUG();
                continue;
            }
            list_add(&rdev->pending, &pending_raid_disks);
        }
    }
    autorun_devices();
}

void raid_setup(char* str, int*)
{
    while (str && *str) {
        char* comma = strchr(str, ',');
        const size_t len = comma ? size_t(comma - str) : strlen(str);
        if (len == 12 && !strncmp(str, "noautodetect", 12))
            raid_setup_args.noautodetect = 1;
        str = comma ? comma + 1 : nullptr;
    }
    raid_setup_args.set = 1;
}
