// The floppy driver's start-up: block major 2 "fd", the size tables, the
// drive kinds, the controllers found and their chips; and the eject call
// the root mount and the RAM-disk loader make before asking for a disk.
#include "floppy.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/tqueue.h>
#include <asm/bitops.h>
#include <uapi/errno.h>

using namespace floppy;

namespace {

void floppy_release_ports(int f)
{
    release_region(unsigned(fdc_state[f].base_port), 6);
    release_region(unsigned(fdc_state[f].base_port) + 7, 1);
}

}  // namespace

extern "C" int floppy_init()
{
    raw_cmd = nullptr;
    if (register_blkdev(MAJOR_NR, "fd", &floppy_fops)) {
        printk("Unable to get major %d for floppy\n", MAJOR_NR);
        return -EBUSY;
    }
    for (int i = 0; i < 256; i++) {
        int type = TYPE(unsigned(i));
        floppy_sizes[i] = type ? int((floppy_type[type].total_sectors + 1) >> 1) : 4;
        floppy_blocksizes[i] = 0;
    }
    blk_size[MAJOR_NR] = floppy_sizes;
    blksize_size[MAJOR_NR] = floppy_blocksizes;
    blk_dev[MAJOR_NR].request_fn = do_fd_request;
    reschedule_timeout(-2, "floppy init", 0);
    config_types();

    for (int i = 0; i < N_FDC; i++) {
        fdc = i;
        memset(&fdc_state[i], 0, sizeof(fdc_state[i]));
        fdc_state[i].rate_code = -1;
        fdc_state[i].dor = 0x4;
    }
    use_virtual_dma = can_use_virtual_dma & 1;
    fdc_state[0].base_port = FDC1;
    if (fdc_state[0].base_port == -1) {
        unregister_blkdev(MAJOR_NR, "fd");
        stop_timeout();
        return -ENODEV;
    }
    fdc_state[1].base_port = FDC2;
    fdc = 0;

    if (floppy_grab_irq_and_dma()) {
        stop_timeout();
        blk_dev[MAJOR_NR].request_fn = nullptr;
        unregister_blkdev(MAJOR_NR, "fd");
        return -EBUSY;
    }

    for (int drive = 0; drive < N_DRIVE; drive++) {
        memset(&drive_state[drive], 0, sizeof(drive_state[drive]));
        memset(&write_errors[drive], 0, sizeof(write_errors[drive]));
        set_bit(FD_NEWCHANGE_BIT, &drive_state[drive].state_flags);
        set_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags);
        set_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags);
        drive_state[drive].open_minor = -1;
    }
    floppy_track_buffer = nullptr;
    max_buffer_sectors = 0;

    for (int i = 0; i < N_FDC; i++) {
        fdc = i;
        fdc_state[i].interface_version = 0x100;
        memset(fdc_state[i].track_bytes, 0, sizeof(fdc_state[i].track_bytes));
        if (fdc_state[i].base_port == -1)
            continue;
        fdc_state[i].flags = u8((fdc_state[i].flags & ~FDC_RAW_MARK) | 2);
        if (user_reset_fdc(-1, 2, false)) {
            floppy_release_ports(i);
            fdc_state[i].base_port = -1;
            fdc_state[i].version = FDC_NONE;
            continue;
        }
        fdc_state[i].version = get_fdc_version();
        if (fdc_state[i].version == FDC_NONE) {
            floppy_release_ports(i);
            fdc_state[i].base_port = -1;
            continue;
        }
        // Chips without a FIFO always use the DMA channel.
        if (can_use_virtual_dma == 2 && fdc_state[i].version < FDC_82072A)
            can_use_virtual_dma = 0;
        have_no_fdc = 0;
        user_reset_fdc(-1, 2, false);
    }
    fdc = 0;
    stop_timeout();
    current_drive = 0;
    floppy_release_irq_and_dma();
    initialising = 0;
    if (have_no_fdc) {
        DPRINT("no floppy controllers found\n");
        cancel_activity();
        schedule();
        if (usage_count)
            floppy_release_irq_and_dma();
        blk_dev[MAJOR_NR].request_fn = nullptr;
        unregister_blkdev(MAJOR_NR, "fd");
    }
    return have_no_fdc;
}

extern "C" void floppy_eject()
{
    if (have_no_fdc)
        return;
    if (floppy_grab_irq_and_dma() == 0) {
        if (lock_fdc(-2, false) == 0)
            process_fd_request();
        floppy_release_irq_and_dma();
    }
}
