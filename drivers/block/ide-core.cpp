// The IDE core: the interface slots and their defaults, the per-major
// request functions, the request loop that picks the next drive of a
// hardware group, the interrupt handler, the group timer (time-outs, lost
// interrupts, reset polls, sleeping drives), request completion and the
// data-port transfers.
//
// The lock is dropped around command starts and handlers, so whatever was
// decided before is checked again once it is retaken: a handler or command
// start may have installed a new handler meanwhile, and only a group with
// none is idle.
#include <vemox/ide.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/io.h>
#include <asm/system.h>
#include <asm/delay.h>
#include <vemox/export.h>

extern "C" {
ide_hwif ide_hwifs[MAX_HWIFS];
const u8 ide_hwif_to_major[MAX_HWIFS] = {3, 22, 33, 34, 56, 57};
int idebus_parameter;
int system_bus_speed;
}

namespace {

const u16 default_bases[MAX_HWIFS] = {0x1F0, 0x170, 0x1E8, 0x168, 0x1E0, 0x160};

// Signed tick difference: a after b.
inline bool after(unsigned long a, unsigned long b) { return long(b - a) < 0; }
inline bool before(unsigned long a, unsigned long b) { return long(a - b) < 0; }

inline unsigned long WAKEUP(const ide_drive* d) { return d->service_start + 2 * d->service_time; }

inline void unlock_enable()
{
    spin_unlock(&io_request_lock);
    __sti();
}
inline void disable_lock()
{
    __cli();
    spin_lock(&io_request_lock);
}

// The queue head of the drive's major is its plug record: plugged.
inline bool drive_is_plugged(const ide_drive* d)
{
    blk_queue* q = &blk_dev[d->hwif->major];
    return q->current_request == &q->plug;
}

// String transfers on the data port (no pause between units).
void ins16(u16 port, void* buf, unsigned n)
{
#ifdef VEMOX_HOST_TEST
    u16* p = static_cast<u16*>(buf);
    while (n--)
        *p++ = inw(port);
#else
    asm volatile("cld; rep insw" : "+D"(buf), "+c"(n) : "d"(port) : "memory");
#endif
}
void outs16(u16 port, const void* buf, unsigned n)
{
#ifdef VEMOX_HOST_TEST
    const u16* p = static_cast<const u16*>(buf);
    while (n--)
        outw(*p++, port);
#else
    asm volatile("cld; rep outsw" : "+S"(buf), "+c"(n) : "d"(port) : "memory");
#endif
}
void ins32(u16 port, void* buf, unsigned n)
{
#ifdef VEMOX_HOST_TEST
    u32* p = static_cast<u32*>(buf);
    while (n--)
        *p++ = inl(port);
#else
    asm volatile("cld; rep insl" : "+D"(buf), "+c"(n) : "d"(port) : "memory");
#endif
}
void outs32(u16 port, const void* buf, unsigned n)
{
#ifdef VEMOX_HOST_TEST
    const u32* p = static_cast<const u32*>(buf);
    while (n--)
        outl(*p++, port);
#else
    asm volatile("cld; rep outsl" : "+S"(buf), "+c"(n) : "d"(port) : "memory");
#endif
}

// One data-port transfer of wcount 32-bit units, either way: 32-bit string
// moves (after the VLB sync sequence when the drive asks for it), word by
// word with an I/O pause for a slow drive, or 16-bit string moves.
template <bool Out>
inline void transfer_data(ide_drive* drive, void* buffer, unsigned int wcount)
{
    u16 port = IDE_DATA_REG(drive);
    u8 io_32bit = drive->io_32bit;
    if (io_32bit) {
        unsigned long flags = 0;
        if (io_32bit & 2) {
            local_irq_save(flags);
            inb(IDE_NSECTOR_REG(drive));
            inb(IDE_NSECTOR_REG(drive));
            inb(IDE_NSECTOR_REG(drive));
        }
        if constexpr (Out)
            outs32(port, buffer, wcount);
        else
            ins32(port, buffer, wcount);
        if (io_32bit & 2)
            local_irq_restore(flags);
    } else if (drive->slow) {
        u16* p = static_cast<u16*>(buffer);
        for (unsigned i = 0; i < wcount * 2; i++) {
            if constexpr (Out)
                outw(p[i], port);
            else
                p[i] = inw(port);
            outb(0, 0x80);
        }
    } else if constexpr (Out) {
        outs16(port, buffer, wcount * 2);
    } else {
        ins16(port, buffer, wcount * 2);
    }
}

// Interrupts that came with no handler installed.
void unexpected_intr(int irq, ide_group* group)
{
    static unsigned long count, last_msgtime;
    ide_hwif* hwif = group->hwif;
    ide_hwif* h = hwif;
    do {
        if (h->irq == irq) {
            u8 stat = IN_BYTE(h->io_ports[IDE_STATUS_OFFSET]);
            if (!OK_STAT(stat, READY_STAT, BAD_STAT_BITS)) {
                ++count;
                if (after(jiffies, last_msgtime + HZ)) {
                    last_msgtime = jiffies;
                    printk("%s%s: unexpected interrupt, status=0x%02x, count=%ld\n", h->name,
                           h->next == hwif ? "" : "(?)", stat, count);
                }
            }
        }
        h = h->next;
    } while (h && h != hwif);
}

}  // namespace

u8 IN_BYTE(u16 port)
{
    u8 v = inb(port);
    outb(0, 0x80);
    return v;
}

void OUT_BYTE(u8 value, u16 port)
{
    outb(value, port);
    outb(0, 0x80);
}

extern "C" {

void init_hwif_data(unsigned index)
{
    ide_hwif* hwif = &ide_hwifs[index];
    memset(hwif, 0, sizeof(*hwif));
    hwif->index = u8(index);
    u16 base = index < unsigned(MAX_HWIFS) ? default_bases[index] : 0;
    if (base) {
        for (int i = 0; i < 8; i++)
            hwif->io_ports[i] = u16(base + i);
        hwif->io_ports[IDE_CONTROL_OFFSET] = u16(base + 0x206);
    }
    hwif->noprobe = !hwif->io_ports[IDE_DATA_OFFSET];
    hwif->major = ide_hwif_to_major[index];
    hwif->name[0] = 'i';
    hwif->name[1] = 'd';
    hwif->name[2] = 'e';
    hwif->name[3] = char('0' + index);
    for (unsigned unit = 0; unit < unsigned(MAX_DRIVES); unit++) {
        ide_drive* drive = &hwif->drives[unit];
        drive->media = ide_disk;
        drive->select = u8(0xA0 | unit << 4);
        drive->ctl = 0x08;
        drive->ready_stat = READY_STAT;
        drive->bad_wstat = BAD_W_STAT_BITS;
        drive->special = SPECIAL_SET_GEOMETRY | SPECIAL_RECALIBRATE;
        drive->name[0] = 'h';
        drive->name[1] = 'd';
        drive->name[2] = char('a' + index * MAX_DRIVES + unit);
        drive->hwif = hwif;
        init_waitqueue(&drive->wqueue);
    }
}

void init_ide_data()
{
    static int magic_cookie;
    if (magic_cookie)
        return;
    magic_cookie = 1;
    for (unsigned index = 0; index < unsigned(MAX_HWIFS); index++)
        init_hwif_data(index);
    idebus_parameter = 0;
    system_bus_speed = 0;
}

unsigned long current_capacity(ide_drive* drive)
{
    if (!drive->present || !drive->driver)
        return 0;
    return drive->driver->capacity(drive);
}

void ide_geninit(gendisk* gd)
{
    ide_hwif* hwif = static_cast<ide_hwif*>(gd->private_data);
    for (int unit = 0; unit < gd->nr_drives && unit < MAX_DRIVES; unit++) {
        ide_drive* drive = &hwif->drives[unit];
        if (!drive->part)
            continue;
        unsigned long cap = current_capacity(drive);
        drive->part[0].nr_sects = long(cap);
        if (!drive->present || (drive->media != ide_disk && drive->media != ide_floppy) ||
            !drive->driver || !cap)
            drive->part[0].start_sect = -1;
    }
}

ide_drive* get_info_ptr(kdev_t dev)
{
    unsigned major = MAJOR(dev);
    unsigned unit = MINOR(dev) >> PARTN_BITS;
    for (int h = 0; h < MAX_HWIFS; h++) {
        ide_hwif* hwif = &ide_hwifs[h];
        if (hwif->present && hwif->major == major) {
            if (unit < unsigned(MAX_DRIVES)) {
                ide_drive* drive = &hwif->drives[unit];
                if (drive->present)
                    return drive;
            }
            break;
        }
    }
    return nullptr;
}

request** ide_get_queue(kdev_t dev)
{
    ide_hwif* hwif = static_cast<ide_hwif*>(blk_dev[MAJOR(dev)].data);
    return &hwif->drives[(MINOR(dev) >> PARTN_BITS) & 1].queue;
}

void ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned long timeout,
                     ide_expiry_t expiry)
{
    ide_group* group = HWGROUP(drive);
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    if (group->handler)
        printk("%s: ide_set_handler: handler not null; old=%p, new=%p\n", drive->name,
               reinterpret_cast<void*>(group->handler), reinterpret_cast<void*>(handler));
    group->handler = handler;
    group->expiry_fn = expiry;
    // A pending timer would be linked twice.
    if (timer_pending(&group->timer))
        del_timer(&group->timer);
    group->timer.expires = jiffies + timeout;
    add_timer(&group->timer);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void ide_end_request(int uptodate, ide_group* group) { ide_end_request_sectors(uptodate, group, 1); }

void ide_end_request_sectors(int uptodate, ide_group* group, long sectors)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    request* rq = group->current_rq;
    ide_drive* drive = group->drive;
    while (rq && sectors > 0) {
        unsigned long n = rq->current_nr_sectors;
        sectors -= n ? long(n) : sectors;
        if (!end_that_request_first(rq, uptodate, drive->name)) {
            drive->queue = rq->next;
            blk_dev[drive->hwif->major].current_request = nullptr;
            group->current_rq = nullptr;
            end_that_request_last(rq);
            break;
        }
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void ide_stall_queue(ide_drive* drive, unsigned long timeout)
{
    if (timeout > WAIT_WORSTCASE)
        timeout = WAIT_WORSTCASE;
    drive->sleep = timeout + jiffies;
}

}  // extern "C"

ide_drive* choose_drive(ide_group* group)
{
    ide_drive* start = group->drive;
    if (!start)
        return nullptr;
    for (;;) {
        ide_drive* best = nullptr;
        ide_drive* drive = start;
        do {
            if (drive->queue && (!drive->sleep || !before(jiffies, drive->sleep)) &&
                !drive_is_plugged(drive)) {
                if (!best) {
                    best = drive;
                } else if (drive->sleep && (!best->sleep || before(drive->sleep, best->sleep))) {
                    best = drive;
                } else if (!drive->sleep && !best->sleep && before(WAKEUP(drive), WAKEUP(best))) {
                    best = drive;
                }
            }
            drive = drive->next;
        } while (drive && drive != start);
        if (best && best->nice1 && !best->sleep && best != group->drive && best->service_time > 2) {
            long t = long(WAKEUP(best) - jiffies);
            if (t >= 2) {
                bool stalled = false;
                for (ide_drive* d = best->next; d && d != best; d = d->next) {
                    if (d->sleep)
                        continue;
                    if (after(WAKEUP(d), jiffies - best->service_time) &&
                        before(WAKEUP(d), jiffies + t)) {
                        ide_stall_queue(best, min<unsigned long>(t, 20));
                        stalled = true;
                        break;
                    }
                }
                if (stalled)
                    continue;
            }
        }
        return best;
    }
}

extern "C" {

int start_request(ide_drive* drive)
{
    request* rq = drive->queue;
    unsigned minor = MINOR(rq->rq_dev);
    unsigned unit = minor >> PARTN_BITS;
    ide_hwif* hwif = drive->hwif;
    int startstop;

    if (unit >= unsigned(MAX_DRIVES)) {
        printk("%s: bad device number: %s\n", hwif->name, kdevname(rq->rq_dev));
        goto kill_rq;
    }
    {
        unsigned long block = rq->sector;
        unsigned long blockend = block + rq->nr_sectors;
        unsigned p = minor & PARTN_MASK;
        if (rq->cmd == READ || rq->cmd == WRITE) {
            if (blockend < block || blockend > (unsigned long)drive->part[p].nr_sects) {
                printk("%s%c: bad access: block=%ld, count=%ld\n", drive->name,
                       p ? char('0' + p) : ' ', long(block), long(rq->nr_sectors));
                goto kill_rq;
            }
            block += drive->part[p].start_sect + drive->sect0;
        }
        if (block == 0 && drive->remap_0_to_1)
            block = 1;
        if (hwif->selectproc)
            hwif->selectproc(drive);
        OUT_BYTE(drive->select, IDE_SELECT_REG(drive));
        if (ide_wait_stat(&startstop, drive, drive->ready_stat, BUSY_STAT | DRQ_STAT, WAIT_READY)) {
            printk("%s: drive not ready for command\n", drive->name);
            return startstop;
        }
        if (drive->special)
            return do_special(drive);
        if (rq->cmd == IDE_DRIVE_CMD)
            return execute_drive_cmd(drive, rq);
        if (drive->driver)
            return drive->driver->do_request(drive, rq, block);
        printk("%s: media type %d not supported\n", drive->name, drive->media);
    }
kill_rq:
    // Subdrivers that finish requests the common way leave the hook empty.
    if (drive->driver && drive->driver->end_request)
        drive->driver->end_request(0, HWGROUP(drive));
    else
        ide_end_request(0, HWGROUP(drive));
    return IDE_FINISHED;
}

void ide_do_request(ide_group* group, int masked_irq)
{
    while (!group->busy) {
        group->busy = 1;
        ide_drive* drive = choose_drive(group);
        if (!drive) {
            unsigned long sleep = 0;
            group->current_rq = nullptr;
            ide_drive* d = group->drive;
            if (d) {
                do {
                    blk_queue* q = &blk_dev[d->hwif->major];
                    if (q->current_request != &q->plug)
                        q->current_request = nullptr;
                    if (d->sleep && (!sleep || before(d->sleep, sleep)))
                        sleep = d->sleep;
                    d = d->next;
                } while (d && d != group->drive);
            }
            if (sleep) {
                if (before(sleep, jiffies + 2))
                    sleep = jiffies + 2;
                group->sleeping = 1;
                if (timer_pending(&group->timer))
                    printk("ide_set_handler: timer was already active\n");
                mod_timer(&group->timer, sleep);
            } else {
                group->busy = 0;
            }
            return;
        }
        ide_hwif* hwif = drive->hwif;
        if (group->hwif && group->hwif->sharing_irq && hwif != group->hwif && group->drive &&
            group->hwif->io_ports[IDE_CONTROL_OFFSET])
            OUT_BYTE(group->drive->ctl | 0x02, group->hwif->io_ports[IDE_CONTROL_OFFSET]);
        group->hwif = hwif;
        group->drive = drive;
        drive->sleep = 0;
        drive->service_start = jiffies;

        blk_queue* q = &blk_dev[hwif->major];
        if (q->current_request == &q->plug)
            printk("%s: Huh? nuking plugged queue\n", drive->name);
        q->current_request = group->current_rq = drive->queue;
        if (hwif->irq != masked_irq)
            disable_irq_nosync(unsigned(hwif->irq));
        unlock_enable();
        int startstop = start_request(drive);
        disable_lock();
        if (hwif->irq != masked_irq)
            enable_irq(unsigned(hwif->irq));
        // A command start that finished may still have left a handler (a
        // reset poll of an error path): the group is idle only without one.
        if (startstop == IDE_FINISHED && !group->handler)
            group->busy = 0;
    }
}

#define DO_IDE_REQUEST(n) \
    void do_ide##n##_request() { if (ide_hwifs[n].group) ide_do_request(ide_hwifs[n].group, 0); }
DO_IDE_REQUEST(0)
DO_IDE_REQUEST(1)
DO_IDE_REQUEST(2)
DO_IDE_REQUEST(3)
DO_IDE_REQUEST(4)
DO_IDE_REQUEST(5)
#undef DO_IDE_REQUEST

// Is the interrupt (or the time-out) the drive's: no longer busy, or its
// DMA engine says so.
static int drive_is_ready(ide_drive* drive)
{
    if (drive->waiting_for_dma && drive->hwif->dmaproc)
        return drive->hwif->dmaproc(8, drive);
    return !(GET_STAT(drive) & BUSY_STAT);
}

void ide_timer_expiry(unsigned long data)
{
    ide_group* group = reinterpret_cast<ide_group*>(data);
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    del_timer(&group->timer);
    ide_handler_t handler = group->handler;
    if (!handler) {
        if (group->sleeping) {
            group->sleeping = 0;
            group->busy = 0;
        }
    } else {
        ide_drive* drive = group->drive;
        if (!drive) {
            group->handler = nullptr;
            printk("ide_timer_expiry: hwgroup->drive was NULL\n");
        } else {
            if (!group->busy) {
                group->busy = 1;
                printk("%s: ide_timer_expiry: hwgroup->busy was 0 ??\n", drive->name);
            }
            if (group->expiry_fn) {
                unsigned long wait = group->expiry_fn(drive);
                if (wait) {
                    group->timer.expires = jiffies + wait;
                    add_timer(&group->timer);
                    spin_unlock_irqrestore(&io_request_lock, flags);
                    return;
                }
            }
            group->handler = nullptr;
            ide_hwif* hwif = drive->hwif;
            spin_unlock(&io_request_lock);
            disable_irq(unsigned(hwif->irq));
            __cli();
            int startstop;
            if (group->poll_deadline) {
                startstop = handler(drive);
            } else if (drive_is_ready(drive)) {
                printk("%s: lost interrupt\n", drive->name);
                startstop = handler(drive);
            } else {
                if (drive->waiting_for_dma) {
                    group->hwif->dmaproc(3, drive);
                    printk("%s: timeout waiting for DMA\n", drive->name);
                }
                startstop = ide_error(drive, "irq timeout", GET_STAT(drive));
            }
            drive->service_time = jiffies - drive->service_start;
            enable_irq(unsigned(hwif->irq));
            __cli();
            spin_lock(&io_request_lock);
            if (startstop == IDE_FINISHED && !group->handler)
                group->busy = 0;
        }
    }
    ide_do_request(group, 0);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void ide_intr(int irq, void* dev_id, register_frame*)
{
    ide_group* group = static_cast<ide_group*>(dev_id);
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    ide_hwif* hwif = group->hwif;
    ide_handler_t handler = group->handler;
    if (!handler || group->poll_deadline) {
        if (hwif) {
            if (!hwif->pci_vendor && !hwif->pci_device)
                unexpected_intr(irq, group);
            else
                IN_BYTE(hwif->io_ports[IDE_STATUS_OFFSET]);
        }
        spin_unlock_irqrestore(&io_request_lock, flags);
        return;
    }
    ide_drive* drive = group->drive;
    if (!drive || !drive_is_ready(drive)) {
        spin_unlock_irqrestore(&io_request_lock, flags);
        return;
    }
    if (!group->busy) {
        group->busy = 1;
        printk("%s: ide_intr: hwgroup->busy was 0 ??\n", drive->name);
    }
    group->handler = nullptr;
    del_timer(&group->timer);
    spin_unlock(&io_request_lock);
    if (drive->unmask)
        __sti();
    int startstop = handler(drive);
    __cli();
    spin_lock(&io_request_lock);
    drive->service_time = jiffies - drive->service_start;
    if (startstop == IDE_FINISHED) {
        if (!group->handler) {
            group->busy = 0;
            ide_do_request(group, hwif->irq);
        } else {
            printk("%s: ide_intr: huh? expected NULL handler on exit\n", drive->name);
        }
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void ide_input_data(ide_drive* drive, void* buffer, unsigned int wcount)
{
    transfer_data<false>(drive, buffer, wcount);
}

void ide_output_data(ide_drive* drive, void* buffer, unsigned int wcount)
{
    transfer_data<true>(drive, buffer, wcount);
}

void atapi_input_bytes(ide_drive* drive, void* buffer, unsigned int bytecount)
{
    ++bytecount;
    ide_input_data(drive, buffer, bytecount / 4);
    if ((bytecount & 0x03) >= 2)
        ins16(IDE_DATA_REG(drive), static_cast<u8*>(buffer) + (bytecount & ~0x03u), 1);
}

void atapi_output_bytes(ide_drive* drive, void* buffer, unsigned int bytecount)
{
    ++bytecount;
    ide_output_data(drive, buffer, bytecount / 4);
    if ((bytecount & 0x03) >= 2)
        outs16(IDE_DATA_REG(drive), static_cast<u8*>(buffer) + (bytecount & ~0x03u), 1);
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_hwifs);
EXPORT_SYMBOL(do_ide0_request);
EXPORT_SYMBOL(do_ide1_request);
EXPORT_SYMBOL(do_ide2_request);
EXPORT_SYMBOL(do_ide3_request);
EXPORT_SYMBOL(do_ide4_request);
EXPORT_SYMBOL(do_ide5_request);
EXPORT_SYMBOL(ide_get_queue);
EXPORT_SYMBOL(ide_set_handler);
EXPORT_SYMBOL(ide_end_request);
EXPORT_SYMBOL(ide_stall_queue);
EXPORT_SYMBOL(ide_intr);
EXPORT_SYMBOL(ide_timer_expiry);
EXPORT_SYMBOL(ide_input_data);
EXPORT_SYMBOL(ide_output_data);
EXPORT_SYMBOL(atapi_input_bytes);
EXPORT_SYMBOL(atapi_output_bytes);
EXPORT_SYMBOL(ide_geninit);
}  // namespace
