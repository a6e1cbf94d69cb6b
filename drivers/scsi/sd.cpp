// The SCSI disk: the upper driver that turns direct-access and optical
// units into block devices on majors 8 and 65-71, probes their size, turns
// queued requests into READ and WRITE commands and completes them.
#include "sd.h"
#include <uapi/errno.h>
#include <vemox/capability.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/hdreg.h>
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/random.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/hardirq.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

Disk* rscsi_disks;
int* sd_sizes;
int* sd_blocksizes;
int* sd_hardsizes;
hd_struct* sd;
gendisk* sd_gendisks;

namespace {

constexpr unsigned long ISA_DMA_LIMIT = 0x1000000;
constexpr int SD_TIMEOUT = 3000;
constexpr int SD_MOD_TIMEOUT = 7500;
constexpr int MAX_RETRIES = 5;

enum : unsigned {
    BLKROSET = 0x125d, BLKROGET = 0x125e, BLKRRPART = 0x125f, BLKGETSIZE = 0x1260,
    BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263, BLKSSZGET = 0x1268,
};

gendisk sd_gendisk;
// Opens wait here while a revalidation holds the device's busy bit.
waitqueue* sd_revalidate_wait;

int sd_open(inode* i, file* f);
int sd_release(inode* i, file* f);
int sd_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
int check_scsidisk_media_change(kdev_t dev);
int fop_revalidate_scsidisk(kdev_t dev) { return revalidate_scsidisk(dev, 0); }

file_operations sd_fops = {
    nullptr, block_read, block_write, nullptr, nullptr, sd_ioctl, nullptr, sd_open, nullptr,
    sd_release, block_fsync, nullptr, check_scsidisk_media_change, fop_revalidate_scsidisk,
};

int sd_detect(Scsi_Device* d);
int sd_init();
void sd_finish();
int sd_attach(Scsi_Device* d);
void sd_detach(Scsi_Device* d);

unsigned long phys_end(const void* p, unsigned long len)
{
    return __pa(reinterpret_cast<unsigned long>(p)) + len - 1;
}
bool above_isa(Scsi_Host* h, const void* p, unsigned long len)
{
    return h->isa_dma_only && phys_end(p, len) >= ISA_DMA_LIMIT;
}

int groups() { return (sd_template.dev_max + 15) / 16; }

char* disk_name(int d, char* buf) { return sd_devname(unsigned(d), buf); }

}  // namespace

Scsi_Upper_Driver sd_template = {
    nullptr, "disk", "sd", nullptr, TYPE_DISK, SCSI_DISK0_MAJOR, 0, 0, 0, 1,
    sd_detect, sd_init, sd_finish, sd_attach, sd_detach,
};

EXPORT_SYMBOL(revalidate_scsidisk);

// ---------------------------------------------------------------------------
// Ending sectors.

Scsi_Cmnd* end_scsi_request(Scsi_Cmnd* c, int uptodate, int sectors)
{
    return end_scsi_request_as(c, uptodate, sectors, "scsidisk I/O error: dev %s, sector %lu\n");
}

Scsi_Cmnd* end_scsi_request_as(Scsi_Cmnd* c, int uptodate, int sectors, const char* error_text)
{
    request* req = &c->request;
    req->errors = 0;
    if (!uptodate)
        printk(error_text, kdevname(req->rq_dev), req->sector);
    buffer_head* bh;
    while (sectors > 0 && (bh = req->bh) != nullptr) {
        req->bh = bh->b_reqnext;
        bh->b_reqnext = nullptr;
        unsigned long n = bh->b_size >> 9;
        req->nr_sectors -= n;
        sectors -= int(n);
        req->sector += n;
        bh->b_end_io(bh, uptodate);
        if ((bh = req->bh) != nullptr) {
            req->current_nr_sectors = bh->b_size >> 9;
            if (req->nr_sectors < req->current_nr_sectors) {
                req->nr_sectors = req->current_nr_sectors;
                printk("end_scsi_request: buffer-list destroyed\n");
            }
        }
    }
    if (req->bh) {
        req->buffer = req->bh->b_data;
        return c;
    }
    req_finished_io(req);
    if (req->sem)
        up(req->sem);
    add_blkdev_randomness(int(MAJOR(req->rq_dev)));
    Scsi_Host* h = c->host;
    if (h->block_next)
        for (Scsi_Host* o = h->block_next; o && o != h; o = o->block_next)
            wake_up(&o->host_wait);
    wake_up(&wait_for_request);
    wake_up(&c->device->device_wait);
    scsi_release_command(c);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The request function and command building.

namespace {

void requeue_sd_request(Scsi_Cmnd* c);

// Blocks whose transfer found no DMA memory: they keep their request and
// are tried again whenever a command of the disk ends. Marked by a
// this_count of -1.
constexpr int STARVED = -1;

void retry_starved()
{
    if (!rscsi_disks)
        return;
    for (int d = 0; d < sd_template.dev_max; d++) {
        Scsi_Device* dev = rscsi_disks[d].device;
        if (!dev)
            continue;
        for (Scsi_Cmnd* c = dev->command_list; c; c = c->next)
            if (c->this_count == STARVED && c->request.rq_status != RQ_INACTIVE) {
                c->this_count = 0;
                requeue_sd_request(c);
                return;  // one at a time: it may take the memory freed
            }
    }
}

// Frees the bounce buffers and the list of c, copying reads back when copy.
void undo_bounce(Scsi_Cmnd* c, bool copy, const char* what_sg, const char* what_plain, unsigned lvl)
{
    if (c->use_sg) {
        sg_segment* sgl = static_cast<sg_segment*>(c->buffer);
        for (int i = 0; i < c->use_sg; i++) {
            if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, 3))
                printk(what_sg, sgl[i].alt_address, sgl[i].address, sgl[i].length);
            if (sgl[i].alt_address) {
                if (copy && c->request.cmd == READ)
                    memcpy(sgl[i].alt_address, sgl[i].address, sgl[i].length);
                scsi_free(sgl[i].address, sgl[i].length);
            }
        }
        scsi_free(c->buffer, c->sglist_len);
    } else if (c->buffer != c->request.buffer) {
        if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, lvl))
            printk(what_plain, c->request.buffer, c->buffer, c->bufflen);
        if (copy && c->request.cmd == READ)
            memcpy(c->request.buffer, c->buffer, c->bufflen);
        scsi_free(c->buffer, c->bufflen);
    }
    c->use_sg = 0;
}

// The scatter-gather list of the request, or 0 when a plain transfer of
// the first buffer should be sent instead. count: sectors covered.
int build_sg(Scsi_Cmnd* c, bool cluster, char*& bounce, unsigned& count)
{
    Scsi_Host* h = c->host;
    Disk* dk = &rscsi_disks[sd_disk_index(c->request.rq_dev)];
    unsigned limit = dk->use_10_byte ? 0xffff : 0xff;
    buffer_head* bh = c->request.bh;
    buffer_head* bhp = nullptr;
    int elems = 0;
    count = 0;
    while (bh) {
        if (count + (bh->b_size >> 9) > limit)
            break;
        bool fresh = !bhp || !cluster || bhp->b_data + bhp->b_size != bh->b_data ||
                     (h->isa_dma_only && __pa(reinterpret_cast<unsigned long>(bh->b_data)) ==
                                             ISA_DMA_LIMIT);
        if (fresh) {
            if (elems >= h->sg_limit)
                break;
            elems++;
        }
        count += bh->b_size >> 9;
        bhp = bh;
        bh = bh->b_reqnext;
    }
    if (bounce && (!cluster || elems > 1)) {
        scsi_free(bounce, c->request.nr_sectors << 9);
        bounce = nullptr;
    }
    int size = (elems * int(sizeof(sg_segment)) + 511) & ~511;
    int max_sg = size / int(sizeof(sg_segment));
    if (max_sg > h->sg_limit)
        max_sg = h->sg_limit;
    sg_segment* sgl = size ? static_cast<sg_segment*>(scsi_malloc(unsigned(size))) : nullptr;
    if (!sgl) {
        printk("Warning - running *really* short on DMA buffers\n");
        return 0;
    }
    memset(sgl, 0, unsigned(size));
    c->sglist_len = u16(size);
    int use_sg = elems;
    int filled = 0;
    count = 0;
    bh = c->request.bh;
    sg_segment* e = sgl;
    e->address = bh->b_data;
    e->length = 0;
    filled = 1;
    for (; bh; bh = bh->b_reqnext) {
        if (count + (bh->b_size >> 9) > limit)
            break;
        if (e->length == 0)
            e->address = bh->b_data;
        e->length += unsigned(bh->b_size);
        count += bh->b_size >> 9;
        if (h->isa_dma_only && phys_end(e->address, e->length) >= ISA_DMA_LIMIT &&
            !e->alt_address) {
            char* bb = scsi_dma_free_sectors > 10 ? static_cast<char*>(scsi_malloc(e->length))
                                                  : nullptr;
            if (!bb) {
                // Cut the list before this buffer.
                count -= bh->b_size >> 9;
                e->length -= unsigned(bh->b_size);
                use_sg = e->length ? filled : filled - 1;
                break;
            }
            e->alt_address = e->address;
            e->address = bb;
        }
        buffer_head* nx = bh->b_reqnext;
        if (!nx || filled > use_sg)
            break;
        if (count + (nx->b_size >> 9) > limit)
            break;
        if (cluster && bh->b_data + bh->b_size == nx->b_data) {
            if (!e->alt_address) {
                if (!(h->isa_dma_only &&
                      phys_end(e->address, e->length + nx->b_size) >= ISA_DMA_LIMIT))
                    continue;
            } else if (scsi_dma_free_sectors > 10) {
                char* bb = static_cast<char*>(scsi_malloc(e->length + unsigned(nx->b_size)));
                if (bb) {
                    scsi_free(e->address, e->length);
                    e->address = bb;
                    continue;
                }
            } else {
                max_sg = use_sg;
            }
        }
        if (filled >= use_sg) {
            if (use_sg >= max_sg)
                break;
            use_sg++;
        }
        e++;
        filled++;
        e->length = 0;
    }
    if (filled < use_sg)
        use_sg = filled;
    if (use_sg > h->sg_limit) {
        printk("Use sg, count %d %x %d\n", use_sg, count, elems);
        printk("maxsg = %x, counted = %d this_count = %d\n", max_sg, elems, count);
        panic("Ooops");
    }
    if (use_sg == 0) {
        scsi_free(sgl, unsigned(size));
        return 0;
    }
    if (c->request.cmd == WRITE)
        for (int i = 0; i < use_sg; i++)
            if (sgl[i].alt_address)
                memcpy(sgl[i].address, sgl[i].alt_address, sgl[i].length);
    c->buffer = sgl;
    c->use_sg = u16(use_sg);
    return use_sg;
}

void requeue_sd_request(Scsi_Cmnd* c)
{
    char name[6];
    for (;;) {
        if (!c || c->request.rq_status == RQ_INACTIVE) {
            do_sd_request();
            return;
        }
        Scsi_Device* dev = c->device;
        kdev_t rdev = c->request.rq_dev;
        int p = sd_part_index(rdev);
        int d = sd_disk_index(rdev);
        unsigned long block = c->request.sector;
        if (scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 1))
            printk("Doing sd request, dev = %d, block = %lu\n", p, block);
        Disk* dk = &rscsi_disks[d];
        if (p >= 16 * sd_template.dev_max || !dk->device || !dk->device->online ||
            block + c->request.nr_sectors > unsigned(sd[p].nr_sects)) {
            if (scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 2))
                printk("Finishing %ld sectors\n", c->request.nr_sectors);
            c = end_scsi_request(c, 0, int(c->request.nr_sectors));
            if (scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 2))
                printk("Retry with 0x%p\n", c);
            continue;
        }
        block += unsigned(sd[p].start_sect);
        if (dev->changed) {
            c = end_scsi_request(c, 0, int(c->request.nr_sectors));
            continue;
        }
        unsigned ss = dk->sector_size;
        unsigned per = ss > 512 ? ss / 512 : 1;
        if (per > 1 && ((block % per) || (c->request.nr_sectors % per))) {
            printk(ss == 4096 ? "sdBad block number/count requested"
                              : "sd:Bad block number/count requested");
            c = end_scsi_request(c, 0, int(c->request.nr_sectors));
            continue;
        }
        bool write;
        if (c->request.cmd == WRITE) {
            if (!dev->writeable) {
                c = end_scsi_request(c, 0, int(c->request.nr_sectors));
                continue;
            }
            write = true;
        } else if (c->request.cmd == READ) {
            write = false;
        } else {
            panic("Unknown sd command %d\n", c->request.cmd);
        }

        Scsi_Host* h = c->host;
        c->this_count = 0;
        c->use_sg = 0;
        bool cluster = h->clustering && dev->type != TYPE_MOD;
        char* bounce = nullptr;
        request* r = &c->request;
        if (cluster && r->bh && h->isa_dma_only &&
            phys_end(r->buffer, r->nr_sectors << 9) >= ISA_DMA_LIMIT) {
            if (above_isa(h, r->bh->b_data, r->bh->b_size))
                bounce = static_cast<char*>(scsi_malloc(unsigned(r->nr_sectors << 9)));
            if (!bounce)
                cluster = false;
        }
        if (cluster && r->bh)
            for (buffer_head* bh = r->bh; bh->b_reqnext; bh = bh->b_reqnext)
                if (bh->b_data + bh->b_size != bh->b_reqnext->b_data) {
                    cluster = false;
                    if (bounce) {
                        scsi_free(bounce, unsigned(r->nr_sectors << 9));
                        bounce = nullptr;
                    }
                    break;
                }

        unsigned count;
        void* area;
        if (!r->bh || cluster) {
            count = unsigned(r->nr_sectors);
            area = r->buffer;
        } else if (h->sg_limit == 0 ||
                   (need_isa_bounce_buffers && scsi_dma_free_sectors <= 10)) {
            if (h->sg_limit)
                printk("Warning: SCSI DMA buffer space running low.  Using non scatter-gather "
                       "I/O.\n");
            count = unsigned(r->current_nr_sectors);
            area = r->buffer;
        } else if (build_sg(c, cluster, bounce, count)) {
            area = c->buffer;
        } else {
            count = unsigned(r->current_nr_sectors);
            area = r->buffer;
        }
        if (!c->use_sg && above_isa(h, area, count << 9)) {
            char* bb = bounce;
            if (!bb)
                bb = static_cast<char*>(scsi_malloc(count << 9));
            if (!bb && r->bh) {
                count = unsigned(r->current_nr_sectors);
                bb = static_cast<char*>(scsi_malloc(count << 9));
            }
            if (!bb) {
                // No DMA memory now: keep the request with its block until
                // a command of the disk ends and gives some back.
                c->this_count = STARVED;
                return;
            }
            if (bb != bounce && bounce)
                scsi_free(bounce, unsigned(r->nr_sectors << 9));
            if (write)
                memcpy(bb, area, count << 9);
            area = bb;
        } else if (bounce && !c->use_sg && area != bounce) {
            scsi_free(bounce, unsigned(r->nr_sectors << 9));
        }
        if (scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 2))
            printk("%s : %s %d/%ld 512 byte blocks.\n", disk_name(d, name),
                   write ? "writing" : "reading", count, r->nr_sectors);

        unsigned long b = block;
        unsigned n = count;
        if (!sd_scale(ss, b, n))
            panic("sd:Bad block number requested");
        u8 cmd[10];
        sd_build_rw(cmd, write, dev->lun, b, n, dk->use_10_byte);
        c->transfersize = ss;
        c->underflow = count << 9;
        c->cmd_len = 0;
        if (!c->use_sg) {
            c->buffer = area;
            c->bufflen = n * ss;
        }
        scsi_do_cmd(c, cmd, c->use_sg ? c->buffer : area, n * ss, rw_intr,
                    dev->type == TYPE_DISK || dev->type == TYPE_MOD ? SD_TIMEOUT : SD_MOD_TIMEOUT,
                    MAX_RETRIES);
        return;
    }
}

Scsi_Device* disk_of(kdev_t dev)
{
    int d = sd_disk_index(dev);
    return d < sd_template.dev_max ? rscsi_disks[d].device : nullptr;
}

}  // namespace

void do_sd_request()
{
    blk_queue* q = &blk_dev[SCSI_DISK0_MAJOR];
    bool first = true;
    for (;;) {
        request* req = q->current_request;
        if (!req || req->rq_status == RQ_INACTIVE)
            return;
        if (!sd_major(MAJOR(req->rq_dev)))
            panic("scsidisk: request list destroyed");
        if (req->bh && !buffer_locked(req->bh))
            panic("scsidisk: block not locked");
        int d = sd_disk_index(req->rq_dev);
        Scsi_Device* dev = d < sd_template.dev_max ? rscsi_disks[d].device : nullptr;
        if (dev && dev->host->in_recovery)
            return;
        if (dev && dev->was_reset && scsi_relock_after_reset(dev))
            continue;
        Scsi_Cmnd* c = nullptr;
        if (first && dev)
            c = scsi_allocate_device(&q->current_request, dev, 0);
        first = false;
        if (!c && sd_template.nr_dev > 1)
            c = scsi_find_queueable(q, disk_of);
        if (!c) {
            if (!dev) {
                // A request for a disk that has gone: fail it here.
                scsi_fail_head_request(q, "sd");
                continue;
            }
            return;
        }
        wake_up(&wait_for_request);
        requeue_sd_request(c);
    }
}

request** sd_get_queue(kdev_t) { return &blk_dev[SCSI_DISK0_MAJOR].current_request; }

// ---------------------------------------------------------------------------
// Completion.

void rw_intr(Scsi_Cmnd* c)
{
    char name[6];
    int result = c->result;
    unsigned n = c->bufflen >> 9;
    if (c->use_sg) {
        n = 0;
        sg_segment* sgl = static_cast<sg_segment*>(c->buffer);
        for (int i = 0; i < c->use_sg; i++)
            n += sgl[i].length >> 9;
    }
    unsigned good = result == 0 ? n : 0;
    unsigned run = 1;
    int d = sd_disk_index(c->request.rq_dev);
    Disk* dk = &rscsi_disks[d];
    if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, 1))
        printk("%s : rw_intr(%d, %x [%x %x])\n", disk_name(d, name), c->host->host_no, result,
               c->sense_buffer[0], c->sense_buffer[2]);

    if (driver_byte(result) && c->sense_buffer[0] == 0xf0 && c->sense_buffer[2] == MEDIUM_ERROR) {
        unsigned long failing = static_cast<unsigned long>(c->sense_buffer[3]) << 24 |
                                static_cast<unsigned long>(c->sense_buffer[4]) << 16 |
                                static_cast<unsigned long>(c->sense_buffer[5]) << 8 |
                                c->sense_buffer[6];
        unsigned first = c->request.bh ? unsigned(c->request.bh->b_size >> 9) : 0;
        int p = sd_part_index(c->request.rq_dev);
        good = sd_good_sectors(dk->sector_size, failing, sd[p].start_sect, c->request.sector, n,
                               first, &run);
    }
    if (good) {
        if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, 1)) {
            printk("%s : %ld sectors remain.\n", disk_name(d, name), c->request.nr_sectors);
            printk("use_sg is %d\n ", c->use_sg);
        }
        undo_bounce(c, true, "", "nosg: %p %p %d\n", 3);
        if (c->request.nr_sectors > n) {
            c->request.errors = 0;
            if (!c->request.bh) {
                if (scsi_log(SCSI_LOG_HLCOMPLETE_SHIFT, 2))
                    printk("%s : handling page request, no buffer\n", disk_name(d, name));
                panic("sd: linked page request (%lx %x)", c->request.sector, n);
            }
        }
        Scsi_Cmnd* next = end_scsi_request(c, 1, int(good));
        if (result == 0) {
            requeue_sd_request(next);
            retry_starved();
            return;
        }
        c = next;
        if (!c) {
            // The good part ended the request; nothing is left to fail.
            retry_starved();
            return;
        }
    } else {
        undo_bounce(c, false, "err: %p %p %d\n", "nosgerr: %p %p %d\n", 2);
    }

    if (driver_byte(result)) {
        Scsi_Device* dev = c->device;
        int key = c->sense_buffer[2] & 0xf;
        if ((c->sense_buffer[0] & 0x7f) == 0x70 && key == UNIT_ATTENTION) {
            if (dev->removable) {
                dev->changed = 1;
                c = end_scsi_request(c, 0, int(n));
            }
            requeue_sd_request(c);
            retry_starved();
            return;
        }
        if (c->sense_buffer[2] == ILLEGAL_REQUEST && dk->use_10_byte) {
            if (c->cmnd[0] == 0x28 || c->cmnd[0] == 0x2a || c->sense_buffer[12] == 0x20)
                dk->use_10_byte = 0;
            requeue_sd_request(c);
            result = 0;
            retry_starved();
            return;
        }
        // Refused in the 6-byte form as an unknown operation as well: the
        // disk takes this operation in neither form (a write to a disk that
        // cannot be written, say), which says nothing against the 10-byte
        // commands. Left on 6-byte commands, a disk that knows only the
        // 10-byte ones could read nothing more: it goes back to them, as a
        // probe leaves every disk, and the request fails.
        if (c->sense_buffer[2] == ILLEGAL_REQUEST && c->sense_buffer[12] == 0x20 &&
            (c->cmnd[0] == 0x08 || c->cmnd[0] == 0x0a))
            dk->use_10_byte = 1;
        if (c->sense_buffer[2] == MEDIUM_ERROR) {
            printk("scsi%d: MEDIUM ERROR on channel %d, id %d, lun %d, CDB: ", c->host->host_no,
                   c->channel, c->target, c->lun);
            print_command(c->cmnd);
            print_sense("sd", c);
            c = end_scsi_request(c, 0, int(run));
            requeue_sd_request(c);
            retry_starved();
            return;
        }
    }
    if (result) {
        Scsi_Device* dev = c->device;
        printk("SCSI disk error : host %d channel %d id %d lun %d return code = %x\n",
               dev->host->host_no, dev->channel, dev->id, dev->lun, result);
        if (driver_byte(result) & DRIVER_HAS_SENSE)
            print_sense("sd", c);
        c = end_scsi_request(c, 0, int(c->request.current_nr_sectors));
        requeue_sd_request(c);
    }
    retry_starved();
}

void sd_init_done(Scsi_Cmnd* c)
{
    c->request.rq_status = RQ_SCSI_DONE;
    if (c->request.sem)
        up(c->request.sem);
}

// ---------------------------------------------------------------------------
// The size probe.

namespace {

// Sends cmd and sleeps until it completes; called and returns with
// io_request_lock held.
void probe_cmd(Scsi_Cmnd* c, u8* cmd, void* buf, unsigned len, unsigned long& flags)
{
    c->cmd_len = 0;
    c->sense_buffer[0] = 0;
    c->sense_buffer[2] = 0;
    c->request.rq_status = RQ_SCSI_BUSY;
    cmd[1] = u8((cmd[1] & 0x1f) | (c->device->lun << 5));
    semaphore sem;
    sema_init(&sem, 0);
    c->request.sem = &sem;
    scsi_do_cmd(c, cmd, buf, len, sd_init_done, SD_TIMEOUT, MAX_RETRIES);
    spin_unlock_irqrestore(&io_request_lock, flags);
    down(&sem);
    spin_lock_irqsave(&io_request_lock, flags);
    c->request.sem = nullptr;
}

void set_disk_sizes(int d, int* table, int value)
{
    for (int i = 0; i < 16; i++)
        table[d * 16 + i] = value;
}

int sd_init_onedisk(int d)
{
    char name[6];
    disk_name(d, name);
    Disk* dk = &rscsi_disks[d];
    Scsi_Device* dev = dk->device;
    if (!dev->online)
        return d;
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, dev, 1);
    u8* buffer = static_cast<u8*>(scsi_malloc(512));
    u8 cmd[10];
    int result = 0;
    bool spinning = false;
    unsigned long spin_start = 0;
    do {
        for (int tries = 0; tries < 3; tries++) {
            memset(cmd, 0, sizeof(cmd));
            cmd[0] = TEST_UNIT_READY;
            probe_cmd(c, cmd, nullptr, 0, flags);
            result = c->result;
            if (!result || c->sense_buffer[2] != UNIT_ATTENTION)
                break;
        }
        if (result && !dev->removable && c->sense_buffer[2] == NOT_READY) {
            if (!spinning) {
                printk("%s: Spinning up disk...", name);
                memset(cmd, 0, sizeof(cmd));
                cmd[0] = 0x1b;
                cmd[1] = 1;
                cmd[4] = 1;
                probe_cmd(c, cmd, nullptr, 0, flags);
                spin_start = jiffies;
                spinning = true;
            }
            spin_unlock_irqrestore(&io_request_lock, flags);
            scsi_sleep(100);
            spin_lock_irqsave(&io_request_lock, flags);
            printk(".");
        }
    } while (result && spinning && long(jiffies - spin_start) < 10000);
    if (spinning)
        printk(result ? "not responding...\n" : "ready\n");

    for (int tries = 0; tries < 3; tries++) {
        memset(cmd, 0, sizeof(cmd));
        cmd[0] = 0x25;
        memset(buffer, 0, 8);
        probe_cmd(c, cmd, buffer, 8, flags);
        result = c->result;
        if (!result)
            break;
    }

    if (result) {
        printk("%s : READ CAPACITY failed.\n%s : status = %x, message = %02x, host = %d, driver = "
               "%02x \n",
               name, name, status_byte(result), msg_byte(result), host_byte(result),
               driver_byte(result));
        if (driver_byte(result) & DRIVER_HAS_SENSE)
            printk("%s : extended sense code = %1x \n", name, c->sense_buffer[2] & 0xf);
        else
            printk("%s : sense not available. \n", name);
        printk("%s : block size assumed to be 512 bytes, disk size 1GB.  \n", name);
        dk->capacity = 0x1fffff;
        dk->sector_size = 512;
        if (dev->removable && c->sense_buffer[2] == NOT_READY)
            dev->changed = 1;
    } else {
        dk->ready = 1;
        dk->capacity = 1 + (unsigned(buffer[0]) << 24 | unsigned(buffer[1]) << 16 |
                            unsigned(buffer[2]) << 8 | buffer[3]);
        dk->sector_size = unsigned(buffer[4]) << 24 | unsigned(buffer[5]) << 16 |
                          unsigned(buffer[6]) << 8 | buffer[7];
        if (dk->sector_size == 0) {
            dk->sector_size = 512;
            printk("%s : sector size 0 reported, assuming 512.\n", name);
        }
        unsigned ss = dk->sector_size;
        if (ss != 512 && ss != 1024 && ss != 2048 && ss != 4096 && ss != 256) {
            printk("%s : unsupported sector size %d.\n", name, ss);
            if (dev->removable) {
                dk->capacity = 0;
            } else {
                printk("scsi : deleting disk entry.\n");
                spin_unlock_irqrestore(&io_request_lock, flags);
                sd_detach(dev);
                spin_lock_irqsave(&io_request_lock, flags);
                dk->device = nullptr;
                wake_up(&dev->device_wait);
                scsi_release_command(c);
                scsi_free(buffer, 512);
                spin_unlock_irqrestore(&io_request_lock, flags);
                return d;
            }
        }
        if (dk->sector_size > 1024)
            set_disk_sizes(d, sd_blocksizes, int(dk->sector_size));
        if (dk->sector_size >= 256 && dk->sector_size <= 4096)
            set_disk_sizes(d, sd_hardsizes, int(dk->sector_size));
        unsigned mb = (dk->capacity / 1024) * dk->sector_size / 1024;
        unsigned m = (mb + 50) / 100;
        printk("SCSI device %s: hdwr sector= %d bytes. Sectors= %d [%d MB] [%d.%1d GB]\n", name,
               dk->sector_size, dk->capacity, mb, m / 10, m % 10);
        switch (dk->sector_size) {
        case 4096: dk->capacity <<= 3; break;
        case 2048: dk->capacity <<= 2; break;
        case 1024: dk->capacity <<= 1; break;
        case 256: dk->capacity >>= 1; break;
        default: break;
        }
    }

    dk->write_protected = 0;
    if (dev->removable && dk->ready) {
        memset(cmd, 0, sizeof(cmd));
        cmd[0] = MODE_SENSE;
        cmd[2] = 1;
        cmd[4] = 12;
        memset(buffer, 0, 12);
        probe_cmd(c, cmd, buffer, 12, flags);
        if (c->result) {
            printk("%s: test WP failed, assume Write Protected\n", name);
            dk->write_protected = 1;
        } else {
            dk->write_protected = (buffer[2] & 0x80) != 0;
            printk("%s: Write Protect is %s\n", name, dk->write_protected ? "on" : "off");
        }
    }
    wake_up(&dev->device_wait);
    scsi_release_command(c);
    dk->use_10_byte = 1;
    scsi_free(buffer, 512);
    spin_unlock_irqrestore(&io_request_lock, flags);
    return d;
}

// Drops every minor of disk d, highest first: its file systems' buffers
// and inodes, and its partition entries. A revalidation sets the soft block
// size back; a detach zeroes the sizes.
void forget_minors(int d, bool set_blocksize)
{
    int major = sd_group_major(d >> 4);
    for (int i = 15; i >= 0; i--) {
        int p = d * 16 + i;
        kdev_t dev = MKDEV(major, (d & 15) * 16 + i);
        super_block* sb = get_super(dev);
        sync_dev(dev);
        if (sb)
            invalidate_inodes(sb);
        invalidate_buffers(dev);
        sd[p].start_sect = 0;
        sd[p].nr_sects = 0;
        if (set_blocksize)
            sd_blocksizes[p] = rscsi_disks[d].sector_size == 2048 ? 2048 : 1024;
        else
            sd_sizes[p] = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The upper-driver operations.

namespace {

int sd_detect(Scsi_Device* d)
{
    if (d->type != TYPE_DISK && d->type != TYPE_MOD)
        return 0;
    char name[6];
    printk("Detected scsi %sdisk %s at scsi%d, channel %d, id %d, lun %d\n",
           d->removable ? "removable " : "", sd_devname(sd_template.dev_noticed++, name),
           d->host->host_no, d->channel, d->id, d->lun);
    return 1;
}

int sd_init()
{
    if (sd_template.dev_noticed == 0)
        return 0;
    if (!rscsi_disks) {
        int m = sd_template.dev_noticed + 40;
        sd_template.dev_max = u8(m > SD_MAX_DISKS ? SD_MAX_DISKS : m);
    }
    static bool registered;
    if (!registered) {
        for (int g = 0; g <= (sd_template.dev_max - 1) / 16; g++)
            if (register_blkdev(unsigned(sd_group_major(g)), "sd", &sd_fops)) {
                printk("Unable to get major %d for SCSI disk\n", sd_group_major(g));
                return 1;
            }
        registered = true;
    }
    if (rscsi_disks)
        return 0;
    int max = sd_template.dev_max;
    rscsi_disks = static_cast<Disk*>(scsi_init_malloc(unsigned(max) * sizeof(Disk), GFP_ATOMIC));
    memset(rscsi_disks, 0, unsigned(max) * sizeof(Disk));
    unsigned minors = unsigned(max) * 16;
    sd_sizes = static_cast<int*>(scsi_init_malloc(minors * sizeof(int), GFP_ATOMIC));
    memset(sd_sizes, 0, minors * sizeof(int));
    sd_blocksizes = static_cast<int*>(scsi_init_malloc(minors * sizeof(int), GFP_ATOMIC));
    sd_hardsizes = static_cast<int*>(scsi_init_malloc(minors * sizeof(int), GFP_ATOMIC));
    for (unsigned i = 0; i < minors; i++) {
        sd_blocksizes[i] = 1024;
        sd_hardsizes[i] = 512;
    }
    sd = static_cast<hd_struct*>(scsi_init_malloc(minors * sizeof(hd_struct), GFP_ATOMIC));
    memset(sd, 0, minors * sizeof(hd_struct));
    int n = groups();
    for (int g = 0; g < n; g++) {
        blksize_size[sd_group_major(g)] = sd_blocksizes + g * 256;
        hardsect_size[sd_group_major(g)] = sd_hardsizes + g * 256;
    }
    if (max <= 16)
        sd_gendisks = &sd_gendisk;
    else
        sd_gendisks = static_cast<gendisk*>(
            scsi_init_malloc(unsigned(n) * sizeof(gendisk), GFP_ATOMIC));
    for (int g = 0; g < n; g++) {
        gendisk* gd = &sd_gendisks[g];
        memset(gd, 0, sizeof(*gd));
        gd->major = sd_group_major(g);
        gd->major_name = "sd";
        gd->minor_shift = 4;
        gd->max_parts = 16;
        gd->max_drives = g == n - 1 ? max - 16 * g : 16;
        gd->init = sd_geninit;
        gd->part = sd + 256 * g;
        gd->sizes = sd_sizes + 256 * g;
        gd->private_data = rscsi_disks + 16 * g;
        gd->next = g + 1 < n ? &sd_gendisks[g + 1] : nullptr;
    }
    return 0;
}

void sd_finish()
{
    int n = groups();
    for (int g = 0; g < n; g++) {
        int major = sd_group_major(g);
        blk_dev[major].request_fn = do_sd_request;
        major_gendisk[major] = &sd_gendisks[g];
        if (g)
            blk_dev[major].queue = sd_get_queue;
    }
    bool listed = false;
    for (gendisk* gd = gendisk_head; gd; gd = gd->next)
        if (gd == sd_gendisks)
            listed = true;
    if (!listed) {
        sd_gendisks[n - 1].next = gendisk_head;
        gendisk_head = sd_gendisks;
    }
    for (int d = 0; d < sd_template.dev_max; d++) {
        Disk* dk = &rscsi_disks[d];
        if (!dk->device || dk->capacity)
            continue;
        if (scsi_loadable_module_flag && !dk->partitions_read) {
            sd_sizes[d * 16] = 0;
            revalidate_scsidisk(MKDEV(sd_group_major(d >> 4), (d & 15) << 4), 0);
        } else {
            sd_init_onedisk(d);
        }
        dk->partitions_read = 1;
    }
    for (int g = 0; g < n; g++) {
        Scsi_Device* first = rscsi_disks[16 * g].device;
        read_ahead[sd_group_major(g)] = first && first->host->sg_limit ? 120 : 4;
    }
}

int sd_attach(Scsi_Device* d)
{
    if (d->type != TYPE_DISK && d->type != TYPE_MOD)
        return 0;
    if (sd_template.nr_dev >= sd_template.dev_max) {
        d->attached--;
        return 1;
    }
    for (int i = 0; i < sd_template.dev_max; i++) {
        Disk* dk = &rscsi_disks[i];
        if (dk->device)
            continue;
        dk->device = d;
        d->request_fn = do_sd_request;
        dk->partitions_read = 0;
        sd_template.nr_dev++;
        sd_gendisks[i >> 4].nr_drives++;
        return 0;
    }
    panic("scsi_devices corrupt (sd)");
}

void sd_detach(Scsi_Device* d)
{
    for (int i = 0; i < sd_template.dev_max; i++) {
        Disk* dk = &rscsi_disks[i];
        if (dk->device != d)
            continue;
        forget_minors(i, false);
        dk->partitions_read = 0;
        dk->device = nullptr;
        dk->capacity = 0;
        d->attached--;
        sd_template.dev_noticed--;
        sd_template.nr_dev--;
        sd_gendisks[i >> 4].nr_drives--;
        return;
    }
}

}  // namespace

void sd_geninit(gendisk*)
{
    for (int d = 0; d < sd_template.dev_max; d++)
        if (rscsi_disks[d].device)
            sd[d << 4].nr_sects = long(rscsi_disks[d].capacity);
}

int revalidate_scsidisk(kdev_t dev, int maxusage)
{
    int d = sd_disk_index(dev);
    if (d >= sd_template.dev_max || !rscsi_disks[d].device)
        return -ENXIO;
    Scsi_Device* sdev = rscsi_disks[d].device;
    unsigned long flags;
    local_irq_save(flags);
    if (sdev->busy || sdev->access_count > maxusage) {
        local_irq_restore(flags);
        printk("Device busy for revalidation (usage=%d)\n", sdev->access_count);
        return -EBUSY;
    }
    sdev->busy = 1;
    local_irq_restore(flags);
    forget_minors(d, true);
    sd_init_onedisk(d);
    sd[d << 4].nr_sects = long(rscsi_disks[d].capacity);
    if (!rscsi_disks[d].device) {
        // Deleted by the probe; busy stays set, and waiting opens learn
        // that the disk has gone.
        wake_up(&sd_revalidate_wait);
        return -EBUSY;
    }
    resetup_one_dev(&sd_gendisks[d >> 4], d & 15);
    sdev->busy = 0;
    wake_up(&sd_revalidate_wait);
    return 0;
}

// ---------------------------------------------------------------------------
// File operations.

namespace {

int sd_open(inode* i, file* f)
{
    kdev_t rdev = i->i_rdev;
    int d = sd_disk_index(rdev);
    if (scsi_log(SCSI_LOG_HLQUEUE_SHIFT, 1))
        printk("target=%d, max=%d\n", d, sd_template.dev_max);
    if (d >= sd_template.dev_max || !rscsi_disks[d].device)
        return -ENXIO;
    Scsi_Device* dev = rscsi_disks[d].device;
    if (!scsi_block_when_processing_errors(dev) || !dev->online)
        return -ENXIO;
    // A revalidation sleeps in the probe: wait for it instead of spinning.
    while (dev->busy) {
        sleep_on(&sd_revalidate_wait);
        if (!rscsi_disks[d].device)
            return -ENXIO;
    }
    if (dev->removable) {
        check_disk_change(rdev);
        if (!rscsi_disks[d].ready)
            return -ENXIO;
        if (rscsi_disks[d].write_protected && f && (f->f_mode & 2))
            return -EROFS;
    }
    if (!dev->online || !sd_sizes[sd_part_index(rdev)])
        return -ENXIO;
    if (dev->removable && !dev->access_count)
        sd_ioctl(i, nullptr, SCSI_IOCTL_DOORLOCK, 0);
    dev->access_count++;
    if (dev->host->hostt->module)
        module_take_use(dev->host->hostt->module);
    if (sd_template.module)
        module_take_use(sd_template.module);
    return 0;
}

int sd_release(inode* i, file*)
{
    kdev_t rdev = i->i_rdev;
    int d = sd_disk_index(rdev);
    fsync_dev(rdev);
    Scsi_Device* dev = d < sd_template.dev_max ? rscsi_disks[d].device : nullptr;
    if (!dev)
        return 0;
    dev->access_count--;
    if (dev->removable && !dev->access_count)
        sd_ioctl(i, nullptr, SCSI_IOCTL_DOORUNLOCK, 0);
    if (dev->host->hostt->module)
        module_drop_use(dev->host->hostt->module);
    if (sd_template.module)
        module_drop_use(sd_template.module);
    return 0;
}

int check_scsidisk_media_change(kdev_t dev)
{
    int d = sd_disk_index(dev);
    if (d >= sd_template.dev_max || !rscsi_disks[d].device) {
        printk("SCSI disk request error: invalid device.\n");
        return 0;
    }
    Scsi_Device* sdev = rscsi_disks[d].device;
    if (!sdev->removable)
        return 0;
    inode in;
    memset(&in, 0, sizeof(in));
    in.i_rdev = dev;
    if (!sdev->online || sd_ioctl(&in, nullptr, SCSI_IOCTL_START_UNIT, 0)) {
        rscsi_disks[d].ready = 0;
        sdev->changed = 1;
        return 1;
    }
    rscsi_disks[d].ready = 1;
    int changed = sdev->changed;
    sdev->changed = 0;
    return changed;
}

bool admin() { return capable(CAP_SYS_ADMIN); }

int sd_ioctl(inode* i, file*, unsigned int cmd, unsigned long arg)
{
    kdev_t dev = i->i_rdev;
    int d = sd_disk_index(dev);
    int p = sd_part_index(dev);
    if (d >= sd_template.dev_max || !rscsi_disks[d].device)
        return -ENXIO;
    Scsi_Device* sdev = rscsi_disks[d].device;
    if (!scsi_block_when_processing_errors(sdev))
        return -ENODEV;
    void* uarg = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case HDIO_GETGEO: {
        if (!arg)
            return -EINVAL;
        if (!access_ok_write(uarg, sizeof(disk_geometry)))
            return -EFAULT;
        int geom[3] = {64, 32, int(rscsi_disks[d].capacity >> 11)};
        Scsi_Host_Driver* t = sdev->host->hostt;
        if (t->bios_geometry)
            t->bios_geometry(&rscsi_disks[d], dev, geom);
        else
            scsicam_bios_param(&rscsi_disks[d], dev, geom);
        disk_geometry g;
        g.heads = u8(geom[0]);
        g.sectors = u8(geom[1]);
        g.cylinders = u16(geom[2]);
        g.start = u32(sd[p].start_sect);
        return copy_to_user(uarg, &g, sizeof(g)) ? -EFAULT : 0;
    }
    case BLKGETSIZE:
        if (!arg)
            return -EINVAL;
        return put_user(long(sd[p].nr_sects), static_cast<long*>(uarg)) ? -EFAULT : 0;
    case BLKRASET:
    case BLKRAGET:
    case BLKFLSBUF:
        return scsi_block_ioctl(dev, cmd, arg);
    case BLKRRPART:
        if (!admin())
            return -EACCES;
        return revalidate_scsidisk(dev, 1);
    case BLKROSET: {
        if (!admin())
            return -EACCES;
        int ro;
        if (copy_from_user(&ro, uarg, sizeof(ro)))
            return -EFAULT;
        set_device_ro(dev, ro);
        return 0;
    }
    case BLKROGET:
        return put_user(is_read_only(dev) ? 1 : 0, static_cast<int*>(uarg));
    case BLKELVGET:
    case BLKELVSET:
        return blkelv_ioctl(dev, cmd, arg);
    case BLKSSZGET:
        return put_user(sd_blocksizes[p], static_cast<int*>(uarg));
    default:
        return scsi_ioctl(sdev, int(cmd), uarg);
    }
}

}  // namespace
