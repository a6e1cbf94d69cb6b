// The older completion scheme for adapters without the new error handling:
// scsi_old_done judges each result itself (redo, ask for sense, retry with
// a bus reset for the second half of the tries, or finish with a driver
// byte and a suggestion), and time-outs escalate from abort to ever harder
// resets through the adapter's old_abort and old_reset slots. Everything
// runs with io_request_lock held.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/system.h>

EXPORT_SYMBOL(scsi_mark_host_reset);

namespace {

// flags
constexpr unsigned WAS_RESET = 0x01, WAS_TIMEDOUT = 0x02, WAS_SENSE = 0x04,
                   ASKED_FOR_SENSE = 0x20, SYNC_RESET = 0x40;
// internal_timeout
constexpr u8 IN_ABORT = 0x01, IN_RESET = 0x02, IN_RESET2 = 0x04, IN_RESET3 = 0x08;
constexpr u8 RESET_BITS = IN_RESET | IN_RESET2 | IN_RESET3;

constexpr int ABORT_TIMEOUT = 50;
constexpr int RESET_TIMEOUT = 50;
constexpr int SENSE_TIMEOUT = 50;
constexpr unsigned long MIN_RESET_DELAY = 1500;
constexpr unsigned long MAX_RESET_DELAY = 2000;
// How long a wait for an abort or reset of the same command in progress
// may spin before the step gives up.
constexpr unsigned long BUSY_WAIT_LIMIT = 500;

// What scsi_old_done does next.
enum { FINISHED, REDO_CMD, REDO_OLDTO, RETRY_LIMITED, PENDING };

// Suggestions of the old sense check.
constexpr int REDO = 0, RETRY = 0x10, ABORT = 0x20, REMAP = 0x30, SENSE = 0x80, FINE = 0xff;

// Driver bytes the finished command carries.
constexpr int INVALID_ABORT = DRIVER_INVALID | SUGGEST_ABORT << 4;   // 0x25
constexpr int TIMEOUT_ABORT = DRIVER_TIMEOUT | SUGGEST_ABORT << 4;   // 0x26
constexpr int HARD_ABORT = DRIVER_HARD | SUGGEST_ABORT << 4;         // 0x27
constexpr int SENSE_ABORT = DRIVER_HAS_SENSE | SUGGEST_ABORT << 4;   // 0x28
constexpr int SENSE_RETRY = DRIVER_HAS_SENSE | SUGGEST_RETRY << 4;   // 0x18
constexpr int JUST_RETRY = SUGGEST_RETRY << 4;                       // 0x10
constexpr int ERROR_DIE = DRIVER_ERROR | SUGGEST_DIE << 4;           // 0x44
static_assert(INVALID_ABORT == 0x25 && TIMEOUT_ABORT == 0x26 && HARD_ABORT == 0x27 &&
              SENSE_ABORT == 0x28 && SENSE_RETRY == 0x18 && ERROR_DIE == 0x44);

void mark_device_reset(Scsi_Device* d)
{
    d->was_reset = 1;
    d->expecting_cc_ua = 1;
}

void mark_bus_reset(Scsi_Host* h, int channel)
{
    for (Scsi_Device* d = h->devices; d; d = d->next)
        if (d->channel == channel && d->command_list)
            mark_device_reset(d);
}

void old_request_sense(Scsi_Cmnd* c)
{
    c->flags |= WAS_SENSE | ASKED_FOR_SENSE;
    update_timeout(c, SENSE_TIMEOUT);
    const u8 bytes[6] = {REQUEST_SENSE, u8(c->lun << 5), 0, 0, 16, 0};
    memcpy(c->cmnd, bytes, sizeof(bytes));
    memset(c->sense_buffer, 0, sizeof(c->sense_buffer));
    c->request_buffer = c->sense_buffer;
    c->request_bufflen = sizeof(c->sense_buffer);
    c->use_sg = 0;
    c->cmd_len = 6;
    c->result = 0;
    scsi_dispatch_cmd(c);
}

// Spins with the lock released and interrupts on until the adapter clears
// the bit, for a bounded time; false when it never did.
bool wait_for_bit(Scsi_Cmnd* c, u8 bit)
{
    unsigned long until = jiffies + BUSY_WAIT_LIMIT;
    while (c->internal_timeout & bit) {
        if (long(jiffies - until) >= 0)
            return false;
        spin_unlock_irq(&io_request_lock);
        asm volatile("" ::: "memory");
        spin_lock_irq(&io_request_lock);
    }
    return true;
}

void reset_marks(Scsi_Cmnd* c, int answer)
{
    if (answer & SCSI_RESET_HOST_RESET)
        scsi_mark_host_reset(c->host);
    else if (answer & SCSI_RESET_BUS_RESET)
        mark_bus_reset(c->host, c->channel);
    else
        mark_device_reset(c->device);
}

void request_sense_all(Scsi_Cmnd* c, int answer)
{
    old_request_sense(c);
    for (Scsi_Device* d = c->host->devices; d; d = d->next) {
        if (!(answer & SCSI_RESET_HOST_RESET) && d->channel != c->channel)
            continue;
        for (Scsi_Cmnd* o = d->command_list; o; o = o->next)
            if (o != c && o->request.rq_status != RQ_INACTIVE)
                old_request_sense(o);
    }
}

int old_judge(Scsi_Cmnd* c, int r, int& driver);

}  // namespace

int check_sense(Scsi_Cmnd* c)
{
    if (!sense_valid(c))
        return c->flags & ASKED_FOR_SENSE ? RETRY : SENSE;
    c->flags &= ~ASKED_FOR_SENSE;
    if (c->sense_buffer[2] & 0xe0)
        return ABORT;
    switch (c->sense_buffer[2] & 0xf) {
    case NO_SENSE:
        return REDO;
    case RECOVERED_ERROR:
        return FINE;
    case NOT_READY:
    case UNIT_ATTENTION:
        if (c->device->expecting_cc_ua) {
            c->device->expecting_cc_ua = 0;
            return RETRY;
        }
        return ABORT;
    case MEDIUM_ERROR:
    case COPY_ABORTED:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
        return REMAP;
    case ABORTED_COMMAND:
        return RETRY;
    default:
        return ABORT;
    }
}

void scsi_mark_host_reset(Scsi_Host* h)
{
    for (Scsi_Device* d = h->devices; d; d = d->next)
        if (d->command_list)
            mark_device_reset(d);
}

int update_timeout(Scsi_Cmnd* c, int ticks)
{
    int left = 0;
    if (c->eh_timeout.function) {
        left = -scsi_delete_timer(c);
        if (left < 0)
            left = 0;
    }
    if (ticks)
        scsi_add_timer(c, ticks, scsi_old_times_out);
    return left;
}

namespace {

// What scsi_old_done does with a completion: the table of the old path.
// driver receives the driver byte a finished command carries.
int old_judge(Scsi_Cmnd* c, int r, int& driver)
{
    Scsi_Host* h = c->host;
    int status = status_byte(r);
    auto by_sense = [&](bool remap_retries, bool pending_sense) {
        switch (check_sense(c)) {
        case REMAP:
            if (remap_retries) {
                driver = SENSE_RETRY;
                return int(RETRY_LIMITED);
            }
            [[fallthrough]];
        case ABORT:
            driver = SENSE_ABORT;
            return int(FINISHED);
        case REDO:
            return int(REDO_OLDTO);
        case SENSE:
            if (pending_sense) {
                old_request_sense(c);
                return int(PENDING);
            }
            return int(REDO_OLDTO);
        case RETRY:
            driver = SENSE_RETRY;
            return int(RETRY_LIMITED);
        default:
            return int(FINISHED);
        }
    };
    driver = 0;
    switch (host_byte(r)) {
    case DID_OK:
        if (status && (c->flags & WAS_SENSE)) {
            c->flags &= ~WAS_SENSE;
            if (c->flags & WAS_RESET) {
                driver = HARD_ABORT;
                return FINISHED;
            }
            printk("scsi%d : channel %d target %d lun %d request sense failed, performing reset.\n",
                   h->host_no, c->channel, c->target, c->lun);
            scsi_reset(c, RESET_SYNCHRONOUS);
            return REDO_CMD;
        }
        if (msg_byte(r)) {
            // No rule for this on the old path; it ends as the new path's
            // FAILED would.
            driver = HARD_ABORT;
            return FINISHED;
        }
        switch (status) {
        case GOOD:
            if (c->flags & WAS_SENSE) {
                c->flags &= ~WAS_SENSE;
                return by_sense(false, false);
            }
            return FINISHED;
        case CHECK_CONDITION:
        case COMMAND_TERMINATED:
            return by_sense(false, true);
        case CONDITION_GOOD:
        case INTERMEDIATE_GOOD:
        case INTERMEDIATE_C_GOOD:
            return FINISHED;
        case BUSY:
        case QUEUE_FULL:
            return REDO_OLDTO;
        case RESERVATION_CONFLICT:
            printk("scsi%d (%d,%d,%d) : RESERVATION CONFLICT\n", h->host_no, c->channel,
                   c->device->id, c->device->lun);
            return FINISHED;
        default:
            printk("Internal error %s %d \nstatus byte = %d \n", __FILE__, __LINE__, status);
            return FINISHED;
        }
    case DID_NO_CONNECT:
        driver = HARD_ABORT;
        return FINISHED;
    case DID_BUS_BUSY:
    case DID_PARITY:
        return REDO_CMD;
    case DID_TIME_OUT:
        if (c->flags & WAS_TIMEDOUT) {
            driver = TIMEOUT_ABORT;
            if (c->cmnd[0] == TEST_UNIT_READY || c->cmnd[0] == INQUIRY)
                return FINISHED;
            return RETRY_LIMITED;
        }
        c->flags |= WAS_TIMEDOUT;
        c->internal_timeout &= u8(~IN_ABORT);
        return REDO_CMD;
    case DID_BAD_TARGET:
    case DID_ABORT:
        driver = INVALID_ABORT;
        return FINISHED;
    case DID_ERROR:
        if (msg_byte(r) == 0 && status == RESERVATION_CONFLICT) {
            printk("scsi%d (%d,%d,%d) : RESERVATION CONFLICT\n", h->host_no, c->channel,
                   c->device->id, c->device->lun);
            return FINISHED;
        }
        driver = HARD_ABORT;
        return RETRY_LIMITED;
    case DID_RESET:
        if (c->flags & IS_RESETTING) {
            c->flags &= ~IS_RESETTING;
            return REDO_CMD;
        }
        if (msg_byte(r) == 0 && status == CHECK_CONDITION)
            return by_sense(true, true);
        driver = JUST_RETRY;
        return REDO_CMD;
    default:
        driver = ERROR_DIE;
        return FINISHED;
    }
}

}  // namespace

void scsi_old_done(Scsi_Cmnd* c)
{
    Scsi_Host* h = c->host;
    int r = c->result;
    c->serial_number = 0;
    c->serial_number_at_timeout = 0;
    int oldto = update_timeout(c, 0);

    if (host_byte(r) == DID_ABORT && c->abort_reason)
        r = (r & ~(0xff << 16)) | c->abort_reason << 16;
    if (c->flags & SYNC_RESET) {
        printk("scsi%d: device driver called scsi_done() for a syncronous reset.\n", h->host_no);
        return;
    }
    if (c->flags & WAS_SENSE) {
        c->use_sg = c->old_use_sg;
        c->cmd_len = c->old_cmd_len;
    }

    int driver = 0;
    int step = old_judge(c, r, driver);
    if (step == RETRY_LIMITED) {
        if (++c->retries >= c->allowed) {
            step = FINISHED;
        } else {
            bool recent = h->resetting && long(jiffies - (h->last_reset + MIN_RESET_DELAY)) < 0;
            if (c->retries >= c->allowed / 2 && !recent && !(c->flags & WAS_RESET)) {
                printk("scsi%d channel %d : resetting for second half of retries.\n", h->host_no,
                       c->channel);
                scsi_reset(c, RESET_SYNCHRONOUS);
            }
            step = REDO_CMD;
        }
    }
    switch (step) {
    case PENDING:
        return;
    case REDO_OLDTO:
    case REDO_CMD:
        if (step == REDO_OLDTO)
            update_timeout(c, oldto);
        if (c->flags & WAS_SENSE) {
            old_request_sense(c);
            return;
        }
        memcpy(c->cmnd, c->data_cmnd, sizeof(c->cmnd));
        memset(c->sense_buffer, 0, sizeof(c->sense_buffer));
        c->request_buffer = c->buffer;
        c->request_bufflen = c->bufflen;
        c->use_sg = c->old_use_sg;
        c->cmd_len = c->old_cmd_len;
        c->result = 0;
        scsi_dispatch_cmd(c);
        return;
    default:
        break;
    }

    // Finished: only the host's busy count is kept on this path.
    h->busy_count--;
    if (h->block_next && h->busy_count == 0) {
        host_active = nullptr;
        unsigned m = MAJOR(c->request.rq_dev);
        if (!(m == 8 || m == 11 || (m >= 65 && m <= 71)))
            for (Scsi_Host* o = h->block_next; o != h; o = o->block_next)
                wake_up(&o->host_wait);
    }
    wake_up(&h->host_wait);
    c->result = (r & 0x00ffffff) | driver << 24;
    c->use_sg = c->old_use_sg;
    c->cmd_len = c->old_cmd_len;
    c->owner = OWNER_UPPER;
    c->state = CMD_FINISHED;
    c->done(c);
}

void scsi_old_times_out(Scsi_Cmnd* c)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    Scsi_Host* h = c->host;
    c->serial_number_at_timeout = c->serial_number;
    switch (c->internal_timeout & 0xf) {
    case 0:
        if (scsi_abort(c, DID_TIME_OUT) == 0)
            break;
        [[fallthrough]];
    case 1:
        printk("SCSI host %d abort (pid %ld) timed out - resetting\n", h->host_no, c->pid);
        if (scsi_reset(c, RESET_ASYNCHRONOUS) == 0)
            break;
        [[fallthrough]];
    case 2:
    case 3:
        printk("SCSI host %d channel %d reset (pid %ld) timed out - trying harder\n", h->host_no,
               c->channel, c->pid);
        c->internal_timeout = u8((c->internal_timeout & ~IN_RESET) | IN_RESET2);
        scsi_reset(c, RESET_ASYNCHRONOUS | RESET_SUGGEST_BUS);
        break;
    case 4:
    case 5:
        printk("SCSI host %d reset (pid %ld) timed out - trying to shake it loose\n", h->host_no,
               c->pid);
        c->internal_timeout = u8((c->internal_timeout & ~(IN_RESET | IN_RESET2)) | IN_RESET3);
        scsi_reset(c, RESET_ASYNCHRONOUS | RESET_SUGGEST_HOST);
        break;
    default:
        printk("SCSI host %d reset (pid %ld) timed out again -\n", h->host_no, c->pid);
        printk("probably an unrecoverable SCSI bus or device hang.\n");
        break;
    }
    spin_unlock_irqrestore(&io_request_lock, flags);
}

int scsi_abort(Scsi_Cmnd* c, int reason)
{
    Scsi_Host* h = c->host;
    for (;;) {
        if (c->serial_number != c->serial_number_at_timeout)
            return 0;
        if (!(c->internal_timeout & IN_ABORT))
            break;
        if (!wait_for_bit(c, IN_ABORT))
            return 1;
    }
    c->internal_timeout |= IN_ABORT;
    int oldto = update_timeout(c, ABORT_TIMEOUT);
    if ((c->flags & IS_RESETTING) && c->device->soft_reset)
        printk("Stale command on %d %d:%d appears to have died when the bus was reset\n",
               c->channel, c->target, c->lun);
    if (!h->busy_count) {
        c->internal_timeout &= u8(~IN_ABORT);
        update_timeout(c, oldto);
        return 0;
    }
    printk("scsi : aborting command due to timeout : pid %lu, scsi%d, channel %d, id %d, lun %d ",
           c->pid, h->host_no, c->channel, c->target, c->lun);
    print_command(c->cmnd);
    if (c->serial_number != c->serial_number_at_timeout)
        return 0;
    c->abort_reason = u16(reason);
    if (!h->hostt->old_abort) {
        c->internal_timeout &= u8(~IN_ABORT);
        return 1;
    }
    switch (h->hostt->old_abort(c) & 0xff) {
    case SCSI_ABORT_SNOOZE:
    case SCSI_ABORT_BUSY:
        if (reason != DID_TIME_OUT)
            return 0;
        c->internal_timeout &= u8(~IN_ABORT);
        if (c->flags & WAS_TIMEDOUT)
            return 1;
        c->flags |= WAS_TIMEDOUT;
        update_timeout(c, c->timeout_per_command);
        return 0;
    case SCSI_ABORT_SUCCESS:
        c->internal_timeout &= u8(~IN_ABORT);
        return 0;
    case SCSI_ABORT_PENDING:
        if (reason != DID_TIME_OUT)
            update_timeout(c, oldto);
        return 0;
    case SCSI_ABORT_NOT_RUNNING:
        c->internal_timeout &= u8(~IN_ABORT);
        update_timeout(c, 0);
        return 0;
    default:
        c->internal_timeout &= u8(~IN_ABORT);
        return 1;
    }
}

int scsi_reset(Scsi_Cmnd* c, unsigned int f)
{
    Scsi_Host* h = c->host;
    printk("SCSI bus is being reset for host %d channel %d.\n", h->host_no, c->channel);
    for (;;) {
        if ((f & RESET_ASYNCHRONOUS) && c->serial_number != c->serial_number_at_timeout)
            return 0;
        if (!(c->internal_timeout & IN_RESET))
            break;
        if (!wait_for_bit(c, IN_RESET))
            return 1;
    }
    c->internal_timeout |= IN_RESET;
    update_timeout(c, RESET_TIMEOUT);
    if (f & RESET_SYNCHRONOUS)
        c->flags |= SYNC_RESET;
    if (!h->hostt->old_reset) {
        c->flags &= ~SYNC_RESET;
        c->internal_timeout &= u8(~RESET_BITS);
        update_timeout(c, 0);
        return 1;
    }
    bool idle = h->busy_count == 0;
    if (!idle) {
        for (Scsi_Device* d = h->devices; d; d = d->next)
            for (Scsi_Cmnd* o = d->command_list; o; o = o->next)
                if (o->request.rq_status != RQ_INACTIVE)
                    o->flags |= WAS_RESET | IS_RESETTING;
    } else {
        if (!h->block_next)
            h->busy_count++;
        c->flags |= WAS_RESET | IS_RESETTING;
    }
    h->last_reset = jiffies;
    h->resetting = 1;
    int answer = h->hostt->old_reset(c, f);
    if (long(h->last_reset - jiffies) < 0 || long(h->last_reset - jiffies) > long(MAX_RESET_DELAY))
        h->last_reset = jiffies;
    if (idle && !h->block_next)
        h->busy_count--;
    if (f & RESET_SYNCHRONOUS)
        c->flags &= ~SYNC_RESET;

    switch (answer & 0xff) {
    case SCSI_RESET_SNOOZE:
        c->internal_timeout &= u8(~RESET_BITS);
        update_timeout(c, 0);
        return 1;
    case SCSI_RESET_PUNT:
        c->internal_timeout &= u8(~RESET_BITS);
        old_request_sense(c);
        return 0;
    case SCSI_RESET_SUCCESS:
        reset_marks(c, answer);
        c->internal_timeout &= u8(~RESET_BITS);
        return 0;
    case SCSI_RESET_PENDING:
        reset_marks(c, answer);
        return 0;
    case SCSI_RESET_WAKEUP:
        reset_marks(c, answer);
        c->internal_timeout &= u8(~RESET_BITS);
        request_sense_all(c, answer);
        return 0;
    case SCSI_RESET_NOT_RUNNING:
        return 0;
    default:
        return 1;
    }
}

int scsi_old_reset(Scsi_Cmnd* c, unsigned int f) { return scsi_reset(c, f); }
