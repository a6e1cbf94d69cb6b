// The block layer's request machinery: the per-major queues, the static
// pool of request records, the elevator that orders, merges and ages
// requests, plugging, the completion helpers of drivers, the read-only
// bits, the per-partition statistics and the start of the block drivers.
//
// Every queue, every request record, the free-record cursor and the
// hd_struct statistics are guarded by io_request_lock, always taken with
// local interrupts off. Drivers' request functions run inside it.
#include <vemox/blkdev.h>
#include <vemox/loop.h>
#include <vemox/fd.h>
#include <vemox/ide.h>
#include <vemox/capability.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <vemox/md.h>
#include <vemox/message_limit.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

extern "C" {
blk_queue blk_dev[MAX_BLKDEV];
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int* hardsect_size[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];
int* max_readahead[MAX_BLKDEV];
int* max_sectors[MAX_BLKDEV];
int* max_segments[MAX_BLKDEV];
unsigned long io_events[MAX_BLKDEV];
request all_requests[NR_REQUEST];
spinlock_t io_request_lock = SPIN_LOCK_UNLOCKED;
waitqueue* wait_for_request;

}

namespace {

// "major:minor" of a device, for messages.
char* devname(kdev_t dev, char* buf)
{
    sprintf(buf, "%02x:%02x", MAJOR(dev), MINOR(dev));
    return buf;
}

constexpr int MAX_SECTORS_DEFAULT = 128;
constexpr int MAX_SEGMENTS_DEFAULT = 128;
// Writes may only take records 0..84: the rest stay for reads.
constexpr int WRITE_SLOTS = NR_REQUEST * 2 / 3;

// One bit per device: 8 words of 32 minors per major.
u32 ro_bits[MAX_BLKDEV][8];

request* prev_found;  // (q) last record handed out
int prev_limit;       // (q) range of the previous search
int queue_ID;

// Drivers that keep the request they work on at the head of the queue.
bool busy_head_major(unsigned major)
{
    switch (major) {
    case 2: case 3: case 21: case 22: case 28: case 33: case 34:
    case 56: case 57: case 94: case 95:
        return true;
    }
    return false;
}

// Drivers that take requests off the queue when they start them.
bool handed_over_major(unsigned major)
{
    return major == 8 || major == 11 || (major >= 48 && major <= 55) ||
           (major >= 65 && major <= 79) || (major >= 104 && major <= 111);
}

// The queue head of a device. Caller holds io_request_lock.
request** queue_head(kdev_t dev)
{
    blk_queue* q = &blk_dev[MAJOR(dev)];
    return q->queue ? q->queue(dev) : &q->current_request;
}

int table_at(int* const* table, kdev_t dev, int dflt)
{
    int* t = table[MAJOR(dev)];
    return t ? t[MINOR(dev)] : dflt;
}

// Finds a free record among the first n. Caller holds io_request_lock.
request* get_request(int n, kdev_t dev)
{
    if (n <= 0)
        panic("get_request(%d): impossible!\n", n);
    request* limit = all_requests + n;
    if (limit != all_requests + prev_limit) {
        prev_limit = n;
        prev_found = all_requests;
    }
    request* req = prev_found;
    for (;;) {
        req = (req > all_requests ? req : limit) - 1;
        if (req->rq_status == RQ_INACTIVE)
            break;
        if (req == prev_found)
            return nullptr;
    }
    prev_found = req;
    req->rq_status = RQ_ACTIVE;
    req->rq_dev = dev;
    return req;
}

// Sleeps until a record is free, starting plugged queues meanwhile.
request* __get_request_wait(int n, kdev_t dev)
{
    waitqueue wait = {current, nullptr};
    request* req;
    add_wait_queue(&wait_for_request, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        unsigned long flags;
        spin_lock_irqsave(&io_request_lock, flags);
        req = get_request(n, dev);
        spin_unlock_irqrestore(&io_request_lock, flags);
        if (req)
            break;
        run_task_queue(&tq_disk);
        schedule();
    }
    remove_wait_queue(&wait_for_request, &wait);
    current->state = TASK_RUNNING;
    return req;
}

// Per-partition statistics. Caller holds io_request_lock. Both helpers run
// for every buffer a request gains, so they are folded into their callers.
[[gnu::always_inline]] inline void locate_hd_struct(request* req, hd_struct** whole, hd_struct** part)
{
    *whole = *part = nullptr;
    gendisk* gd = major_gendisk[MAJOR(req->rq_dev)];
    if (!gd || !gd->part)
        return;
    int minor = MINOR(req->rq_dev);
    int drive = minor >> gd->minor_shift;
    if (drive >= gd->max_drives)
        return;
    int whole_minor = drive << gd->minor_shift;
    *whole = &gd->part[whole_minor];
    if (whole_minor != minor)
        *part = &gd->part[minor];
}

[[gnu::always_inline]] inline void account_io_start(hd_struct* hd, request* req, int merge, int sectors)
{
    if (req->cmd == READ) {
        if (merge)
            hd->rmerge++;
        hd->rsect += sectors;
    } else if (req->cmd == WRITE) {
        if (merge)
            hd->wmerge++;
        hd->wsect += sectors;
    }
    if (!merge) {
        disk_round_stats(hd);
        hd->running++;
    }
}

void account_io_end(hd_struct* hd, request* req)
{
    unsigned long duration = jiffies - req->start_time;
    if (req->cmd == READ) {
        hd->ruse += duration;
        hd->rio++;
    } else if (req->cmd == WRITE) {
        hd->wuse += duration;
        hd->wio++;
    }
    disk_round_stats(hd);
    hd->running--;
}

// Counts a request in the four drive slots of the kernel statistics.
void drive_stat_acct(int cmd, unsigned long nr_sectors, kdev_t dev)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    unsigned index;
    if (major == 3 || major == 13)
        index = (minor & 64) >> 6;
    else if (major == 22)
        index = ((minor & 64) >> 6) + 2;
    else if (major == 8)
        index = minor >> 4;
    else if (major == 48)
        index = minor >> 3;
    else if (major >= 72 && major <= 79)
        index = minor >> 4;
    else
        return;
    if (index >= 4)
        return;
    kstat.dk_drive[index]++;
    if (cmd == READ) {
        kstat.dk_drive_rio[index]++;
        kstat.dk_drive_rblk[index] += nr_sectors;
    } else if (cmd == WRITE) {
        kstat.dk_drive_wio[index]++;
        kstat.dk_drive_wblk[index] += nr_sectors;
    } else {
        printk(KERN_ERR "drive_stat_acct: cmd not R/W?\n");
    }
}

// Clears a buffer's dirty bit now that its write is queued, and moves it
// off the dirty list.
void clear_dirty_and_refile(buffer_head* bh)
{
    if (test_and_clear_bit(BH_Dirty, &bh->b_state) && bh->b_list == BUF_DIRTY)
        refile_buffer(bh);
}

// Ages every request behind req by one.
void age_behind(request* req)
{
    for (request* r = req->next; r; r = r->next)
        r->elevator_latency--;
}

bool in_order(const request* a, const request* b)
{
    return unsigned(a->rq_dev) < unsigned(b->rq_dev) ||
           (a->rq_dev == b->rq_dev && a->sector < b->sector);
}

// Moves *req forward to the last request of the next `*lat` segments that
// has used up its latency budget. Returns true when one was found (the
// scan is starving) and takes the segments in front of it off *lat.
bool seek_to_not_starving_chunk(request** req, int* lat)
{
    request* tmp = *req;
    bool found = false;
    int pos = 0, last_pos = 0;
    int budget = *lat;
    while (tmp) {
        if (tmp->elevator_latency <= 0) {
            *req = tmp;
            found = true;
            last_pos = pos;
        }
        pos += int(tmp->nr_segments);
        if (last_pos >= budget)
            break;
        tmp = tmp->next;
    }
    *lat -= last_pos;
    return found;
}

// Fuses req with the request behind it when they became contiguous.
// Caller holds io_request_lock.
void attempt_merge(request* req, int max_sectors_, int max_segments_)
{
    request* next = req->next;
    if (!next || req->sector + req->nr_sectors != next->sector || next->sem ||
        req->cmd != next->cmd || req->rq_dev != next->rq_dev ||
        req->nr_sectors + next->nr_sectors > unsigned(max_sectors_))
        return;
    unsigned long total = req->nr_segments + next->nr_segments;
    if (req->bhtail->b_data + req->bhtail->b_size == next->bh->b_data)
        total--;
    if (total > unsigned(max_segments_))
        return;
    if (next->elevator_latency < req->elevator_latency)
        req->elevator_latency = next->elevator_latency;
    req->bhtail->b_reqnext = next->bh;
    req->bhtail = next->bhtail;
    req->nr_sectors += next->nr_sectors;
    req->nr_segments = total;
    next->rq_status = RQ_INACTIVE;
    req->next = next->next;
    wake_up(&wait_for_request);
    // next is withdrawn, not finished: it leaves the in-flight count.
    hd_struct *whole, *part;
    locate_hd_struct(req, &whole, &part);
    if (whole) {
        disk_round_stats(whole);
        whole->running--;
    }
    if (part) {
        disk_round_stats(part);
        part->running--;
    }
}

// Tries to put bh into a queued request from `req` on. Returns true when
// it merged. Caller holds io_request_lock.
bool elevator_merge(request* req, buffer_head* bh, int rw, int count, unsigned long sector,
                    int max_sectors_, int max_segments_, int latency)
{
    bool starving = seek_to_not_starving_chunk(&req, &latency);
    request* prev = nullptr;
    do {
        bool skip = req->sem || req->cmd != rw ||
                    req->nr_sectors + unsigned(count) > unsigned(max_sectors_) ||
                    req->rq_dev != bh->b_rdev;
        if (!skip && req->sector + req->nr_sectors == sector) {
            if (req->bhtail->b_data + req->bhtail->b_size != bh->b_data) {
                if (req->nr_segments >= unsigned(max_segments_))
                    return false;
                req->nr_segments++;
            }
            req->bhtail->b_reqnext = bh;
            req->bhtail = bh;
            req->nr_sectors += count;
            latency -= int(req->nr_segments);
            if (latency < req->elevator_latency)
                req->elevator_latency = latency;
            age_behind(req);
            attempt_merge(req, max_sectors_, max_segments_);
        } else if (!skip && req->sector - count == sector) {
            if (starving && !prev)
                return false;
            if (bh->b_data + bh->b_size != req->bh->b_data) {
                if (req->nr_segments >= unsigned(max_segments_))
                    return false;
                req->nr_segments++;
            }
            bh->b_reqnext = req->bh;
            req->bh = bh;
            req->buffer = bh->b_data;
            req->current_nr_sectors = count;
            req->sector = sector;
            req->nr_sectors += count;
            req->elevator_latency--;
            if (latency < req->elevator_latency)
                req->elevator_latency = latency;
            age_behind(req);
            if (prev)
                attempt_merge(prev, max_sectors_, max_segments_);
        } else {
            prev = req;
            latency -= int(req->nr_segments);
            continue;
        }
        req_new_io(req, 1, count);
        clear_dirty_and_refile(bh);
        return true;
    } while ((req = req->next) && latency >= 0);
    return false;
}

// Plugs an empty queue so that a burst of buffers merges before the driver
// starts. Caller holds io_request_lock.
void plug_device(blk_queue* q)
{
    if (!q->current_request)
        q->current_request = &q->plug;
    queue_task(&q->plug_tq, &tq_disk);
}

// Ends a buffer that needs no I/O, with its present up-to-date bit.
void end_buffer_now(buffer_head* bh) { bh->b_end_io(bh, test_bit(BH_Uptodate, &bh->b_state)); }

// Fails every buffer of an ll_rw_block call. A buffer already locked is
// under an I/O of its own, which will end it: ending it here as well would
// unlock it while the driver still has it, free to be handed back and
// reused before that I/O completes on it. It is left alone, as
// make_request leaves it.
void fail_all(int nr, buffer_head* bhs[])
{
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (!bh || test_and_set_bit(BH_Lock, &bh->b_state))
            continue;
        clear_bit(BH_Dirty, &bh->b_state);
        clear_bit(BH_Uptodate, &bh->b_state);
        bh->b_end_io(bh, 0);
    }
}

}  // namespace

extern "C" {

// Brings a minor's time sums up to date. Caller holds io_request_lock.
void disk_round_stats(hd_struct* hd)
{
    unsigned long now = jiffies;
    hd->aveq += (now - hd->last_queue_change) * hd->running;
    hd->last_queue_change = now;
    if (hd->running)
        hd->use += now - hd->last_idle_change;
    hd->last_idle_change = now;
}

void req_new_io(request* req, int merge, int sectors)
{
    hd_struct *whole, *part;
    locate_hd_struct(req, &whole, &part);
    if (whole)
        account_io_start(whole, req, merge, sectors);
    if (part)
        account_io_start(part, req, merge, sectors);
}

void req_finished_io(request* req)
{
    hd_struct *whole, *part;
    locate_hd_struct(req, &whole, &part);
    if (whole)
        account_io_end(whole, req);
    if (part)
        account_io_end(part, req);
}

int is_read_only(kdev_t dev)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    if (major >= unsigned(MAX_BLKDEV))
        return 0;
    return (ro_bits[major][minor >> 5] >> (minor & 31)) & 1;
}

void set_device_ro(kdev_t dev, int flag)
{
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    if (major >= unsigned(MAX_BLKDEV))
        return;
    if (flag)
        ro_bits[major][minor >> 5] |= 1u << (minor & 31);
    else
        ro_bits[major][minor >> 5] &= ~(1u << (minor & 31));
}

void unplug_device(void* data)
{
    blk_queue* q = static_cast<blk_queue*>(data);
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    if (q->current_request == &q->plug) {
        request* next = q->plug.next;
        q->current_request = next;
        if (next || q->queue) {
            q->plug.next = nullptr;
            q->request_fn();
        }
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void add_request(blk_queue* dev, request* req)
{
    unsigned major = MAJOR(req->rq_dev);
    drive_stat_acct(req->cmd, req->nr_sectors, req->rq_dev);
    req->start_time = jiffies;
    int lat = req->cmd == READ ? dev->elevator.read_latency : dev->elevator.write_latency;

    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    req_new_io(req, 0, int(req->nr_sectors));
    request** head = queue_head(req->rq_dev);
    if (req->bh)
        clear_dirty_and_refile(req->bh);

    if (!*head) {
        req->next = nullptr;
        req->elevator_latency = lat;
        *head = req;
        if (dev->current_request != &dev->plug)
            dev->request_fn();
        spin_unlock_irqrestore(&io_request_lock, flags);
        return;
    }

    request* s = *head;
    bool starving = seek_to_not_starving_chunk(&s, &lat);
    int budget = lat - int(s->nr_segments);
    request* t = s;
    enum { LINK_AFTER_T, HEAD_DECISION } where = LINK_AFTER_T;
    if (budget <= 0) {
        where = starving ? LINK_AFTER_T : HEAD_DECISION;
    } else {
        while (t->next) {
            bool ordered = in_order(t, t->next);
            bool after_t = in_order(t, req), before_next = in_order(req, t->next);
            if (ordered ? (after_t && before_next) : (after_t || before_next))
                break;
            t = t->next;
            budget -= int(t->nr_segments);
            if (budget <= 0) {
                t = s;
                budget = lat - int(s->nr_segments);
                where = starving ? LINK_AFTER_T : HEAD_DECISION;
                break;
            }
        }
    }
    if (where == HEAD_DECISION) {
        bool at_head;
        if (busy_head_major(major))
            at_head = s != dev->current_request;
        else
            at_head = handed_over_major(major);
        if (at_head) {
            budget = lat;
            req->next = s;
            *head = req;
        } else {
            req->next = s->next;
            s->next = req;
        }
    } else {
        req->next = t->next;
        t->next = req;
    }
    req->elevator_latency = budget;
    age_behind(req);
    if (handed_over_major(major))
        dev->request_fn();
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void make_request(int major, int rw, buffer_head* bh)
{
    int count = int(bh->b_size >> 9);
    unsigned long sector = bh->b_rsector;

    if (test_bit(BH_Lock, &bh->b_state))
        return;
    while (test_and_set_bit(BH_Lock, &bh->b_state))
        __wait_on_buffer(bh);
    if (!test_bit(BH_LowPrio, &bh->b_state))
        io_events[major]++;

    if (blk_size[major]) {
        // The device ends at 2 x size sectors: a buffer reaching past that
        // is refused, so that no sector behind a disk or partition is read
        // or written.
        unsigned long maxsector = 2ul * unsigned(blk_size[major][MINOR(bh->b_rdev)]);
        if (maxsector < unsigned(count) || maxsector - count < sector) {
            bh->b_state &= 1ul << BH_Lock;
            char name[8];
            printk(KERN_INFO "attempt to access beyond end of device\n");
            printk(KERN_INFO "%s: rw=%d, want=%d, limit=%d\n", devname(bh->b_rdev, name), rw,
                   int((sector + count) >> 1), blk_size[major][MINOR(bh->b_rdev)]);
            printk(KERN_INFO "dev %s blksize=%d blocknr=%ld sector=%ld size=%ld count=%d\n",
                   devname(bh->b_dev, name),
                   blksize_size[major] ? blksize_size[major][MINOR(bh->b_dev)] : 0,
                   long(bh->b_blocknr), long(bh->b_rsector), long(bh->b_size), int(bh->b_count));
            end_buffer_now(bh);
            return;
        }
    }

    bool rw_ahead = false;
    int slots;
    switch (rw) {
    case READA:
        rw_ahead = true;
        rw = READ;
        [[fallthrough]];
    case READ:
        if (test_bit(BH_Uptodate, &bh->b_state)) {
            end_buffer_now(bh);
            return;
        }
        kstat.pgpgin++;
        slots = NR_REQUEST;
        break;
    case WRITEA:
        rw_ahead = true;
        rw = WRITE;
        [[fallthrough]];
    case WRITE:
        if (!test_bit(BH_Dirty, &bh->b_state)) {
            end_buffer_now(bh);
            return;
        }
        kstat.pgpgout++;
        slots = WRITE_SLOTS;
        break;
    default:
        printk(KERN_ERR "make_request: bad block dev cmd, must be R/W/RA/WA\n");
        end_buffer_now(bh);
        return;
    }
    if (major == 7 || major == 43)
        slots /= 2;
    // A RAM disk keeps a write through a head that is not its cache's own
    // buffer only in blocks the cache holds: they are had here, where the
    // writer can still wait for memory.
    if (major == 1 && rw == WRITE)
        rd_ready_for_write(bh);

    int max_sec = table_at(max_sectors, bh->b_rdev, MAX_SECTORS_DEFAULT);
    int max_seg = table_at(max_segments, bh->b_rdev, MAX_SEGMENTS_DEFAULT);
    int latency = rw == READ ? blk_dev[major].elevator.read_latency
                             : blk_dev[major].elevator.write_latency;

    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    request** head = queue_head(bh->b_rdev);
    request* req = *head;
    if (!req) {
        if (major != 7 && major != 9 && major != 39 && major != 43)
            plug_device(&blk_dev[major]);
    } else {
        bool may_merge = true;
        if (busy_head_major(unsigned(major))) {
            if (req == blk_dev[major].current_request) {
                req = req->next;
                if (req)
                    latency -= int(req->nr_segments);
                else
                    may_merge = false;
            }
        } else if (!handed_over_major(unsigned(major))) {
            may_merge = false;
        }
        if (may_merge) {
            if (rw == WRITE) {
                for (request* r = req; r; r = r->next) {
                    if (r->cmd == READ) {
                        max_seg = blk_dev[major].elevator.max_write_segments;
                        break;
                    }
                }
            }
            if (elevator_merge(req, bh, rw, count, sector, max_sec, max_seg, latency)) {
                spin_unlock_irqrestore(&io_request_lock, flags);
                return;
            }
        }
    }

    req = get_request(slots, bh->b_rdev);
    spin_unlock_irqrestore(&io_request_lock, flags);
    if (!req) {
        if (rw_ahead) {
            end_buffer_now(bh);
            return;
        }
        req = __get_request_wait(slots, bh->b_rdev);
    }

    req->cmd = rw;
    req->errors = 0;
    req->sector = sector;
    req->nr_sectors = count;
    req->nr_segments = 1;
    req->current_nr_sectors = count;
    req->buffer = bh->b_data;
    req->sem = nullptr;
    req->bh = bh;
    req->bhtail = bh;
    req->next = nullptr;
    add_request(&blk_dev[major], req);
}

void ll_rw_block(int rw, int nr, buffer_head* bhs[])
{
    int first = 0;
    while (first < nr && !bhs[first])
        first++;
    if (first == nr)
        return;
    bhs += first;
    nr -= first;

    buffer_head* bh0 = bhs[0];
    unsigned major = MAJOR(bh0->b_dev);
    char name[8];
    if (major >= unsigned(MAX_BLKDEV) || !blk_dev[major].request_fn) {
        printk(KERN_ERR "ll_rw_block: Trying to read nonexistent block-device %s (%ld)\n",
               devname(bh0->b_dev, name), long(bh0->b_blocknr));
        fail_all(nr, bhs);
        return;
    }
    int correct_size = block_size_of(bh0->b_dev);

    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (!bh)
            continue;
        if (bh->b_size != unsigned(correct_size)) {
            printk(KERN_NOTICE "ll_rw_block: device %s: only %d-char blocks implemented (%lu)\n",
                   devname(bh0->b_dev, name), correct_size, bh->b_size);
            fail_all(nr, bhs);
            return;
        }
        bh->b_rdev = bh->b_dev;
        bh->b_rsector = bh->b_blocknr * (bh->b_size >> 9);
        if (MAJOR(bh->b_dev) == 9) {
            if (md_map(bh->b_dev, &bh->b_rdev, &bh->b_rsector, bh->b_size >> 9)) {
                printk(KERN_ERR "Bad md_map in ll_rw_block\n");
                fail_all(nr, bhs);
                return;
            }
        }
    }

    if ((rw == WRITE || rw == WRITEA) && is_read_only(bh0->b_dev)) {
        printk(KERN_NOTICE "Can't write to read-only device %s\n", devname(bh0->b_dev, name));
        fail_all(nr, bhs);
        return;
    }

    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (!bh)
            continue;
        set_bit(BH_Req, &bh->b_state);
        if (MAJOR(bh->b_dev) == 9)
            md_make_request(bh, rw);
        else
            make_request(int(MAJOR(bh->b_rdev)), rw, bh);
    }
}

namespace {

// A device that fails every request would print a line for each: the
// failures are limited per device (message_limit.h).
message_kind io_error_messages[4];
spinlock_t io_error_messages_lock = SPIN_LOCK_UNLOCKED;

void say_io_errors_suppressed(void*, const message_kind* kind)
{
    char dname[8];
    printk("end_request: %lu more I/O errors on dev %s suppressed\n", static_cast<unsigned long>(kind->suppressed),
           devname(kdev_t(kind->detail), dname));
}

bool io_error_report_allowed(kdev_t dev)
{
    unsigned long flags;
    spin_lock_irqsave(&io_error_messages_lock, flags);
    bool say = message_allowed(io_error_messages, 4, "I/O error", dev, long(jiffies / HZ),
                               say_io_errors_suppressed, nullptr);
    spin_unlock_irqrestore(&io_error_messages_lock, flags);
    return say;
}

}  // namespace

int end_that_request_first(request* req, int uptodate, const char* name)
{
    req->errors = 0;
    buffer_head* bh = req->bh;
    if (!uptodate) {
        char dname[8];
        if (io_error_report_allowed(req->rq_dev))
            printk("end_request: I/O error, dev %s (%s), sector %lu\n", devname(req->rq_dev, dname), name,
                   req->sector);
        if (bh) {
            unsigned long nsect = bh->b_size >> 9;
            req->nr_sectors = (req->nr_sectors - 1) & ~(nsect - 1);
            req->sector = (req->sector + nsect) & ~(nsect - 1);
        }
    }
    if (!bh)
        return 0;
    req->bh = bh->b_reqnext;
    bh->b_reqnext = nullptr;
    bh->b_end_io(bh, uptodate);
    bh = req->bh;
    if (!bh)
        return 0;
    req->current_nr_sectors = bh->b_size >> 9;
    if (req->nr_sectors < req->current_nr_sectors) {
        req->nr_sectors = req->current_nr_sectors;
        printk("end_request: buffer-list destroyed\n");
    }
    req->buffer = bh->b_data;
    return 1;
}

void end_that_request_last(request* req)
{
    req_finished_io(req);
    if (req->sem)
        up(req->sem);
    req->rq_status = RQ_INACTIVE;
    wake_up(&wait_for_request);
}

int blkelv_ioctl(kdev_t dev, unsigned long cmd, unsigned long arg)
{
    unsigned major = MAJOR(dev);
    if (major >= unsigned(MAX_BLKDEV))
        return -EINVAL;
    elevator* elv = &blk_dev[major].elevator;
    blkelv_ioctl_arg output;
    void* user = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case BLKELVGET:
        output.queue_ID = elv->queue_ID;
        output.read_latency = elv->read_latency;
        output.write_latency = elv->write_latency;
        output.max_write_segments = elv->max_write_segments;
        if (copy_to_user(user, &output, sizeof(output)))
            return -EFAULT;
        return 0;
    case BLKELVSET:
        // The settings hold for every device of the major: only the
        // administrator may change them.
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (copy_from_user(&output, user, sizeof(output)))
            return -EFAULT;
        if (output.read_latency < 0 || output.write_latency < 0 ||
            output.max_write_segments < 1)
            return -EINVAL;
        elv->read_latency = output.read_latency;
        elv->write_latency = output.write_latency;
        elv->max_write_segments = output.max_write_segments;
        return 0;
    }
    return -EINVAL;
}

int blk_dev_init()
{
    queue_ID = 0;
    for (int major = MAX_BLKDEV - 1; major >= 0; major--) {
        blk_queue* q = &blk_dev[major];
        q->request_fn = nullptr;
        q->queue = nullptr;
        q->current_request = nullptr;
        memset(&q->plug, 0, sizeof(q->plug));
        q->plug.rq_status = -1;
        q->plug.cmd = -1;
        q->plug.next = nullptr;
        q->plug_tq.next = nullptr;
        q->plug_tq.sync = 0;
        q->plug_tq.routine = unplug_device;
        q->plug_tq.data = q;
        q->elevator.read_latency = 128;
        q->elevator.write_latency = 8192;
        q->elevator.max_write_segments = 4;
        q->elevator.queue_ID = queue_ID++;
    }
    for (int i = 0; i < NR_REQUEST; i++)
        all_requests[i].rq_status = RQ_INACTIVE;
    prev_found = all_requests;
    prev_limit = 0;
    memset(ro_bits, 0, sizeof(ro_bits));
    memset(max_readahead, 0, sizeof(max_readahead));
    memset(max_sectors, 0, sizeof(max_sectors));
    rd_init();
#if CONFIG_BLK_DEV_LOOP
    loop_init();
#endif
    ide_init();
    floppy_init();
    md_init();
    return 0;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(blk_dev);
EXPORT_SYMBOL(blk_size);
EXPORT_SYMBOL(blksize_size);
EXPORT_SYMBOL(hardsect_size);
EXPORT_SYMBOL(read_ahead);
EXPORT_SYMBOL(max_readahead);
EXPORT_SYMBOL(max_sectors);
EXPORT_SYMBOL(max_segments);
EXPORT_SYMBOL(make_request);
EXPORT_SYMBOL(end_that_request_first);
EXPORT_SYMBOL(end_that_request_last);
}  // namespace
