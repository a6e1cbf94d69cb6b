// Kernel timers and task queues: the tick counter, the wall clock with its
// NTP slewing and leap seconds, load averages, CPU-time accounting, the old
// fixed timer table, the timer wheel, sleeping with a time-out, and the
// alarm and nanosleep calls.
//
// The clock interrupt only counts (do_timer); the timer bottom half does
// the rest (timer_bh).
#include <vemox/export.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>
#include <vemox/sched.h>
#include <vemox/kernel.h>
#include <vemox/config.h>
#include <vemox/init_entries.h>
#include <vemox/kernel_stat.h>
#include <vemox/interrupt.h>
#include <asm/hardirq.h>
#include "sched_deps.h"
#include <asm/delay.h>
#include <asm/uaccess.h>
#include <asm/system.h>
#include <uapi/errno.h>

// Starts at 0 like every wheel index: the cascade relies on both wrapping
// together.
volatile unsigned long jiffies;
timeval xtime;
unsigned long avenrun[3];
rwlock_t xtime_lock = RW_LOCK_UNLOCKED;
unsigned long lost_ticks;
unsigned long lost_ticks_system;

long tick = 1000000 / HZ;
long tickadj = 500 / HZ;

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
long time_offset;
long time_constant = 2;
long time_tolerance = MAXFREQ;
long time_precision = 1;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
long time_phase;
long time_freq;
long time_adj;
long time_reftime;
long time_adjust;
long time_adjust_step;
long pps_valid = PPS_VALID;
long pps_jitter = 800;  // MAXTIME
long pps_stabil = MAXFREQ;
long pps_freq;

timer_struct timer_table[32];
unsigned long timer_active;

task_queue tq_timer, tq_immediate, tq_scheduler, tq_disk;
spinlock_t tqueue_lock = SPIN_LOCK_UNLOCKED;

// ---- The timer wheel ----------------------------------------------------

namespace {

constexpr int TVN_BITS = 6;
constexpr int TVR_BITS = 8;
constexpr int TVN_SIZE = 1 << TVN_BITS;
constexpr int TVR_SIZE = 1 << TVR_BITS;
constexpr int TVN_MASK = TVN_SIZE - 1;
constexpr int TVR_MASK = TVR_SIZE - 1;

struct timer_vec {
    int index;
    timer_list* vec[TVN_SIZE];
};
struct timer_vec_root {
    int index;
    timer_list* vec[TVR_SIZE];
};

timer_vec tv5, tv4, tv3, tv2;
timer_vec_root tv1;
}  // namespace

spinlock_t timerlist_lock = SPIN_LOCK_UNLOCKED;

namespace {

timer_vec* const tvecs[] = {reinterpret_cast<timer_vec*>(&tv1), &tv2, &tv3, &tv4, &tv5};
constexpr int NOOF_TVECS = 5;

unsigned long timer_jiffies;
timer_list** run_timer_list_running;

// Links the timer at the head of the list.
inline void insert_timer(timer_list* timer, timer_list** vec)
{
    timer_list* next = *vec;
    timer->next = next;
    if (next)
        next->prev = &timer->next;
    *vec = timer;
    timer->prev = vec;
}

// Caller holds timerlist_lock.
void internal_add_timer(timer_list* timer)
{
    if (run_timer_list_running) {
        insert_timer(timer, run_timer_list_running);
        return;
    }
    unsigned long expires = timer->expires;
    unsigned long idx = expires - timer_jiffies;
    timer_list** vec;
    if (idx < TVR_SIZE) {
        vec = tv1.vec + (expires & TVR_MASK);
    } else if (idx < 1ul << (TVR_BITS + TVN_BITS)) {
        vec = tv2.vec + ((expires >> TVR_BITS) & TVN_MASK);
    } else if (idx < 1ul << (TVR_BITS + 2 * TVN_BITS)) {
        vec = tv3.vec + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
    } else if (idx < 1ul << (TVR_BITS + 3 * TVN_BITS)) {
        vec = tv4.vec + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
    } else if ((long)idx < 0) {
        // Already due: the slot processed next.
        vec = tv1.vec + tv1.index;
    } else {
        vec = tv5.vec + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
    }
    insert_timer(timer, vec);
}

// Caller holds timerlist_lock.
int detach_timer(timer_list* timer)
{
    timer_list** pprev = timer->prev;
    if (!pprev)
        return 0;
    timer_list* next = timer->next;
    if (next)
        next->prev = pprev;
    *pprev = next;
    return 1;
}

// Re-places every timer of the level's current slot and advances the level.
void cascade_timers(timer_vec* tv)
{
    timer_list* timer = tv->vec[tv->index];
    tv->vec[tv->index] = nullptr;
    while (timer) {
        timer_list* next = timer->next;
        internal_add_timer(timer);
        timer = next;
    }
    tv->index = (tv->index + 1) & TVN_MASK;
}

}  // namespace

void run_timer_list()
{
    spin_lock_irq(&timerlist_lock);
    while ((long)(jiffies - timer_jiffies) >= 0) {
        if (!tv1.index) {
            int n = 1;
            do {
                cascade_timers(tvecs[n]);
            } while (tvecs[n]->index == 1 && ++n < NOOF_TVECS);
        }
        timer_list* private_list = nullptr;
        run_timer_list_running = &private_list;
        timer_list* timer;
        while ((timer = tv1.vec[tv1.index]) != nullptr) {
            void (*fn)(unsigned long) = timer->function;
            unsigned long data = timer->data;
            detach_timer(timer);
            timer->next = nullptr;
            timer->prev = nullptr;
            spin_unlock_irq(&timerlist_lock);
            fn(data);
            spin_lock_irq(&timerlist_lock);
        }
        run_timer_list_running = nullptr;
        ++timer_jiffies;
        tv1.index = (tv1.index + 1) & TVR_MASK;
        timer = private_list;
        while (timer) {
            timer_list* next = timer->next;
            internal_add_timer(timer);
            timer = next;
        }
    }
    spin_unlock_irq(&timerlist_lock);
}

void add_timer(timer_list* timer)
{
    unsigned long flags;
    spin_lock_irqsave(&timerlist_lock, flags);
    if (timer->prev) {
        spin_unlock_irqrestore(&timerlist_lock, flags);
        printk("bug: kernel timer added twice at %p.\n", __builtin_return_address(0));
        return;
    }
    internal_add_timer(timer);
    spin_unlock_irqrestore(&timerlist_lock, flags);
}

void mod_timer(timer_list* timer, unsigned long expires)
{
    unsigned long flags;
    spin_lock_irqsave(&timerlist_lock, flags);
    timer->expires = expires;
    detach_timer(timer);
    internal_add_timer(timer);
    spin_unlock_irqrestore(&timerlist_lock, flags);
}

int del_timer(timer_list* timer)
{
    unsigned long flags;
    spin_lock_irqsave(&timerlist_lock, flags);
    int ret = detach_timer(timer);
    timer->next = nullptr;
    timer->prev = nullptr;
    spin_unlock_irqrestore(&timerlist_lock, flags);
    return ret;
}

// ---- Sleeping with a time-out ---------------------------------------------

void process_timeout(unsigned long data)
{
    wake_up_process(reinterpret_cast<task_struct*>(data));
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx from %p\n",
               (unsigned long)timeout, __builtin_return_address(0));
        current->state = TASK_RUNNING;
        return 0;
    }
    unsigned long expire = timeout + jiffies;
    timer_list timer;
    init_timer(&timer);
    timer.expires = expire;
    timer.data = reinterpret_cast<unsigned long>(current);
    timer.function = process_timeout;
    add_timer(&timer);
    schedule();
    del_timer(&timer);
    timeout = expire - jiffies;
    return timeout < 0 ? 0 : timeout;
}

// ---- Wall clock -------------------------------------------------------------

namespace {
// The largest phase correction per second, and the shift from a phase
// offset to a per-tick adjustment.
constexpr long PHASE_STEP_LIMIT = 131072000;
constexpr int PHASE_ADJ_SHIFT = 3;
}  // namespace

void second_overflow()
{
    time_maxerror += time_tolerance >> SHIFT_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }

    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (xtime.tv_sec % 86400 == 0) {
            xtime.tv_sec = xtime.tv_sec - 1;
            time_was_set();
            time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if ((xtime.tv_sec + 1) % 86400 == 0) {
            xtime.tv_sec = xtime.tv_sec + 1;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    long ltemp;
    if (time_offset < 0) {
        ltemp = -time_offset;
        if (!(time_status & STA_FLL))
            ltemp >>= SHIFT_KG + time_constant;
        if (ltemp > PHASE_STEP_LIMIT)
            ltemp = PHASE_STEP_LIMIT;
        time_offset += ltemp;
        time_adj = -ltemp << PHASE_ADJ_SHIFT;
    } else {
        ltemp = time_offset;
        if (!(time_status & STA_FLL))
            ltemp >>= SHIFT_KG + time_constant;
        if (ltemp > PHASE_STEP_LIMIT)
            ltemp = PHASE_STEP_LIMIT;
        time_offset -= ltemp;
        time_adj = ltemp << PHASE_ADJ_SHIFT;
    }

    pps_valid++;
    if (pps_valid == PPS_VALID) {
        pps_jitter = 800;
        pps_stabil = MAXFREQ;
        time_status &= ~(STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR);
    }
    ltemp = time_freq + pps_freq;
    if (ltemp < 0)
        time_adj -= -ltemp >> (SHIFT_USEC + SHIFT_HZ - SHIFT_SCALE);
    else
        time_adj += ltemp >> (SHIFT_USEC + SHIFT_HZ - SHIFT_SCALE);

    // The NTP units assume 128 ticks a second; there are 100.
    if (time_adj < 0)
        time_adj -= (-time_adj >> 2) + (-time_adj >> 5);
    else
        time_adj += (time_adj >> 2) + (time_adj >> 5);
}

void update_wall_time_one_tick()
{
    if ((time_adjust_step = time_adjust) != 0) {
        if (time_adjust > tickadj)
            time_adjust_step = tickadj;
        else if (time_adjust < -tickadj)
            time_adjust_step = -tickadj;
        time_adjust -= time_adjust_step;
    }
    xtime.tv_usec = xtime.tv_usec + tick + time_adjust_step;

    time_phase += time_adj;
    if (time_phase <= -(1l << SHIFT_SCALE)) {
        long ltemp = -time_phase >> SHIFT_SCALE;
        time_phase += ltemp << SHIFT_SCALE;
        xtime.tv_usec = xtime.tv_usec - ltemp;
    } else if (time_phase >= (1l << SHIFT_SCALE)) {
        long ltemp = time_phase >> SHIFT_SCALE;
        time_phase -= ltemp << SHIFT_SCALE;
        xtime.tv_usec = xtime.tv_usec + ltemp;
    }
}

void update_wall_time(unsigned long ticks)
{
    do {
        ticks--;
        update_wall_time_one_tick();
    } while (ticks);
    if (xtime.tv_usec >= 1000000) {
        xtime.tv_usec = xtime.tv_usec - 1000000;
        xtime.tv_sec = xtime.tv_sec + 1;
        second_overflow();
    }
}

// ---- Load averages and accounting ------------------------------------------

unsigned long count_active_tasks()
{
    unsigned long nr = 0;
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) {
        if (p->state == TASK_RUNNING || (p->state & (TASK_UNINTERRUPTIBLE | TASK_SWAPPING)))
            nr += FIXED_1;
    }
    read_unlock(&tasklist_lock);
    return nr;
}

namespace {
long load_count = LOAD_FREQ;

inline unsigned long calc_one(unsigned long load, unsigned long exp, unsigned long n)
{
    load *= exp;
    load += n * (FIXED_1 - exp);
    return load >> FSHIFT;
}
}  // namespace

void calc_load(unsigned long ticks)
{
    load_count -= ticks;
    if (load_count < 0) {
        load_count += LOAD_FREQ;
        unsigned long active = count_active_tasks();
        avenrun[0] = calc_one(avenrun[0], EXP_1, active);
        avenrun[1] = calc_one(avenrun[1], EXP_5, active);
        avenrun[2] = calc_one(avenrun[2], EXP_15, active);
    }
}

namespace {

constexpr int SIGKILL = 9, SIGXCPU = 24, SIGVTALRM = 26, SIGPROF = 27;
constexpr int RLIMIT_CPU = 0;

void do_process_times(task_struct* p, unsigned long user, unsigned long system)
{
    long psecs = (p->utime += user);
    psecs += (p->stime += system);
    psecs /= HZ;
    if (psecs > p->rlim[RLIMIT_CPU].rlim_cur) {
        // Once a second while over the soft limit.
        if (psecs * HZ == p->utime + p->stime)
            send_sig(SIGXCPU, p, 1);
        if (psecs > p->rlim[RLIMIT_CPU].rlim_max)
            send_sig(SIGKILL, p, 1);
    }
}

// Counts a running interval timer down by ticks; when it runs out the
// signal goes to p and the timer starts again from its interval.
inline void itimer_tick(task_struct* p, unsigned long* value, unsigned long incr, int sig, unsigned long ticks)
{
    unsigned long left = *value;
    if (!left)
        return;
    if (left <= ticks) {
        left = ticks + incr;
        send_sig(sig, p, 1);
    }
    *value = left - ticks;
}

void do_it_virt(task_struct* p, unsigned long ticks)
{
    itimer_tick(p, &p->it_virt_value, p->it_virt_incr, SIGVTALRM, ticks);
}

void do_it_prof(task_struct* p, unsigned long ticks)
{
    itimer_tick(p, &p->it_prof_value, p->it_prof_incr, SIGPROF, ticks);
}

}  // namespace

void update_one_process(task_struct* p, unsigned long ticks, unsigned long user,
                        unsigned long system, int cpu)
{
    p->per_cpu_utime[cpu] += user;
    p->per_cpu_stime[cpu] += system;
    do_process_times(p, user, system);
    do_it_virt(p, user);
    do_it_prof(p, ticks);
}

kernel_stat kstat;
EXPORT_SYMBOL(kstat);

void update_process_times(unsigned long ticks, unsigned long system)
{
    if constexpr (!config::smp) {
        task_struct* p = current;
        unsigned long user = ticks - system;
        if (p->pid) {
            p->counter -= ticks;
            if (p->counter <= 0) {
                p->counter = 0;
                p->need_resched = 1;
            }
            if (p->priority < DEF_PRIORITY)
                kstat.cpu_nice += user;
            else
                kstat.cpu_user += user;
            kstat.cpu_system += system;
        }
        update_one_process(p, ticks, user, system, 0);
    }
}

// ---- The tick --------------------------------------------------------------

void do_timer(register_frame* regs)
{
    jiffies = jiffies + 1;
    lost_ticks++;
    mark_bh(TIMER_BH);
    if (!user_mode(regs))
        lost_ticks_system++;
    if (tq_timer)
        mark_bh(TQUEUE_BH);
}

namespace {

void run_old_timers()
{
    unsigned long mask = 1;
    timer_struct* tp = timer_table;
    for (; mask && mask <= timer_active; tp++, mask <<= 1) {
        if (!(mask & timer_active))
            continue;
        if ((long)(tp->expires - jiffies) > 0)
            continue;
        timer_active &= ~mask;
        tp->fn();
        __global_sti();
    }
}

}  // namespace

void timer_bh()
{
    unsigned long ticks;
    __cli();
    write_lock(&xtime_lock);
    ticks = lost_ticks;
    lost_ticks = 0;
    unsigned long system = 0;
    if (ticks) {
#ifdef VEMOX_HOST_TEST
        system = lost_ticks_system;
        lost_ticks_system = 0;
#else
        system = 0;
        asm volatile("xchgl %0,%1" : "+r"(system), "+m"(lost_ticks_system) : : "memory");
#endif
        calc_load(ticks);
        update_wall_time(ticks);
    }
    write_unlock(&xtime_lock);
    __sti();
    if (ticks)
        update_process_times(ticks, system);
    run_old_timers();
    run_timer_list();
}

void tqueue_bh() { run_task_queue(&tq_timer); }
void immediate_bh() { run_task_queue(&tq_immediate); }

// ---- System calls -----------------------------------------------------------

long sys_nanosleep(timespec* rqtp, timespec* rmtp)
{
    timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    if (t.tv_nsec >= 1000000000L || t.tv_nsec < 0 || t.tv_sec < 0)
        return -EINVAL;

    if (t.tv_sec == 0 && t.tv_nsec <= 2000000L && current->policy != SCHED_OTHER) {
        // Real-time tasks may ask for short exact delays: busy-wait.
        __udelay((t.tv_nsec + 999) / 1000);
        return 0;
    }

    unsigned long expire;
    if (t.tv_sec > 21474835)  // would overflow the tick count
        expire = 0x7FFFFFFE;
    else
        expire = t.tv_sec * HZ + (t.tv_nsec + 1000000000L / HZ - 1) / (1000000000L / HZ);
    expire += (t.tv_sec || t.tv_nsec) ? 1 : 0;

    set_current_state(TASK_INTERRUPTIBLE);
    expire = schedule_timeout(expire);

    if (expire) {
        if (rmtp) {
            timespec left;
            left.tv_sec = expire / HZ;
            left.tv_nsec = (expire % HZ) * (1000000000L / HZ);
            if (copy_to_user(rmtp, &left, sizeof(left)))
                return -EFAULT;
        }
        return -EINTR;
    }
    return 0;
}


// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(xtime);
EXPORT_SYMBOL(timer_table);
EXPORT_SYMBOL(timer_active);
EXPORT_SYMBOL(tq_timer);
EXPORT_SYMBOL(tq_immediate);
EXPORT_SYMBOL(tq_scheduler);
EXPORT_SYMBOL(tqueue_lock);
EXPORT_SYMBOL(add_timer);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(del_timer);
EXPORT_SYMBOL(schedule_timeout);
}  // namespace
