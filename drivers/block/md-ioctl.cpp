// The control interface of the array devices: describing a new array,
// adding members, starting, stopping, hot add and hot remove, failing a
// member, and the block-device ioctls every disk answers.
#include <asm/hardirq.h>
#include <asm/uaccess.h>
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/genhd.h>
#include <vemox/hdreg.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/random.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <uapi/md_u.h>

namespace {

// Descriptor numbers from user records index the table: only those in use
// are taken, whatever count the record claims.
bool valid_descriptor(const mdp_super_t* sb, u32 number)
{
    return number < sb->nr_disks && number < u32(MD_SB_DISKS);
}

// A member the caller names, imported without reading its superblock.
mdk_rdev_t* import_new_member(kdev_t dev)
{
    int err = md_import_device(dev, 0);
    if (err) {
        printk("md: error, md_import_device() returned %d\n", err);
        return nullptr;
    }
    mdk_rdev_t* rdev = find_rdev_all(dev);
    if (!rdev)
        MD_BUG();
    return rdev;
}

int get_version(void* arg)
{
    mdu_version_t ver = {MD_MAJOR_VERSION, MD_MINOR_VERSION, MD_PATCHLEVEL_VERSION};
    return copy_to_user(arg, &ver, sizeof(ver)) ? -14 : 0;
}

int get_array_info(mddev_t* mddev, void* arg)
{
    mdp_super_t* sb = mddev->sb;
    if (!sb)
        return -22;
    mdu_array_info_t info = {
        int(sb->major_version), int(sb->minor_version), int(sb->patch_version), int(sb->ctime),
        sb->level, int(sb->size), int(sb->nr_disks), int(sb->raid_disks), int(sb->md_minor),
        int(sb->not_persistent), int(sb->utime), int(sb->state), int(sb->active_disks),
        int(sb->working_disks), int(sb->failed_disks), int(sb->spare_disks), int(sb->layout),
        int(sb->chunk_size),
    };
    return copy_to_user(arg, &info, sizeof(info)) ? -14 : 0;
}

int get_disk_info(mddev_t* mddev, void* arg)
{
    if (!mddev->sb)
        return -22;
    mdu_disk_info_t info;
    if (copy_from_user(&info, arg, sizeof(info)))
        return -14;
    if (!valid_descriptor(mddev->sb, u32(info.number)))
        return -22;
    mdp_disk_t* d = &mddev->sb->disks[info.number];
    info.major = int(d->major);
    info.minor = int(d->minor);
    info.raid_disk = int(d->raid_disk);
    info.state = int(d->state);
    return copy_to_user(arg, &info, sizeof(info)) ? -14 : 0;
}

int set_array_info(mddev_t* mddev, void* arg)
{
    if (mddev->sb) {
        printk("array md%d already has a superblock!\n", mdidx(mddev));
        return -16;
    }
    mdu_array_info_t info;
    if (copy_from_user(&info, arg, sizeof(info)))
        return -14;
    // Counts index the descriptor table later (the freshness pass, hot
    // add): a record that claims more descriptors than are in use, or a
    // negative number, is refused here.
    if (u32(info.nr_disks) > u32(MD_SB_DISKS) || u32(info.raid_disks) > u32(MD_SB_DISKS) ||
        u32(info.md_minor) >= u32(MAX_MD_DEVS))
        return -22;
    auto* sb = reinterpret_cast<mdp_super_t*>(__get_free_page(GFP_KERNEL));
    if (!sb)
        return -12;
    memset(sb, 0, MD_SB_BYTES);
    sb->major_version = MD_MAJOR_VERSION;
    sb->minor_version = MD_MINOR_VERSION;
    sb->patch_version = MD_PATCHLEVEL_VERSION;
    sb->ctime = u32(current_seconds());
    sb->level = info.level;
    sb->size = u32(info.size);
    sb->nr_disks = u32(info.nr_disks);
    sb->raid_disks = u32(info.raid_disks);
    sb->md_minor = u32(info.md_minor);
    sb->not_persistent = u32(info.not_persistent);
    sb->state = u32(info.state);
    sb->active_disks = u32(info.active_disks);
    sb->working_disks = u32(info.working_disks);
    sb->failed_disks = u32(info.failed_disks);
    sb->spare_disks = u32(info.spare_disks);
    sb->layout = u32(info.layout);
    sb->chunk_size = u32(info.chunk_size);
    sb->md_magic = MD_SB_MAGIC;
    get_random_bytes(&sb->set_uuid0, 4);
    get_random_bytes(&sb->set_uuid1, 4);
    get_random_bytes(&sb->set_uuid2, 4);
    get_random_bytes(&sb->set_uuid3, 4);
    mddev->sb = sb;
    return 0;
}

int add_new_disk(mddev_t* mddev, void* arg)
{
    mdp_super_t* sb = mddev->sb;
    if (!sb)
        return -22;
    mdu_disk_info_t info;
    if (copy_from_user(&info, arg, sizeof(info)))
        return -14;
    if (!valid_descriptor(sb, u32(info.number)))
        return -22;
    const kdev_t dev = MKDEV(info.major, info.minor);
    if (find_rdev_all(dev)) {
        printk("device %s already used in a RAID array!\n", partition_name(dev));
        return -16;
    }
    mdp_disk_t* d = &sb->disks[info.number];
    d->number = u32(info.number);
    d->major = u32(info.major);
    d->minor = u32(info.minor);
    d->raid_disk = u32(info.raid_disk);
    d->state = u32(info.state);

    if (!(info.state & (1 << MD_DISK_FAULTY))) {
        mdk_rdev_t* rdev = import_new_member(dev);
        if (!rdev)
            return -22;
        rdev->old_dev = dev;
        rdev->desc_nr = info.number;
        bind_rdev_to_array(rdev, mddev);
        const int persistent = !sb->not_persistent;
        if (!persistent)
            printk("nonpersistent superblock ...\n");
        if (!sb->chunk_size)
            printk("no chunksize?\n");
        rdev->sb_offset = calc_dev_sboffset(dev, mddev, persistent);
        int size = calc_dev_size(dev, mddev, persistent);
        if (!sb->size || sb->size > u32(size))
            sb->size = u32(size);
    }
    sync_sbs(mddev);
    return 0;
}

int hot_remove_disk(mddev_t* mddev, kdev_t dev)
{
    if (!mddev->pers)
        return -19;
    printk("trying to remove %s from md%d ... \n", partition_name(dev), mdidx(mddev));
    if (!mddev->pers->diskop) {
        printk("md%d: personality does not support diskops!\n", mdidx(mddev));
        return -22;
    }
    mdk_rdev_t* rdev = nullptr;
    mdk_rdev_t* r;
    ITERATE_RDEV(mddev, r, tmp) {
        if (r->dev == dev)
            rdev = r;
    }
    if (!rdev)
        return -6;
    if (unsigned(rdev->desc_nr) >= unsigned(MD_SB_DISKS)) {
        MD_BUG();
        return -22;
    }
    mdp_disk_t* d = &mddev->sb->disks[rdev->desc_nr];
    if (disk_removed(d)) {
        MD_BUG();
        return -22;
    }
    if (disk_active(d)) {
        printk("cannot remove active disk %s from md%d ... \n", partition_name(dev), mdidx(mddev));
        return -16;
    }
    int err = mddev->pers->diskop(mddev, &d, DISKOP_HOT_REMOVE_DISK);
    if (err == -16) {
        printk("cannot remove active disk %s from md%d ... \n", partition_name(dev), mdidx(mddev));
        return -16;
    }
    if (err) {
        MD_BUG();
        return -22;
    }
    remove_descriptor(mddev->sb, d);
    kick_rdev_from_array(rdev);
    mddev->sb_dirty = 1;
    return md_update_sb(mddev);
}

int hot_add_disk(mddev_t* mddev, kdev_t dev)
{
    if (!mddev->pers)
        return -19;
    printk("trying to hot-add %s to md%d ... \n", partition_name(dev), mdidx(mddev));
    if (!mddev->pers->diskop) {
        printk("md%d: personality does not support diskops!\n", mdidx(mddev));
        return -22;
    }
    mdp_super_t* sb = mddev->sb;
    const int persistent = !sb->not_persistent;
    int size = calc_dev_size(dev, mddev, persistent);
    if (size < int(sb->size)) {
        printk("md%d: disk size %d blocks < array size %d\n", mdidx(mddev), size, sb->size);
        return -28;
    }
    mdk_rdev_t* r;
    ITERATE_RDEV(mddev, r, tmp) {
        if (r->dev == dev)
            return -16;
    }
    mdk_rdev_t* rdev = import_new_member(dev);
    if (!rdev)
        return -22;
    int err = 0;
    if (rdev->faulty) {
        printk("md: can not hot-add faulty %s disk to md%d!\n", partition_name(dev), mdidx(mddev));
        export_rdev(rdev);
        return -22;
    }
    bind_rdev_to_array(rdev, mddev);

    unsigned long flags = __global_save_flags();
    __global_cli();
    rdev->old_dev = dev;
    rdev->size = size;
    rdev->sb_offset = calc_dev_sboffset(dev, mddev, persistent);

    mdp_disk_t* d = nullptr;
    for (u32 i = sb->raid_disks; i < u32(MD_SB_DISKS); i++) {
        mdp_disk_t* c = &sb->disks[i];
        if ((!c->major && !c->minor) || disk_removed(c)) {
            d = c;
            break;
        }
    }
    if (!d) {
        printk("md%d: can not hot-add to full array!\n", mdidx(mddev));
        err = -16;
        goto abort_unbind;
    }
    {
        const u32 i = u32(d - sb->disks);
        if (disk_removed(d)) {
            if (d->number != i) {
                MD_BUG();
                err = -22;
                goto abort_unbind;
            }
        } else {
            d->number = i;
        }
        d->raid_disk = d->number;
        d->major = MAJOR(dev);
        d->minor = MINOR(dev);
        rdev->desc_nr = int(i);
    }
    if (mddev->pers->diskop(mddev, &d, DISKOP_HOT_ADD_DISK)) {
        MD_BUG();
        err = -22;
        goto abort_unbind;
    }
    d->state = 0;
    sb->nr_disks++;
    sb->spare_disks++;
    sb->working_disks++;
    mddev->sb_dirty = 1;
    __global_restore_flags(flags);
    // The member is in: superblocks that could not be written are reported,
    // but the rebuild still starts.
    err = md_update_sb(mddev);
    md_recover_arrays();
    return err;

abort_unbind:
    unbind_rdev_from_array(rdev);
    export_rdev(rdev);
    __global_restore_flags(flags);
    return err;
}

int set_disk_faulty(mddev_t* mddev, kdev_t dev)
{
    const kdev_t mdev = MKDEV(MD_MAJOR, mdidx(mddev));
    fsync_dev(mdev);
    return md_error(mdev, dev);
}

int not_yet(const char* what)
{
    printk("md: %s not yet", what);
    return -22;
}

}  // namespace

extern "C" {

int md_ioctl(::inode* ino, file*, unsigned int cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -13;
    if (!ino)
        return -22;
    const kdev_t dev = ino->i_rdev;
    const int minor = int(MINOR(dev));
    if (MAJOR(dev) != unsigned(MD_MAJOR) || minor >= MAX_MD_DEVS)
        return -22;
    void* uarg = reinterpret_cast<void*>(arg);

    switch (cmd) {
    case RAID_VERSION: return get_version(uarg);
    case PRINT_RAID_DEBUG: md_print_devices(); return 0;
    case MD_BLKGETSIZE:
        if (!arg)
            return -22;
        return put_user(long(md_hd_struct[minor].nr_sects), static_cast<long*>(uarg)) ? -14 : 0;
    case MD_BLKFLSBUF:
        fsync_dev(dev);
        invalidate_buffers(dev);
        return 0;
    case MD_BLKRASET:
        if (arg > 0xff)
            return -22;
        read_ahead[MD_MAJOR] = int(arg);
        return 0;
    case MD_BLKRAGET:
        if (!arg)
            return -22;
        return put_user(long(read_ahead[MD_MAJOR]), static_cast<long*>(uarg)) ? -14 : 0;
    default: break;
    }

    mddev_t* mddev = kdev_to_mddev(dev);
    int err = 0;
    if (cmd == START_ARRAY || cmd == SET_ARRAY_INFO) {
        if (mddev) {
            printk("array md%d already exists!\n", minor);
            return -17;
        }
        if (cmd == START_ARRAY) {
            const kdev_t startdev = kdev_t(arg);
            err = autostart_array(startdev);
            if (err)
                printk("autostart %s failed!\n", partition_name(startdev));
            return err;
        }
        mddev = alloc_mddev(dev);
        if (!mddev)
            return -12;
        err = down_interruptible(&mddev->reconfig_sem);
        if (err) {
            printk("ioctl, reason %d, cmd %d\n", err, cmd);
            return err;
        }
        err = set_array_info(mddev, uarg);
        if (err)
            printk("couldnt set array info. %d\n", err);
        up(&mddev->reconfig_sem);
        return err;
    }

    if (!mddev)
        return -19;
    err = down_interruptible(&mddev->reconfig_sem);
    if (err) {
        printk("ioctl lock interrupted, reason %d, cmd %d\n", err, cmd);
        return err;
    }

    switch (cmd) {
    case GET_ARRAY_INFO: err = get_array_info(mddev, uarg); goto done;
    case GET_DISK_INFO: err = get_disk_info(mddev, uarg); goto done;
    case RESTART_ARRAY_RW: err = restart_array(mddev); goto done;
    case STOP_ARRAY:
        err = do_md_stop(mddev, 0);
        // A stop that freed the record leaves no semaphore to release.
        if (kdev_to_mddev(dev) != mddev)
            return err;
        goto done;
    case STOP_ARRAY_RO: err = do_md_stop(mddev, 1); goto done;
    case HDIO_GETGEO: {
        if (!arg) {
            err = -22;
            goto done;
        }
        disk_geometry geo = {2, 4, u16(md_hd_struct[minor].nr_sects / 8),
                             u32(md_hd_struct[minor].start_sect)};
        err = copy_to_user(uarg, &geo, sizeof(geo)) ? -14 : 0;
        goto done;
    }
    default: break;
    }

    if (mddev->ro) {
        err = -30;
        goto done;
    }
    switch (cmd) {
    case CLEAR_ARRAY: err = not_yet("clear_array"); break;
    case ADD_NEW_DISK: err = add_new_disk(mddev, uarg); break;
    case HOT_REMOVE_DISK: err = hot_remove_disk(mddev, kdev_t(arg)); break;
    case SET_DISK_INFO: err = not_yet("set_disk_info"); break;
    case WRITE_RAID_INFO: err = not_yet("write_raid_info"); break;
    case UNPROTECT_ARRAY: err = not_yet("unprotect_array"); break;
    case PROTECT_ARRAY: err = not_yet("protect_array"); break;
    case HOT_ADD_DISK: err = hot_add_disk(mddev, kdev_t(arg)); break;
    case SET_DISK_FAULTY: err = set_disk_faulty(mddev, kdev_t(arg)); break;
    case RUN_ARRAY: {
        mdu_param_t param;
        if (copy_from_user(&param, uarg, sizeof(param))) {
            err = -14;
            break;
        }
        err = do_md_run(mddev);
        if (err) {
            mddev->sb_dirty = 0;
            const int stopped = do_md_stop(mddev, 0);
            (void)stopped;
            if (kdev_to_mddev(dev) != mddev)
                return err;
        }
        break;
    }
    default:
        printk(KERN_WARNING "%s(pid %d) used obsolete MD ioctl, upgrade your software to use new "
                            "ictls.\n",
               current->comm, current->pid);
        err = -22;
        break;
    }
done:
    up(&mddev->reconfig_sem);
    return err;
}

}  // extern "C"
