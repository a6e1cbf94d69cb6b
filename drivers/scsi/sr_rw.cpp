// The SCSI CD-ROM's block requests: building READ(10)s padded to whole
// 2048-byte disc sectors, and completing them, partly when the drive names
// the failing sector.
#include "sr.h"
#include "sd.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/hardirq.h>
#include <asm/page.h>
#include <asm/system.h>

namespace {

constexpr unsigned long ISA_DMA_LIMIT = 0x1000000;
constexpr int SR_TIMEOUT = 3000;
constexpr int MAX_RETRIES = 3;
// Scatter-gather elements planned per command at most.
constexpr int SR_MAX_ELEMENTS = 128;
constexpr const char* IO_ERROR = "CD-ROM I/O error: dev %s, sector %lu\n";

bool above_isa(Scsi_Host* h, const void* p, unsigned long len)
{
    return h->isa_dma_only &&
           __pa(reinterpret_cast<unsigned long>(p)) + len - 1 >= ISA_DMA_LIMIT;
}

Scsi_Cmnd* end_sr(Scsi_Cmnd* c, int uptodate, unsigned sectors)
{
    return end_scsi_request_as(c, uptodate, int(sectors), IO_ERROR);
}

// Gives back what a command took from the pool: pads, bounce buffers and
// the list, or the single-transfer area. With copy, read data in bounce
// buffers goes to its buffers first.
void release_areas(Scsi_Cmnd* c, bool copy)
{
    if (c->use_sg) {
        auto* sgl = static_cast<sg_segment*>(c->buffer);
        for (int k = 0; k < c->use_sg; k++) {
            if (!sgl[k].alt_address)
                continue;
            bool pad = sgl[k].alt_address == sgl[k].address;
            if (copy && !pad && c->request.cmd == READ)
                memcpy(sgl[k].alt_address, sgl[k].address, sgl[k].length);
            scsi_free(sgl[k].address, sgl[k].length);
        }
        scsi_free(c->buffer, c->sglist_len);
        c->use_sg = 0;
    } else if (c->buffer && c->buffer != c->request.buffer) {
        scsi_free(c->buffer, c->bufflen);
    }
    c->buffer = nullptr;
}

// Undoes a list being built: its first `filled` elements and the list.
void drop_list(sg_segment* sgl, int filled, unsigned size)
{
    for (int k = 0; k < filled; k++)
        if (sgl[k].alt_address)
            scsi_free(sgl[k].address, sgl[k].length);
    scsi_free(sgl, size);
}

// A pad element of `sectors` 512-byte sectors; its alt_address equals its
// address.
bool add_pad(sg_segment* e, unsigned sectors)
{
    e->length = sectors * 512;
    e->address = static_cast<char*>(scsi_malloc(e->length));
    e->alt_address = e->address;
    return e->address != nullptr;
}

// The scatter-gather list for c; the sectors it covers, 0 when a single
// transfer must be sent instead.
unsigned build_sg(Scsi_Cmnd* c, unsigned sector_size, bool use_10, bool write)
{
    Scsi_Host* h = c->host;
    unsigned sizes[SR_MAX_ELEMENTS];
    int nbuf = 0;
    int limit = h->sg_limit < SR_MAX_ELEMENTS ? h->sg_limit : SR_MAX_ELEMENTS;
    for (buffer_head* bh = c->request.bh; bh && nbuf < limit; bh = bh->b_reqnext)
        sizes[nbuf++] = unsigned(bh->b_size >> 9);
    unsigned long s = c->request.sector;
    sr_sg_plan p = sr_plan_sg(s, sizes, nbuf, limit, use_10, sector_size);
    // Writes are never padded: the pads would overwrite the disc around them.
    if (!p.buffers || (write && (p.front || p.tail)))
        return 0;
    unsigned size = (unsigned(p.elements) * sizeof(sg_segment) + 511) & ~511u;
    auto* sgl = static_cast<sg_segment*>(scsi_malloc(size));
    if (!sgl) {
        printk("Warning - running *really* short on DMA buffers\n");
        return 0;
    }
    memset(sgl, 0, size);
    int k = 0;
    if (p.front && !add_pad(&sgl[k++], p.front)) {
        drop_list(sgl, k - 1, size);
        return 0;
    }
    buffer_head* bh = c->request.bh;
    for (int b = 0; b < p.buffers; b++, bh = bh->b_reqnext) {
        sg_segment* e = &sgl[k++];
        e->address = bh->b_data;
        e->length = unsigned(bh->b_size);
        if (!above_isa(h, e->address, e->length))
            continue;
        char* bb = scsi_dma_free_sectors >= e->length / 512 + 5
                       ? static_cast<char*>(scsi_malloc(e->length))
                       : nullptr;
        if (!bb) {
            printk("Warning: Running low on SCSI DMA buffers\n");
            drop_list(sgl, k - 1, size);
            return 0;
        }
        if (write)
            memcpy(bb, bh->b_data, e->length);
        e->alt_address = bh->b_data;
        e->address = bb;
    }
    if (p.tail && !add_pad(&sgl[k++], p.tail)) {
        drop_list(sgl, k - 1, size);
        return 0;
    }
    if (k != p.elements)
        panic("Bad sr request list");
    c->buffer = sgl;
    c->sglist_len = u16(size);
    c->use_sg = u16(k);
    return p.n;
}

void requeue_sr_request(Scsi_Cmnd* c)
{
    for (;;) {
        if (!c || c->request.rq_status == RQ_INACTIVE) {
            do_sr_request();
            return;
        }
        request* r = &c->request;
        int i = int(MINOR(r->rq_dev));
        Scsi_CD* cd = i < sr_template.dev_max ? &scsi_CDs[i] : nullptr;
        Scsi_Device* dev = cd ? cd->device : nullptr;
        if (!dev || !cd->usable || !dev->online || dev->changed) {
            c = end_sr(c, 0, unsigned(r->nr_sectors));
            continue;
        }
        bool write;
        if (r->cmd == WRITE) {
            if (!dev->writeable) {
                c = end_sr(c, 0, unsigned(r->nr_sectors));
                continue;
            }
            write = true;
        } else if (r->cmd == READ) {
            write = false;
        } else {
            panic("Unknown sr command %d\n", r->cmd);
        }
        Scsi_Host* h = c->host;
        unsigned long s = r->sector;
        c->use_sg = 0;
        c->buffer = nullptr;
        unsigned n = 0;
        void* area = nullptr;
        if (h->sg_limit > 0 && r->bh && !(need_isa_bounce_buffers && scsi_dma_free_sectors < 10))
            n = build_sg(c, cd->sector_size, cd->use_10_byte, write);
        if (n) {
            area = c->buffer;
        } else {
            sr_plain_plan p = sr_plan_plain(s, unsigned(r->bh ? r->current_nr_sectors : r->nr_sectors));
            n = p.n;
            if (p.padded && write) {
                // A partial disc sector cannot be written without reading
                // the rest of it first.
                c = end_sr(c, 0, unsigned(r->current_nr_sectors));
                continue;
            }
            if (p.padded)
                area = scsi_malloc(2048);
            else if (above_isa(h, r->buffer, n * 512))
                area = n * 512 <= PAGE_SIZE ? scsi_malloc(n * 512) : nullptr;
            else
                area = r->buffer;
            if (!area) {
                // No pool memory for the transfer: fail this buffer rather
                // than send the drive an area that cannot take it.
                c = end_sr(c, 0, unsigned(r->current_nr_sectors));
                continue;
            }
            if (write && area != r->buffer)
                memcpy(area, r->buffer, n * 512);
            c->buffer = area;
        }
        unsigned long block;
        unsigned count;
        sr_block_count(cd->sector_size, s, n, block, count);
        u8 cmd[10];
        sd_build_rw(cmd, write, dev->lun, block, count, true);
        c->bufflen = count * cd->sector_size;
        c->transfersize = cd->sector_size < 1024 ? cd->sector_size : 1024;
        c->underflow = 0;
        c->this_count = int(n);
        c->cmd_len = 0;
        scsi_do_cmd(c, cmd, area, c->bufflen, sr_rw_intr, SR_TIMEOUT, MAX_RETRIES);
        return;
    }
}

Scsi_Device* drive_of(kdev_t dev)
{
    unsigned i = MINOR(dev);
    return i < sr_template.dev_max ? scsi_CDs[i].device : nullptr;
}

}  // namespace

void do_sr_request()
{
    blk_queue* q = &blk_dev[SCSI_CDROM_MAJOR];
    bool first = true;
    for (;;) {
        request* req = q->current_request;
        if (!req || req->rq_status == RQ_INACTIVE)
            return;
        if (MAJOR(req->rq_dev) != SCSI_CDROM_MAJOR)
            panic("CD-ROM: request list destroyed");
        if (req->bh && !buffer_locked(req->bh))
            panic("CD-ROM: block not locked");
        int i = int(MINOR(req->rq_dev));
        Scsi_CD* cd = i < sr_template.dev_max ? &scsi_CDs[i] : nullptr;
        Scsi_Device* dev = cd ? cd->device : nullptr;
        if (dev && dev->host->in_recovery)
            return;
        if (dev && dev->was_reset && scsi_relock_after_reset(dev))
            continue;
        if (dev && cd->sector_size > 2048) {
            if (in_interrupt()) {
                printk("sr: can't switch blocksize: in interrupt\n");
            } else {
                spin_unlock_irq(&io_request_lock);
                int rc = sr_set_blocklength(i, 2048);
                spin_lock_irq(&io_request_lock);
                // Only a switch that took place is worth looking again; a
                // refused one sends the request as it is.
                if (!rc)
                    continue;
            }
        }
        Scsi_Cmnd* c = nullptr;
        if (first && dev)
            c = scsi_allocate_device(&q->current_request, dev, 0);
        first = false;
        if (!c && sr_template.nr_dev > 1)
            c = scsi_find_queueable(q, drive_of);
        if (!c) {
            if (!dev) {
                // A request for a drive that has gone: fail it here.
                scsi_fail_head_request(q, "sr");
                continue;
            }
            return;
        }
        wake_up(&wait_for_request);
        requeue_sr_request(c);
    }
}

void sr_rw_intr(Scsi_Cmnd* c)
{
    int result = c->result;
    request* r = &c->request;
    unsigned n = unsigned(c->this_count);
    unsigned long s = r->sector;
    int i = int(MINOR(r->rq_dev));
    Scsi_CD* cd = &scsi_CDs[i];
    const u8* sense = c->sense_buffer;
    unsigned first = r->bh ? unsigned(r->bh->b_size >> 9) : unsigned(r->current_nr_sectors);
    bool listed = c->use_sg != 0;
    // The request's own sectors that the command carried: a list's front
    // pad is not the request's.
    unsigned good = 0;
    if (result == 0)
        good = listed ? n - unsigned(s % 4) : n;
    unsigned run = first;
    if (driver_byte(result) && sense[0] == 0xf0 &&
        (sense[2] == MEDIUM_ERROR || sense[2] == VOLUME_OVERFLOW || sense[2] == ILLEGAL_REQUEST))
        good = sr_good_sectors(sense, cd->sector_size, s, n, first, cd->capacity, sr_sizes[i], run);
    if (good > r->nr_sectors)
        good = unsigned(r->nr_sectors);

    if (good > 0) {
        if (!listed && c->buffer != r->buffer) {
            // The single-transfer area: the request's sectors start at
            // their offset within the drive sector, and following buffers
            // that the area also holds are filled from it.
            char* from = static_cast<char*>(c->buffer) + (s % 4) * 512;
            if (r->cmd == READ)
                memcpy(r->buffer, from, good * 512);
            unsigned at = unsigned(s % 4) + good;
            if (good == first && r->cmd == READ)
                for (buffer_head* bh = r->bh ? r->bh->b_reqnext : nullptr;
                     bh && at + (bh->b_size >> 9) <= 4 && c->bufflen >= 2048;
                     bh = bh->b_reqnext) {
                    memcpy(bh->b_data, static_cast<char*>(c->buffer) + at * 512, bh->b_size);
                    at += unsigned(bh->b_size >> 9);
                    good += unsigned(bh->b_size >> 9);
                }
        }
        release_areas(c, true);
        if (r->nr_sectors > n) {
            r->errors = 0;
            if (!r->bh)
                panic("sr: linked page request (%lx %x)", s, n);
        }
        Scsi_Cmnd* next = end_sr(c, 1, good);
        if (result == 0 || !next) {
            requeue_sr_request(next);
            return;
        }
        c = next;
    } else {
        release_areas(c, false);
    }

    if (driver_byte(result)) {
        Scsi_Device* dev = c->device;
        if ((sense[0] & 0x7f) == 0x70 && (sense[2] & 0xf) == UNIT_ATTENTION) {
            dev->changed = 1;
            c = end_sr(c, 0, n);
            requeue_sr_request(c);
            return;
        }
        if (sense[2] == ILLEGAL_REQUEST) {
            printk("sr%d: CD-ROM error: ", i);
            print_sense("sr", c);
            printk("command was: ");
            print_command(c->cmnd);
            if (cd->use_10_byte) {
                cd->use_10_byte = 0;
                requeue_sr_request(c);
                return;
            }
            c = end_sr(c, 0, n);
            requeue_sr_request(c);
            return;
        }
        if (sense[2] == NOT_READY) {
            printk(KERN_INFO "sr%d: CD-ROM not ready.  Make sure you have a disc in the drive.\n",
                   i);
            c = end_sr(c, 0, n);
            requeue_sr_request(c);
            return;
        }
        if (sense[2] == MEDIUM_ERROR || sense[2] == VOLUME_OVERFLOW) {
            printk("scsi%d: %s on channel %d, id %d, lun %d, CDB: ", c->host->host_no,
                   sense[2] == MEDIUM_ERROR ? "MEDIUM ERROR" : "VOLUME OVERFLOW", c->channel,
                   c->target, c->lun);
            print_command(c->cmnd);
            print_sense("sr", c);
            c = end_sr(c, 0, run);
            requeue_sr_request(c);
            return;
        }
    }
    if (result) {
        Scsi_Device* dev = c->device;
        printk("SCSI CD error : host %d id %d lun %d return code = %03x\n", dev->host->host_no,
               dev->id, dev->lun, result);
        if (status_byte(result) == CHECK_CONDITION)
            print_sense("sr", c);
        c = end_sr(c, 0, unsigned(c->request.current_nr_sectors));
        requeue_sr_request(c);
    }
}
