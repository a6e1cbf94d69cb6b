// Power management through the firmware's 32-bit protected-mode interface:
// a once-a-second poll for power events, their dispatch to kernel callbacks
// and to the readers of /dev/apm (who may agree, veto or delay), standby and
// suspend, the power-off hook and /proc/apm.
//
// Locking: everything runs in the timer bottom half or in process context
// under the big kernel lock; firmware calls run with local interrupts off.
// On more than one processor the driver stays off, except for power-off.
#include "apm_internal.h"
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/miscdevice.h>
#include <vemox/mm.h>
#include <vemox/poll.h>
#include <vemox/proc_fs.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/sysrq.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/smp.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include <vemox/export.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


namespace apm {

const char driver_version[] = "1.13";

int debug;
int apm_disabled;
int power_off_enabled;

const char* const apm_event_name[] = {
    "system standby", "system suspend",   "normal resume", "critical resume",       "low battery",
    "power status change", "update time", "critical suspend", "user standby", "user suspend",
    "system standby resume", "capabilities change",
};

struct lookup_t {
    int key;
    const char* msg;
};
const lookup_t error_table[] = {
    {APM_DISABLED, "Power management disabled"},
    {APM_CONNECTED, "Real mode interface already connected"},
    {APM_NOT_CONNECTED, "Interface not connected"},
    {APM_16_CONNECTED, "16 bit interface already connected"},
    {APM_32_CONNECTED, "32 bit interface already connected"},
    {APM_32_UNSUPPORTED, "32 bit interface not supported"},
    {APM_BAD_DEVICE, "Unrecognized device ID"},
    {APM_BAD_PARAM, "Parameter out of range"},
    {APM_NOT_ENGAGED, "Interface not engaged"},
    {APM_BAD_FUNCTION, "Function not supported"},
    {APM_RESUME_DISABLED, "Resume timer disabled"},
    {APM_BAD_STATE, "Unable to enter requested state"},
    {APM_NO_ERROR, "BIOS did not set a return code"},
    {APM_NOT_PRESENT, "No APM present"},
};

void apm_error(const char* str, int err)
{
    for (const lookup_t& e : error_table) {
        if (e.key == err) {
            printk(KERN_NOTICE "apm: %s: %s\n", str, e.msg);
            return;
        }
    }
    printk(KERN_NOTICE "apm: %s: unknown error code %#2.2x\n", str, err);
}

const char* event_name(unsigned event)
{
    return event >= 1 && event <= 12 ? apm_event_name[event - 1] : nullptr;
}

// "apm=": comma-separated words; "off", "on", "debug", "power-off", the
// last two negated by a leading "no-". Only the leading characters count.
void parse_options(char* str)
{
    while (str && *str) {
        int invert = strncmp(str, "no-", 3) == 0;
        if (invert)
            str += 3;
        if (strncmp(str, "off", 3) == 0)
            apm_disabled = 1;
        if (strncmp(str, "on", 2) == 0)
            apm_disabled = 0;
        if (strncmp(str, "debug", 5) == 0)
            debug = !invert;
        if (strncmp(str, "power-off", 9) == 0)
            power_off_enabled = !invert;
        while (*str && *str != ',')
            str++;
        if (*str == ',') {
            str++;
            while (*str == ' ' || *str == '\t')
                str++;
        }
    }
}

// ---------------------------------------------------------------------------
// Openers and their event rings.

apm_open_record* user_list;
int suspends_pending;
int standbys_pending;
int waiting_for_resume;
waitqueue* apm_waitqueue;
waitqueue* apm_suspend_waitqueue;

struct callback_list_t {
    int (*callback)(unsigned int);
    callback_list_t* next;
};
callback_list_t* callback_list;

bool queue_empty(const apm_open_record* as) { return as->event_head == as->event_tail; }

u16 get_queued_event(apm_open_record* as)
{
    as->event_tail = (as->event_tail + 1) % APM_MAX_EVENTS;
    return as->events[as->event_tail];
}

void queue_event(u16 event, apm_open_record* sender)
{
    static bool notified;
    for (apm_open_record* as = user_list; as; as = as->next) {
        if (as == sender)
            continue;
        as->event_head = (as->event_head + 1) % APM_MAX_EVENTS;
        if (as->event_head == as->event_tail) {
            if (!notified) {
                notified = true;
                printk(KERN_ERR "apm: an event queue overflowed\n");
            }
            as->event_tail = (as->event_tail + 1) % APM_MAX_EVENTS;
        }
        as->events[as->event_head] = event;
        if (!as->suser)
            continue;
        switch (event) {
        case APM_SYS_SUSPEND:
        case APM_USER_SUSPEND:
            as->suspends_pending++;
            suspends_pending++;
            break;
        case APM_SYS_STANDBY:
        case APM_USER_STANDBY:
            as->standbys_pending++;
            standbys_pending++;
            break;
        }
    }
    wake_up_interruptible(&apm_waitqueue);
}

// Offers the event to the callbacks, then the openers. 0 when vetoed.
int send_event(u16 event, u16 undo, apm_open_record* sender)
{
    for (callback_list_t* call = callback_list; call; call = call->next) {
        if (call->callback(event) && undo) {
            for (callback_list_t* fix = callback_list; fix != call; fix = fix->next)
                fix->callback(undo);
            if (bios_info().version > 0x100)
                set_power_state(APM_STATE_REJECT);
            return 0;
        }
    }
    queue_event(event, sender);
    return 1;
}

// ---------------------------------------------------------------------------
// States.

void set_time()
{
    unsigned long flags;
    __save_flags(flags);
    __cli();
    xtime.tv_sec = long(get_cmos_time());
    __restore_flags(flags);
}

int suspend()
{
    int err = set_power_state(APM_STATE_SUSPEND);
    set_time();
    if (err == APM_NO_ERROR)
        err = APM_SUCCESS;
    if (err != APM_SUCCESS)
        apm_error("suspend", err);
    int result = err ? -EIO : 0;
    for (apm_open_record* as = user_list; as; as = as->next) {
        as->suspend_wait = 0;
        as->suspend_result = result;
    }
    wake_up_interruptible(&apm_suspend_waitqueue);
    return err;
}

void standby()
{
    int err = set_power_state(APM_STATE_STANDBY);
    if (err != APM_SUCCESS && err != APM_NO_ERROR)
        apm_error("standby", err);
}

// ---------------------------------------------------------------------------
// The poll.

unsigned long last_resume;
int ignore_bounce;

u16 get_event()
{
    static bool notified;
    u16 event, info;
    int err = get_pm_event(&event, &info);
    if (err != APM_SUCCESS) {
        if (err != APM_NO_EVENTS && !notified)
            apm_error("get_event", err);
        notified = notified || err != APM_NO_EVENTS;
        return 0;
    }
    return event;
}

void check_events()
{
    u16 event;
    while ((event = get_event()) != 0) {
        if (debug) {
            if (const char* name = event_name(event))
                printk(KERN_DEBUG "apm: received %s notify\n", name);
            else
                printk(KERN_DEBUG "apm: received unknown event 0x%02x\n", event);
        }
        if (ignore_bounce && long(jiffies - last_resume) > APM_BOUNCE_TICKS)
            ignore_bounce = 0;
        switch (event) {
        case APM_SYS_STANDBY:
        case APM_USER_STANDBY:
            if (send_event(event, APM_STANDBY_RESUME, nullptr) && standbys_pending <= 0)
                standby();
            break;
        case APM_USER_SUSPEND:
        case APM_SYS_SUSPEND:
            if (ignore_bounce)
                break;
            if (waiting_for_resume)
                return;
            if (send_event(event, APM_NORMAL_RESUME, nullptr)) {
                waiting_for_resume = 1;
                if (suspends_pending <= 0)
                    (void)suspend();
            }
            break;
        case APM_NORMAL_RESUME:
        case APM_CRITICAL_RESUME:
        case APM_STANDBY_RESUME:
            waiting_for_resume = 0;
            last_resume = jiffies;
            ignore_bounce = 1;
            set_time();
            send_event(event, 0, nullptr);
            break;
        case APM_CAPABILITY_CHANGE:
        case APM_LOW_BATTERY:
        case APM_POWER_STATUS_CHANGE:
            send_event(event, 0, nullptr);
            break;
        case APM_UPDATE_TIME:
            set_time();
            break;
        case APM_CRITICAL_SUSPEND:
            (void)suspend();
            break;
        }
    }
}

int busy_countdown = 4;

void apm_event_handler()
{
    if (standbys_pending <= 0 && suspends_pending <= 0) {
        busy_countdown = 4;
    } else if (bios_info().version > 0x100) {
        if (busy_countdown-- <= 0) {
            busy_countdown = 4;
            if (debug)
                printk(KERN_DEBUG "apm: setting state busy\n");
            int err = set_power_state(APM_STATE_BUSY);
            if (err)
                apm_error("busy", err);
        }
    }
    check_events();
}

// ---------------------------------------------------------------------------
// The device.

bool check_apm_user(apm_open_record* as, const char* func)
{
    if (!as || as->magic != APM_BIOS_MAGIC) {
        printk(KERN_ERR "apm: %s passed bad filp\n", func);
        return true;
    }
    return false;
}

apm_open_record* record_of(file* f) { return static_cast<apm_open_record*>(f->private_data); }

ssize_t do_read(file* fp, char* buf, size_t count, s64*)
{
    apm_open_record* as = record_of(fp);
    if (check_apm_user(as, "read"))
        return -EIO;
    if (count < sizeof(u16))
        return -EINVAL;
    if (queue_empty(as)) {
        if (fp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        while (queue_empty(as) && !signal_pending_current())
            interruptible_sleep_on(&apm_waitqueue);
    }
    size_t i = count;
    while (i >= sizeof(u16) && !queue_empty(as)) {
        u16 event = get_queued_event(as);
        if (copy_to_user(buf, &event, sizeof(event))) {
            if (i < count)
                break;
            return -EFAULT;
        }
        switch (event) {
        case APM_SYS_SUSPEND:
        case APM_USER_SUSPEND:
            as->suspends_read++;
            break;
        case APM_SYS_STANDBY:
        case APM_USER_STANDBY:
            as->standbys_read++;
            break;
        }
        buf += sizeof(event);
        i -= sizeof(event);
    }
    if (i < count)
        return ssize_t(count - i);
    if (signal_pending_current())
        return -ERESTARTSYS;
    return 0;
}

unsigned int do_poll(file* fp, poll_table* wait)
{
    apm_open_record* as = record_of(fp);
    if (check_apm_user(as, "poll"))
        return 0;
    poll_wait(fp, &apm_waitqueue, wait);
    if (!queue_empty(as))
        return POLLIN | POLLRDNORM;
    return 0;
}

int do_ioctl(inode*, file* filp, unsigned int cmd, unsigned long)
{
    apm_open_record* as = record_of(filp);
    if (check_apm_user(as, "ioctl"))
        return -EIO;
    if (!as->suser)
        return -EPERM;
    switch (cmd) {
    case APM_IOC_STANDBY:
        if (as->standbys_read > 0) {
            as->standbys_read--;
            as->standbys_pending--;
            standbys_pending--;
        } else if (!send_event(APM_USER_STANDBY, APM_STANDBY_RESUME, as)) {
            return -EAGAIN;
        }
        if (standbys_pending <= 0)
            standby();
        break;
    case APM_IOC_SUSPEND:
        if (as->suspends_read > 0) {
            as->suspends_read--;
            as->suspends_pending--;
            suspends_pending--;
        } else if (!send_event(APM_USER_SUSPEND, APM_NORMAL_RESUME, as)) {
            return -EAGAIN;
        }
        if (suspends_pending <= 0) {
            if (suspend() != APM_SUCCESS)
                return -EIO;
        } else {
            as->suspend_wait = 1;
            while (as->suspend_wait && !signal_pending_current())
                interruptible_sleep_on(&apm_suspend_waitqueue);
            return as->suspend_result;
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int do_release(inode*, file* filp)
{
    apm_open_record* as = record_of(filp);
    if (check_apm_user(as, "release"))
        return 0;
    filp->private_data = nullptr;
    if (as->standbys_pending > 0) {
        standbys_pending -= as->standbys_pending;
        if (standbys_pending <= 0)
            standby();
    }
    if (as->suspends_pending > 0) {
        suspends_pending -= as->suspends_pending;
        if (suspends_pending <= 0)
            (void)suspend();
    }
    if (user_list == as) {
        user_list = as->next;
    } else {
        apm_open_record* as1;
        for (as1 = user_list; as1 && as1->next != as; as1 = as1->next)
            ;
        if (!as1)
            printk(KERN_ERR "apm: filp not in user list\n");
        else
            as1->next = as->next;
    }
    kfree(as);
    return 0;
}

int do_open(inode*, file* filp)
{
    apm_open_record* as = static_cast<apm_open_record*>(kmalloc(sizeof(*as), GFP_KERNEL));
    if (!as) {
        printk(KERN_ERR "apm: cannot allocate struct of size %d bytes\n", int(sizeof(*as)));
        return -ENOMEM;
    }
    memset(as, 0, sizeof(*as));
    as->magic = APM_BIOS_MAGIC;
    as->event_tail = as->event_head = 0;
    as->suser = capable(CAP_SYS_ADMIN) ? 1 : 0;
    as->next = user_list;
    user_list = as;
    filp->private_data = as;
    return 0;
}

int format_apm_line(char* buf, u16 version, u16 flags, const power_status* st)
{
    int ac = 0xff, battery = 0xff, battery_flag = 0xff, percentage = -1, time_units = -1;
    const char* units = "?";
    if (st) {
        ac = (st->status >> 8) & 0xff;
        battery = st->status & 0xff;
        if (version > 0x100)
            battery_flag = (st->bat >> 8) & 0xff;
        if ((st->bat & 0xff) != 0xff)
            percentage = st->bat & 0xff;
        if (version > 0x100 && st->life != 0xffff) {
            units = (st->life & 0x8000) ? "min" : "sec";
            time_units = st->life & 0x7fff;
        }
    }
    return sprintf(buf, "%s %d.%d 0x%02x 0x%02x 0x%02x 0x%02x %d%% %d %s\n", driver_version, (version >> 8) & 0xff,
                   version & 0xff, flags, ac, battery, battery_flag, percentage, time_units, units);
}

}  // namespace apm

using namespace apm;

int apm_register_callback(int (*callback)(unsigned int))
{
    callback_list_t* n = static_cast<callback_list_t*>(kmalloc(sizeof(callback_list_t), GFP_KERNEL));
    if (!n)
        return -ENOMEM;
    n->callback = callback;
    n->next = callback_list;
    callback_list = n;
    return 0;
}

void apm_unregister_callback(int (*callback)(unsigned int))
{
    for (callback_list_t** p = &callback_list; *p; p = &(*p)->next) {
        if ((*p)->callback == callback) {
            callback_list_t* old = *p;
            *p = old->next;
            kfree(old);
            return;
        }
    }
}

__init void apm_setup(char* str, int*) { apm::parse_options(str); }

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(apm_register_callback);
EXPORT_SYMBOL(apm_unregister_callback);
}  // namespace
