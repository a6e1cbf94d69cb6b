// Software RAID: the driver's start-up, its block device (major 9), the
// personality table, the routing of array I/O to the personalities, error
// reports from them, and the full state print-out.
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <vemox/blkdev.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/genhd.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/notifier.h>
#include <vemox/proc_fs.h>
#include <vemox/reboot.h>
#include <uapi/mode.h>
#include <vemox/string.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

dev_mapping_t mddev_map[MAX_MD_DEVS];
int md_size[MAX_MD_DEVS];
int md_maxreadahead[MAX_MD_DEVS];
md_personality* pers[MAX_PERSONALITY];
md_thread_info* md_recovery_thread;

hd_struct md_hd_struct[MAX_MD_DEVS];

}  // extern "C"

namespace {

int md_blocksizes[MAX_MD_DEVS];

void md_geninit(gendisk*);

gendisk md_gendisk = {
    MD_MAJOR, "md", 0, 1, MAX_MD_DEVS, md_geninit, md_hd_struct, md_size, MAX_MD_DEVS, nullptr,
    nullptr,
};

proc_entry proc_md = {PROC_MD, 6, "mdstat", S_IFREG | 0444, 1, 0, 0, 0, &proc_array_inode_operations};

ssize_t md_read(file* f, char* buf, size_t count, s64* ppos)
{
    mddev_t* mddev = kdev_to_mddev(f->f_dentry->d_inode->i_rdev);
    if (!mddev || !mddev->pers)
        return -6;
    return block_read(f, buf, count, ppos);
}

ssize_t md_write(file* f, const char* buf, size_t count, s64* ppos)
{
    mddev_t* mddev = kdev_to_mddev(f->f_dentry->d_inode->i_rdev);
    if (!mddev || !mddev->pers)
        return -6;
    return block_write(f, buf, count, ppos);
}

int md_open(::inode*, file*) { return 0; }

int md_release(::inode* i, file*)
{
    sync_dev(i->i_rdev);
    return 0;
}

file_operations md_fops = {
    nullptr, md_read, md_write, nullptr, nullptr, md_ioctl, nullptr, md_open, nullptr, md_release,
    block_fsync, nullptr, nullptr, nullptr, nullptr,
};

// Array buffers are remapped to their members before they are queued, so
// nothing ever reaches this queue.
void do_md_request() { printk(KERN_ALERT "Got md request, not good..."); }

void md_geninit(gendisk*)
{
    for (int i = 0; i < MAX_MD_DEVS; i++) {
        md_blocksizes[i] = 1024;
        md_maxreadahead[i] = 0x20000;
        // No partition table is read on an array.
        md_hd_struct[i].start_sect = -1;
        md_hd_struct[i].nr_sects = 0;
    }
    printk("md: sizeof(mdp_super_t) = %d\n", int(sizeof(mdp_super_t)));
    blksize_size[MD_MAJOR] = md_blocksizes;
    max_readahead[MD_MAJOR] = md_maxreadahead;
    proc_register(&proc_root, &proc_md);
}

// On the way down every array is switched to read-only, which marks its
// superblocks clean; the second's wait lets the disks finish writing.
int md_notify_reboot(notifier_block*, unsigned long code, void*)
{
    if (code == SYS_RESTART || code == SYS_HALT || code == SYS_POWER_OFF) {
        printk(KERN_INFO "stopping all md devices.\n");
        for (list_head* l = all_mddevs.next; l != &all_mddevs;) {
            mddev_t* mddev = list_entry(l, mddev_t, all_mddevs);
            l = l->next;
            do_md_stop(mddev, 1);
        }
        for (int i = 0; i < 1000; i++)
            udelay(1000);
    }
    return 0;
}

notifier_block md_notifier = {md_notify_reboot, nullptr, 0};

}  // namespace

extern "C" {

mddev_t* kdev_to_mddev(kdev_t dev)
{
    if (MAJOR(dev) != unsigned(MD_MAJOR))
        return nullptr;
    return mddev_map[MINOR(dev)].mddev;
}

int register_md_personality(int pnum, md_personality* p)
{
    if (unsigned(pnum) >= unsigned(MAX_PERSONALITY))
        return -22;
    if (pers[pnum])
        return -16;
    pers[pnum] = p;
    printk(KERN_INFO "%s personality registered\n", p->name);
    return 0;
}

int unregister_md_personality(int pnum)
{
    if (unsigned(pnum) >= unsigned(MAX_PERSONALITY) || !pers[pnum])
        return -22;
    printk(KERN_INFO "%s personality unregistered\n", pers[pnum]->name);
    pers[pnum] = nullptr;
    return 0;
}

int md_map(kdev_t dev, kdev_t* rdev, unsigned long* rsector, unsigned long size)
{
    mddev_t* mddev = kdev_to_mddev(dev);
    if (!mddev || !mddev->pers)
        return -6;
    return mddev->pers->map(mddev, dev, rdev, rsector, size);
}

int md_make_request(buffer_head* bh, int rw)
{
    mddev_t* mddev = kdev_to_mddev(bh->b_dev);
    if (!mddev || !mddev->pers)
        return -6;
    if (!mddev->pers->make_request) {
        make_request(int(MAJOR(bh->b_rdev)), rw, bh);
        return 0;
    }
    if (test_and_set_bit(BH_Lock, &bh->b_state))
        return 0;
    // Nothing to do: a write of a clean buffer or a read of an up-to-date one.
    if (((rw == WRITE || rw == WRITEA) && !buffer_dirty(bh)) ||
        ((rw == READ || rw == READA) && buffer_uptodate(bh))) {
        bh->b_end_io(bh, buffer_uptodate(bh));
        return 0;
    }
    return mddev->pers->make_request(mddev, rw, bh);
}

int md_error(kdev_t dev, kdev_t rdev)
{
    mddev_t* mddev = kdev_to_mddev(dev);
    if (!mddev) {
        MD_BUG();
        return 0;
    }
    mdk_rdev_t* r;
    ITERATE_RDEV(mddev, r, tmp) {
        if (r->dev == rdev) {
            mark_rdev_faulty(r);
            break;
        }
    }
    if (!mddev->pers)
        return 0;
    if (mddev->pers->stop_resync)
        mddev->pers->stop_resync(mddev);
    if (mddev->recovery_running)
        md_interrupt_thread(md_recovery_thread);
    if (mddev->pers->error_handler) {
        int rc = mddev->pers->error_handler(mddev, rdev);
        md_recover_arrays();
        return rc;
    }
    return 0;
}

void md_print_devices()
{
    printk("\n");
    printk("       **********************************\n");
    printk("       * <COMPLETE RAID STATE PRINTOUT> *\n");
    printk("       **********************************\n");
    for (list_head* l = all_mddevs.next; l != &all_mddevs; l = l->next) {
        mddev_t* mddev = list_entry(l, mddev_t, all_mddevs);
        printk("md%d: ", mdidx(mddev));
        mdk_rdev_t* rdev;
        ITERATE_RDEV(mddev, rdev, tmp) {
            printk("<%s>", partition_name(rdev->dev));
        }
        if (mddev->sb) {
            printk(" array superblock:\n");
            print_sb(mddev->sb);
        } else {
            printk(" no array superblock.\n");
        }
        ITERATE_RDEV(mddev, rdev, tmp2) {
            printk(" rdev %s: O:%s, SZ:%08d F:%d DN:%d ", partition_name(rdev->dev),
                   partition_name(rdev->old_dev), rdev->size, rdev->faulty, rdev->desc_nr);
            if (rdev->sb) {
                printk("rdev superblock:\n");
                print_sb(rdev->sb);
            } else {
                printk("no rdev superblock!\n");
            }
        }
    }
    printk("       **********************************\n");
    printk("\n");
}

int md_init()
{
    printk(KERN_INFO "md driver %d.%d.%d MAX_MD_DEVS=%d, MAX_REAL=%d\n", MD_MAJOR_VERSION,
           MD_MINOR_VERSION, MD_PATCHLEVEL_VERSION, MAX_MD_DEVS, MAX_REAL);
    if (register_blkdev(MD_MAJOR, "md", &md_fops)) {
        printk(KERN_ALERT "Unable to get major %d for md\n", MD_MAJOR);
        return -1;
    }
    blk_dev[MD_MAJOR].request_fn = do_md_request;
    blk_dev[MD_MAJOR].current_request = nullptr;
    read_ahead[MD_MAJOR] = 0x7fffffff;
    major_gendisk[MD_MAJOR] = &md_gendisk;
    md_gendisk.next = gendisk_head;
    gendisk_head = &md_gendisk;

    md_recovery_thread = md_register_thread(md_do_recovery, nullptr, "mdrecoveryd");
    if (!md_recovery_thread)
        printk(KERN_ALERT "bug: couldn't allocate md_recovery_thread\n");
    register_reboot_notifier(&md_notifier);
    md_register_sysctl();
    calibrate_xor_block();
    return 0;
}

EXPORT_SYMBOL(register_md_personality);
EXPORT_SYMBOL(unregister_md_personality);
EXPORT_SYMBOL(md_error);
EXPORT_SYMBOL(md_map);
EXPORT_SYMBOL(md_check_ordering);
EXPORT_SYMBOL(find_rdev_nr);
EXPORT_SYMBOL(partition_name);
EXPORT_SYMBOL(md_print_devices);
EXPORT_SYMBOL(md_size);
EXPORT_SYMBOL(md_update_sb);
EXPORT_SYMBOL(md_register_thread);
EXPORT_SYMBOL(md_unregister_thread);
EXPORT_SYMBOL(md_wakeup_thread);
EXPORT_SYMBOL(md_interrupt_thread);
EXPORT_SYMBOL(md_recover_arrays);
EXPORT_SYMBOL(md_do_sync);
EXPORT_SYMBOL(xor_block);

}  // extern "C"
