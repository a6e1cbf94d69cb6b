// The ATAPI removable-disk packet engine: the command builders, issuing a
// packet on the IDE interface, carrying it through its interrupts (by PIO
// into the packet's own buffer or the request's buffer heads, or by DMA),
// and failures turned into a REQUEST SENSE queued ahead of everything else.
#include "ide-floppy.h"
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <asm/byteorder.h>
#include <asm/system.h>

namespace {

constexpr u8 IREASON_COD = 0x01;  // the drive wants the command packet
constexpr u8 IREASON_IO = 0x02;   // the drive sends data to us
constexpr u8 OP_REQUEST_SENSE = 0x03;
constexpr u8 ATAPI_PACKET_COMMAND = 0xa0;

idefloppy_packet* next_pc_storage(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    if (floppy->pc_stack_index == IDEFLOPPY_PC_STACK)
        floppy->pc_stack_index = 0;
    return &floppy->pc_stack[floppy->pc_stack_index++];
}

request* next_rq_storage(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    if (floppy->rq_stack_index == IDEFLOPPY_PC_STACK)
        floppy->rq_stack_index = 0;
    return &floppy->rq_stack[floppy->rq_stack_index++];
}

void discard_data(ide_drive* drive, unsigned bcount)
{
    u8 dum[64];
    while (bcount) {
        unsigned n = bcount < sizeof(dum) ? bcount : unsigned(sizeof(dum));
        atapi_input_bytes(drive, dum, n);
        bcount -= n;
    }
}

void write_zeros(ide_drive* drive, unsigned bcount)
{
    u8 zeros[64] = {};
    while (bcount) {
        unsigned n = bcount < sizeof(zeros) ? bcount : unsigned(sizeof(zeros));
        atapi_output_bytes(drive, zeros, n);
        bcount -= n;
    }
}

// The current buffer head is complete: the request moves past it.
void advance_buffer(ide_drive* drive, request* rq)
{
    rq->sector += rq->current_nr_sectors;
    rq->nr_sectors -= rq->current_nr_sectors;
    idefloppy_end_request(1, HWGROUP(drive));
}

void input_buffers(ide_drive* drive, idefloppy_packet* pc, unsigned bcount)
{
    request* rq = pc->rq;
    buffer_head* bh = rq->bh;
    while (bcount) {
        if (bh && unsigned(pc->b_count) == bh->b_size) {
            advance_buffer(drive, rq);
            if ((bh = rq->bh) != nullptr)
                pc->b_count = 0;
        }
        if (!bh) {
            printk(KERN_ERR "%s: bh == NULL in idefloppy_input_buffers, bcount == %d\n", drive->name, int(bcount));
            discard_data(drive, bcount);
            return;
        }
        unsigned room = unsigned(bh->b_size) - unsigned(pc->b_count);
        unsigned count = bcount < room ? bcount : room;
        atapi_input_bytes(drive, bh->b_data + pc->b_count, count);
        bcount -= count;
        pc->b_count += int(count);
    }
}

void output_buffers(ide_drive* drive, idefloppy_packet* pc, unsigned bcount)
{
    request* rq = pc->rq;
    buffer_head* bh = rq->bh;
    while (bcount) {
        if (!pc->b_count) {
            advance_buffer(drive, rq);
            if ((bh = rq->bh) != nullptr) {
                pc->b_data = bh->b_data;
                pc->b_count = int(bh->b_size);
            }
        }
        if (!bh) {
            printk(KERN_ERR "%s: bh == NULL in idefloppy_output_buffers, bcount == %d\n", drive->name, int(bcount));
            write_zeros(drive, bcount);
            return;
        }
        unsigned count = bcount < unsigned(pc->b_count) ? bcount : unsigned(pc->b_count);
        atapi_output_bytes(drive, pc->b_data, count);
        bcount -= count;
        pc->b_data += count;
        pc->b_count -= int(count);
    }
}

// After a DMA transfer every buffer head of the request holds its data.
void update_buffers(ide_drive* drive, idefloppy_packet* pc)
{
    request* rq = pc->rq;
    while (HWGROUP(drive)->current_rq == rq && rq->bh)
        idefloppy_end_request(1, HWGROUP(drive));
}

void queue_pc_head(ide_drive* drive, idefloppy_packet* pc, request* rq)
{
    ide_init_drive_cmd(rq);
    rq->buffer = reinterpret_cast<char*>(pc);
    rq->cmd = IDEFLOPPY_RQ;
    ide_do_drive_cmd(drive, rq, IDE_ACTION_PREEMPT);
}

void pc_callback(ide_drive* drive)
{
    idefloppy_end_request(floppy_info(drive)->pc->error ? 0 : 1, HWGROUP(drive));
}

void rw_callback(ide_drive* drive) { idefloppy_end_request(1, HWGROUP(drive)); }

void request_sense_callback(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    idefloppy_packet* pc = floppy->pc;
    if (pc->error) {
        printk(KERN_ERR "Error in REQUEST SENSE itself - Aborting request!\n");
        idefloppy_end_request(0, HWGROUP(drive));
        return;
    }
    floppy->sense_key = pc->buffer[2] & 0x0f;
    floppy->asc = pc->buffer[12];
    floppy->ascq = pc->buffer[13];
    idefloppy_end_request(1, HWGROUP(drive));
}

void retry_pc(ide_drive* drive)
{
    (void)IN_BYTE(IDE_ERROR_REG(drive));
    idefloppy_packet* pc = next_pc_storage(drive);
    request* rq = next_rq_storage(drive);
    idefloppy_create_request_sense_cmd(pc);
    queue_pc_head(drive, pc, rq);
}

void print_io_error(ide_drive* drive, idefloppy_packet* pc)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    printk(KERN_ERR "ide-floppy: %s: I/O error, pc = %2x, key = %2x, asc = %2x, ascq = %2x\n", drive->name,
           pc->c[0], floppy->sense_key, floppy->asc, floppy->ascq);
}

int issue_pc(ide_drive* drive, idefloppy_packet* pc)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    ide_hwif* hwif = drive->hwif;
    if (floppy->pc && floppy->pc->c[0] == OP_REQUEST_SENSE && pc->c[0] == OP_REQUEST_SENSE)
        printk(KERN_ERR "ide-floppy: possible ide-floppy bug - Two request sense in serial were issued\n");
    if (!floppy->failed_pc && pc->c[0] != OP_REQUEST_SENSE)
        floppy->failed_pc = pc;
    floppy->pc = pc;

    if (pc->retries > IDEFLOPPY_MAX_PC_RETRIES || (pc->flags & PC_ABORT)) {
        if (!(pc->flags & PC_ABORT)) {
            print_io_error(drive, pc);
            pc->error = IDEFLOPPY_ERROR_GENERAL;
        }
        floppy->failed_pc = nullptr;
        pc->callback(drive);
        return IDE_FINISHED;
    }
    pc->retries++;
    pc->actually_transferred = 0;
    pc->current_position = pc->buffer;
    int bcount = pc->request_transfer < IDEFLOPPY_MAX_BYTE_COUNT ? pc->request_transfer : IDEFLOPPY_MAX_BYTE_COUNT;

    if (pc->flags & PC_DMA_ERROR) {
        pc->flags &= ~PC_DMA_ERROR;
        if (hwif->dmaproc)
            hwif->dmaproc(ide_dma_off, drive);
    }
    bool dma_ok = false;
    if ((pc->flags & PC_DMA_RECOMMENDED) && drive->using_dma && hwif->dmaproc)
        dma_ok = !hwif->dmaproc((pc->flags & PC_WRITING) ? ide_dma_write : ide_dma_read, drive);

    if (IDE_CONTROL_REG(drive))
        OUT_BYTE(drive->ctl, IDE_CONTROL_REG(drive));
    OUT_BYTE(dma_ok ? 1 : 0, IDE_FEATURE_REG(drive));
    OUT_BYTE(u8(bcount >> 8), IDE_HCYL_REG(drive));
    OUT_BYTE(u8(bcount), IDE_LCYL_REG(drive));
    OUT_BYTE(drive->select, IDE_SELECT_REG(drive));
    if (dma_ok) {
        pc->flags |= PC_DMA_IN_PROGRESS;
        hwif->dmaproc(ide_dma_begin, drive);
    }
    if (floppy->flags & IDEFLOPPY_DRQ_INTERRUPT) {
        ide_set_handler(drive, idefloppy_transfer_pc, IDEFLOPPY_WAIT_CMD, nullptr);
        OUT_BYTE(ATAPI_PACKET_COMMAND, IDE_COMMAND_REG(drive));
        return IDE_IN_PROGRESS;
    }
    OUT_BYTE(ATAPI_PACKET_COMMAND, IDE_COMMAND_REG(drive));
    return idefloppy_transfer_pc(drive);
}

}  // namespace

// ---- Command builders ----

void idefloppy_init_pc(idefloppy_packet* pc)
{
    memset(pc->c, 0, sizeof(pc->c));
    pc->retries = 0;
    pc->flags = 0;
    pc->request_transfer = 0;
    pc->buffer = pc->pc_buffer;
    pc->buffer_size = IDEFLOPPY_PC_BUFFER_SIZE;
    pc->b_data = nullptr;
    pc->b_count = 0;
    pc->callback = pc_callback;
}

void idefloppy_create_request_sense_cmd(idefloppy_packet* pc)
{
    idefloppy_init_pc(pc);
    pc->c[0] = OP_REQUEST_SENSE;
    pc->c[4] = 255;
    pc->request_transfer = 18;
    pc->callback = request_sense_callback;
}

void idefloppy_create_prevent_cmd(idefloppy_packet* pc, int prevent)
{
    idefloppy_init_pc(pc);
    pc->c[0] = 0x1e;
    pc->c[4] = u8(prevent);
}

void idefloppy_create_read_capacity_cmd(idefloppy_packet* pc)
{
    idefloppy_init_pc(pc);
    pc->c[0] = 0x23;  // READ FORMAT CAPACITIES
    pc->c[7] = 255;
    pc->c[8] = 255;
    pc->request_transfer = 255;
}

void idefloppy_create_mode_sense_cmd(idefloppy_packet* pc, u8 page_code, u8 type)
{
    idefloppy_init_pc(pc);
    int length = 8;  // the mode parameter header
    pc->c[0] = 0x5a;
    pc->c[2] = u8(page_code + (type << 6));
    if (page_code == 0x05)
        length += 32;
    else if (page_code == 0x1b)
        length += 12;
    else
        printk(KERN_ERR "ide-floppy: unsupported page code in create_mode_sense_cmd\n");
    store_be16(pc->c + 7, u32(length));
    pc->request_transfer = length;
}

void idefloppy_create_start_stop_cmd(idefloppy_packet* pc, int start)
{
    idefloppy_init_pc(pc);
    pc->c[0] = 0x1b;
    pc->c[4] = u8(start);
}

void idefloppy_create_test_unit_ready_cmd(idefloppy_packet* pc)
{
    idefloppy_init_pc(pc);
    pc->c[0] = 0x00;
}

void idefloppy_create_rw_cmd(idefloppy_drive_info* floppy, idefloppy_packet* pc, request* rq, unsigned long sector)
{
    u32 block = u32(sector / floppy->bs_factor);
    u32 blocks = u32(rq->nr_sectors / floppy->bs_factor);
    idefloppy_init_pc(pc);
    pc->c[0] = rq->cmd == READ ? 0x28 : 0x2a;
    store_be16(pc->c + 7, blocks);
    store_be32(pc->c + 2, block);
    pc->callback = rw_callback;
    pc->rq = rq;
    pc->b_data = rq->buffer;
    pc->b_count = rq->cmd == READ ? 0 : int(rq->bh->b_size);
    if (rq->cmd == WRITE)
        pc->flags |= PC_WRITING;
    pc->buffer = nullptr;
    pc->request_transfer = pc->buffer_size = int(blocks * floppy->block_size);
    pc->flags |= PC_DMA_RECOMMENDED;
}

// ---- Queueing and ending ----

int idefloppy_queue_pc_tail(ide_drive* drive, idefloppy_packet* pc)
{
    request rq;
    ide_init_drive_cmd(&rq);
    rq.buffer = reinterpret_cast<char*>(pc);
    rq.cmd = IDEFLOPPY_RQ;
    return ide_do_drive_cmd(drive, &rq, IDE_ACTION_WAIT);
}

void idefloppy_end_request(int uptodate, ide_group* group)
{
    ide_drive* drive = group->drive;
    idefloppy_drive_info* floppy = floppy_info(drive);
    request* rq = group->current_rq;
    int error = uptodate == 0 ? IDEFLOPPY_ERROR_GENERAL : uptodate == 1 ? 0 : uptodate;
    if (error)
        floppy->failed_pc = nullptr;
    if (!rq)
        return;
    if (rq->cmd != IDEFLOPPY_RQ) {
        ide_end_request(uptodate, group);
        return;
    }
    rq->errors = error;
    ide_end_drive_cmd(drive, 0, 0);
}

// ---- Requests and interrupts ----

int idefloppy_do_request(ide_drive* drive, request* rq, unsigned long block)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    idefloppy_packet* pc;
    if (rq->errors >= ERROR_MAX) {
        if (floppy->failed_pc)
            print_io_error(drive, floppy->failed_pc);
        else
            printk(KERN_ERR "ide-floppy: %s: I/O error\n", drive->name);
        idefloppy_end_request(0, HWGROUP(drive));
        return IDE_FINISHED;
    }
    switch (rq->cmd) {
    case READ:
    case WRITE:
        // Without a known block size nothing is aligned to it.
        if (!floppy->bs_factor || rq->sector % floppy->bs_factor || rq->nr_sectors % floppy->bs_factor) {
            printk("%s: unsupported r/w request size\n", drive->name);
            idefloppy_end_request(0, HWGROUP(drive));
            return IDE_FINISHED;
        }
        pc = next_pc_storage(drive);
        idefloppy_create_rw_cmd(floppy, pc, rq, block);
        break;
    case IDEFLOPPY_RQ:
        pc = reinterpret_cast<idefloppy_packet*>(rq->buffer);
        break;
    default:
        printk(KERN_ERR "ide-floppy: unsupported command %x in request queue\n", rq->cmd);
        idefloppy_end_request(0, HWGROUP(drive));
        return IDE_FINISHED;
    }
    pc->rq = rq;
    return issue_pc(drive, pc);
}

int idefloppy_transfer_pc(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    int startstop;
    if (ide_wait_stat(&startstop, drive, DRQ_STAT, BUSY_STAT, 3)) {
        printk(KERN_ERR "ide-floppy: Strange, packet command initiated yet DRQ isn't asserted\n");
        return startstop;
    }
    u8 ireason = IN_BYTE(IDE_NSECTOR_REG(drive));
    if ((ireason & (IREASON_COD | IREASON_IO)) != IREASON_COD) {
        printk(KERN_ERR "ide-floppy: (IO,CoD) != (0,1) while issuing a packet command\n");
        return ide_do_reset(drive);
    }
    ide_set_handler(drive, idefloppy_pc_intr, IDEFLOPPY_WAIT_CMD, nullptr);
    atapi_output_bytes(drive, floppy->pc->c, 12);
    return IDE_IN_PROGRESS;
}

int idefloppy_pc_intr(ide_drive* drive)
{
    idefloppy_drive_info* floppy = floppy_info(drive);
    idefloppy_packet* pc = floppy->pc;
    request* rq = pc->rq;
    ide_hwif* hwif = drive->hwif;

    if (pc->flags & PC_DMA_IN_PROGRESS) {
        if (hwif->dmaproc(ide_dma_end, drive)) {
            pc->flags |= PC_DMA_ERROR;
        } else {
            pc->actually_transferred = pc->request_transfer;
            update_buffers(drive, pc);
        }
    }
    u8 status = GET_STAT(drive);
    if (!(status & DRQ_STAT)) {
        // The command is over.
        pc->flags &= ~PC_DMA_IN_PROGRESS;
        __sti();
        if ((status & ERR_STAT) || (pc->flags & PC_DMA_ERROR)) {
            rq->errors++;
            if (pc->c[0] == OP_REQUEST_SENSE) {
                printk(KERN_ERR "ide-floppy: I/O error in request sense command\n");
                return ide_do_reset(drive);
            }
            retry_pc(drive);
            return IDE_FINISHED;
        }
        pc->error = 0;
        if (floppy->failed_pc == pc)
            floppy->failed_pc = nullptr;
        pc->callback(drive);
        return IDE_FINISHED;
    }
    if (pc->flags & PC_DMA_IN_PROGRESS) {
        pc->flags &= ~PC_DMA_IN_PROGRESS;
        printk(KERN_ERR "ide-floppy: The floppy wants to issue more interrupts in DMA mode\n");
        hwif->dmaproc(ide_dma_off, drive);
        return ide_do_reset(drive);
    }
    unsigned bcount = unsigned(IN_BYTE(IDE_HCYL_REG(drive))) << 8 | IN_BYTE(IDE_LCYL_REG(drive));
    u8 ireason = IN_BYTE(IDE_NSECTOR_REG(drive));
    if (ireason & IREASON_COD) {
        printk(KERN_ERR "ide-floppy: CoD != 0 in idefloppy_pc_intr\n");
        return ide_do_reset(drive);
    }
    bool drive_sends = ireason & IREASON_IO;
    bool writing = pc->flags & PC_WRITING;
    if (drive_sends == writing) {
        printk(KERN_ERR "ide-floppy: We wanted to %s, ", writing ? "Write" : "Read");
        printk(KERN_ERR "but the floppy wants us to %s !\n", drive_sends ? "Read" : "Write");
        return ide_do_reset(drive);
    }
    if (!writing) {
        int total = pc->actually_transferred + int(bcount);
        if (total > pc->request_transfer && total > pc->buffer_size) {
            printk(KERN_ERR "ide-floppy: The floppy wants to send us more data than expected - discarding data\n");
            discard_data(drive, bcount);
            ide_set_handler(drive, idefloppy_pc_intr, IDEFLOPPY_WAIT_CMD, nullptr);
            return IDE_IN_PROGRESS;
        }
    }
    if (pc->buffer) {
        if (writing)
            atapi_output_bytes(drive, pc->current_position, bcount);
        else
            atapi_input_bytes(drive, pc->current_position, bcount);
    } else if (writing) {
        output_buffers(drive, pc, bcount);
    } else {
        input_buffers(drive, pc, bcount);
    }
    pc->actually_transferred += int(bcount);
    if (pc->buffer)
        pc->current_position += bcount;
    ide_set_handler(drive, idefloppy_pc_intr, IDEFLOPPY_WAIT_CMD, nullptr);
    return IDE_IN_PROGRESS;
}
