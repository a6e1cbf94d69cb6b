// The completing half of a command on hosts with the new error handling:
// scsi_done queues a completed block for SCSI bottom half 10, which judges
// it (finish, retry, park on the host's mid-level queue, or hand it to the
// error handler), and the mid-level queue that holds blocks the adapter
// refused or the target answered with Queue Full until the next finish.
//
// Everything runs with io_request_lock held; the mid-level queue has two
// locks of its own, for appending and for draining.
#include <vemox/scsi.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/bitops.h>
#include <asm/semaphore.h>
#include <asm/softirq.h>
#include <asm/system.h>

namespace {

Scsi_Cmnd* bh_head;  // (q) completed blocks, oldest first
Scsi_Cmnd* bh_tail;

spinlock_t scsi_mlqueue_lock = SPIN_LOCK_UNLOCKED;
spinlock_t scsi_mlqueue_remove_lock = SPIN_LOCK_UNLOCKED;

int maybe_retry(Scsi_Cmnd* c)
{
    return ++c->retries < c->allowed ? NEEDS_RETRY : FAILED;
}

// The upper drivers of these majors wake the blocking ring themselves.
bool scsi_block_major(kdev_t dev)
{
    unsigned m = MAJOR(dev);
    return m == 8 || m == 11 || (m >= 65 && m <= 71);
}

}  // namespace

void scsi_done(Scsi_Cmnd* c)
{
    scsi_delete_timer(c);
    c->serial_number = 0;
    if (c->state == CMD_TIMEOUT) {
        // The timer fired first: the error handler owns it now.
        if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 1))
            printk("Ignoring completion of %p due to timeout status", (void*)c);
        return;
    }
    c->serial_number_at_timeout = 0;
    c->state = CMD_BH_QUEUE;
    c->owner = OWNER_BOTTOM_HALF;
    c->bh_next = nullptr;
    if (bh_tail)
        bh_tail->bh_next = c;
    else
        bh_head = c;
    bh_tail = c;
    mark_bh(SCSI_BH);
}

void scsi_bottom_half_handler()
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    for (;;) {
        Scsi_Cmnd* c = bh_head;
        bh_head = bh_tail = nullptr;
        if (!c)
            break;
        while (c) {
            Scsi_Cmnd* next = c->bh_next;
            Scsi_Host* h = c->host;
            switch (scsi_decide_disposition(c)) {
            case SUCCESS:
                if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 3))
                    printk("Command finished %d %d 0x%x\n", h->busy_count, h->failed_count,
                           c->result);
                scsi_finish_command(c);
                break;
            case NEEDS_RETRY:
                if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 3))
                    printk("Command needs retry %d %d 0x%x\n", h->busy_count, h->failed_count,
                           c->result);
                scsi_retry_command(c);
                break;
            case ADD_TO_MLQUEUE:
                scsi_mlqueue_insert(c, MLQUEUE_DEVICE_BUSY);
                break;
            default:
                if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 3)) {
                    printk("Command failed %p %x active=%d busy=%d failed=%d\n", (void*)c,
                           c->result, atomic_read(&h->active_count), h->busy_count,
                           h->failed_count);
                    if (status_byte(c->result) & CHECK_CONDITION)
                        print_sense("bh", c);
                }
                if (!h->eh_wait) {
                    scsi_finish_command(c);
                    break;
                }
                h->failed_count++;
                c->owner = OWNER_ERROR_HANDLER;
                c->state = CMD_FAILED;
                h->in_recovery = 1;
                if (h->busy_count == h->failed_count) {
                    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
                        printk("Waking error handler thread (%d)\n",
                               h->eh_wait->count);
                    up(h->eh_wait);
                }
                break;
            }
            c = next;
        }
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
}

void scsi_finish_command(Scsi_Cmnd* c)
{
    Scsi_Host* h = c->host;
    Scsi_Device* d = c->device;
    h->busy_count--;
    d->busy_count--;
    if (h->block_next && h->busy_count == 0) {
        host_active = nullptr;
        if (!scsi_block_major(c->request.rq_dev)) {
            for (Scsi_Host* o = h->block_next; o != h; o = o->block_next)
                wake_up(&o->host_wait);
        }
    }
    if (h->pending)
        scsi_mlqueue_finish(h, d);
    wake_up(&h->host_wait);
    if (sense_valid(c))
        c->result |= DRIVER_HAS_SENSE << 24;
    if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 3))
        printk("Notifying upper driver of completion for device %d %x\n", d->id, c->result);
    c->owner = OWNER_UPPER;
    c->state = CMD_FINISHED;
    c->use_sg = c->old_use_sg;
    c->done(c);
}

int scsi_retry_command(Scsi_Cmnd* c)
{
    memcpy(c->cmnd, c->data_cmnd, sizeof(c->cmnd));
    c->request_buffer = c->buffer;
    c->request_bufflen = c->bufflen;
    c->use_sg = c->old_use_sg;
    c->cmd_len = c->old_cmd_len;
    c->result = 0;
    memset(c->sense_buffer, 0, sizeof(c->sense_buffer));
    return scsi_dispatch_cmd(c);
}

int scsi_check_sense(Scsi_Cmnd* c)
{
    if (!sense_valid(c))
        return FAILED;
    if (c->sense_buffer[2] & 0xe0)
        return SUCCESS;
    switch (c->sense_buffer[2] & 0xf) {
    case MEDIUM_ERROR:
    case ABORTED_COMMAND:
        return NEEDS_RETRY;
    case NOT_READY:
    case UNIT_ATTENTION:
        if (c->device->expecting_cc_ua) {
            c->device->expecting_cc_ua = 0;
            return NEEDS_RETRY;
        }
        return SUCCESS;
    default:
        return SUCCESS;
    }
}

int scsi_decide_disposition(Scsi_Cmnd* c)
{
    if (!c->device->online) {
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
            printk("scsi_error: device offline - report as SUCCESS\n");
        return SUCCESS;
    }
    bool check_status = false;
    switch (host_byte(c->result)) {
    case DID_OK:
        check_status = true;
        break;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
    case DID_ABORT:
        return SUCCESS;
    case DID_BUS_BUSY:
    case DID_PARITY:
        return maybe_retry(c);
    case DID_TIME_OUT:
        return c->cmnd[0] == TEST_UNIT_READY || c->cmnd[0] == INQUIRY ? SUCCESS : FAILED;
    case DID_ERROR:
        if (msg_byte(c->result) == 0 && status_byte(c->result) == RESERVATION_CONFLICT) {
            check_status = true;
            break;
        }
        return maybe_retry(c);
    case DID_RESET:
        if (c->flags & IS_RESETTING) {
            c->flags &= ~IS_RESETTING;
            return maybe_retry(c);
        }
        return scsi_check_sense(c);
    case DID_BAD_INTR:
        return FAILED;
    case DID_PASSTHROUGH:
        c->result &= 0xff00ffff;
        return SUCCESS;
    case DID_SOFT_ERROR:
        return NEEDS_RETRY;
    default:
        return FAILED;
    }
    (void)check_status;

    if (msg_byte(c->result))
        return FAILED;
    if (scsi_status_good(status_byte(c->result)))
        return SUCCESS;
    switch (status_byte(c->result)) {
    case CHECK_CONDITION: {
        int r = scsi_check_sense(c);
        return r == NEEDS_RETRY ? maybe_retry(c) : r;
    }
    case BUSY:
        return maybe_retry(c);
    case RESERVATION_CONFLICT:
        printk("scsi%d (%d,%d,%d) : RESERVATION CONFLICT\n", c->host->host_no, c->channel,
               c->device->id, c->device->lun);
        return SUCCESS;
    case QUEUE_FULL:
        return ADD_TO_MLQUEUE;
    default:
        return FAILED;
    }
}

int scsi_mlqueue_insert(Scsi_Cmnd* c, int reason)
{
    Scsi_Host* h = c->host;
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 1))
        printk("Inserting command %p into mlqueue\n", (void*)c);
    scsi_delete_timer(c);
    if (reason == MLQUEUE_HOST_BUSY) {
        if (h->busy_count == 0) {
            // Whether the adapter takes it or refuses it, the block is
            // placed: a refusal has already parked it through the dispatch.
            // Parking it again here would link it into pending twice.
            scsi_retry_command(c);
            return 0;
        }
        h->host_blocked = 1;
        c->parked_for_host = 1;
    } else {
        if (c->device->busy_count == 0) {
            scsi_retry_command(c);
            return 0;
        }
        c->device->busy_count = 1;
        c->parked_for_device = 1;
    }
    c->state = CMD_ML_QUEUE;
    c->owner = OWNER_MID;
    c->bh_next = nullptr;
    if (!h->pending) {
        xchg_ptr(&h->pending, c);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&scsi_mlqueue_lock, flags);
        Scsi_Cmnd* p = h->pending;
        while (p->bh_next)
            p = p->bh_next;
        p->bh_next = c;
        spin_unlock_irqrestore(&scsi_mlqueue_lock, flags);
    }
    return 0;
}

int scsi_mlqueue_finish(Scsi_Host* h, Scsi_Device* d)
{
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 2))
        printk("scsi_mlqueue_finish starting\n");
    int reason = 0;
    if (h->host_blocked) {
        reason = MLQUEUE_HOST_BUSY;
        h->host_blocked = 0;
    }
    if (d->busy_count) {
        reason = MLQUEUE_DEVICE_BUSY;
        d->busy_count = 0;
    }
    unsigned long flags;
    spin_lock_irqsave(&scsi_mlqueue_remove_lock, flags);
    Scsi_Cmnd** link = &h->pending;
    while (Scsi_Cmnd* c = *link) {
        bool keep = false;
        if (reason == MLQUEUE_HOST_BUSY)
            keep = !c->parked_for_host || d->busy_count == 1;
        else if (reason == MLQUEUE_DEVICE_BUSY)
            keep = !c->parked_for_device || h->host_blocked;
        if (keep) {
            link = &c->bh_next;
            continue;
        }
        *link = c->bh_next;
        c->bh_next = nullptr;
        c->parked_for_host = 0;
        c->parked_for_device = 0;
        // The retry may park it again (at the tail) through the append lock.
        spin_unlock_irqrestore(&scsi_mlqueue_remove_lock, flags);
        int refused = scsi_retry_command(c);
        spin_lock_irqsave(&scsi_mlqueue_remove_lock, flags);
        if (refused) {
            if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 1))
                printk("Unable to remove command %p from mlqueue\n", (void*)c);
            break;
        }
        if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 1))
            printk("Removed command %p from mlqueue\n", (void*)c);
    }
    spin_unlock_irqrestore(&scsi_mlqueue_remove_lock, flags);
    if (scsi_log(SCSI_LOG_MLQUEUE_SHIFT, 2))
        printk("scsi_mlqueue_finish returning\n");
    return 0;
}
