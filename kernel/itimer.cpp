// The three interval timers of each process: real time (a kernel timer
// that sends SIGALRM), virtual and profiling (counted down by the tick).
#include <vemox/sched.h>
#include <vemox/time.h>
#include <vemox/timer.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include "sched_deps.h"

namespace {

constexpr int SIGALRM = 14;
constexpr unsigned long MAX_EXPIRY_DELTA = 0x7fffffff;

unsigned long capped(unsigned long ticks) { return ticks > MAX_EXPIRY_DELTA ? MAX_EXPIRY_DELTA : ticks; }

}  // namespace

unsigned long tvtojiffies(const timeval* value)
{
    unsigned long sec = static_cast<unsigned long>(value->tv_sec);
    unsigned long usec = static_cast<unsigned long>(value->tv_usec);
    if (sec > 0xffffffffUL / HZ)
        return 0xffffffffUL;
    usec += 1000000 / HZ - 1;
    usec /= 1000000 / HZ;
    return HZ * sec + usec;
}

void jiffiestotv(unsigned long j, timeval* value)
{
    value->tv_usec = static_cast<long>((j % HZ) * (1000000 / HZ));
    value->tv_sec = static_cast<long>(j / HZ);
}

int do_getitimer(int which, itimerval* value)
{
    unsigned long val, interval;
    switch (which) {
    case ITIMER_REAL:
        interval = current->it_real_incr;
        val = 0;
        // Bottom halves held off so that the timer cannot fire meanwhile.
        start_bh_atomic();
        if (timer_pending(&current->real_timer)) {
            val = current->real_timer.expires - jiffies;
            if (static_cast<long>(val) <= 0)
                val = 1;
        }
        end_bh_atomic();
        break;
    case ITIMER_VIRTUAL:
        val = current->it_virt_value;
        interval = current->it_virt_incr;
        break;
    case ITIMER_PROF:
        val = current->it_prof_value;
        interval = current->it_prof_incr;
        break;
    default:
        return -EINVAL;
    }
    jiffiestotv(val, &value->it_value);
    jiffiestotv(interval, &value->it_interval);
    return 0;
}

void it_real_fn(unsigned long data)
{
    task_struct* p = reinterpret_cast<task_struct*>(data);
    send_sig(SIGALRM, p, 1);
    unsigned long interval = p->it_real_incr;
    if (interval) {
        p->real_timer.expires = jiffies + capped(interval);
        add_timer(&p->real_timer);
    }
}

int do_setitimer(int which, const itimerval* value, itimerval* ovalue)
{
    unsigned long i = tvtojiffies(&value->it_interval);
    unsigned long j = tvtojiffies(&value->it_value);
    if (ovalue) {
        int k = do_getitimer(which, ovalue);
        if (k < 0)
            return k;
    }
    switch (which) {
    case ITIMER_REAL:
        start_bh_atomic();
        del_timer(&current->real_timer);
        end_bh_atomic();
        current->it_real_value = j;
        current->it_real_incr = i;
        if (!j)
            break;
        current->real_timer.expires = jiffies + capped(j);
        add_timer(&current->real_timer);
        break;
    case ITIMER_VIRTUAL:
        if (j)
            j++;  // the current partial tick does not count
        current->it_virt_value = j;
        current->it_virt_incr = i;
        break;
    case ITIMER_PROF:
        if (j)
            j++;
        current->it_prof_value = j;
        current->it_prof_incr = i;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

extern "C" long sys_getitimer(int which, itimerval* value)
{
    if (!value)
        return -EFAULT;
    itimerval get_buffer;
    int error = do_getitimer(which, &get_buffer);
    if (error)
        return error;
    return copy_to_user(value, &get_buffer, sizeof(get_buffer)) ? -EFAULT : 0;
}

extern "C" long sys_setitimer(int which, itimerval* value, itimerval* ovalue)
{
    itimerval set_buffer{}, get_buffer;
    if (value && copy_from_user(&set_buffer, value, sizeof(set_buffer)))
        return -EFAULT;
    int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
    if (error || !ovalue)
        return error;
    return copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)) ? -EFAULT : 0;
}

// Arms the real interval timer once; answers the seconds that were left of
// the previous alarm, rounded up.
extern "C" long sys_alarm(unsigned int seconds)
{
    itimerval it_new = {}, it_old = {};
    it_new.it_value.tv_sec = long(seconds);
    do_setitimer(ITIMER_REAL, &it_new, &it_old);
    long old_alarm = it_old.it_value.tv_sec;
    if (it_old.it_value.tv_usec)
        old_alarm++;
    return old_alarm;
}
