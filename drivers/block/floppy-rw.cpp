// Mapping a block request onto the disk: cylinder, head and sector of the
// format, mixed sector sizes and two-format disks, the choice between a
// transfer straight into the request's buffers and one through the track
// buffer, and the copies between the track buffer and the request.
#include "floppy.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/string.h>

namespace floppy {

char* floppy_track_buffer;
int max_buffer_sectors;
int buffer_track = -1;
int buffer_drive = -1;
int buffer_min = -1;
int buffer_max = -1;
int sector_t_;
int in_sector_offset;
long current_count_sectors;

request* fd_current() { return blk_dev[MAJOR_NR].current_request; }

namespace {
inline u8& CMD(int i) { return (&raw_cmd->command_count + 1)[i]; }
inline int CT(u8 command) { return command & 0x3f; }
constexpr int CT_READ = FD_READ & 0x3f;
constexpr int CT_WRITE = FD_WRITE & 0x3f;
inline u8 FM_MODE(const floppy_format* f, u8 command) { return u8(command & ~((f->rate_flags & FD_FM) ? 0x40 : 0)); }
template <typename T> inline T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> inline T max_of(T a, T b) { return a > b ? a : b; }
}  // namespace

void set_floppy(unsigned minor)
{
    int type = TYPE(minor);
    _floppy = type ? floppy_type + type : current_type[DRIVE(minor)];
}

int next_valid_format()
{
    int probed_format = drive_state[current_drive].probe_index;
    for (;;) {
        if (probed_format >= 8 || !drive_params[current_drive].probe_list[probed_format]) {
            drive_state[current_drive].probe_index = 0;
            return 1;
        }
        if (floppy_type[drive_params[current_drive].probe_list[probed_format] & 31].sectors) {
            drive_state[current_drive].probe_index = s16(probed_format);
            return 0;
        }
        probed_format++;
    }
}

int transfer_size(int ssize, int max_sector, int max_size)
{
    int end = min_of(max_sector, sector_t_ + max_size);
    end -= int((unsigned(end) % _floppy->sectors) % unsigned(ssize));
    current_count_sectors = end - sector_t_;
    return end;
}

int buffer_chain_size()
{
    request* rq = fd_current();
    char* base = rq->buffer;
    long size = long(rq->current_nr_sectors) << 9;
    buffer_head* bh = rq->bh;
    if (bh) {
        bh = bh->b_reqnext;
        while (bh && bh->b_data == base + size) {
            size += long(bh->b_size);
            bh = bh->b_reqnext;
        }
    }
    return int(size >> 9);
}

void copy_buffer(int ssize, int max_sector, int max_sector_2)
{
    request* rq = fd_current();
    bool writing = CT(CMD(COMMAND)) == CT_WRITE;
    max_sector = transfer_size(ssize, min_of(max_sector, max_sector_2), int(rq->nr_sectors));
    if (current_count_sectors <= 0 && writing && buffer_max > sector_t_ + int(rq->nr_sectors))
        current_count_sectors = min_of(long(buffer_max - sector_t_), long(rq->nr_sectors));

    long remaining = current_count_sectors << 9;
    if ((remaining >> 9) > long(rq->nr_sectors) && writing) {
        DPRINT("in copy buffer\n");
        printk("current_count_sectors=%ld\n", current_count_sectors);
        printk("remaining=%d\n", int(remaining >> 9));
        printk("CURRENT->nr_sectors=%ld\n", long(rq->nr_sectors));
        printk("CURRENT->current_nr_sectors=%ld\n", long(rq->current_nr_sectors));
        printk("max_sector=%d\n", max_sector);
        printk("ssize=%d\n", ssize);
    }
    buffer_max = max_of(max_sector, buffer_max);

    char* dma_buffer = floppy_track_buffer + ((sector_t_ - buffer_min) << 9);
    buffer_head* bh = rq->bh;
    long size = long(rq->current_nr_sectors) << 9;
    char* buffer = rq->buffer;
    while (remaining > 0) {
        if (size > remaining)
            size = remaining;
        if (dma_buffer + size > floppy_track_buffer + (long(max_buffer_sectors) << 10) ||
            dma_buffer < floppy_track_buffer) {
            DPRINT("buffer overrun in copy buffer %d\n", int((floppy_track_buffer - dma_buffer) >> 9));
            printk("sector_t=%d buffer_min=%d\n", sector_t_, buffer_min);
            printk("current_count_sectors=%ld\n", current_count_sectors);
            printk(writing ? "write\n" : "read\n");
            break;
        }
        if (reinterpret_cast<unsigned long>(buffer) % 512)
            DPRINT("%p buffer not aligned\n", buffer);
        if (writing)
            memcpy(dma_buffer, buffer, size_t(size));
        else
            memcpy(buffer, dma_buffer, size_t(size));
        remaining -= size;
        if (!remaining)
            break;
        dma_buffer += size;
        bh = bh ? bh->b_reqnext : nullptr;
        if (!bh) {
            DPRINT("bh=null in copy buffer after copy\n");
            break;
        }
        size = long(bh->b_size);
        buffer = bh->b_data;
    }
    if (remaining)
        DPRINT("weirdness: remaining %d\n", int(remaining >> 9));
}

void virtualdmabug_workaround()
{
    bool write = CT(CMD(COMMAND)) == CT_WRITE;
    // Without the DMA channel the controller must end the command after
    // the last sector wanted: nothing else stops it. Reads get the same
    // treatment when they stay on one side.
    if (!write && !can_use_virtual_dma)
        return;
    int hard_sectors = raw_cmd->byte_count >> (7 + CMD(SIZECODE));
    int end_sector = CMD(SECTOR) + hard_sectors - 1;
    if (end_sector > CMD(SECT_PER_TRACK)) {
        if (write)
            printk("too many sectors %d > %d\n", end_sector, CMD(SECT_PER_TRACK));
        return;
    }
    CMD(COMMAND) &= u8(~0x80);  // the multi-track bit
    CMD(SECT_PER_TRACK) = u8(end_sector);
}

int make_raw_rw_request()
{
    request* rq = fd_current();
    set_fdc(DRIVE(MINOR(rq->rq_dev)));

    raw_cmd = &default_raw_cmd;
    raw_cmd->flags = FD_RAW_SPIN | FD_RAW_NEED_DISK | FD_RAW_NEED_SEEK;
    raw_cmd->command_count = 9;
    if (rq->cmd == READ) {
        raw_cmd->flags |= FD_RAW_READ;
        CMD(COMMAND) = FM_MODE(_floppy, FD_READ);
    } else if (rq->cmd == WRITE) {
        raw_cmd->flags |= FD_RAW_WRITE;
        CMD(COMMAND) = FM_MODE(_floppy, FD_WRITE);
    } else {
        DPRINT("make_raw_rw_request: unknown command\n");
        return 0;
    }

    const int sect = int(_floppy->sectors);
    int max_sector = sect * int(_floppy->sides);
    CMD(TRACK) = u8(rq->sector / unsigned(max_sector));
    int track = int(rq->sector / unsigned(max_sector));
    sector_t_ = int(rq->sector % unsigned(max_sector));
    if (_floppy->tracks && unsigned(track) >= _floppy->tracks) {
        if (rq->current_nr_sectors & 1) {
            current_count_sectors = 1;
            return 1;
        }
        return 0;
    }
    int head = sector_t_ / sect;
    CMD(HEAD) = u8(head);

    if (((_floppy->step_flags & FD_SWAP_SIDES) ||
         (drive_state[current_drive].state_flags & (1u << FD_TWADDLE_NEEDED_BIT))) &&
        sector_t_ < sect)
        max_sector = sect;

    // Two-format disks: the first side of track 0 has 512-byte sectors,
    // and only two thirds as many of them.
    if ((_floppy->rate_flags & FD_2M) && !track && !head) {
        max_sector = 2 * sect / 3;
        if (sector_t_ >= max_sector) {
            current_count_sectors = min_of(long(sect - sector_t_), long(rq->nr_sectors));
            return 1;
        }
        CMD(SIZECODE) = 2;
    } else {
        CMD(SIZECODE) = u8(fd_size_code(_floppy->rate_flags));
    }
    raw_cmd->rate_code = _floppy->rate_flags & 0x43;
    if ((_floppy->rate_flags & FD_2M) && (track || head) && raw_cmd->rate_code == 2)
        raw_cmd->rate_code = 1;
    CMD(SIZECODE2) = CMD(SIZECODE) ? 0xff : 0x80;

    raw_cmd->seek_track = track << (_floppy->step_flags & FD_DOUBLE_STEP);
    CMD(DR_SELECT) = u8(UNIT(current_drive) + ((head ^ ((_floppy->step_flags >> 1) & 1)) << 2));
    CMD(GAP) = _floppy->rw_gap;
    int ssize = ((1 << CMD(SIZECODE)) + 3) >> 2;
    CMD(SECT_PER_TRACK) = u8((sect << 2) >> CMD(SIZECODE));
    CMD(SECTOR) = u8((((sector_t_ % sect) << 2) >> CMD(SIZECODE)) + 1);

    // A side that does not divide into whole controller sectors ends with
    // smaller ones.
    int tracksize = sect - sect % ssize;
    if (tracksize < sect) {
        CMD(SECT_PER_TRACK)++;
        if (tracksize <= sector_t_ % sect)
            CMD(SECTOR)--;
        while (tracksize <= sector_t_ % sect) {
            while (tracksize + ssize > sect) {
                CMD(SIZECODE)--;
                ssize >>= 1;
            }
            CMD(SECTOR)++;
            CMD(SECT_PER_TRACK)++;
            tracksize += ssize;
        }
        max_sector = head * sect + tracksize;
    } else if (!track && !head && !(_floppy->rate_flags & FD_2M) && probing) {
        max_sector = sect;  // a probe reads one side only
    } else if (!head && CT(CMD(COMMAND)) == CT_WRITE) {
        max_sector = sect;
    }

    in_sector_offset = (sector_t_ % sect) % ssize;
    int aligned_sector_t = sector_t_ - in_sector_offset;
    int max_size = int(rq->nr_sectors);
    if (raw_cmd->seek_track == buffer_track && current_drive == buffer_drive && sector_t_ >= buffer_min &&
        sector_t_ < buffer_max) {
        if (CT(CMD(COMMAND)) == CT_READ) {
            copy_buffer(1, max_sector, buffer_max);
            return 1;
        }
    } else if (in_sector_offset || int(rq->nr_sectors) < ssize) {
        // Whole controller sectors are read first; the write follows once
        // the buffer holds the sectors around it.
        raw_cmd->flags &= ~FD_RAW_WRITE;
        raw_cmd->flags |= FD_RAW_READ;
        CMD(COMMAND) = FM_MODE(_floppy, FD_READ);
    } else if (fd_dma_reachable(rq->buffer, 512)) {
        int indirect = transfer_size(ssize, max_sector, max_buffer_sectors * 2) - sector_t_;
        max_size = buffer_chain_size();
        unsigned long a = reinterpret_cast<unsigned long>(rq->buffer);
        while (max_size > 0 && !fd_dma_reachable(rq->buffer, unsigned(max_size) << 9))
            max_size--;
        if (!(can_use_virtual_dma & 1) &&
            (a >> 16) != ((a + (unsigned(max_size) << 9) - 1) >> 16))
            max_size = int((0x10000 - a % 0x10000) >> 9);
        int direct = transfer_size(ssize, max_sector, max_size) - sector_t_;
        if (direct &&
            (3 * direct >= 2 * indirect ||
             *errors >= int(drive_params[current_drive].error_limits[FD_TRACK_READ_AFTER]) ||
             (probing && !(drive_params[current_drive].track_read_mask &
                           (1 << drive_state[current_drive].probe_index))))) {
            raw_cmd->kernel_buffer = rq->buffer;
            raw_cmd->byte_count = int(current_count_sectors << 9);
            if (raw_cmd->byte_count == 0) {
                DPRINT("zero dma transfer attempted from make_raw_request\n");
                DPRINT("indirect=%d direct=%d sector_t=%d", indirect, direct, sector_t_);
                return 0;
            }
            virtualdmabug_workaround();
            return 2;
        }
        max_size = int(rq->nr_sectors);
    }

    if (CT(CMD(COMMAND)) == CT_READ)
        max_size = max_sector;  // to the end of the range of the track

    if (buffer_track != raw_cmd->seek_track || buffer_drive != current_drive || sector_t_ > buffer_max ||
        sector_t_ < buffer_min ||
        ((CT(CMD(COMMAND)) == CT_READ || (!in_sector_offset && int(rq->nr_sectors) >= ssize)) &&
         max_sector > 2 * max_buffer_sectors + buffer_min &&
         max_size + sector_t_ > 2 * max_buffer_sectors + buffer_min)) {
        buffer_track = -1;
        buffer_drive = current_drive;
        buffer_max = buffer_min = aligned_sector_t;
    }
    raw_cmd->kernel_buffer = floppy_track_buffer + ((aligned_sector_t - buffer_min) << 9);

    if (CT(CMD(COMMAND)) == CT_WRITE) {
        if (in_sector_offset && buffer_track == -1)
            DPRINT("internal error offset !=0 on write\n");
        buffer_track = raw_cmd->seek_track;
        buffer_drive = current_drive;
        copy_buffer(ssize, max_sector, 2 * max_buffer_sectors + buffer_min);
    } else {
        transfer_size(ssize, max_sector, 2 * max_buffer_sectors + buffer_min - aligned_sector_t);
    }

    // Rounded up to whole controller sectors.
    raw_cmd->byte_count = int(((in_sector_offset + current_count_sectors - 1) | (ssize - 1)) + 1) << 9;

    bool buffered = raw_cmd->kernel_buffer != rq->buffer;
    if ((raw_cmd->byte_count < current_count_sectors << 9) ||
        (buffered && CT(CMD(COMMAND)) == CT_WRITE &&
         (aligned_sector_t + (raw_cmd->byte_count >> 9) > buffer_max || aligned_sector_t < buffer_min)) ||
        raw_cmd->byte_count % (128 << CMD(SIZECODE)) || raw_cmd->byte_count <= 0 ||
        current_count_sectors <= 0) {
        DPRINT("fractionary current count b=%lx s=%lx\n", long(raw_cmd->byte_count), current_count_sectors);
        if (buffered)
            printk("addr=%d, length=%ld\n", int((raw_cmd->kernel_buffer - floppy_track_buffer) >> 9),
                   current_count_sectors);
        printk("st=%d ast=%d mse=%d msi=%d\n", sector_t_, aligned_sector_t, max_sector, max_size);
        printk("ssize=%x SIZECODE=%d\n", ssize, CMD(SIZECODE));
        printk("command=%x SECTOR=%d HEAD=%d, TRACK=%d\n", CMD(COMMAND), CMD(SECTOR), CMD(HEAD), CMD(TRACK));
        printk("buffer drive=%d\n", buffer_drive);
        printk("buffer track=%d\n", buffer_track);
        printk("buffer_min=%d\n", buffer_min);
        printk("buffer_max=%d\n", buffer_max);
        return 0;
    }

    if (buffered) {
        if (raw_cmd->kernel_buffer < floppy_track_buffer || current_count_sectors < 0 ||
            raw_cmd->byte_count < 0 ||
            raw_cmd->kernel_buffer + raw_cmd->byte_count >
                floppy_track_buffer + (long(max_buffer_sectors) << 10)) {
            DPRINT("buffer overrun in schedule dma\n");
            printk("sector_t=%d buffer_min=%d current_count=%ld\n", sector_t_, buffer_min,
                   long(raw_cmd->byte_count >> 9));
            printk("current_count_sectors=%ld\n", current_count_sectors);
            printk(CT(CMD(COMMAND)) == CT_READ ? "read\n" : "write\n");
            return 0;
        }
    } else if (current_count_sectors > long(rq->nr_sectors) ||
               long(rq->nr_sectors) * 512 < long(raw_cmd->byte_count)) {
        DPRINT("buffer overrun in direct transfer\n");
        return 0;
    } else if (raw_cmd->byte_count < current_count_sectors << 9) {
        DPRINT("more sectors than bytes\n");
        printk("bytes=%ld\n", long(raw_cmd->byte_count >> 9));
        printk("sectors=%ld\n", current_count_sectors);
    }
    if (raw_cmd->byte_count == 0) {
        DPRINT("zero dma transfer attempted from make_raw_request\n");
        return 0;
    }
    virtualdmabug_workaround();
    return 2;
}

}  // namespace floppy
