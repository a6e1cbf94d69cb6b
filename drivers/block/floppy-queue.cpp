// Serving the block queue of major 2: one data command at a time per
// request, format detection by trying the drive kind's candidate formats,
// the completion of a command and of the request's buffers.
#include "floppy.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/random.h>
#include <vemox/timer.h>
#include <asm/bitops.h>
#include <asm/spinlock.h>

namespace floppy {

namespace {

inline u8 CMD(int i) { return (&raw_cmd->command_count + 1)[i]; }

// The request redo_fd_request took on and has not finished. rw_cont is the
// continuation from process_fd_request on, before redo_fd_request has run:
// a step of the operation before (its time-out, say) may then find the
// queue's plug at its head, or a request nobody has tried yet. Only the
// request taken on is ended. Set and read in bottom halves only.
request* in_service;

request* request_in_service()
{
    request* rq = fd_current();
    return rq && rq == in_service ? rq : nullptr;
}

// Ends the head buffer of the request in service; true when the request is
// finished.
bool end_request(request* rq, int uptodate)
{
    if (end_that_request_first(rq, uptodate, "floppy"))
        return false;
    add_blkdev_randomness(MAJOR_NR);
    floppy_off(unsigned(DRIVE(MINOR(rq->rq_dev))));
    blk_dev[MAJOR_NR].current_request = rq->next;
    in_service = nullptr;
    end_that_request_last(rq);
    return true;
}

// Ends the head buffer of the current request, or on a failure with whole
// set every buffer of it.
void finish_request(int uptodate, bool whole)
{
    probing = 0;
    controller_failed = false;
    reschedule_timeout(-2, "request done %d", uptodate);
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    request* rq = request_in_service();
    if (!rq) {
        DPRINT("request list destroyed in floppy request done\n");
        spin_unlock_irqrestore(&io_request_lock, flags);
        return;
    }
    if (uptodate) {
        long block = current_count_sectors + long(rq->sector);
        if (block > drive_state[current_drive].max_block_seen)
            drive_state[current_drive].max_block_seen = s16(block);
        if (block > long(_floppy->sectors))
            drive_state[current_drive].beyond_first_track = 1;
        while (current_count_sectors && (rq = request_in_service()) &&
               current_count_sectors >= long(rq->current_nr_sectors)) {
            current_count_sectors -= long(rq->current_nr_sectors);
            rq->nr_sectors -= rq->current_nr_sectors;
            rq->sector += rq->current_nr_sectors;
            end_request(rq, 1);
        }
        rq = request_in_service();
        if (current_count_sectors && rq) {
            // The rest is smaller than the head buffer.
            rq->buffer += current_count_sectors << 9;
            rq->current_nr_sectors -= unsigned(current_count_sectors);
            rq->nr_sectors -= unsigned(current_count_sectors);
            rq->sector += unsigned(current_count_sectors);
        } else if (current_count_sectors && !rq) {
            DPRINT("request list destroyed in floppy request done\n");
        }
    } else {
        if (rq->cmd == WRITE) {
            floppy_write_errors& we = write_errors[current_drive];
            we.error_count++;
            if (we.error_count == 1) {
                we.first_error_sector = u32(rq->sector);
                we.first_error_generation = u32(drive_state[current_drive].media_generation);
            }
            we.last_error_sector = u32(rq->sector);
            we.last_error_generation = u32(drive_state[current_drive].media_generation);
        }
        while (!end_request(rq, 0) && whole) {
        }
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
}

}  // namespace

void request_done(int uptodate) { finish_request(uptodate, false); }

void fail_whole_request() { finish_request(0, true); }

bool serving_request() { return request_in_service() != nullptr; }

void rw_interrupt()
{
    floppy_drive_struct& drs = drive_state[current_drive];
    if (!drs.first_read_time)
        drs.first_read_time = u32(jiffies);

    int nr_sectors = 0;
    int ssize = ((1 << CMD(SIZECODE)) + 3) >> 2;
    int heads = (CMD(COMMAND) & 0x80) ? 2 : 1;
    nr_sectors = (((reply_buffer[3] - CMD(TRACK)) * heads + reply_buffer[4] - CMD(HEAD)) * CMD(SECT_PER_TRACK) +
                  reply_buffer[5] - CMD(SECTOR) + ((reply_buffer[1] & 0x80) ? 1 : 0))
                 << CMD(SIZECODE) >> 2;
    // Without DMA a controller may end a read normally at the command's last
    // sector and leave the sector number on it, without the end-of-cylinder
    // flag, which counts one sector short (the emulated one does; the same
    // sector would then be read again for ever). The interrupt handler moved
    // the bytes itself and knows how many arrived.
    if ((use_virtual_dma & 1) && !(reply_buffer[0] & 0xc0)) {
        int moved = (raw_cmd->byte_count - fd_get_dma_residue()) >> 9;
        if (moved > nr_sectors)
            nr_sectors = moved;
    }
    if (nr_sectors / ssize > (in_sector_offset + current_count_sectors + ssize - 1) / ssize) {
        DPRINT("long rw: %x instead of %lx\n", nr_sectors, current_count_sectors);
        printk("rs=%d s=%d\n", reply_buffer[5], CMD(SECTOR));
        printk("rh=%d h=%d\n", reply_buffer[4], CMD(HEAD));
        printk("rt=%d t=%d\n", reply_buffer[3], CMD(TRACK));
        printk("heads=%d eoc=%d\n", heads, (reply_buffer[1] & 0x80) ? 1 : 0);
        printk("spt=%d st=%d ss=%d\n", CMD(SECT_PER_TRACK), sector_t_, ssize);
        printk("in_sector_offset=%d\n", in_sector_offset);
    }
    nr_sectors -= in_sector_offset;
    if (nr_sectors < 0)
        nr_sectors = 0;
    if (nr_sectors < current_count_sectors)
        current_count_sectors = nr_sectors;

    switch (interpret_errors()) {
    case 2:
        cont->redo();
        return;
    case 1:
        if (!current_count_sectors) {
            cont->error();
            cont->redo();
            return;
        }
        break;
    case 0:
        if (!current_count_sectors) {
            cont->redo();
            return;
        }
        current_type[current_drive] = _floppy;
        floppy_sizes[AUTO_MINOR(current_drive)] = int((_floppy->total_sectors + 1) >> 1);
        break;
    }

    if (probing) {
        if (drive_params[current_drive].drive_flags & FD_MESSAGES)
            DPRINT("Auto-detected floppy type %s in fd%d\n", _floppy->format_name, current_drive);
        current_type[current_drive] = _floppy;
        floppy_sizes[AUTO_MINOR(current_drive)] = int((_floppy->total_sectors + 1) >> 1);
        probing = 0;
    }

    if ((CMD(COMMAND) & 0x3f) != (FD_READ & 0x3f) || raw_cmd->kernel_buffer == fd_current()->buffer) {
        // A write, or a read straight into the request's buffer.
        cont->done(1);
    } else if ((CMD(COMMAND) & 0x3f) == (FD_READ & 0x3f)) {
        buffer_track = raw_cmd->seek_track;
        buffer_drive = current_drive;
        if (nr_sectors + sector_t_ > buffer_max)
            buffer_max = nr_sectors + sector_t_;
    }
    cont->redo();
}

namespace {

bool queue_empty(request* rq)
{
    return !rq || rq == &blk_dev[MAJOR_NR].plug || rq->rq_status == RQ_INACTIVE;
}

// Gives up the driver lock once the queue is found empty. A request queued
// on another processor between that look and the release found the driver
// busy and was left to the holder (do_fd_request never waits): look again,
// under the queue's lock, now that the driver is free, or its writer waits
// for whoever comes next. do_fd_request takes the queue's lock before the
// driver's, so one of the two sees the other.
void give_up_fdc()
{
    in_service = nullptr;
    unlock_fdc();
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    if (!queue_empty(fd_current()))
        do_fd_request();
    spin_unlock_irqrestore(&io_request_lock, flags);
}

}  // namespace

void redo_fd_request()
{
    lastredo = jiffies;
    if (current_drive < N_DRIVE)
        floppy_off(unsigned(current_drive));

    for (;;) {
        request* rq = fd_current();
        if (queue_empty(rq)) {
            give_up_fdc();
            return;
        }
        if (MAJOR(rq->rq_dev) != unsigned(MAJOR_NR))
            panic("floppy: request list destroyed");
        if (rq->bh && !test_bit(BH_Lock, &rq->bh->b_state))
            panic("floppy: block not locked");

        int drive = DRIVE(MINOR(rq->rq_dev));
        set_fdc(drive);
        reschedule_timeout(current_drive, "redo fd request", 0);
        in_service = rq;
        set_floppy(MINOR(rq->rq_dev));
        raw_cmd = &default_raw_cmd;
        raw_cmd->flags = 0;
        if (start_motor(redo_fd_request))
            return;
        disk_change(current_drive);
        if (test_bit(current_drive, &fake_change) ||
            test_bit(FD_MEDIA_CHANGED_BIT, &drive_state[current_drive].state_flags)) {
            DPRINT("disk absent or changed during operation\n");
            fail_whole_request();
            continue;
        }
        if (!_floppy) {
            if (!probing) {
                drive_state[current_drive].probe_index = 0;
                if (next_valid_format()) {
                    DPRINT("no autodetectable formats\n");
                    _floppy = nullptr;
                    request_done(0);
                    continue;
                }
            }
            probing = 1;
            _floppy = floppy_type +
                      drive_params[current_drive].probe_list[drive_state[current_drive].probe_index];
        } else {
            probing = 0;
        }
        errors = &rq->errors;
        int tmp = make_raw_rw_request();
        if (tmp < 2) {
            request_done(tmp);
            continue;
        }
        if (test_bit(FD_TWADDLE_NEEDED_BIT, &drive_state[current_drive].state_flags))
            twaddle();
        schedule_bh(floppy_start);
        if (drive_params[current_drive].drive_flags & FD_DEBUG)
            printk("queue fd request dtime=%lu\n", 0UL);
        return;
    }
}

const cont_t rw_cont = {rw_interrupt, redo_fd_request, bad_flp_intr, request_done};

void do_fd_request()
{
    if (!usage_count) {
        request* rq = fd_current();
        printk("warning: usage count=0, CURRENT=%p exiting\n", static_cast<void*>(rq));
        if (rq)
            printk("sect=%ld cmd=%d\n", long(rq->sector), rq->cmd);
        return;
    }
    // Called with io_request_lock held, perhaps in an interrupt: never
    // sleeps for the lock. Whoever holds it serves the queue when done.
    if (fdc_busy || !trylock_fdc(-2)) {
        is_alive("do fd request, old request running");
        return;
    }
    process_fd_request();
    is_alive("do fd request");
}

}  // namespace floppy
