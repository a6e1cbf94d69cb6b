// Subdrivers and modules of the IDE family: attaching a subdriver to a
// drive (with defaults for every operation it leaves empty), detaching it,
// finding drives that still want one, the module list, and the
// block-device operations of the IDE majors, which hand open, release,
// media change and revalidation to the drive's subdriver.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <vemox/config.h>
#include <vemox/module.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/fs.h>
#include <asm/system.h>
#include <asm/hardirq.h>
#include <uapi/errno.h>
#include <vemox/export.h>

extern "C" {
ide_module* ide_modules;
}

namespace {

int default_cleanup(ide_drive* drive) { return ide_unregister_subdriver(drive); }

int default_do_request(ide_drive* drive, request*, unsigned long)
{
    ide_end_request(0, HWGROUP(drive));
    return IDE_FINISHED;
}

void default_end_request(int uptodate, ide_group* group) { ide_end_request(uptodate, group); }

int default_ioctl(ide_drive*, inode*, file*, unsigned, unsigned long) { return -EIO; }

int default_open(inode*, file*, ide_drive* drive)
{
    drive->usage--;
    return -EIO;
}

void default_release(inode*, file*, ide_drive*) {}

int default_check_media_change(ide_drive*) { return 1; }

void default_pre_reset(ide_drive*) {}

unsigned long default_capacity(ide_drive*) { return 0x7fffffff; }

int default_special(ide_drive* drive)
{
    drive->special = 0;
    drive->mult_req = 0;
    return IDE_FINISHED;
}

void setup_driver_defaults(ide_drive* drive)
{
    ide_driver* d = drive->driver;
    if (!d->cleanup) d->cleanup = default_cleanup;
    if (!d->do_request) d->do_request = default_do_request;
    if (!d->end_request) d->end_request = default_end_request;
    if (!d->ioctl) d->ioctl = default_ioctl;
    if (!d->open) d->open = default_open;
    if (!d->release) d->release = default_release;
    if (!d->media_change) d->media_change = default_check_media_change;
    if (!d->pre_reset) d->pre_reset = default_pre_reset;
    if (!d->capacity) d->capacity = default_capacity;
    if (!d->special) d->special = default_special;
}

bool any_hwif_present()
{
    for (int i = 0; i < MAX_HWIFS; i++) {
        if (ide_hwifs[i].present)
            return true;
    }
    return false;
}

int ide_open(inode* i, file* f)
{
    ide_drive* drive = get_info_ptr(i->i_rdev);
    if (!drive)
        return -ENXIO;
    if (!drive->driver)
        ide_init_module(IDE_DRIVER_MODULE);
    if constexpr (config::kmod) {
        if (!drive->driver) {
            if (drive->media == ide_disk)
                request_module("ide-disk");
            if (drive->media == ide_cdrom)
                request_module("ide-cd");
            if (drive->media == ide_tape)
                request_module("ide-tape");
            if (drive->media == ide_floppy)
                request_module("ide-floppy");
        }
    }
    while (drive->busy)
        sleep_on(&drive->wqueue);
    drive->usage++;
    if (drive->driver)
        return drive->driver->open(i, f, drive);
    printk("%s: driver not present\n", drive->name);
    drive->usage--;
    return -ENXIO;
}

int ide_release(inode* i, file* f)
{
    ide_drive* drive = get_info_ptr(i->i_rdev);
    if (drive) {
        fsync_dev(i->i_rdev);
        drive->usage--;
        if (drive->driver)
            drive->driver->release(i, f, drive);
    }
    return 0;
}

int ide_check_media_change(kdev_t dev)
{
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return -ENODEV;
    if (drive->driver)
        return drive->driver->media_change(drive);
    return 0;
}

}  // namespace

extern "C" {

file_operations ide_fops = {
    nullptr,                 // llseek
    block_read,              // read
    block_write,             // write
    nullptr,                 // readdir
    nullptr,                 // poll
    ide_ioctl,               // ioctl
    nullptr,                 // mmap
    ide_open,                // open
    nullptr,                 // close
    ide_release,             // release
    block_fsync,             // fsync
    nullptr,                 // fasync
    ide_check_media_change,  // check_media_change
    ide_revalidate_disk,     // revalidate
    nullptr,                 // lock
};

int ide_register_subdriver(ide_drive* drive, ide_driver* driver, int version)
{
    if (version != 1 || !drive->present || drive->driver || drive->busy || drive->usage)
        return 1;
    unsigned long flags = __global_save_flags();
    __global_cli();
    drive->driver = driver;
    setup_driver_defaults(drive);
    __global_restore_flags(flags);
    if (drive->autotune != 2) {
        if (driver->supports_dma && drive->hwif->dmaproc)
            drive->hwif->dmaproc(4, drive);
        drive->dsc_overlap = (drive->next != drive && drive->next) && driver->supports_dsc_overlap;
        drive->nice1 = 1;
    }
    drive->revalidate = 1;
    ide_add_proc_entries(drive->proc, generic_subdriver_entries, drive);
    ide_add_proc_entries(drive->proc, static_cast<const ide_proc_entry*>(driver->proc), drive);
    return 0;
}

int ide_unregister_subdriver(ide_drive* drive)
{
    unsigned long flags = __global_save_flags();
    __global_cli();
    if (drive->usage || drive->busy || !drive->driver || drive->driver->busy) {
        __global_restore_flags(flags);
        return 1;
    }
    ide_remove_proc_entries(drive->proc, static_cast<const ide_proc_entry*>(drive->driver->proc));
    ide_remove_proc_entries(drive->proc, generic_subdriver_entries);
    auto_remove_settings(drive);
    drive->driver = nullptr;
    __global_restore_flags(flags);
    return 0;
}

ide_drive* ide_scan_devices(u8 media, const char* name, ide_driver* driver, int n)
{
    if (!any_hwif_present())
        ide_init_module(IDE_PROBE_MODULE);
    for (int i = 0; i < MAX_HWIFS; i++) {
        ide_hwif* hwif = &ide_hwifs[i];
        if (!hwif->present)
            continue;
        for (int unit = 0; unit < MAX_DRIVES; unit++) {
            ide_drive* drive = &hwif->drives[unit];
            const char* req = drive->driver_req;
            if (drive->present && drive->media == media && drive->driver == driver &&
                (!*req || strstr(name, req)) && n-- == 0)
                return drive;
        }
    }
    return nullptr;
}

int ide_register_module(ide_module* module)
{
    for (ide_module* p = ide_modules; p; p = p->next) {
        if (p == module)
            return 1;
    }
    module->next = ide_modules;
    ide_modules = module;
    revalidate_drives();
    return 0;
}

void ide_unregister_module(ide_module* module)
{
    for (ide_module** pp = &ide_modules; *pp; pp = &(*pp)->next) {
        if (*pp == module) {
            *pp = module->next;
            return;
        }
    }
}

void ide_init_module(int type)
{
    bool found = false;
    for (ide_module* m = ide_modules; m; m = m->next) {
        if (m->type == type) {
            found = true;
            m->init();
        }
    }
    revalidate_drives();
    // The probe is built in; there is no loader to ask for it.
    (void)found;
}

void revalidate_drives()
{
    for (int i = 0; i < MAX_HWIFS; i++) {
        ide_hwif* hwif = &ide_hwifs[i];
        for (int unit = 0; unit < MAX_DRIVES; unit++) {
            ide_drive* drive = &hwif->drives[unit];
            if (drive->revalidate) {
                drive->revalidate = 0;
                if (!initializing)
                    ide_revalidate_disk(MKDEV(hwif->major, unsigned(unit << PARTN_BITS)));
            }
        }
    }
}

int ide_replace_subdriver(ide_drive* drive, const char* name)
{
    if (!drive->present || drive->busy || drive->usage)
        return 1;
    if (drive->driver && drive->driver->cleanup(drive))
        return 1;
    strncpy(drive->driver_req, name, 9);
    drive->driver_req[9] = 0;
    ide_init_module(IDE_DRIVER_MODULE);
    drive->driver_req[0] = 0;
    ide_init_module(IDE_DRIVER_MODULE);
    if (drive->driver && !strcmp(drive->driver->name, name))
        return 0;
    return 1;
}

int ide_revalidate_disk(kdev_t dev)
{
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    if (drive->busy || drive->usage > 1) {
        spin_unlock_irqrestore(&io_request_lock, flags);
        return -EBUSY;
    }
    drive->busy = 1;
    spin_unlock_irqrestore(&io_request_lock, flags);

    ide_hwif* hwif = drive->hwif;
    unsigned unit = unsigned(drive - hwif->drives);
    for (int p = 0; p < (1 << PARTN_BITS); p++) {
        if (drive->part[p].nr_sects > 0) {
            kdev_t devp = MKDEV(hwif->major, unit << PARTN_BITS | unsigned(p));
            super_block* sb = get_super(devp);
            fsync_dev(devp);
            if (sb)
                invalidate_inodes(sb);
            invalidate_buffers(devp);
            set_blocksize(devp, 1024);
        }
        drive->part[p].start_sect = 0;
        drive->part[p].nr_sects = 0;
    }
    unsigned long cap = current_capacity(drive);
    drive->part[0].nr_sects = long(cap);
    if ((drive->media != ide_disk && drive->media != ide_floppy) || !cap)
        drive->part[0].start_sect = -1;
    resetup_one_dev(hwif->gd, int(unit));
    drive->busy = 0;
    wake_up(&drive->wqueue);
    return 0;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_modules);
EXPORT_SYMBOL(ide_fops);
EXPORT_SYMBOL(ide_register_subdriver);
EXPORT_SYMBOL(ide_unregister_subdriver);
EXPORT_SYMBOL(ide_scan_devices);
EXPORT_SYMBOL(ide_register_module);
EXPORT_SYMBOL(ide_unregister_module);
EXPORT_SYMBOL(ide_revalidate_disk);
}  // namespace
