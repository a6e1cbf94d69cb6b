// Drive commands queued on a drive's request queue, the status wait every
// command start uses, the special commands after a reset, the common error
// handling with its retry ladder, the status dump and the two resets (ATAPI
// soft reset of one drive, bus reset of an interface), finished by polls
// from the group timer.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/delay.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

// The reset being polled still has time.
bool before_deadline(const ide_group* group) { return long(jiffies - group->poll_deadline) < 0; }

void do_reset1(ide_drive* drive, int do_not_try_atapi);

void pre_reset(ide_drive* drive)
{
    if (drive->driver)
        drive->driver->pre_reset(drive);
    if (!drive->keep_settings) {
        if (drive->using_dma && drive->hwif->dmaproc) {
            drive->hwif->dmaproc(6, drive);
        } else {
            drive->unmask = 0;
            drive->io_32bit = 0;
        }
    }
}

int atapi_reset_pollfunc(ide_drive* drive)
{
    ide_group* group = HWGROUP(drive);
    ide_hwif* hwif = drive->hwif;
    if (hwif->selectproc)
        hwif->selectproc(drive);
    OUT_BYTE(drive->select, IDE_SELECT_REG(drive));
    udelay(10);
    u8 stat = GET_STAT(drive);
    if (!(stat & BUSY_STAT)) {
        printk("%s: ATAPI reset complete\n", drive->name);
    } else if (before_deadline(group)) {
        ide_set_handler(drive, atapi_reset_pollfunc, 5, nullptr);
        return IDE_IN_PROGRESS;
    } else {
        group->poll_deadline = 0;
        printk("%s: ATAPI reset timed-out, status=0x%02x\n", drive->name, stat);
        do_reset1(drive, 1);
        return IDE_IN_PROGRESS;
    }
    group->poll_deadline = 0;
    return IDE_FINISHED;
}

long now_seconds() { return long(jiffies / HZ); }

// A drive that fails every command fails every retry and every reset too:
// each kind of report is limited (message_limit.h), the number left out
// printed later. A status report's text may come from a module, gone by
// the time its count is printed: only the status bytes are named.
void say_drive_suppressed(void* owner, const message_kind* kind)
{
    auto* drive = static_cast<ide_drive*>(owner);
    printk("%s: %lu more errors with status=0x%02x error=0x%02x suppressed\n", drive->name,
           static_cast<unsigned long>(kind->suppressed), unsigned(kind->detail >> 8), unsigned(kind->detail & 0xff));
}

void say_reset_suppressed(void* owner, const message_kind* kind)
{
    auto* hwif = static_cast<ide_hwif*>(owner);
    printk("%s: %lu more %s results (0x%02x) suppressed\n", hwif->name, static_cast<unsigned long>(kind->suppressed),
           kind->what, unsigned(kind->detail));
}

bool reset_report_allowed(ide_hwif* hwif, const char* what, u8 detail)
{
    return message_allowed(hwif->reset_messages, IDE_MESSAGE_KINDS, what, detail, now_seconds(),
                           say_reset_suppressed, hwif);
}

int reset_pollfunc(ide_drive* drive)
{
    ide_group* group = HWGROUP(drive);
    ide_hwif* hwif = drive->hwif;
    u8 stat = GET_STAT(drive);
    if (stat & BUSY_STAT) {
        if (before_deadline(group)) {
            ide_set_handler(drive, reset_pollfunc, 5, nullptr);
            return IDE_IN_PROGRESS;
        }
        if (reset_report_allowed(hwif, "reset timed-out", stat))
            printk("%s: reset timed-out, status=0x%02x\n", hwif->name, stat);
    } else if (u8 tmp = IN_BYTE(IDE_ERROR_REG(drive)); reset_report_allowed(hwif, "reset", tmp)) {
        printk("%s: reset: ", hwif->name);
        if (tmp == 1) {
            printk("success\n");
        } else {
            printk("master: ");
            switch (tmp & 0x7f) {
            case 1: printk("passed"); break;
            case 2: printk("formatter device error"); break;
            case 3: printk("sector buffer error"); break;
            case 4: printk("ECC circuitry error"); break;
            case 5: printk("controlling MPU error"); break;
            default: printk("error (0x%02x?)", tmp);
            }
            if (tmp & 0x80)
                printk("; slave: failed");
            printk("\n");
        }
    }
    group->poll_deadline = 0;
    return IDE_FINISHED;
}

void do_reset1(ide_drive* drive, int do_not_try_atapi)
{
    ide_hwif* hwif = drive->hwif;
    ide_group* group = HWGROUP(drive);
    unsigned long flags;
    local_irq_save(flags);
    if (drive->media != ide_disk && !do_not_try_atapi) {
        pre_reset(drive);
        if (hwif->selectproc)
            hwif->selectproc(drive);
        OUT_BYTE(drive->select, IDE_SELECT_REG(drive));
        udelay(20);
        OUT_BYTE(WIN_SRST, IDE_COMMAND_REG(drive));
        group->poll_deadline = jiffies + WAIT_WORSTCASE;
        ide_set_handler(drive, atapi_reset_pollfunc, 5, nullptr);
    } else {
        for (int unit = 0; unit < MAX_DRIVES; unit++)
            pre_reset(&hwif->drives[unit]);
        OUT_BYTE(drive->ctl | 6, IDE_CONTROL_REG(drive));
        udelay(10);
        OUT_BYTE(drive->ctl | 2, IDE_CONTROL_REG(drive));
        udelay(10);
        group->poll_deadline = jiffies + WAIT_WORSTCASE;
        ide_set_handler(drive, reset_pollfunc, 5, nullptr);
    }
    local_irq_restore(flags);
}

// Drains what a drive still offers after a failed read.
void try_to_flush_leftover_data(ide_drive* drive)
{
    if (drive->media != ide_disk)
        return;
    unsigned i = drive->mult_count ? drive->mult_count * SECTOR_WORDS : SECTOR_WORDS;
    while (i > 0) {
        u32 buffer[16];
        unsigned wcount = i > 16 ? 16 : i;
        i -= wcount;
        ide_input_data(drive, buffer, wcount);
    }
}

int drive_cmd_intr(ide_drive* drive)
{
    request* rq = HWGROUP(drive)->current_rq;
    u8* args = reinterpret_cast<u8*>(rq->buffer);
    u8 stat = GET_STAT(drive);
    __sti();
    if ((stat & DRQ_STAT) && args && args[DRIVE_CMD_DATA]) {
        u8 io_32bit = drive->io_32bit;
        drive->io_32bit = 0;
        ide_input_data(drive, &args[4], args[DRIVE_CMD_DATA] * SECTOR_WORDS);
        drive->io_32bit = io_32bit;
        for (int retries = 10; retries && ((stat = GET_STAT(drive)) & BUSY_STAT); retries--)
            udelay(100);
    }
    if (!OK_STAT(stat, READY_STAT, BAD_STAT_BITS))
        return ide_error(drive, "drive_cmd", stat);
    ide_end_drive_cmd(drive, stat, IN_BYTE(IDE_ERROR_REG(drive)));
    return IDE_FINISHED;
}

}  // namespace

extern "C" {

void ide_init_drive_cmd(request* rq)
{
    rq->buffer = nullptr;
    rq->sector = 0;
    rq->nr_sectors = 0;
    rq->current_nr_sectors = 0;
    rq->nr_segments = 0;
    rq->bh = nullptr;
    rq->bhtail = nullptr;
    rq->sem = nullptr;
    rq->next = nullptr;
    rq->cmd = IDE_DRIVE_CMD;
}

int ide_do_drive_cmd(ide_drive* drive, request* rq, int action)
{
    ide_hwif* hwif = drive->hwif;
    ide_group* group = HWGROUP(drive);
    unsigned unit = unsigned(drive - hwif->drives);
    semaphore sem;
    sema_init(&sem, 0);

    if (!group)
        return -EIO;
    rq->errors = 0;
    rq->rq_status = RQ_ACTIVE;
    rq->rq_dev = MKDEV(hwif->major, unit << PARTN_BITS);
    if (action == IDE_ACTION_WAIT)
        rq->sem = &sem;

    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    request* cur = drive->queue;
    if (!cur || action == IDE_ACTION_PREEMPT) {
        if (action == IDE_ACTION_PREEMPT)
            group->current_rq = nullptr;
        rq->next = cur;
        drive->queue = rq;
    } else if (action == IDE_ACTION_WAIT || action == IDE_ACTION_APPEND) {
        while (cur->next)
            cur = cur->next;
        rq->next = nullptr;
        cur->next = rq;
    } else {
        rq->next = cur->next;
        cur->next = rq;
    }
    ide_do_request(group, 0);
    spin_unlock_irqrestore(&io_request_lock, flags);
    if (action == IDE_ACTION_WAIT) {
        down(&sem);
        return rq->errors ? -EIO : 0;
    }
    return 0;
}

int ide_wait_cmd(ide_drive* drive, int cmd, int nsect, int feature, int sectors, u8* buf)
{
    u8 buffer[4];
    if (!buf) {
        // The local block has no room for data.
        buf = buffer;
        sectors = 0;
    }
    memset(buf, 0, 4 + size_t(SECTOR_WORDS) * 4 * unsigned(sectors));
    buf[DRIVE_CMD_COMMAND] = u8(cmd);
    buf[DRIVE_CMD_NSECT] = u8(nsect);
    buf[DRIVE_CMD_FEATURE] = u8(feature);
    buf[DRIVE_CMD_DATA] = u8(sectors);
    request rq;
    memset(&rq, 0, sizeof(rq));
    ide_init_drive_cmd(&rq);
    rq.buffer = reinterpret_cast<char*>(buf);
    return ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT);
}

void ide_cmd(ide_drive* drive, u8 cmd, u8 nsect, ide_handler_t handler)
{
    ide_set_handler(drive, handler, WAIT_CMD, nullptr);
    OUT_BYTE(drive->ctl, IDE_CONTROL_REG(drive));
    OUT_BYTE(nsect, IDE_NSECTOR_REG(drive));
    OUT_BYTE(cmd, IDE_COMMAND_REG(drive));
}

int ide_wait_stat(int* startstop, ide_drive* drive, u8 good, u8 bad, unsigned long timeout)
{
    udelay(1);
    u8 stat = GET_STAT(drive);
    if (stat & BUSY_STAT) {
        unsigned long flags;
        __save_flags(flags);
        __sti();
        timeout += jiffies;
        while ((stat = GET_STAT(drive)) & BUSY_STAT) {
            if (long(jiffies - timeout) > 0) {
                __restore_flags(flags);
                *startstop = ide_error(drive, "status timeout", stat);
                return 1;
            }
        }
        __restore_flags(flags);
    }
    for (int i = 0; i < 10; i++) {
        udelay(1);
        stat = GET_STAT(drive);
        if (OK_STAT(stat, good, bad))
            return 0;
    }
    *startstop = ide_error(drive, "status error", stat);
    return 1;
}

int do_special(ide_drive* drive)
{
    u8 s = drive->special;
    if (s & SPECIAL_SET_TUNE) {
        drive->special &= u8(~SPECIAL_SET_TUNE);
        if (drive->hwif->tuneproc)
            drive->hwif->tuneproc(drive, drive->tune_req);
        return IDE_FINISHED;
    }
    if (drive->driver)
        return drive->driver->special(drive);
    if (s) {
        printk("%s: bad special flag: 0x%02x\n", drive->name, s);
        drive->special = 0;
    }
    return IDE_FINISHED;
}

int execute_drive_cmd(ide_drive* drive, request* rq)
{
    u8* args = reinterpret_cast<u8*>(rq->buffer);
    if (args) {
        if (args[DRIVE_CMD_COMMAND] == WIN_SMART) {
            OUT_BYTE(SMART_LCYL_PASS, IDE_LCYL_REG(drive));
            OUT_BYTE(SMART_HCYL_PASS, IDE_HCYL_REG(drive));
        }
        OUT_BYTE(args[DRIVE_CMD_FEATURE], IDE_FEATURE_REG(drive));
        ide_cmd(drive, args[DRIVE_CMD_COMMAND], args[DRIVE_CMD_NSECT], drive_cmd_intr);
        return IDE_IN_PROGRESS;
    }
    ide_end_drive_cmd(drive, GET_STAT(drive), IN_BYTE(IDE_ERROR_REG(drive)));
    return IDE_FINISHED;
}

void ide_end_drive_cmd(ide_drive* drive, u8 stat, u8 err)
{
    ide_group* group = HWGROUP(drive);
    request* rq = group->current_rq;
    if (!rq)
        return;
    if (rq->cmd == IDE_DRIVE_CMD) {
        u8* args = reinterpret_cast<u8*>(rq->buffer);
        if (args) {
            rq->errors = !OK_STAT(stat, READY_STAT, BAD_STAT_BITS);
            args[0] = stat;
            args[1] = err;
            args[2] = IN_BYTE(IDE_NSECTOR_REG(drive));
        }
    }
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    drive->queue = rq->next;
    blk_dev[drive->hwif->major].current_request = nullptr;
    group->current_rq = nullptr;
    rq->rq_status = RQ_INACTIVE;
    semaphore* sem = rq->sem;
    spin_unlock_irqrestore(&io_request_lock, flags);
    if (sem)
        up(sem);
}

u8 ide_dump_status(ide_drive* drive, const char* msg, u8 stat)
{
    unsigned long flags;
    __save_flags(flags);
    __sti();
    u8 err = 0;
    bool with_error = (stat & (BUSY_STAT | ERR_STAT)) == ERR_STAT;
    if (with_error)
        err = IN_BYTE(IDE_ERROR_REG(drive));
    if (!message_allowed(drive->error_messages, IDE_MESSAGE_KINDS, msg, u32(stat) << 8 | err, now_seconds(),
                         say_drive_suppressed, drive)) {
        __restore_flags(flags);
        return err;
    }
    printk("%s: %s: status=0x%02x", drive->name, msg, stat);
    printk(" { ");
    if (stat & BUSY_STAT) {
        printk("Busy ");
    } else {
        if (stat & READY_STAT) printk("DriveReady ");
        if (stat & WRERR_STAT) printk("DeviceFault ");
        if (stat & SEEK_STAT) printk("SeekComplete ");
        if (stat & DRQ_STAT) printk("DataRequest ");
        if (stat & ECC_STAT) printk("CorrectedError ");
        if (stat & INDEX_STAT) printk("Index ");
        if (stat & ERR_STAT) printk("Error ");
    }
    printk("}");
    printk("\n");
    if (with_error) {
        printk("%s: %s: error=0x%02x", drive->name, msg, err);
        if (drive->media == ide_disk) {
            printk(" { ");
            if (err & ABRT_ERR) printk("DriveStatusError ");
            if (err & ICRC_ERR) printk((err & ABRT_ERR) ? "BadCRC " : "BadSector ");
            if (err & ECC_ERR) printk("UncorrectableError ");
            if (err & ID_ERR) printk("SectorIdNotFound ");
            if (err & TRK0_ERR) printk("TrackZeroNotFound ");
            if (err & MARK_ERR) printk("AddrMarkNotFound ");
            printk("}");
            if ((err & (BBD_ERR | ABRT_ERR)) == BBD_ERR || (err & (ECC_ERR | ID_ERR | MARK_ERR))) {
                u8 cur = IN_BYTE(IDE_SELECT_REG(drive));
                if (cur & 0x40) {
                    printk(", LBAsect=%ld", long(unsigned(cur & 0x0f) << 24 |
                                                 unsigned(IN_BYTE(IDE_HCYL_REG(drive))) << 16 |
                                                 unsigned(IN_BYTE(IDE_LCYL_REG(drive))) << 8 |
                                                 IN_BYTE(IDE_SECTOR_REG(drive))));
                } else {
                    printk(", CHS=%d/%d/%d",
                           IN_BYTE(IDE_HCYL_REG(drive)) << 8 | IN_BYTE(IDE_LCYL_REG(drive)), cur & 0x0f,
                           IN_BYTE(IDE_SECTOR_REG(drive)));
                }
                ide_group* group = HWGROUP(drive);
                if (group && group->current_rq)
                    printk(", sector=%ld", long(group->current_rq->sector));
            }
        }
        printk("\n");
    }
    __restore_flags(flags);
    return err;
}

int ide_error(ide_drive* drive, const char* msg, u8 stat)
{
    u8 err = ide_dump_status(drive, msg, stat);
    ide_group* group = drive ? HWGROUP(drive) : nullptr;
    request* rq = group ? group->current_rq : nullptr;
    if (!drive || !rq)
        return IDE_FINISHED;
    if (rq->cmd == IDE_DRIVE_CMD) {
        rq->errors = 1;
        ide_end_drive_cmd(drive, stat, err);
        return IDE_FINISHED;
    }
    if ((stat & BUSY_STAT) || ((stat & WRERR_STAT) && !drive->nowerr)) {
        rq->errors |= ERROR_RESET;
    } else {
        if (drive->media == ide_disk && (stat & ERR_STAT)) {
            if (err == ABRT_ERR) {
                if ((drive->select & 0x40) && IN_BYTE(IDE_COMMAND_REG(drive)) == WIN_SPECIFY)
                    return IDE_FINISHED;
            } else if ((err & (ABRT_ERR | ICRC_ERR)) == (ABRT_ERR | ICRC_ERR)) {
                // Interface CRC error: simply retried.
            } else if (err & (BBD_ERR | ECC_ERR)) {
                rq->errors = ERROR_MAX;
            } else if (err & TRK0_ERR) {
                rq->errors |= ERROR_RECAL;
            }
        }
        if ((stat & DRQ_STAT) && rq->cmd != WRITE)
            try_to_flush_leftover_data(drive);
    }
    if (GET_STAT(drive) & (BUSY_STAT | DRQ_STAT))
        OUT_BYTE(WIN_IDLEIMMEDIATE, IDE_COMMAND_REG(drive));
    if (rq->errors >= ERROR_MAX) {
        if (drive->driver)
            drive->driver->end_request(0, group);
        else
            ide_end_request(0, group);
    } else {
        if ((rq->errors & ERROR_RESET) == ERROR_RESET) {
            ++rq->errors;
            return ide_do_reset(drive);
        }
        if ((rq->errors & ERROR_RECAL) == ERROR_RECAL)
            drive->special |= SPECIAL_RECALIBRATE;
        ++rq->errors;
    }
    return IDE_FINISHED;
}

int ide_do_reset(ide_drive* drive)
{
    do_reset1(drive, 0);
    return IDE_IN_PROGRESS;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_init_drive_cmd);
EXPORT_SYMBOL(ide_do_drive_cmd);
EXPORT_SYMBOL(ide_wait_cmd);
EXPORT_SYMBOL(ide_cmd);
EXPORT_SYMBOL(ide_wait_stat);
EXPORT_SYMBOL(ide_error);
EXPORT_SYMBOL(ide_dump_status);
EXPORT_SYMBOL(ide_end_drive_cmd);
EXPORT_SYMBOL(ide_do_reset);
}  // namespace
