// The recovery ladder of a host whose commands have all failed or timed
// out: request sense, abort, bus device reset, bus reset, host reset, and
// at last taking units offline, each step followed by a test whether the
// affected commands can now be completed. Also the reset service upper
// drivers and ioctls call. Everything runs with io_request_lock held; every
// wait for a command and every sleep releases it.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/semaphore.h>
#include <asm/system.h>

EXPORT_SYMBOL(scsi_reset_provider);

namespace {

constexpr int SENSE_TIMEOUT = 1000;      // request sense and test unit ready
constexpr int BUS_RESET_SETTLE = 500;    // after a bus reset
constexpr int HOST_RESET_SETTLE = 1000;  // after a host reset
constexpr int SOFT_RESET_WAIT = 100;     // for a unit with the soft-reset option
// How many 1-second waits for a soft-reset unit before the step is given
// up for the next one: such a unit's timed-out command never leaves its
// state by itself, so the wait would otherwise never end.
constexpr int SOFT_RESET_WAITS = 5;

bool failed_or_timed_out(const Scsi_Cmnd* c)
{
    return c->state == CMD_FAILED || c->state == CMD_TIMEOUT;
}

void eh_done(Scsi_Cmnd* c)
{
    c->request.rq_status = RQ_CMD_DONE;
    c->owner = OWNER_ERROR_HANDLER;
    c->eh_state = SUCCESS;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("In eh_done %p result:%x\n", (void*)c, c->result);
    if (c->host->eh_action)
        up(c->host->eh_action);
}

void eh_times_out(Scsi_Cmnd* c)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    c->eh_state = CMD_TIMEOUT;
    c->owner = OWNER_ADAPTER;
    if (c->host->hostt->eh_abort)
        c->host->hostt->eh_abort(c);
    c->request.rq_status = RQ_CMD_DONE;
    c->owner = OWNER_ERROR_HANDLER;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("In scsi_eh_times_out %p\n", (void*)c);
    if (c->host->eh_action)
        up(c->host->eh_action);
    else
        printk("Missing scsi error handler thread\n");
    spin_unlock_irqrestore(&io_request_lock, flags);
}

// One send of an error-handler command, judged into eh_state.
void send_once(Scsi_Cmnd* c, int ticks)
{
    Scsi_Host* h = c->host;
    c->owner = OWNER_ADAPTER;
    if (!h->queue_limit) {
        c->result = h->hostt->command(c);
        c->eh_state = SUCCESS;
        return;
    }
    semaphore sem;
    sema_init(&sem, 0);
    c->eh_state = CMD_QUEUED;
    scsi_add_timer(c, ticks, eh_times_out);
    h->eh_action = &sem;
    c->request.rq_status = RQ_CMD_BUSY;
    h->hostt->queuecommand(c, eh_done);
    spin_unlock_irq(&io_request_lock);
    down(&sem);
    spin_lock_irq(&io_request_lock);
    h->eh_action = nullptr;
    scsi_delete_timer(c);
    if (c->eh_state == CMD_TIMEOUT)
        c->eh_state = FAILED;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("send_eh_cmnd: %p eh_state:%x\n", (void*)c, c->eh_state);
}

// Sends c and judges its answer. A judged retry is sent again, but no more
// often than the command's own tries allow.
int send_eh_cmnd(Scsi_Cmnd* c, int ticks)
{
    int tries = c->allowed > 0 ? c->allowed : 1;
    for (;;) {
        send_once(c, ticks);
        if (c->eh_state != SUCCESS)
            break;
        int r = scsi_eh_completed_normally(c);
        if (r == SUCCESS)
            return c->eh_state;
        if (r != NEEDS_RETRY || --tries <= 0)
            break;
    }
    c->eh_state = FAILED;
    return FAILED;
}

void restore_command(Scsi_Cmnd* c)
{
    memcpy(c->cmnd, c->data_cmnd, sizeof(c->cmnd));
    c->request_buffer = c->buffer;
    c->request_bufflen = c->bufflen;
    c->use_sg = c->old_use_sg;
    c->cmd_len = c->old_cmd_len;
}

// Request sense and test unit ready: fixed bytes, an answer buffer of our
// own, and the command's own bytes put back afterwards.
int fixed_command(Scsi_Cmnd* c, u8 opcode, const char* who)
{
    const u8 bytes[6] = {opcode, u8(c->lun << 5), 0, 0, u8(opcode == REQUEST_SENSE ? 255 : 0), 0};
    memcpy(c->cmnd, bytes, sizeof(bytes));
    u8 stack_area[256];
    u8* area = stack_area;
    if (c->host->hostt->isa_dma_only) {
        area = static_cast<u8*>(kmalloc(512, GFP_ATOMIC | GFP_DMA));
        if (!area) {
            printk("cannot allocate scsi_result in %s.\n", who);
            restore_command(c);
            return FAILED;
        }
    }
    memset(c->sense_buffer, 0, sizeof(c->sense_buffer));
    memset(area, 0, 256);
    c->request_buffer = area;
    c->request_bufflen = 256;
    c->use_sg = 0;
    c->cmd_len = scsi_command_size[(opcode >> 5) & 7];
    send_eh_cmnd(c, SENSE_TIMEOUT);
    if (!sense_valid(c))
        memcpy(c->sense_buffer, area, sizeof(c->sense_buffer));
    if (area != stack_area)
        kfree(area);
    restore_command(c);
    return c->eh_state;
}

int request_sense(Scsi_Cmnd* c) { return fixed_command(c, REQUEST_SENSE, "scsi_request_sense"); }
int test_unit_ready(Scsi_Cmnd* c) { return fixed_command(c, TEST_UNIT_READY, "scsi_test_unit_ready"); }

bool unit_is_ready(const Scsi_Cmnd* c)
{
    if (c->result && ((driver_byte(c->result) & DRIVER_HAS_SENSE) ||
                      status_byte(c->result) == CHECK_CONDITION) && sense_valid(c)) {
        int key = c->sense_buffer[2] & 0xf;
        if (key != NOT_READY && key != UNIT_ATTENTION && key != ILLEGAL_REQUEST)
            return false;
    }
    return true;
}

int retry_command(Scsi_Cmnd* c)
{
    restore_command(c);
    return send_eh_cmnd(c, c->timeout_per_command);
}

int try_abort(Scsi_Cmnd* c)
{
    Scsi_Host_Driver* t = c->host->hostt;
    if (!t->eh_abort)
        return FAILED;
    if (c->serial_number == 0)  // it completed meanwhile
        return SUCCESS;
    c->owner = OWNER_ADAPTER;
    return t->eh_abort(c) == SUCCESS ? SUCCESS : FAILED;
}

int try_device_reset(Scsi_Cmnd* c)
{
    Scsi_Host_Driver* t = c->host->hostt;
    if (!t->eh_device_reset)
        return FAILED;
    c->owner = OWNER_ADAPTER;
    return t->eh_device_reset(c) == SUCCESS ? SUCCESS : FAILED;
}

void mark_reset(Scsi_Host* h, int channel)
{
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        if (channel >= 0 && d->channel != channel)
            continue;
        d->was_reset = 1;
        d->expecting_cc_ua = 1;
    }
}

// Bus and host reset: the adapter's slot, then the settle time whatever
// the answer.
int try_reset(Scsi_Cmnd* c, bool whole_host)
{
    Scsi_Host_Driver* t = c->host->hostt;
    c->owner = OWNER_ADAPTER;
    c->serial_number_at_timeout = c->serial_number;
    int (*slot)(Scsi_Cmnd*) = whole_host ? t->eh_host_reset : t->eh_bus_reset;
    if (!slot)
        return FAILED;
    int r = slot(c) == SUCCESS ? SUCCESS : FAILED;
    scsi_sleep(whole_host ? HOST_RESET_SETTLE : BUS_RESET_SETTLE);
    if (r == SUCCESS)
        mark_reset(c->host, whole_host ? -1 : c->channel);
    return r;
}

struct ladder {
    Scsi_Host* h;
    Scsi_Cmnd* done;  // newest first, through bh_next
};

void finish(ladder& l, Scsi_Cmnd* c)
{
    l.h->failed_count--;
    c->state = CMD_BH_QUEUE;
    c->use_sg = c->old_use_sg;
    c->bh_next = l.done;
    l.done = c;
}

// Test unit ready, then the command again; finished when both work.
// Returns false when the unit answered but is not ready: the command stays
// for a later step.
bool test_and_retry(ladder& l, Scsi_Cmnd* c)
{
    if (test_unit_ready(c) != SUCCESS)
        return false;
    if (!unit_is_ready(c))
        return false;
    if (retry_command(c) == SUCCESS)
        finish(l, c);
    return true;
}

// After a reset that worked: every failed command on the channel (or the
// whole host) is tested and sent again; a unit that does not answer or
// fails the command again goes offline.
void after_reset(ladder& l, int channel)
{
    for (Scsi_Device* d = l.h->devices; d; d = d->next) {
        if (channel >= 0 && d->channel != channel)
            continue;
        for (Scsi_Cmnd* x = d->command_list; x; x = x->next) {
            if (!failed_or_timed_out(x))
                continue;
            if (test_unit_ready(x) == SUCCESS) {
                if (!unit_is_ready(x))
                    continue;
                if (retry_command(x) == SUCCESS) {
                    finish(l, x);
                    continue;
                }
            }
            d->online = 0;
            finish(l, x);
        }
    }
}

// Whether a timed-out command of a soft-reset unit is on the channel.
bool soft_reset_pending(Scsi_Host* h, int channel)
{
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        if (channel >= 0 && d->channel != channel)
            continue;
        for (Scsi_Cmnd* x = d->command_list; x; x = x->next)
            if (x->state == CMD_TIMEOUT && d->soft_reset)
                return true;
    }
    return false;
}

// Steps 9 and 11: bus reset per failed command, or host reset.
void reset_step(ladder& l, bool whole_host)
{
    int waits = 0;
    for (Scsi_Device* d = l.h->devices; d; d = d->next) {
    again:
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
            if (!failed_or_timed_out(c))
                continue;
            bool wait = whole_host ? d->soft_reset && c->state == CMD_TIMEOUT
                                   : soft_reset_pending(l.h, c->channel);
            if (wait) {
                if (whole_host && scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
                    printk("scsi_unjam_host: Unable to try hard host reset\n");
                if (++waits > SOFT_RESET_WAITS)
                    return;
                scsi_sleep(SOFT_RESET_WAIT);
                goto again;
            }
            if (whole_host && scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
                printk("scsi_unjam_host: Try hard host reset\n");
            if (try_reset(c, whole_host) == SUCCESS)
                after_reset(l, whole_host ? -1 : c->channel);
        }
    }
}

int count_work(Scsi_Host* h)
{
    int failed = 0, timed_out = 0, devices = 0;
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        bool any = false;
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
            if (c->state == CMD_FAILED) {
                failed++;
                any = true;
                if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
                    printk("Command to ID %d failed\n", c->target);
            } else if (c->state == CMD_TIMEOUT) {
                timed_out++;
                any = true;
                if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
                    printk("Command to ID %d timedout\n", c->target);
            }
        }
        devices += any;
    }
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 2))
        printk("Total of %d+%d commands on %d devices require eh work\n", failed, timed_out,
               devices);
    return failed + timed_out;
}

int run_ladder(ladder& l)
{
    Scsi_Host* h = l.h;
    for (Scsi_Device* d = h->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next)
            if (!failed_or_timed_out(c) && c->state != CMD_INITIALIZING && c->state != CMD_UNUSED &&
                scsi_log(SCSI_LOG_ERROR_SHIFT, 1))
                printk("Error handler prematurely woken - commands still active (%p %x %d)\n",
                       (void*)c, c->state, c->target);

    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("scsi_unjam_host: Checking to see if we need to request sense\n");
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
            if (c->state != CMD_FAILED || sense_valid(c))
                continue;
            if (scsi_log(SCSI_LOG_ERROR_SHIFT, 2))
                printk("scsi_unjam_host: Requesting sense for %d\n", c->target);
            if (request_sense(c) != SUCCESS)
                continue;
            if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3)) {
                printk("Sense requested for %p - result %x\n", (void*)c, c->result);
                print_sense("bh", c);
            }
            int r = scsi_decide_disposition(c);
            if (r == SUCCESS) {
                finish(l, c);
            } else if (r == NEEDS_RETRY) {
                if (retry_command(c) == SUCCESS)
                    finish(l, c);
                else
                    c->state = CMD_FAILED;
            }
        }
    }
    count_work(h);
    if (!h->failed_count)
        return 1;

    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("scsi_unjam_host: Checking to see if we want to try abort\n");
    for (Scsi_Device* d = h->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next)
            if (c->state == CMD_TIMEOUT && try_abort(c) == SUCCESS)
                test_and_retry(l, c);
    if (!h->failed_count)
        return 1;

    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("scsi_unjam_host: Checking to see if we want to try BDR\n");
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        Scsi_Cmnd* c = d->command_list;
        while (c && !failed_or_timed_out(c))
            c = c->next;
        if (c && try_device_reset(c) == SUCCESS)
            test_and_retry(l, c);
    }
    if (!h->failed_count)
        return 1;

    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("scsi_unjam_host: Try hard bus reset\n");
    reset_step(l, false);
    if (!h->failed_count)
        return 1;

    reset_step(l, true);
    if (!h->failed_count)
        return 1;

    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1))
        printk("scsi_unjam_host: Take device offline\n");
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
            if (!failed_or_timed_out(c))
                continue;
            d->online = 0;
            if (c->state == CMD_TIMEOUT)
                c->result |= DRIVER_TIMEOUT << 24;
            if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
                printk("Finishing command for device %d %x\n", d->id, c->result);
            finish(l, c);
        }
    }
    if (h->failed_count)
        panic("scsi_unjam_host: Miscount of number of failed commands.\n");
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("scsi_unjam_host: Returning\n");
    return 0;
}

}  // namespace

int scsi_eh_completed_normally(Scsi_Cmnd* c)
{
    int host = host_byte(c->result);
    if (host == DID_RESET) {
        if (c->flags & IS_RESETTING) {
            c->flags &= ~IS_RESETTING;
            return NEEDS_RETRY;
        }
        return scsi_check_sense(c);
    }
    if (host != DID_OK || msg_byte(c->result))
        return FAILED;
    if (scsi_status_good(status_byte(c->result)))
        return SUCCESS;
    if (status_byte(c->result) != CHECK_CONDITION)
        return FAILED;
    int r = scsi_check_sense(c);
    return r == NEEDS_RETRY ? FAILED : r;
}

int scsi_unjam_host(Scsi_Host* h)
{
    ladder l{h, nullptr};
    int r = run_ladder(l);
    h->in_recovery = 0;
    while (Scsi_Cmnd* c = l.done) {
        l.done = c->bh_next;
        c->bh_next = nullptr;
        scsi_done(c);
    }
    return r;
}

int scsi_reset_provider(Scsi_Device* d, int kind)
{
    static constexpr unsigned old_flags[4] = {
        0, RESET_SYNCHRONOUS, RESET_SYNCHRONOUS | RESET_SUGGEST_BUS,
        RESET_SYNCHRONOUS | RESET_SUGGEST_HOST};
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    int r = FAILED;
    if (c && kind >= 1 && kind <= 3) {
        if (kind == 1)
            r = try_device_reset(c);
        if (r != SUCCESS && kind <= 2)
            r = try_reset(c, false);
        if (r != SUCCESS)
            r = try_reset(c, true);
        if (r != SUCCESS)
            r = scsi_old_reset(c, old_flags[kind]) == 0 ? SUCCESS : FAILED;
    }
    if (c)
        scsi_release_command(c);
    spin_unlock_irqrestore(&io_request_lock, flags);
    return r;
}
