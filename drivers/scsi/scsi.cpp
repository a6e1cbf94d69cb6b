// The SCSI mid layer's sending half: taking a command block for a device,
// splitting a block request at the host's scatter-gather limit, sending the
// block to the adapter (after the settle delay that follows a bus reset),
// giving it back, and the ring of hosts that share one bus.
//
// Every function here runs with io_request_lock held (interrupts off);
// the two waits drop it and take it again, so callers re-check after them.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/semaphore.h>
#include <asm/system.h>

extern "C" {
const u8 scsi_command_size[8] = {6, 10, 10, 12, 12, 12, 10, 10};
Scsi_Host_Driver* scsi_hosts;
Scsi_Host* scsi_hostlist;
Scsi_Upper_Driver* scsi_devicelist;
int max_scsi_hosts;
int next_scsi_host;
Scsi_Host* host_active;
unsigned long scsi_pid;
int scsi_loadable_module_flag;
unsigned int scsi_logging_level;
}
unsigned long scsi_serial_counter;

EXPORT_SYMBOL(scsi_allocate_device);
EXPORT_SYMBOL(scsi_request_queueable);
EXPORT_SYMBOL(scsi_release_command);
EXPORT_SYMBOL(scsi_do_cmd);
EXPORT_SYMBOL(scsi_command_size);
EXPORT_SYMBOL(scsi_hostlist);
EXPORT_SYMBOL(scsi_hosts);
EXPORT_SYMBOL(scsi_devicelist);
EXPORT_SYMBOL(scsi_logging_level);

namespace {

constexpr int SETTLE_TICKS = 2 * HZ;

// Sleeps uninterruptibly on q while blocked(arg) holds, with
// io_request_lock dropped (interrupts on) around each sleep.
template <class Cond>
void wait_unlocked(waitqueue** q, Cond blocked)
{
    waitqueue wait = {current, nullptr};
    add_wait_queue(q, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!blocked())
            break;
        spin_unlock_irq(&io_request_lock);
        schedule();
        spin_lock_irq(&io_request_lock);
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(q, &wait);
}

// The free block of d, or null; *wait_for gets the block to wait for.
// On a single-LUN device a block in use on the same target and channel
// (any LUN) means none is free: one outstanding command per target.
Scsi_Cmnd* choose_free_block(Scsi_Device* d, Scsi_Cmnd** wait_for)
{
    Scsi_Cmnd* last = nullptr;
    if (!d->single_lun) {
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
            last = c;
            if (c->request.rq_status == RQ_INACTIVE) {
                *wait_for = c;
                return c;
            }
        }
        *wait_for = last;
        return nullptr;
    }
    Scsi_Cmnd* found = nullptr;
    for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
        if (c->target != d->id || c->channel != d->channel)
            continue;
        if (c->lun == d->lun)
            last = c;
        if (c->request.rq_status != RQ_INACTIVE) {
            found = nullptr;
            break;
        }
        if (!found && c->lun == d->lun)
            found = c;
    }
    *wait_for = last;
    return found;
}

// Copies req into c and takes from the queued request what fits under the
// host's scatter-gather limit. Returns true when the queued request was
// used up (it is then inactive and request waiters are woken).
bool take_request(Scsi_Cmnd* c, request* req)
{
    c->request = *req;
    Scsi_Host* h = c->host;
    if (req->nr_sectors && h->sg_limit) {
        buffer_head* bh = req->bh;
        int budget = h->sg_limit;
        for (;;) {
            buffer_head* nx = bh->b_reqnext;
            if (!nx || nx->b_data != bh->b_data + bh->b_size)
                budget--;
            unsigned long sects = bh->b_size >> 9;
            req->nr_sectors -= sects;
            req->sector += sects;
            if (budget == 0 || req->nr_sectors == 0)
                break;
            bh = nx;
        }
        if (req->nr_sectors && bh->b_reqnext) {
            // Split: the block serves up to bh, the queue keeps the rest.
            c->request.bhtail = bh;
            req->bh = bh->b_reqnext;
            bh->b_reqnext = nullptr;
            c->request.nr_sectors -= req->nr_sectors;
            req->current_nr_sectors = req->bh->b_size >> 9;
            req->buffer = req->bh->b_data;
            c->request.sem = nullptr;  // the waiter is told when the whole request is done
            return false;
        }
    }
    req->rq_status = RQ_INACTIVE;
    wake_up(&wait_for_request);
    return true;
}

void activate(Scsi_Cmnd* c, Scsi_Device* d)
{
    atomic_inc(&d->host->active_count);
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 5))
        printk("Activating command for device %d (%d)\n", c->target,
               atomic_read(&d->host->active_count));
    c->use_sg = 0;
    c->old_use_sg = 0;
    c->underflow = 0;
    c->transfersize = 0;
    c->cmd_len = 0;
    c->channel = d->channel;
    c->lun = d->lun;
    c->target = d->id;
    c->state = CMD_INITIALIZING;
    c->owner = OWNER_UPPER;
}

}  // namespace

bool scsi_host_blocked(Scsi_Host* h, Scsi_Device* d)
{
    if (h->block_next && host_active && host_active != h)
        return true;
    if (h->queue_limit && h->busy_count >= h->queue_limit)
        return true;
    if (h->host_blocked)
        return true;
    return d && d->device_blocked;
}

unsigned long scsi_next_serial()
{
    if (++scsi_serial_counter == 0)
        scsi_serial_counter = 1;
    return scsi_serial_counter;
}

Scsi_Cmnd* scsi_allocate_device(request** reqp, Scsi_Device* d, int wait)
{
    if (!d)
        panic("No device passed to scsi_allocate_device().\n");
    request* req = reqp ? *reqp : nullptr;
    kdev_t dev = 0;
    if (req) {
        if (req->rq_status == RQ_INACTIVE)
            return nullptr;
        dev = req->rq_dev;
    }
    Scsi_Host* h = d->host;
    if (in_interrupt() && scsi_host_blocked(h, d))
        return nullptr;
    for (;;) {
        Scsi_Cmnd* wait_for = nullptr;
        Scsi_Cmnd* c = choose_free_block(d, &wait_for);
        if (req && (req->rq_status == RQ_INACTIVE || req->rq_dev != dev))
            return nullptr;
        if (c) {
            if (req) {
                if (take_request(c, req))
                    *reqp = req->next;
            } else {
                c->request.rq_status = RQ_CMD_BUSY;
                c->request.sem = nullptr;
            }
            activate(c, d);
            return c;
        }
        if (!wait)
            return nullptr;
        if (!wait_for) {
            printk("Attempt to allocate device channel %d, target %d, lun %d\n", d->channel,
                   d->id, d->lun);
            panic("No device found in scsi_allocate_device\n");
        }
        if (wait_for->request.rq_status != RQ_INACTIVE)
            wait_unlocked(&d->device_wait, [wait_for] {
                return wait_for->request.rq_status != RQ_INACTIVE;
            });
    }
}

Scsi_Cmnd* scsi_request_queueable(request* req, Scsi_Device* d)
{
    if (!d)
        panic("No device passed to scsi_request_queueable().\n");
    if (req && req->rq_status == RQ_INACTIVE)
        panic("Inactive in scsi_request_queueable");
    Scsi_Cmnd* wait_for = nullptr;
    Scsi_Cmnd* c = choose_free_block(d, &wait_for);
    if (!c || scsi_host_blocked(d->host, d))
        return nullptr;
    if (req) {
        take_request(c, req);
    } else {
        c->request.rq_status = RQ_CMD_BUSY;
        c->request.sem = nullptr;
    }
    activate(c, d);
    return c;
}

void scsi_release_command(Scsi_Cmnd* c)
{
    Scsi_Host* h = c->host;
    c->request.rq_status = RQ_INACTIVE;
    c->state = CMD_UNUSED;
    c->owner = OWNER_NOBODY;
    atomic_dec(&h->active_count);
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 5))
        printk("Deactivating command for device %d (active=%d, failed=%d)\n", c->target,
               atomic_read(&h->active_count), h->failed_count);
    if (h->failed_count && scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("Error handler thread %d %d\n", h->in_recovery, h->eh_active);
    if (h->in_recovery && !h->eh_active && h->busy_count == h->failed_count && h->eh_wait) {
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
            printk("Waking error handler thread (%d)\n", h->eh_wait->count);
        up(h->eh_wait);
    }
    // A free block is what device_wait sleepers wait for.
    if (c->device)
        wake_up(&c->device->device_wait);
}

void scsi_do_cmd(Scsi_Cmnd* c, const void* cmnd, void* buffer, unsigned bufflen,
                 void (*done)(Scsi_Cmnd*), int timeout, int retries)
{
    Scsi_Host* h = c->host;
    c->owner = OWNER_MID;
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 4)) {
        printk("scsi_do_cmd (host = %d, channel = %d target = %d, buffer =%p, bufflen = %d, "
               "done = %p, timeout = %d, retries = %d)\ncommand : ",
               h ? h->host_no : -1, c->channel, c->target, buffer, bufflen, (void*)done, timeout,
               retries);
        for (int i = 0; i < 10; i++)
            printk("%02x  ", static_cast<const u8*>(cmnd)[i]);
        printk("\n");
    }
    if (!h)
        panic("Invalid or not present host.\n");
    c->pid = scsi_pid++;

    bool parked_in_interrupt = false;
    if (scsi_host_blocked(h, nullptr)) {
        if (in_interrupt()) {
            parked_in_interrupt = true;
        } else {
            wait_unlocked(&h->host_wait, [h] {
                if (in_interrupt())
                    panic("scsi: trying to call schedule() in interrupt, file %s, line %d.\n",
                          __FILE__, __LINE__);
                return scsi_host_blocked(h, nullptr);
            });
        }
    }
    if (h->block_next)
        host_active = h;
    h->busy_count++;
    c->device->busy_count++;

    memcpy(c->data_cmnd, cmnd, 12);
    memcpy(c->cmnd, cmnd, 12);
    c->reset_chain = nullptr;
    c->serial_number = 0;
    c->serial_number_at_timeout = 0;
    c->flags = 0;
    c->retries = 0;
    memset(c->sense_buffer, 0, sizeof(c->sense_buffer));
    c->internal_timeout = 0;
    c->abort_reason = 0;
    c->result = 0;
    c->bufflen = c->request_bufflen = bufflen;
    c->buffer = c->request_buffer = buffer;
    c->allowed = retries;
    c->done = done;
    c->timeout_per_command = timeout;
    c->old_use_sg = c->use_sg;
    if (c->cmd_len == 0)
        c->cmd_len = scsi_command_size[(c->cmnd[0] >> 5) & 7];
    c->old_cmd_len = c->cmd_len;

    if (parked_in_interrupt && h->hostt->new_error_handling) {
        c->serial_number = scsi_next_serial();
        scsi_mlqueue_insert(c, MLQUEUE_HOST_BUSY);
    } else {
        scsi_dispatch_cmd(c);
    }
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3))
        printk("Leaving scsi_do_cmd()\n");
}

int scsi_dispatch_cmd(Scsi_Cmnd* c)
{
    Scsi_Host* h = c->host;
    Scsi_Host_Driver* t = h->hostt;
    c->serial_number = scsi_next_serial();

    if (h->resetting && long(jiffies - (h->last_reset + SETTLE_TICKS)) < 0) {
        // The bus settles for two seconds after a reset. This busy-waits
        // even in interrupt context; nothing else guards it.
        long left = long(h->last_reset + SETTLE_TICKS - jiffies);
        spin_unlock(&io_request_lock);
        __sti();
        while (left-- > 0)
            udelay(10000);
        h->resetting = 0;
        __cli();
        spin_lock(&io_request_lock);
    }

    scsi_add_timer(c, c->timeout_per_command,
                   t->new_error_handling ? scsi_times_out : scsi_old_times_out);
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3))
        printk("internal_cmnd (host = %d, channel = %d, target = %d, command = %p, buffer = %p, "
               "\nbufflen = %d, done = %p)\n",
               h->host_no, c->channel, c->target, c->cmnd, c->buffer, c->bufflen,
               (void*)c->done);
    c->state = CMD_QUEUED;
    c->owner = OWNER_ADAPTER;

    int rtn = 0;
    if (h->queue_limit) {
        if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3))
            printk("queuecommand : routine at %p\n", (void*)t->queuecommand);
        if (t->new_error_handling) {
            rtn = t->queuecommand(c, scsi_done);
            if (rtn)
                scsi_mlqueue_insert(c, MLQUEUE_HOST_BUSY);
        } else {
            t->queuecommand(c, scsi_old_done);
        }
    } else {
        if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3))
            printk("command() :  routine at %p\n", (void*)t->command);
        c->result = t->command(c);
        if (t->new_error_handling)
            scsi_done(c);
        else
            scsi_old_done(c);
    }
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 3))
        printk("leaving internal_cmnd()\n");
    return rtn;
}

void scsi_make_blocked_list()
{
    constexpr int MAX_RING = 128;
    Scsi_Host* ring[MAX_RING];
    int n = 0;
    host_active = nullptr;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        h->block_next = nullptr;
        if (h->wish_block && n < MAX_RING)
            ring[n++] = h;
    }
    if (n < 2)
        return;
    for (int i = 0; i < n; i++) {
        ring[i]->block_next = ring[(i + 1) % n];
        printk("scsi%d : added to blocked host list.\n", ring[i]->host_no);
    }
}
