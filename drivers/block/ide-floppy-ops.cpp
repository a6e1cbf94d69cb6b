// The ATAPI removable-disk drive operations: capacity from the formatted
// capacity list and the flexible disk page, open and release with the door
// lock, eject, media change, set-up of each drive and its settings, and the
// driver's registration with the IDE layer.
#include "ide-floppy.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/proc_fs.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

namespace {

constexpr unsigned IDEFLOPPY_EJECT_IOCTL = 0x5309;

int get_flexible_disk_page(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    idefloppy_packet pc;
    idefloppy_create_mode_sense_cmd(&pc, 0x05, 0);  // current values
    if (idefloppy_queue_pc_tail(drive, &pc)) {
        printk(KERN_ERR "ide-floppy: Can't get flexible disk page parameters\n");
        return 1;
    }
    floppy->wp = (pc.buffer[3] & 0x80) ? 1 : 0;
    const u8* page = pc.buffer + 8;
    u32 rate = load_be16(page + 2), heads = page[4], sectors = page[5];
    u32 sector_size = load_be16(page + 6), cyls = load_be16(page + 8), rpm = load_be16(page + 28);
    // Kept wide: a page's fields multiply past 32 bits.
    u64 capacity = u64(cyls) * heads * sectors * sector_size;
    if (memcmp(page, floppy->flexible_disk_page, sizeof(floppy->flexible_disk_page)))
        printk(KERN_INFO "%s: %dkB, %d/%d/%d CHS, %d kBps, %d sector size, %d rpm\n", drive->name,
               int(capacity / 1024), int(cyls), int(heads), int(sectors), int(rate / 8), int(sector_size), int(rpm));
    memcpy(floppy->flexible_disk_page, page, sizeof(floppy->flexible_disk_page));
    drive->bios_cyl = u16(cyls);
    drive->bios_head = u8(heads);
    drive->bios_sect = u8(sectors);
    u64 lba_capacity = u64(floppy->blocks) * floppy->block_size;
    if (capacity != lba_capacity) {
        printk(KERN_NOTICE "%s: The drive reports both %d and %d bytes as its capacity\n", drive->name,
               int(capacity), int(lba_capacity));
        if (lba_capacity < capacity)
            capacity = lba_capacity;
        floppy->blocks = floppy->block_size ? u32(capacity / floppy->block_size) : 0;
    }
    return 0;
}

void queue_simple(ide_drive* drive, void (*build)(idefloppy_packet*, int), int arg)
{
    idefloppy_packet pc;
    build(&pc, arg);
    (void)idefloppy_queue_pc_tail(drive, &pc);
}

bool identify_device(hd_driveid* id)
{
    unsigned config = id->config;
    unsigned drq_type = (config >> 5) & 3;
    if ((config >> 14) != 2)
        printk(KERN_ERR "ide-floppy: Protocol is not ATAPI\n");
    else if (((config >> 8) & 0x1f) != 0)
        printk(KERN_ERR "ide-floppy: Device type is not set to floppy\n");
    else if (!(config & 0x80))
        printk(KERN_ERR "ide-floppy: The removable flag is not set\n");
    else if (drq_type == 3)
        printk(KERN_ERR "ide-floppy: Sorry, DRQ type %d not supported\n", int(drq_type));
    else if ((config & 3) != 0)
        printk(KERN_ERR "ide-floppy: Packet size is not 12 bytes long\n");
    else
        return true;
    return false;
}

void add_settings(ide_drive* drive)
{
    int major = drive->hwif->major;
    int minor = int(drive - drive->hwif->drives) << PARTN_BITS;
    ide_add_setting(drive, "bios_cyl", SETTING_RW, -1, -1, TYPE_SHORT, 0, 1023, 1, 1, &drive->bios_cyl, nullptr);
    ide_add_setting(drive, "bios_head", SETTING_RW, -1, -1, TYPE_BYTE, 0, 255, 1, 1, &drive->bios_head, nullptr);
    ide_add_setting(drive, "bios_sect", SETTING_RW, -1, -1, TYPE_BYTE, 0, 63, 1, 1, &drive->bios_sect, nullptr);
    ide_add_setting(drive, "breada_readahead", SETTING_RW, 0x1263, 0x1262, TYPE_INT, 0, 255, 1, 2,
                    &read_ahead[major], nullptr);
    if (max_readahead[major])
        ide_add_setting(drive, "file_readahead", SETTING_RW, 0x1265, 0x1264, TYPE_INTA, 0, 0x7fffffff, 1, 1024,
                        &max_readahead[major][minor], nullptr);
    if (max_sectors[major])
        ide_add_setting(drive, "max_kb_per_request", SETTING_RW, 0x1267, 0x1266, TYPE_INTA, 1, 255, 1, 2,
                        &max_sectors[major][minor], nullptr);
}

void setup(ide_drive* drive, idefloppy_drive_info* floppy)
{
    drive->driver_data = floppy;
    drive->ready_stat = 0;
    memset(floppy, 0, sizeof(*floppy));
    floppy->drive = drive;
    floppy->pc = floppy->pc_stack;
    if (((drive->id->config >> 5) & 3) == 1)
        floppy->flags |= IDEFLOPPY_DRQ_INTERRUPT;
    // This model fails requests of more than 64 sectors.
    if (!strncmp(reinterpret_cast<const char*>(drive->id->model), "IOMEGA ZIP 100 ATAPI", sizeof(drive->id->model)) &&
        max_sectors[drive->hwif->major]) {
        int minor = int(drive - drive->hwif->drives) << PARTN_BITS;
        for (int i = 0; i < 1 << PARTN_BITS; i++)
            max_sectors[drive->hwif->major][minor + i] = 64;
    }
    (void)idefloppy_get_capacity(drive);
    add_settings(drive);
}

int idefloppy_cleanup(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    if (ide_unregister_subdriver(drive))
        return 1;
    drive->driver_data = nullptr;
    kfree(floppy);
    return 0;
}

int idefloppy_ioctl(ide_drive* drive, inode*, file*, unsigned cmd, unsigned long)
{
    if (cmd != IDEFLOPPY_EJECT_IOCTL)
        return -EIO;
    if (drive->usage > 1)
        return -EBUSY;
    queue_simple(drive, idefloppy_create_prevent_cmd, 0);
    queue_simple(drive, idefloppy_create_start_stop_cmd, 2);
    return 0;
}

int idefloppy_open(inode* i, file* f, ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    bool for_writing = f && (f->f_mode & FMODE_WRITE);
    if (drive->usage == 1) {
        idefloppy_packet pc;
        idefloppy_create_test_unit_ready_cmd(&pc);
        if (idefloppy_queue_pc_tail(drive, &pc)) {
            idefloppy_create_start_stop_cmd(&pc, 1);
            (void)idefloppy_queue_pc_tail(drive, &pc);
        }
        if (idefloppy_get_capacity(drive)) {
            drive->usage--;
            return -EIO;
        }
        if (floppy->wp && for_writing) {
            drive->usage--;
            return -EROFS;
        }
        floppy->flags |= IDEFLOPPY_MEDIA_CHANGED;
        queue_simple(drive, idefloppy_create_prevent_cmd, 1);
        check_disk_change(i->i_rdev);
        return 0;
    }
    // A later opener must not write a protected cartridge either.
    if (floppy->wp && for_writing) {
        drive->usage--;
        return -EROFS;
    }
    return 0;
}

void idefloppy_release(inode* i, file*, ide_drive* drive)
{
    if (drive->usage)
        return;
    invalidate_buffers(i->i_rdev);
    queue_simple(drive, idefloppy_create_prevent_cmd, 0);
}

int idefloppy_media_change(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    int changed = (floppy->flags & IDEFLOPPY_MEDIA_CHANGED) != 0;
    floppy->flags &= ~IDEFLOPPY_MEDIA_CHANGED;
    return changed;
}

unsigned long idefloppy_capacity(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    return (unsigned long)floppy->blocks * floppy->bs_factor;
}

const ide_proc_entry idefloppy_proc[] = {
    {"geometry", S_IFREG | 0444, proc_ide_read_geometry, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

int idefloppy_get_capacity(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    drive->bios_cyl = 0;
    drive->bios_head = drive->bios_sect = 0;
    floppy->blocks = floppy->bs_factor = 0;
    drive->part[0].nr_sects = 0;

    idefloppy_packet pc;
    idefloppy_create_read_capacity_cmd(&pc);
    if (idefloppy_queue_pc_tail(drive, &pc)) {
        printk(KERN_ERR "ide-floppy: Can't get floppy parameters\n");
        return 1;
    }
    int rc = 1;
    int descriptors = pc.buffer[3] / 8;
    const u8* desc = pc.buffer + 4;
    // Only the first descriptor says what the cartridge in the drive holds.
    if (descriptors > 0 && (desc[4] & 3) == 2) {
        u32 blocks = load_be32(desc), length = load_be16(desc + 6);
        if (memcmp(desc, floppy->capacity, sizeof(floppy->capacity)))
            printk(KERN_INFO "%s: %dkB, %d blocks, %d sector size\n", drive->name,
                   int(u64(blocks) * length / 1024), int(blocks), int(length));
        memcpy(floppy->capacity, desc, sizeof(floppy->capacity));
        if (!length || length % 512) {
            printk(KERN_ERR "%s: %d bytes block size not supported\n", drive->name, int(length));
        } else {
            floppy->blocks = blocks;
            floppy->block_size = length;
            floppy->bs_factor = length / 512;
            if (floppy->bs_factor != 1)
                printk(KERN_NOTICE "%s: warning: non 512 bytes block size not fully supported\n", drive->name);
            rc = 0;
        }
    }
    (void)get_flexible_disk_page(drive);
    drive->part[0].nr_sects = long(floppy->blocks * floppy->bs_factor);
    return rc;
}

ide_driver idefloppy_driver = {
    "ide-floppy",
    "0.9",
    ide_floppy,
    0,  // busy
    1,  // supports_dma
    0,  // supports_dsc_overlap
    idefloppy_cleanup,
    idefloppy_do_request,
    idefloppy_end_request,
    idefloppy_ioctl,
    idefloppy_open,
    idefloppy_release,
    idefloppy_media_change,
    nullptr,  // pre_reset
    idefloppy_capacity,
    nullptr,  // special
    idefloppy_proc,
};

ide_module idefloppy_module = {IDE_DRIVER_MODULE, idefloppy_init, &idefloppy_driver, nullptr};

int idefloppy_init()
{
    int failed = 0;
    ide_drive* drive;
    while ((drive = ide_scan_devices(ide_floppy, idefloppy_driver.name, nullptr, failed++)) != nullptr) {
        if (!identify_device(drive->id)) {
            printk(KERN_ERR "ide-floppy: %s: not supported by this version of ide-floppy\n", drive->name);
            continue;
        }
        auto* floppy = static_cast<idefloppy_drive_info*>(kmalloc(sizeof(idefloppy_drive_info), GFP_KERNEL));
        if (!floppy) {
            printk(KERN_ERR "ide-floppy: %s: Can't allocate a floppy structure\n", drive->name);
            continue;
        }
        if (ide_register_subdriver(drive, &idefloppy_driver, 1)) {
            printk(KERN_ERR "ide-floppy: %s: Failed to register the driver with ide\n", drive->name);
            kfree(floppy);
            continue;
        }
        setup(drive, floppy);
        failed--;
    }
    ide_register_module(&idefloppy_module);
    return 0;
}
