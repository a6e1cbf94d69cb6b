// The IDE disk subdriver: ATA hard disks and flash cards. It picks LBA or
// cylinder/head/sector addressing and the BIOS view of the geometry, turns
// block requests into READ/WRITE SECTORS (single or multiple) commands
// with their per-sector interrupt handlers, re-sends the drive parameters
// after resets, locks removable disks while open and translates the BIOS
// geometry for the partition reader.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/fs.h>
#include <asm/system.h>
#include <uapi/errno.h>

namespace {

int do_rw_disk(ide_drive* drive, request* rq, unsigned long block);
int idedisk_open(inode* i, file* f, ide_drive* drive);
void idedisk_release(inode* i, file* f, ide_drive* drive);
int idedisk_media_change(ide_drive* drive);
void idedisk_pre_reset(ide_drive* drive);
unsigned long idedisk_capacity(ide_drive* drive);
int idedisk_special(ide_drive* drive);
int idedisk_cleanup(ide_drive* drive);

ide_driver idedisk_driver = {
    "ide-disk", "1.08", ide_disk, 0, 1, 0,
    idedisk_cleanup,       // cleanup
    do_rw_disk,            // do_request
    nullptr,               // end_request
    nullptr,               // ioctl
    idedisk_open,          // open
    idedisk_release,       // release
    idedisk_media_change,  // media_change
    idedisk_pre_reset,     // pre_reset
    idedisk_capacity,      // capacity
    idedisk_special,       // special
    idedisk_proc,          // proc
};

ide_module idedisk_module = {IDE_DRIVER_MODULE, idedisk_init, &idedisk_driver, nullptr};

// Swaps the two bytes of each 16-bit half of every word.
void idedisk_bswap_data(void* buffer, int wcount)
{
    u16* p = static_cast<u16*>(buffer);
    while (wcount--) {
        p[0] = u16(p[0] << 8 | p[0] >> 8);
        p[1] = u16(p[1] << 8 | p[1] >> 8);
        p += 2;
    }
}

void idedisk_input_data(ide_drive* drive, void* buffer, unsigned wcount)
{
    ide_input_data(drive, buffer, wcount);
    if (drive->bswap)
        idedisk_bswap_data(buffer, int(wcount));
}

void idedisk_output_data(ide_drive* drive, void* buffer, unsigned wcount)
{
    if (drive->bswap) {
        idedisk_bswap_data(buffer, int(wcount));
        ide_output_data(drive, buffer, wcount);
        idedisk_bswap_data(buffer, int(wcount));
    } else {
        ide_output_data(drive, buffer, wcount);
    }
}

int read_intr(ide_drive* drive)
{
    u8 stat = GET_STAT(drive);
    if (!OK_STAT(stat, DRQ_STAT, BAD_R_STAT)) {
        if (stat & (ERR_STAT | DRQ_STAT))
            return ide_error(drive, "read_intr", stat);
        ide_set_handler(drive, read_intr, WAIT_CMD, nullptr);
        return IDE_IN_PROGRESS;
    }
    unsigned msect = drive->mult_count;
    request* rq = HWGROUP(drive)->current_rq;
    for (;;) {
        unsigned nsect = 1;
        if (msect) {
            nsect = unsigned(rq->current_nr_sectors);
            if (nsect > msect)
                nsect = msect;
            msect -= nsect;
        }
        idedisk_input_data(drive, rq->buffer, nsect * SECTOR_WORDS);
        rq->sector += nsect;
        rq->buffer += nsect << 9;
        rq->errors = 0;
        long i = long(rq->nr_sectors -= nsect);
        if (long(rq->current_nr_sectors -= nsect) <= 0)
            ide_end_request(1, HWGROUP(drive));
        if (i <= 0)
            return IDE_FINISHED;
        if (!msect)
            break;
        rq = HWGROUP(drive)->current_rq;
    }
    ide_set_handler(drive, read_intr, WAIT_CMD, nullptr);
    return IDE_IN_PROGRESS;
}

int write_intr(ide_drive* drive)
{
    ide_group* group = HWGROUP(drive);
    request* rq = group->current_rq;
    u8 stat = GET_STAT(drive);
    if (!OK_STAT(stat, READY_STAT | SEEK_STAT, drive->bad_wstat)) {
        printk("%s: write_intr error1: nr_sectors=%ld, stat=0x%02x\n", drive->name,
               long(rq->nr_sectors), stat);
        return ide_error(drive, "write_intr", stat);
    }
    if ((rq->nr_sectors == 1) ^ ((stat & DRQ_STAT) != 0)) {
        rq->sector++;
        rq->buffer += 512;
        rq->errors = 0;
        long i = long(--rq->nr_sectors);
        if (long(--rq->current_nr_sectors) <= 0)
            ide_end_request(1, group);
        if (i > 0) {
            rq = group->current_rq;
            idedisk_output_data(drive, rq->buffer, SECTOR_WORDS);
            ide_set_handler(drive, write_intr, WAIT_CMD, nullptr);
            return IDE_IN_PROGRESS;
        }
        return IDE_FINISHED;
    }
    // The drive and the request disagree on what is left: the request loop
    // issues the write again from its current sector.
    return IDE_FINISHED;
}

// 0, or 1 when the request was failed (a broken buffer chain).
int ide_multwrite(ide_drive* drive, unsigned mcount)
{
    ide_group* group = HWGROUP(drive);
    request* rq = &group->write_copy;
    do {
        unsigned nsect = unsigned(rq->current_nr_sectors);
        if (nsect > mcount)
            nsect = mcount;
        mcount -= nsect;
        idedisk_output_data(drive, rq->buffer, nsect << 7);
        unsigned long flags;
        spin_lock_irqsave(&io_request_lock, flags);
        if (long(rq->nr_sectors -= nsect) <= 0) {
            spin_unlock_irqrestore(&io_request_lock, flags);
            break;
        }
        if (long(rq->current_nr_sectors -= nsect) == 0) {
            if ((rq->bh = rq->bh->b_reqnext) != nullptr) {
                rq->current_nr_sectors = rq->bh->b_size >> 9;
                rq->buffer = rq->bh->b_data;
            } else {
                spin_unlock_irqrestore(&io_request_lock, flags);
                printk("%s: buffer list corrupted (%ld, %ld, %d)\n", drive->name,
                       long(rq->current_nr_sectors), long(rq->nr_sectors), nsect);
                ide_end_request(0, group);
                return 1;
            }
        } else {
            rq->buffer += nsect << 9;
        }
        spin_unlock_irqrestore(&io_request_lock, flags);
    } while (mcount);
    return 0;
}

int multwrite_intr(ide_drive* drive)
{
    ide_group* group = HWGROUP(drive);
    request* rq = &group->write_copy;
    u8 stat = GET_STAT(drive);
    if (OK_STAT(stat, READY_STAT | SEEK_STAT, drive->bad_wstat)) {
        if (stat & DRQ_STAT) {
            if (long(rq->nr_sectors) > 0) {
                if (ide_multwrite(drive, drive->mult_count))
                    return IDE_FINISHED;
                ide_set_handler(drive, multwrite_intr, WAIT_CMD, nullptr);
                return IDE_IN_PROGRESS;
            }
        } else if (long(rq->nr_sectors) <= 0) {
            request* real = group->current_rq;
            // Ends the real request buffer by buffer.
            for (long i = long(real->nr_sectors); i > 0;) {
                i -= long(real->current_nr_sectors);
                ide_end_request(1, group);
                real = group->current_rq;
                if (!real)
                    break;
            }
            return IDE_FINISHED;
        }
        return IDE_FINISHED;
    }
    return ide_error(drive, "multwrite_intr", stat);
}

int set_multmode_intr(ide_drive* drive)
{
    u8 stat = GET_STAT(drive);
    if (OK_STAT(stat, READY_STAT, BAD_STAT_BITS)) {
        drive->mult_count = drive->mult_req;
    } else {
        drive->mult_req = drive->mult_count = 0;
        drive->special |= SPECIAL_RECALIBRATE;
        ide_dump_status(drive, "set_multmode", stat);
    }
    return IDE_FINISHED;
}

int set_geometry_intr(ide_drive* drive)
{
    u8 stat = GET_STAT(drive);
    if (!OK_STAT(stat, READY_STAT, BAD_STAT_BITS))
        return ide_error(drive, "set_geometry_intr", stat);
    return IDE_FINISHED;
}

int recal_intr(ide_drive* drive)
{
    u8 stat = GET_STAT(drive);
    if (!OK_STAT(stat, READY_STAT, BAD_STAT_BITS))
        return ide_error(drive, "recal_intr", stat);
    return IDE_FINISHED;
}

int do_rw_disk(ide_drive* drive, request* rq, unsigned long block)
{
    ide_hwif* hwif = drive->hwif;
    OUT_BYTE(drive->ctl, IDE_CONTROL_REG(drive));
    OUT_BYTE(u8(rq->nr_sectors), IDE_NSECTOR_REG(drive));
    if (drive->select & 0x40) {
        OUT_BYTE(u8(block), IDE_SECTOR_REG(drive));
        OUT_BYTE(u8(block >> 8), IDE_LCYL_REG(drive));
        OUT_BYTE(u8(block >> 16), IDE_HCYL_REG(drive));
        OUT_BYTE(u8(((block >> 24) & 0x0f) | drive->select), IDE_SELECT_REG(drive));
    } else {
        unsigned sect = unsigned(block % drive->sect) + 1;
        unsigned long track = block / drive->sect;
        unsigned head = unsigned(track % drive->head);
        unsigned cyl = unsigned(track / drive->head);
        OUT_BYTE(u8(sect), IDE_SECTOR_REG(drive));
        OUT_BYTE(u8(cyl), IDE_LCYL_REG(drive));
        OUT_BYTE(u8(cyl >> 8), IDE_HCYL_REG(drive));
        OUT_BYTE(u8(head | drive->select), IDE_SELECT_REG(drive));
    }
    if (rq->cmd == READ) {
        if (drive->using_dma && hwif->dmaproc && !hwif->dmaproc(0, drive))
            return IDE_IN_PROGRESS;
        ide_set_handler(drive, read_intr, WAIT_CMD, nullptr);
        OUT_BYTE(drive->mult_count ? WIN_MULTREAD : WIN_READ, IDE_COMMAND_REG(drive));
        return IDE_IN_PROGRESS;
    }
    if (rq->cmd == WRITE) {
        if (drive->using_dma && hwif->dmaproc && !hwif->dmaproc(1, drive))
            return IDE_IN_PROGRESS;
        OUT_BYTE(drive->mult_count ? WIN_MULTWRITE : WIN_WRITE, IDE_COMMAND_REG(drive));
        int startstop;
        if (ide_wait_stat(&startstop, drive, DRQ_STAT, drive->bad_wstat, WAIT_DRQ)) {
            printk(KERN_ERR "%s: no DRQ after issuing %s\n", drive->name,
                   drive->mult_count ? "MULTWRITE" : "WRITE");
            return startstop;
        }
        if (!drive->unmask)
            __cli();
        if (drive->mult_count) {
            ide_group* group = HWGROUP(drive);
            group->write_copy = *rq;
            ide_set_handler(drive, multwrite_intr, WAIT_CMD, nullptr);
            if (ide_multwrite(drive, drive->mult_count)) {
                unsigned long flags;
                spin_lock_irqsave(&io_request_lock, flags);
                group->handler = nullptr;
                del_timer(&group->timer);
                spin_unlock_irqrestore(&io_request_lock, flags);
                return IDE_FINISHED;
            }
        } else {
            ide_set_handler(drive, write_intr, WAIT_CMD, nullptr);
            idedisk_output_data(drive, rq->buffer, SECTOR_WORDS);
        }
        return IDE_IN_PROGRESS;
    }
    printk(KERN_ERR "%s: bad command: %d\n", drive->name, rq->cmd);
    ide_end_request(0, HWGROUP(drive));
    return IDE_FINISHED;
}

int idedisk_open(inode* i, file*, ide_drive* drive)
{
    if (drive->removable && drive->usage == 1) {
        check_disk_change(i->i_rdev);
        if (drive->doorlocking && ide_wait_cmd(drive, WIN_DOORLOCK, 0, 0, 0, nullptr))
            drive->doorlocking = 0;
    }
    return 0;
}

void idedisk_release(inode* i, file*, ide_drive* drive)
{
    if (drive->removable && !drive->usage) {
        invalidate_buffers(i->i_rdev);
        if (drive->doorlocking && ide_wait_cmd(drive, WIN_DOORUNLOCK, 0, 0, 0, nullptr))
            drive->doorlocking = 0;
    }
}

int idedisk_media_change(ide_drive* drive) { return drive->removable; }

void idedisk_pre_reset(ide_drive* drive)
{
    drive->special = SPECIAL_SET_GEOMETRY | SPECIAL_RECALIBRATE;
    drive->mult_count = 0;
    if (!drive->keep_settings)
        drive->mult_req = 0;
    if (drive->mult_req != drive->mult_count)
        drive->special |= SPECIAL_SET_MULTMODE;
}

unsigned long idedisk_capacity(ide_drive* drive)
{
    hd_driveid* id = drive->id;
    unsigned long capacity = (unsigned long)(drive->cyl) * drive->head * drive->sect;
    drive->select &= u8(~0x40);
    if (id && (id->capability & 2) && lba_capacity_is_ok(id) && id->lba_capacity >= capacity) {
        capacity = id->lba_capacity;
        drive->select |= 0x40;
    }
    return capacity - drive->sect0;
}

int idedisk_special(ide_drive* drive)
{
    u8 s = drive->special;
    if (s & SPECIAL_SET_GEOMETRY) {
        drive->special &= u8(~SPECIAL_SET_GEOMETRY);
        OUT_BYTE(drive->sect, IDE_SECTOR_REG(drive));
        OUT_BYTE(u8(drive->cyl), IDE_LCYL_REG(drive));
        OUT_BYTE(u8(drive->cyl >> 8), IDE_HCYL_REG(drive));
        OUT_BYTE(u8(((drive->head - 1) | drive->select) & 0xBF), IDE_SELECT_REG(drive));
        ide_cmd(drive, WIN_SPECIFY, drive->sect, set_geometry_intr);
    } else if (s & SPECIAL_RECALIBRATE) {
        drive->special &= u8(~SPECIAL_RECALIBRATE);
        ide_cmd(drive, WIN_RESTORE, drive->sect, recal_intr);
    } else if (s & SPECIAL_SET_MULTMODE) {
        drive->special &= u8(~SPECIAL_SET_MULTMODE);
        if (drive->id && drive->mult_req > drive->id->max_multsect)
            drive->mult_req = drive->id->max_multsect;
        ide_cmd(drive, WIN_SETMULT, drive->mult_req, set_multmode_intr);
    } else {
        drive->special = 0;
        printk(KERN_ERR "%s: bad special flag: 0x%02x\n", drive->name, s);
        return IDE_FINISHED;
    }
    return IDE_IN_PROGRESS;
}

int idedisk_cleanup(ide_drive* drive) { return ide_unregister_subdriver(drive); }

int set_multcount(ide_drive* drive, int arg)
{
    if (drive->special & SPECIAL_SET_MULTMODE)
        return -EBUSY;
    request rq;
    memset(&rq, 0, sizeof(rq));
    ide_init_drive_cmd(&rq);
    drive->mult_req = u8(arg);
    drive->special |= SPECIAL_SET_MULTMODE;
    ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT);
    return drive->mult_count == arg ? 0 : -EIO;
}

int set_nowerr(ide_drive* drive, int arg)
{
    unsigned long flags;
    if (ide_spin_wait_hwgroup(drive, &flags))
        return -EBUSY;
    drive->nowerr = u8(arg);
    drive->bad_wstat = arg ? BAD_R_STAT : BAD_W_STAT_BITS;
    spin_unlock_irqrestore(&io_request_lock, flags);
    return 0;
}

void idedisk_add_settings(ide_drive* drive)
{
    hd_driveid* id = drive->id;
    int major = drive->hwif->major;
    int minor = int(drive - drive->hwif->drives) << PARTN_BITS;
    ide_add_setting(drive, "bios_cyl", SETTING_RW, -1, -1, TYPE_SHORT, 0, 65535, 1, 1, &drive->bios_cyl, nullptr);
    ide_add_setting(drive, "bios_head", SETTING_RW, -1, -1, TYPE_BYTE, 0, 255, 1, 1, &drive->bios_head, nullptr);
    ide_add_setting(drive, "bios_sect", SETTING_RW, -1, -1, TYPE_BYTE, 0, 63, 1, 1, &drive->bios_sect, nullptr);
    ide_add_setting(drive, "bswap", SETTING_READ, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->bswap, nullptr);
    ide_add_setting(drive, "multcount", id ? SETTING_RW : SETTING_READ, HDIO_GET_MULTCOUNT,
                    HDIO_SET_MULTCOUNT, TYPE_BYTE, 0, id ? id->max_multsect : 0, 1, 2,
                    &drive->mult_count, set_multcount);
    ide_add_setting(drive, "nowerr", SETTING_RW, HDIO_GET_NOWERR, HDIO_SET_NOWERR, TYPE_BYTE, 0, 1, 1, 1,
                    &drive->nowerr, set_nowerr);
    ide_add_setting(drive, "breada_readahead", SETTING_RW, 0x1263, 0x1262, TYPE_INT, 0, 255, 1, 2,
                    &read_ahead[major], nullptr);
    ide_add_setting(drive, "file_readahead", SETTING_RW, 0x1265, 0x1264, TYPE_INTA, 0, 0x7fffffff, 1, 1024,
                    max_readahead[major] ? &max_readahead[major][minor] : nullptr, nullptr);
    ide_add_setting(drive, "max_kb_per_request", SETTING_RW, 0x1267, 0x1266, TYPE_INTA, 1, 255, 1, 2,
                    max_sectors[major] ? &max_sectors[major][minor] : nullptr, nullptr);
}

void idedisk_setup(ide_drive* drive)
{
    hd_driveid* id = drive->id;
    idedisk_add_settings(drive);
    if (!id)
        return;
    if (drive->removable && !drive_is_flashcard(drive)) {
        if (id->model[0] != 'W' || id->model[1] != 'D')
            drive->doorlocking = 1;
    }
    if (!drive->cyl || !drive->head || !drive->sect) {
        drive->cyl = drive->bios_cyl = id->cyls;
        drive->head = drive->bios_head = u8(id->heads);
        drive->sect = drive->bios_sect = u8(id->sectors);
    }
    if ((id->field_valid & 1) && id->cur_cyls && id->cur_heads && id->cur_heads <= 16 &&
        id->cur_sectors) {
        drive->cyl = id->cur_cyls;
        drive->head = u8(id->cur_heads);
        drive->sect = u8(id->cur_sectors);
        unsigned long capacity = (unsigned long)(drive->cyl) * drive->head * drive->sect;
        // Some drives report the current capacity high word first.
        if ((unsigned long)(id->cur_capacity0 << 16 | id->cur_capacity1) == capacity) {
            id->cur_capacity0 = u16(capacity);
            id->cur_capacity1 = u16(capacity >> 16);
        }
    }
    if ((!drive->head || drive->head > 16) && id->heads && id->heads <= 16) {
        drive->cyl = id->cyls;
        drive->head = u8(id->heads);
        drive->sect = u8(id->sectors);
    }
    unsigned long capacity = idedisk_capacity(drive);
    if (!drive->forced_geom &&
        capacity > (unsigned long)(drive->bios_cyl) * drive->bios_sect * drive->bios_head) {
        unsigned long cylsize = (unsigned long)(drive->bios_head) * drive->bios_sect;
        if (!cylsize || capacity / cylsize > 65535) {
            drive->bios_sect = 63;
            drive->bios_head = 255;
            cylsize = 63 * 255;
        }
        unsigned long cyls = capacity / cylsize;
        drive->bios_cyl = u16(cyls > 65535 ? 65535 : cyls);
    }
    printk(KERN_INFO "%s: %.40s, %ldMB w/%dkB Cache, CHS=%d/%d/%d", drive->name, id->model,
           long(capacity / 2048), id->buf_size / 2, drive->bios_cyl, drive->bios_head, drive->bios_sect);
    if (drive->using_dma) {
        if ((id->field_valid & 4) && (id->dma_ultra & (id->dma_ultra >> 8) & 7))
            printk(", UDMA");
        else if (id->field_valid & 4)
            printk(", (U)DMA");
        else
            printk(", DMA");
    }
    printk("\n");
    drive->mult_count = 0;
    if (id->max_multsect) {
        drive->mult_req = 0;
        if ((id->multsect_valid & 1) && id->multsect)
            drive->special |= SPECIAL_SET_MULTMODE;
    }
    drive->no_io_32bit = id->dword_io ? 1 : 0;
}

}  // namespace

extern "C" {

int lba_capacity_is_ok(hd_driveid* id)
{
    unsigned long lba_sects = id->lba_capacity;
    unsigned long chs_sects = (unsigned long)(id->cyls) * id->heads * id->sectors;
    unsigned long _10_percent = chs_sects / 10;
    if ((id->cyls == 16383 || (id->cyls == 4092 && id->cur_cyls == 16383)) && id->sectors == 63 &&
        (id->heads == 15 || id->heads == 16) && lba_sects >= 16383UL * 63 * id->heads)
        return 1;
    if (lba_sects - chs_sects < _10_percent)
        return 1;
    lba_sects = (lba_sects << 16) | (lba_sects >> 16);
    lba_sects &= 0xffffffffUL;
    if (lba_sects - chs_sects < _10_percent) {
        id->lba_capacity = u32(lba_sects);
        return 1;
    }
    return 0;
}

int ide_xlate_1024(kdev_t dev, int xparm, const char* msg)
{
    ide_drive* drive = get_info_ptr(dev);
    if (!drive)
        return 0;
    if (drive->forced_geom)
        return 0;
    if (xparm > 1 && xparm <= drive->bios_head && drive->bios_sect == 63)
        return 0;
    printk("%s ", msg);
    if (xparm < 0 && (unsigned long)(drive->bios_cyl) * drive->bios_head * drive->bios_sect < 1032192)
        return 0;
    unsigned long tracks = (unsigned long)(drive->bios_cyl) * drive->bios_head * drive->bios_sect / 63;
    drive->bios_sect = 63;
    if (xparm > 1) {
        drive->bios_head = u8(xparm);
        drive->bios_cyl = u16(tracks / unsigned(xparm));
    } else {
        static const u8 heads[] = {4, 8, 16, 32, 64, 128, 255};
        for (u8 h : heads) {
            if (drive->bios_cyl < 1024)
                break;
            drive->bios_head = h;
            drive->bios_cyl = u16(tracks / h);
        }
        if (xparm == -1) {
            drive->remap_0_to_1 = 1;
            printk("[remap 0->1] ");
        } else if (xparm == 1) {
            drive->sect0 = 63;
            if (drive->bios_head)
                drive->bios_cyl = u16((tracks - 1) / drive->bios_head);
            printk("[remap +63] ");
        }
    }
    drive->part[0].nr_sects = long(current_capacity(drive));
    printk("[%d/%d/%d]", drive->bios_cyl, drive->bios_head, drive->bios_sect);
    return 1;
}

int idedisk_init()
{
    int failed = 0;
    ide_drive* drive;
    while ((drive = ide_scan_devices(ide_disk, idedisk_driver.name, nullptr, failed)) != nullptr) {
        if (ide_register_subdriver(drive, &idedisk_driver, 1)) {
            printk(KERN_ERR "ide-disk: %s: Failed to register the driver with ide\n", drive->name);
            failed++;
            continue;
        }
        idedisk_setup(drive);
        if ((!drive->head || drive->head > 16) && !(drive->select & 0x40)) {
            printk(KERN_ERR "%s: INVALID GEOMETRY: %d PHYSICAL HEADS?\n", drive->name, drive->head);
            idedisk_cleanup(drive);
            failed++;
        }
    }
    ide_register_module(&idedisk_module);
    return 0;
}

}  // extern "C"
