// The ATAPI CD-ROM packet engine: starting a packet command on the IDE
// interface, carrying it through its interrupts, turning errors into a
// REQUEST SENSE queued ahead of everything else, and block reads with
// 2048-byte READ(10) commands, a 64 KB read buffer and overlapped seeks.
#include "ide-cd.h"
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/semaphore.h>
#include <uapi/errno.h>

namespace {

// Lowered by every slow seek of any drive; at 0 overlapped seeks stop.
int retry = 10;

idecd_packet* rq_packet(request* rq) { return reinterpret_cast<idecd_packet*>(rq->buffer); }

void put_be32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

void cdrom_queue_request_sense(ide_drive* drive, semaphore* sem, void* buffer, idecd_packet* failed)
{
    idecd_drive_info* info = cd_info(drive);
    request* rq = &info->request_sense_request;
    idecd_packet* pc = &info->request_sense_pc;
    memset(pc, 0, sizeof(*pc));
    pc->c[0] = 0x03;  // REQUEST SENSE
    pc->c[4] = 18;
    pc->buffer = static_cast<u8*>(buffer ? buffer : info->sense_data);
    pc->buflen = 18;
    pc->sense = failed;
    ide_init_drive_cmd(rq);
    rq->cmd = REQUEST_SENSE_COMMAND;
    rq->buffer = reinterpret_cast<char*>(pc);
    rq->sem = sem;
    ide_do_drive_cmd(drive, rq, IDE_ACTION_PREEMPT);
}

// 0 when the status is good; otherwise the error has been dealt with and
// *startstop says what the caller returns.
int cdrom_decode_status(int* startstop, ide_drive* drive, int good_stat, int* stat_ret)
{
    request* rq = HWGROUP(drive)->current_rq;
    int stat = GET_STAT(drive);
    if (stat_ret)
        *stat_ret = stat;
    if ((stat & (good_stat | ERR_STAT | BUSY_STAT)) == good_stat)
        return 0;
    int err = IN_BYTE(IDE_ERROR_REG(drive));
    int sense_key = err >> 4;
    *startstop = IDE_FINISHED;
    if (!rq) {
        printk("%s: missing request in cdrom_decode_status\n", drive->name);
        return 1;
    }
    if (rq->cmd == REQUEST_SENSE_COMMAND) {
        rq_packet(rq)->stat = 1;
        cdrom_end_request(1, drive);
        *startstop = ide_error(drive, "request sense failure", u8(stat));
        return 1;
    }
    if (rq->cmd == PACKET_COMMAND) {
        idecd_packet* pc = rq_packet(rq);
        if (sense_key == NOT_READY) {
            cdrom_saw_media_change(drive);
        } else if (sense_key == UNIT_ATTENTION) {
            cdrom_saw_media_change(drive);
            // Without the error bit the command ran. With it, it did not,
            // and the drive keeps the unit attention until its sense is
            // read: the REQUEST SENSE below clears it, and the synchronous
            // caller retries on key 6.
            if (!(stat & ERR_STAT))
                return 0;
        } else {
            ide_dump_status(drive, "packet command error", u8(stat));
        }
        pc->stat = 1;
        // The caller sleeps on until the sense data is in.
        semaphore* sem = nullptr;
        if (stat & ERR_STAT) {
            sem = rq->sem;
            rq->sem = nullptr;
        }
        cdrom_end_request(1, drive);
        if (stat & ERR_STAT)
            cdrom_queue_request_sense(drive, sem, pc->sense, pc);
        return 1;
    }
    // A block read.
    if (sense_key == NOT_READY) {
        cdrom_saw_media_change(drive);
        printk("%s: tray open\n", drive->name);
        cdrom_end_request(0, drive);
    } else if (sense_key == UNIT_ATTENTION) {
        cdrom_saw_media_change(drive);
        if (++rq->errors > ERROR_MAX)
            cdrom_end_request(0, drive);
    } else if (sense_key == ILLEGAL_REQUEST || sense_key == DATA_PROTECT) {
        ide_dump_status(drive, "command error", u8(stat));
        cdrom_end_request(0, drive);
    } else if ((err & ~ABRT_ERR) != 0) {
        *startstop = ide_error(drive, "cdrom_decode_status", u8(stat));
        return 1;
    } else if (++rq->errors > ERROR_MAX) {
        cdrom_end_request(0, drive);
    }
    if (stat & ERR_STAT)
        cdrom_queue_request_sense(drive, nullptr, nullptr, nullptr);
    return 1;
}

int cdrom_start_packet_command(ide_drive* drive, int xferlen, ide_handler_t handler)
{
    idecd_drive_info* info = cd_info(drive);
    int startstop;
    if (ide_wait_stat(&startstop, drive, 0, BUSY_STAT, WAIT_READY))
        return startstop;
    if (info->dma)
        info->dma = !drive->hwif->dmaproc(ide_dma_read, drive);
    OUT_BYTE(info->dma ? 1 : 0, IDE_FEATURE_REG(drive));
    OUT_BYTE(0, IDE_NSECTOR_REG(drive));
    OUT_BYTE(0, IDE_SECTOR_REG(drive));
    OUT_BYTE(u8(xferlen & 0xff), IDE_LCYL_REG(drive));
    OUT_BYTE(u8(xferlen >> 8), IDE_HCYL_REG(drive));
    if (IDE_CONTROL_REG(drive))
        OUT_BYTE(drive->ctl, IDE_CONTROL_REG(drive));
    if (info->dma)
        drive->hwif->dmaproc(ide_dma_begin, drive);
    if (info->drq_interrupt) {
        ide_set_handler(drive, handler, WAIT_CMD, cdrom_timer_expiry);
        OUT_BYTE(WIN_PACKETCMD, IDE_COMMAND_REG(drive));
        return IDE_IN_PROGRESS;
    }
    OUT_BYTE(WIN_PACKETCMD, IDE_COMMAND_REG(drive));
    return handler(drive);
}

int cdrom_transfer_packet_command(ide_drive* drive, u8* cmd, int len, ide_handler_t handler)
{
    int startstop;
    if (cd_info(drive)->drq_interrupt) {
        int stat;
        if (cdrom_decode_status(&startstop, drive, DRQ_STAT, &stat))
            return startstop;
    } else if (ide_wait_stat(&startstop, drive, DRQ_STAT, BUSY_STAT, WAIT_READY)) {
        return startstop;
    }
    ide_set_handler(drive, handler, WAIT_CMD, cdrom_timer_expiry);
    atapi_output_bytes(drive, cmd, unsigned(len));
    return IDE_IN_PROGRESS;
}

// Interrupt reason and byte count of a data phase.
void read_phase(ide_drive* drive, int* ireason, int* len)
{
    *ireason = IN_BYTE(IDE_NSECTOR_REG(drive));
    *len = IN_BYTE(IDE_LCYL_REG(drive)) + 256 * IN_BYTE(IDE_HCYL_REG(drive));
}

void discard_bytes(ide_drive* drive, int len)
{
    while (len > 0) {
        u32 dum;
        atapi_input_bytes(drive, &dum, sizeof(dum));
        len -= 4;
    }
}

void pad_bytes(ide_drive* drive, int len)
{
    while (len > 0) {
        u32 dum = 0;
        atapi_output_bytes(drive, &dum, sizeof(dum));
        len -= 4;
    }
}

int cdrom_pc_intr(ide_drive* drive)
{
    request* rq = HWGROUP(drive)->current_rq;
    idecd_packet* pc = rq_packet(rq);
    int startstop, stat;
    if (cdrom_decode_status(&startstop, drive, 0, &stat))
        return startstop;
    int ireason, len;
    read_phase(drive, &ireason, &len);
    if (!(stat & DRQ_STAT)) {
        // REQUEST SENSE may leave off the last few bytes.
        if (pc->c[0] == 0x03 && pc->buflen > 0 && pc->buflen <= 5) {
            while (pc->buflen > 0) {
                *pc->buffer++ = 0;
                pc->buflen--;
            }
        }
        if (pc->buflen > 0)
            pc->stat = 1;
        cdrom_end_request(1, drive);
        return IDE_FINISHED;
    }
    int thislen = pc->buflen < len ? pc->buflen : len;
    if (thislen < 0)
        thislen = 0;
    if (ireason == 0) {
        atapi_output_bytes(drive, pc->buffer, unsigned(thislen));
        pad_bytes(drive, len - thislen);
        pc->buffer += thislen;
        pc->buflen -= thislen;
    } else if (ireason == 2) {
        atapi_input_bytes(drive, pc->buffer, unsigned(thislen));
        discard_bytes(drive, len - thislen);
        pc->buffer += thislen;
        pc->buflen -= thislen;
    } else {
        printk("%s: cdrom_pc_intr: The drive appears confused (ireason = 0x%2x)\n", drive->name, ireason);
        pc->stat = 1;
    }
    ide_set_handler(drive, cdrom_pc_intr, WAIT_CMD, cdrom_timer_expiry);
    return IDE_IN_PROGRESS;
}

int cdrom_do_pc_continuation(ide_drive* drive)
{
    idecd_packet* pc = rq_packet(HWGROUP(drive)->current_rq);
    return cdrom_transfer_packet_command(drive, pc->c, sizeof(pc->c), cdrom_pc_intr);
}

int cdrom_do_packet_command(ide_drive* drive)
{
    idecd_packet* pc = rq_packet(HWGROUP(drive)->current_rq);
    pc->stat = 0;
    cd_info(drive)->dma = 0;
    return cdrom_start_packet_command(drive, pc->buflen, cdrom_do_pc_continuation);
}

// ---- Block reads ----

void cdrom_buffer_sectors(ide_drive* drive, unsigned long sector, int sectors_to_transfer)
{
    idecd_drive_info* info = cd_info(drive);
    if (info->nsectors_buffered == 0)
        info->sector_buffered = sector;
    int room = info->buffer ? int(SECTORS_BUFFER - info->nsectors_buffered) : 0;
    int n = sectors_to_transfer < room ? sectors_to_transfer : room;
    if (n > 0) {
        atapi_input_bytes(drive, info->buffer + info->nsectors_buffered * SECTOR_SIZE, unsigned(n * SECTOR_SIZE));
        info->nsectors_buffered += unsigned(n);
        sectors_to_transfer -= n;
    }
    while (sectors_to_transfer-- > 0) {
        char dum[SECTOR_SIZE];
        atapi_input_bytes(drive, dum, sizeof(dum));
    }
}

// Moves data the drive sends the wrong way out of the way; 0 when the
// interrupt reason is right.
int cdrom_read_check_ireason(ide_drive* drive, int len, int ireason)
{
    ireason &= 3;
    if (ireason == 2)
        return 0;
    if (ireason == 0) {
        printk("%s: cdrom_read_intr: Drive wants to transfer data the wrong way!\n", drive->name);
        pad_bytes(drive, len);
    } else if (ireason == 1) {
        // Status only: read and ignored.
        (void)GET_STAT(drive);
        return 0;
    } else {
        printk("%s: cdrom_read_intr: bad interrupt reason %d\n", drive->name, ireason);
    }
    cdrom_end_request(0, drive);
    return -1;
}

unsigned long first_buffer_sectors(request* rq) { return rq->bh ? rq->bh->b_size / SECTOR_SIZE : rq->current_nr_sectors; }

int cdrom_read_intr(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    request* rq = HWGROUP(drive)->current_rq;
    int stat, startstop;
    int dma = info->dma, dma_error = 0;
    if (dma) {
        info->dma = 0;
        if ((dma_error = drive->hwif->dmaproc(ide_dma_end, drive)))
            drive->hwif->dmaproc(ide_dma_off, drive);
    }
    if (cdrom_decode_status(&startstop, drive, 0, &stat))
        return startstop;
    if (dma) {
        if (dma_error)
            return ide_error(drive, "dma error", u8(stat));
        while (HWGROUP(drive)->current_rq == rq && rq->nr_sectors > 0) {
            unsigned long n = rq->current_nr_sectors;
            rq->nr_sectors -= n < rq->nr_sectors ? n : rq->nr_sectors;
            rq->sector += n;
            rq->current_nr_sectors = 0;
            cdrom_end_request(1, drive);
        }
        return IDE_FINISHED;
    }
    int ireason, len;
    read_phase(drive, &ireason, &len);
    if (!(stat & DRQ_STAT)) {
        if (rq->current_nr_sectors > 0) {
            printk("%s: cdrom_read_intr: data underrun (%ld blocks)\n", drive->name, long(rq->current_nr_sectors));
            cdrom_end_request(0, drive);
        } else {
            cdrom_end_request(1, drive);
        }
        return IDE_FINISHED;
    }
    if (cdrom_read_check_ireason(drive, len, ireason))
        return IDE_FINISHED;
    if (len % SECTOR_SIZE != 0) {
        printk("%s: cdrom_read_intr: Bad transfer size %d\n", drive->name, len);
        if (info->limit_nframes) {
            printk("  This drive is not supported by this version of the driver\n");
        } else {
            printk("  Trying to limit transfer sizes\n");
            info->limit_nframes = 1;
        }
        cdrom_end_request(0, drive);
        return IDE_FINISHED;
    }
    int sectors = len / SECTOR_SIZE;
    // The leading sectors read only to start on a frame boundary.
    unsigned long first = first_buffer_sectors(rq);
    while (sectors > 0 && rq->current_nr_sectors > first) {
        char dum[SECTOR_SIZE];
        atapi_input_bytes(drive, dum, sizeof(dum));
        rq->current_nr_sectors--;
        sectors--;
    }
    while (sectors > 0) {
        // A full buffer head with more of the request behind it is done.
        if (rq->current_nr_sectors == 0 && rq->nr_sectors > 0)
            cdrom_end_request(1, drive);
        if (rq->current_nr_sectors == 0) {
            // No room left in the request: keep the rest for the next one.
            cdrom_buffer_sectors(drive, rq->sector, sectors);
            sectors = 0;
        } else {
            unsigned long n = rq->current_nr_sectors < unsigned(sectors) ? rq->current_nr_sectors : sectors;
            atapi_input_bytes(drive, rq->buffer, unsigned(n * SECTOR_SIZE));
            rq->buffer += n * SECTOR_SIZE;
            rq->nr_sectors -= n;
            rq->current_nr_sectors -= n;
            rq->sector += n;
            sectors -= int(n);
        }
    }
    ide_set_handler(drive, cdrom_read_intr, WAIT_CMD, nullptr);
    return IDE_IN_PROGRESS;
}

// Serves what the read buffer holds; 1 when the request has been ended.
int cdrom_read_from_buffer(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    request* rq = HWGROUP(drive)->current_rq;
    if (!info->buffer)
        return 0;
    while (rq->nr_sectors > 0 && rq->sector >= info->sector_buffered &&
           rq->sector < info->sector_buffered + info->nsectors_buffered) {
        if (rq->current_nr_sectors == 0) {
            cdrom_end_request(1, drive);
            if (HWGROUP(drive)->current_rq != rq)
                return 1;
        }
        memcpy(rq->buffer, info->buffer + (rq->sector - info->sector_buffered) * SECTOR_SIZE, SECTOR_SIZE);
        rq->buffer += SECTOR_SIZE;
        rq->current_nr_sectors--;
        rq->nr_sectors--;
        rq->sector++;
    }
    if (rq->nr_sectors == 0) {
        cdrom_end_request(1, drive);
        return 1;
    }
    if (rq->current_nr_sectors == 0) {
        cdrom_end_request(1, drive);
        if (HWGROUP(drive)->current_rq != rq)
            return 1;
    }
    if (rq->current_nr_sectors < first_buffer_sectors(rq) && (rq->sector % SECTORS_PER_FRAME) != 0) {
        printk("%s: cdrom_read_from_buffer: buffer botch (%ld)\n", drive->name, long(rq->sector));
        cdrom_end_request(0, drive);
        return 1;
    }
    return 0;
}

int cdrom_start_read_continuation(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    request* rq = HWGROUP(drive)->current_rq;
    int nskip = int(rq->sector % SECTORS_PER_FRAME);
    if (nskip > 0) {
        if (rq->current_nr_sectors != first_buffer_sectors(rq)) {
            printk("%s: cdrom_start_read_continuation: buffer botch (%lu)\n", drive->name,
                   rq->current_nr_sectors);
            cdrom_end_request(0, drive);
            return IDE_FINISHED;
        }
        rq->current_nr_sectors += unsigned(nskip);
        rq->sector -= unsigned(nskip);
    }
    unsigned long nframes = (rq->nr_sectors + unsigned(nskip) + SECTORS_PER_FRAME - 1) / SECTORS_PER_FRAME;
    unsigned long max_frames = info->limit_nframes ? 31 : 65535;
    if (nframes > max_frames)
        nframes = max_frames;
    u8 c[12] = {};
    c[0] = 0x28;  // READ(10)
    put_be32(&c[2], u32(rq->sector / SECTORS_PER_FRAME));
    c[7] = u8(nframes >> 8);
    c[8] = u8(nframes);
    return cdrom_transfer_packet_command(drive, c, sizeof(c), cdrom_read_intr);
}

// The request is moved back to its first buffer: what a failed attempt
// already consumed is read again.
void restore_request(request* rq)
{
    if (rq->bh && rq->buffer != rq->bh->b_data) {
        unsigned long n = unsigned(rq->buffer - rq->bh->b_data) / SECTOR_SIZE;
        rq->buffer = rq->bh->b_data;
        rq->nr_sectors += n;
        rq->sector -= n;
    }
    if (rq->bh)
        rq->current_nr_sectors = rq->bh->b_size / SECTOR_SIZE;
}

int cdrom_start_read(ide_drive* drive, unsigned long block)
{
    idecd_drive_info* info = cd_info(drive);
    request* rq = HWGROUP(drive)->current_rq;
    unsigned minor = MINOR(rq->rq_dev);
    if (minor & PARTN_MASK) {
        rq->sector = block;
        minor &= ~unsigned(PARTN_MASK);
        rq->rq_dev = MKDEV(MAJOR(rq->rq_dev), minor);
    }
    restore_request(rq);
    if (cdrom_read_from_buffer(drive))
        return IDE_FINISHED;
    info->nsectors_buffered = 0;
    info->dma = drive->using_dma && (rq->sector % SECTORS_PER_FRAME) == 0 &&
                (rq->nr_sectors % SECTORS_PER_FRAME) == 0;
    return cdrom_start_packet_command(drive, 32768, cdrom_start_read_continuation);
}

int cdrom_seek_intr(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    int stat, startstop;
    if (cdrom_decode_status(&startstop, drive, 0, &stat))
        return startstop;
    info->seeking = 1;
    if (retry && jiffies - info->start_seek > 10) {
        if (--retry == 0) {
            printk("%s: disabled DSC seek overlap\n", drive->name);
            drive->dsc_overlap = 0;
        }
    }
    return IDE_FINISHED;
}

int cdrom_start_seek_continuation(ide_drive* drive)
{
    request* rq = HWGROUP(drive)->current_rq;
    u8 c[12] = {};
    c[0] = 0x2b;  // SEEK
    put_be32(&c[2], u32((rq->sector & ~static_cast<unsigned long>(SECTORS_PER_FRAME - 1)) / SECTORS_PER_FRAME));
    return cdrom_transfer_packet_command(drive, c, sizeof(c), cdrom_seek_intr);
}

int cdrom_start_seek(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    info->dma = 0;
    info->start_seek = jiffies;
    return cdrom_start_packet_command(drive, 0, cdrom_start_seek_continuation);
}

}  // namespace

unsigned long cdrom_timer_expiry(ide_drive* drive)
{
    request* rq = HWGROUP(drive)->current_rq;
    if (rq && rq->cmd == PACKET_COMMAND) {
        u8 opcode = rq_packet(rq)->c[0];
        // Blanking and formatting take as long as they take.
        if (opcode == 0xa1 || opcode == 0x04)
            return 360000;
    }
    return 0;
}

void cdrom_saw_media_change(ide_drive* drive)
{
    idecd_drive_info* info = cd_info(drive);
    info->media_changed = 1;
    info->toc_valid = 0;
    info->nsectors_buffered = 0;
}

void cdrom_end_request(int uptodate, ide_drive* drive)
{
    request* rq = HWGROUP(drive)->current_rq;
    if (rq && rq->cmd == REQUEST_SENSE_COMMAND && uptodate) {
        idecd_packet* pc = rq_packet(rq);
        const u8* sense = pc->buffer - (pc->c[4] - pc->buflen);
        cdrom_analyze_sense_data(drive, static_cast<const idecd_packet*>(pc->sense), sense);
    }
    if (rq && rq->cmd == READ && !rq->current_nr_sectors)
        uptodate = 1;
    ide_end_request(uptodate, HWGROUP(drive));
}

void cdrom_sleep(int ticks)
{
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(ticks);
}

int cdrom_queue_packet_command(ide_drive* drive, idecd_packet* pc)
{
    // Without an area of the caller's, the sense data land in one here:
    // the retry decision needs them either way.
    u8 local_sense[20];
    u8* sense = pc->sense ? static_cast<u8*>(pc->sense) : local_sense;
    idecd_packet saved = *pc;
    idecd_packet work;
    for (int attempt = 0; attempt < 11; attempt++) {
        work = saved;
        work.sense = sense;
        memset(sense, 0, 18);
        request rq;
        ide_init_drive_cmd(&rq);
        rq.cmd = PACKET_COMMAND;
        rq.buffer = reinterpret_cast<char*>(&work);
        if (int ret = ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT))
            printk("%s: do_drive_cmd returned stat=%02x,err=%02x\n", drive->name, work.stat, -ret);
        if (work.stat == 0)
            break;
        int key = sense[2] & 0x0f;
        if (key == UNIT_ATTENTION) {
            cdrom_saw_media_change(drive);
            continue;
        }
        if (key == NOT_READY && sense[12] == 0x04 && sense[13] != 0x04) {
            cdrom_sleep(100);  // becoming ready: try again in a second
            continue;
        }
        break;
    }
    pc->buffer = work.buffer;
    pc->buflen = work.buflen;
    pc->stat = work.stat;
    return pc->stat ? -EIO : 0;
}

int ide_do_rw_cdrom(ide_drive* drive, request* rq, unsigned long block)
{
    idecd_drive_info* info = cd_info(drive);
    switch (rq->cmd) {
    case READ: {
        if (info->seeking) {
            int stat = GET_STAT(drive);
            if (!(stat & SEEK_STAT)) {
                if (jiffies - info->start_seek < 1000) {
                    ide_stall_queue(drive, 10);
                    return IDE_FINISHED;
                }
                printk("%s: DSC timeout\n", drive->name);
            }
            info->seeking = 0;
        }
        int action;
        if (drive->dsc_overlap && (block - info->last_block > 1000 && info->last_block - block > 1000))
            action = cdrom_start_seek(drive);
        else
            action = cdrom_start_read(drive, block);
        info->last_block = block;
        return action;
    }
    case PACKET_COMMAND:
    case REQUEST_SENSE_COMMAND:
        return cdrom_do_packet_command(drive);
    case RESET_DRIVE_COMMAND:
        cdrom_end_request(1, drive);
        return ide_do_reset(drive);
    default:
        printk("ide-cd: bad cmd %d\n", rq->cmd);
        cdrom_end_request(0, drive);
        return IDE_FINISHED;
    }
}
