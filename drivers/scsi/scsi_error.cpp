// The command timer, the wait for a host in recovery, the timed sleep of
// the error paths, and the per-host error-handler thread "scsi_eh_%d": it
// sleeps until every command at the adapter has failed or timed out, then
// runs the host's recovery (scsi_unjam_host, or the adapter's own
// strategy) under io_request_lock and restarts the host.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/fork.h>
#include <vemox/kernel.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/hardirq.h>
#include <asm/semaphore.h>
#include <asm/system.h>

EXPORT_SYMBOL(scsi_block_when_processing_errors);
EXPORT_SYMBOL(scsi_sleep);

namespace {

using timer_fn = void (*)(unsigned long);

void wake_sleeper(unsigned long data) { up(reinterpret_cast<semaphore*>(data)); }

}  // namespace

void scsi_add_timer(Scsi_Cmnd* c, int ticks, void (*fn)(Scsi_Cmnd*))
{
    if (c->eh_timeout.function)
        del_timer(&c->eh_timeout);
    c->eh_timeout.data = reinterpret_cast<unsigned long>(c);
    c->eh_timeout.expires = jiffies + ticks;
    // The timer hands its data word to the function: the block's address.
    c->eh_timeout.function = reinterpret_cast<timer_fn>(reinterpret_cast<void (*)()>(fn));
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("Adding timer for command %p at %d (%p)\n", (void*)c, ticks, (void*)fn);
    add_timer(&c->eh_timeout);
}

int scsi_delete_timer(Scsi_Cmnd* c)
{
    int elapsed = int(jiffies - c->eh_timeout.expires);
    del_timer(&c->eh_timeout);
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("Clearing timer for command %p\n", (void*)c);
    c->eh_timeout.data = 0;
    c->eh_timeout.function = nullptr;
    return elapsed;
}

void scsi_times_out(Scsi_Cmnd* c)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    Scsi_Host* h = c->host;
    c->serial_number_at_timeout = c->serial_number;
    c->eh_state = FAILED;
    c->state = CMD_TIMEOUT;
    c->owner = OWNER_ERROR_HANDLER;
    h->in_recovery = 1;
    h->failed_count++;
    if (scsi_log(SCSI_LOG_TIMEOUT_SHIFT, 3))
        printk("Command timed out active=%d busy=%d failed=%d\n", atomic_read(&h->active_count),
               h->busy_count, h->failed_count);
    if (h->busy_count == h->failed_count && h->eh_wait)
        up(h->eh_wait);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

int scsi_block_when_processing_errors(Scsi_Device* d)
{
    Scsi_Host* h = d->host;
    if (h->in_recovery) {
        waitqueue wait = {current, nullptr};
        add_wait_queue(&h->host_wait, &wait);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!h->in_recovery)
                break;
            if (in_interrupt())
                panic("scsi: trying to call schedule() in interrupt, file %s, line %d.\n",
                      __FILE__, __LINE__);
            schedule();
        }
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&h->host_wait, &wait);
    }
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("Open returning %d\n", d->online);
    return d->online;
}

void scsi_sleep(int ticks)
{
    semaphore sem;
    sema_init(&sem, 0);
    timer_list timer;
    init_timer(&timer);
    timer.data = reinterpret_cast<unsigned long>(&sem);
    timer.expires = jiffies + ticks;
    timer.function = wake_sleeper;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("Sleeping for timer tics %d\n", ticks);
    add_timer(&timer);
    spin_unlock_irq(&io_request_lock);
    down(&sem);
    spin_lock_irq(&io_request_lock);
    del_timer(&timer);
}

namespace {

void restart_host(Scsi_Host* h)
{
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
        printk("scsi_error: Waking up host to restart\n");
    wake_up(&h->host_wait);
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 5))
            printk("Calling request function to restart things...\n");
        if (d->request_fn)
            d->request_fn();
    }
}

}  // namespace

int scsi_error_handler(void* data)
{
    Scsi_Host* h = static_cast<Scsi_Host*>(data);
    semaphore sem;
    sema_init(&sem, 0);

    daemonize();
    spin_lock_irq(&current->sigmask_lock);
    current->blocked.sig[0] = ~(sigmask(SIGKILL) | sigmask(SIGINT) | sigmask(SIGTERM));
    current->blocked.sig[1] = ~0ul;
    recalc_sigpending(current);
    spin_unlock_irq(&current->sigmask_lock);
    snprintf(current->comm, sizeof(current->comm), "scsi_eh_%d", h->host_no);

    h->eh_wait = &sem;
    h->eh_task = current;
    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 3))
        printk("Wake up parent %d\n", h->eh_notify->count);
    up(h->eh_notify);

    for (;;) {
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1))
            printk("Error handler sleeping\n");
        if (down_interruptible(&sem) || signal_pending(current))
            break;
        if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1))
            printk("Error handler waking up\n");
        unsigned long flags;
        spin_lock_irqsave(&io_request_lock, flags);
        h->eh_active = 1;
        if (h->hostt->eh_strategy)
            h->hostt->eh_strategy(h);
        else
            scsi_unjam_host(h);
        h->eh_active = 0;
        restart_host(h);
        spin_unlock_irqrestore(&io_request_lock, flags);
    }

    if (scsi_log(SCSI_LOG_ERROR_SHIFT, 1))
        printk("Error handler exiting\n");
    h->eh_wait = nullptr;
    h->in_recovery = 0;
    h->eh_active = 0;
    h->eh_task = nullptr;
    if (h->eh_notify)
        up(h->eh_notify);
    return 0;
}
