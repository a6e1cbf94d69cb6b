// The scheduler, wait queues, semaphores, the big kernel lock and the
// scheduling system calls.
//
// Policy: every ordinary task has a priority (its slice length in ticks)
// and ticks left; the clock counts the running task down and asks for a
// reschedule at 0; when no runnable ordinary task has ticks left, all are
// recomputed. Real-time tasks always win. Each processor runs schedule on
// the one shared run queue.
//
// Lock order: tasklist_lock before semaphore_wake_lock (a release wakes its
// waiters under it) before waitqueue_lock before runqueue_lock. Exit
// wakes a parent with the task list held for writing, so nothing may wait
// for the task list while it holds the run queue.
#include <vemox/guards.h>
#include <vemox/sched.h>
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/kernel_stat.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/tqueue.h>
#include <vemox/wait.h>
#include <asm/hardirq.h>
#include <asm/semaphore.h>
#include <asm/switch_to.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/interrupt.h>
#include <asm/hardirq.h>
#include "sched_deps.h"
#include <vemox/export.h>

task_struct* task[NR_TASKS] = {&init_task};
task_struct* pidhash[PIDHASH_SZ];
int nr_running = 1;  // the idle task of processor 0 heads the queue and counts
int nr_tasks = 1;
unsigned long cacheflush_time;
schedule_data aligned_data[32] = {{&init_task, 0}};

spinlock_t runqueue_lock = SPIN_LOCK_UNLOCKED;
rwlock_t tasklist_lock = RW_LOCK_UNLOCKED;
rwlock_t waitqueue_lock = RW_LOCK_UNLOCKED;
spinlock_t semaphore_wake_lock = SPIN_LOCK_UNLOCKED;
spinlock_t kernel_flag = SPIN_LOCK_UNLOCKED;

// Free task slots: a free slot holds the address of the next free one.
task_struct** tarray_freelist;
spinlock_t taskslot_lock = SPIN_LOCK_UNLOCKED;

// Adopts orphans.
task_struct* child_reaper = &init_task;

// ---- The big kernel lock -----------------------------------------------------

void lock_kernel()
{
    if (!++current->lock_depth)
        spin_lock(&kernel_flag);
}

void unlock_kernel()
{
    if (--current->lock_depth < 0)
        spin_unlock(&kernel_flag);
}

void release_kernel_lock_for_schedule()
{
    if (current->lock_depth >= 0)
        spin_unlock(&kernel_flag);
}

void reacquire_kernel_lock_after_schedule()
{
    if (current->lock_depth >= 0)
        spin_lock(&kernel_flag);
}

// ---- Weights -----------------------------------------------------------------

// The wait-channel report skips return addresses between these two.
extern "C" void scheduling_functions_start_here() {}

namespace {

// The weight itself, inlined into the scheduler's own loops: it runs for
// every runnable task at each switch and twice at each wake-up.
inline int weight_of(task_struct* p, task_struct* prev, int this_cpu)
{
    if (p->policy != SCHED_OTHER)
        return 1000 + p->rt_priority;
    int weight = p->counter;
    if (weight) {
        if constexpr (config::smp) {
            if (p->processor == this_cpu)
                weight += 15;  // its cache is probably still warm here
        }
        if (p->mm == prev->mm)
            weight += 1;
        weight += p->priority;
    }
    return weight;
}

inline int preemption_weight(task_struct* prev, task_struct* p, int cpu)
{
    return weight_of(p, prev, cpu) - weight_of(prev, prev, cpu);
}

}  // namespace

int goodness(task_struct* p, task_struct* prev, int this_cpu)
{
    return weight_of(p, prev, this_cpu);
}

int preemption_goodness(task_struct* prev, task_struct* p, int cpu)
{
    return preemption_weight(prev, p, cpu);
}

void recalculate_counters()
{
    task_struct* p;
    for_each_task(p) p->counter = (p->counter >> 1) + p->priority;
}

namespace {

inline int cpu_logical_to_number(int i) { return __cpu_logical_map[i]; }

bool cache_hot_lock_holders(task_struct* t, task_struct* p)
{
    return t->lock_depth >= 0 && p->lock_depth >= 0 && p->policy == SCHED_OTHER &&
           t->avg_slice < cacheflush_time;
}

// On one processor a spin lock can only be contended by an interrupt
// handler on that same processor. The run-queue lock is always taken with
// interrupts off and the wait-queue lock is written with interrupts off, so
// there turning interrupts off is all the exclusion they need. The mark
// changes only on the boot processor during start-up, outside these
// sections; each section reads it once.
inline bool one_cpu() { return !config::smp || cpu_online_single; }

inline void runqueue_lock_if(bool one)
{
    if (!one)
        spin_lock(&runqueue_lock);
}
inline void runqueue_unlock_if(bool one)
{
    if (!one)
        spin_unlock(&runqueue_lock);
}

// The choice of reschedule_idle on one processor, where p's processor is
// this one; interrupts are off. The running task is asked to give way when
// it is the idle task (unless both hold the big kernel lock with short
// slices and p last ran here), or when p outweighs it and the two are not
// such lock holders.
__attribute__((always_inline)) inline void reschedule_one_cpu(task_struct* p, int this_cpu)
{
    if constexpr (!config::smp) {
        task_struct* tsk = current;
        if (weight_of(p, tsk, 0) > weight_of(tsk, tsk, 0))
            tsk->need_resched = 1;
    } else {
        int cpu = p->processor;
        task_struct* tsk = cpu_curr(cpu);
        if (tsk == task[cpu_number_map(cpu)]) {
            if (!(cpu == this_cpu && cache_hot_lock_holders(tsk, p)))
                tsk->need_resched = 1;
        } else if (preemption_weight(tsk, p, cpu) > 0 && !cache_hot_lock_holders(tsk, p)) {
            tsk->need_resched = 1;
        }
    }
}

// Wakes p on one processor, interrupts off.
__attribute__((always_inline)) inline void wake_one_cpu(task_struct* p)
{
    set_task_state(p, TASK_RUNNING);
    if (task_on_runqueue(p))
        return;
    add_to_runqueue(p);
    reschedule_one_cpu(p, smp_processor_id());
}

// The choice of reschedule_idle on several processors, under
// runqueue_lock: marks the task to preempt and returns its processor, or
// -1 when p preempts nobody. What depends on p alone is taken out of the
// walk over the processors: whether p may stay with a lock holder, and its
// weight without the terms for the processor and the address space.
__attribute__((always_inline)) inline int reschedule_target(task_struct* p, int this_cpu)
{
    int p_cpu = p->processor;
    bool p_may_wait = p->lock_depth >= 0 && p->policy == SCHED_OTHER;
    unsigned long short_slice = cacheflush_time;
    task_struct* target_tsk = cpu_curr(p_cpu);
    if (p_may_wait && p_cpu == this_cpu && target_tsk->lock_depth >= 0 && target_tsk->avg_slice < short_slice)
        return -1;
    if (target_tsk != task[cpu_number_map(p_cpu)]) {
        // weight_of(p, tsk, cpu) = base, plus 15 on p's own processor and
        // 1 beside its own address space when p is ordinary with ticks left.
        int base;
        bool terms = false;
        if (p->policy != SCHED_OTHER) {
            base = 1000 + p->rt_priority;
        } else {
            base = p->counter;
            if (base) {
                base += p->priority;
                terms = true;
            }
        }
        mm_struct* p_mm = p->mm;
        target_tsk = nullptr;
        int max_weight = 0;
        for (int i = 0, n = smp_num_cpus; i < n; i++) {
            int cpu = cpu_logical_to_number(i);
            task_struct* tsk = cpu_curr(cpu);
            if (p_may_wait && tsk->lock_depth >= 0 && tsk->avg_slice < short_slice) {
                target_tsk = nullptr;
                break;
            }
            int weight = base;
            if (terms) {
                if (cpu == p_cpu)
                    weight += 15;
                if (p_mm == tsk->mm)
                    weight += 1;
            }
            weight -= weight_of(tsk, tsk, cpu);
            if (weight > max_weight) {
                max_weight = weight;
                target_tsk = tsk;
            }
        }
        if (!target_tsk)
            return -1;
    }
    target_tsk->need_resched = 1;
    return target_tsk->processor;
}

inline void send_reschedule(int target_cpu, int this_cpu)
{
    if (target_cpu >= 0 && target_cpu != this_cpu)
        smp_send_reschedule(target_cpu);
}

// Chooses a processor for p to preempt among several, and tells it.
__attribute__((noinline)) void reschedule_idle_smp(task_struct* p)
{
    int this_cpu = smp_processor_id();
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&runqueue_lock);
    int target_cpu = reschedule_target(p, this_cpu);
    spin_unlock(&runqueue_lock);
    local_irq_restore(flags);
    send_reschedule(target_cpu, this_cpu);
}

// The choice of a processor to preempt is made in the same hold of the
// run-queue lock that queues the task: taking the lock again at once
// would only let other processors in between.
__attribute__((noinline)) void wake_up_process_smp(task_struct* p)
{
    irq_spin_guard g(runqueue_lock);
    set_task_state(p, TASK_RUNNING);
    if (task_on_runqueue(p))
        return;
    add_to_runqueue(p);
    int this_cpu = smp_processor_id();
    int target_cpu = reschedule_target(p, this_cpu);
    g.unlock();
    send_reschedule(target_cpu, this_cpu);
}

// Chooses a processor for p to preempt, if any, and tells it.
__attribute__((always_inline)) inline void reschedule_idle_inline(task_struct* p)
{
    if constexpr (!config::smp) {
        reschedule_one_cpu(p, 0);
        return;
    }
    if (!one_cpu()) {
        reschedule_idle_smp(p);
        return;
    }
    unsigned long flags;
    local_irq_save(flags);
    reschedule_one_cpu(p, smp_processor_id());
    local_irq_restore(flags);
}

// The several-processor paths stay out of line, so that the one-processor
// ones need few registers.
__attribute__((always_inline)) inline void wake_up_process_inline(task_struct* p)
{
    if (!one_cpu()) {
        wake_up_process_smp(p);
        return;
    }
    unsigned long flags;
    local_irq_save(flags);
    wake_one_cpu(p);
    local_irq_restore(flags);
}

}  // namespace

void reschedule_idle(task_struct* p)
{
    reschedule_idle_inline(p);
}

void wake_up_process(task_struct* p)
{
    wake_up_process_inline(p);
}

// ---- schedule --------------------------------------------------------------------

namespace {

// The second half of a switch, run by the task that resumes.
inline void __schedule_tail(task_struct* prev)
{
    if constexpr (config::smp) {
        if (prev->state == TASK_RUNNING && prev != task[cpu_number_map(prev->processor)])
            reschedule_idle_inline(prev);
        asm volatile("" : : : "memory");
        prev->has_cpu = 0;
    }
}

}  // namespace

void schedule_tail(task_struct* prev)
{
    __schedule_tail(prev);
}

void schedule()
{
    if (tq_scheduler)
        run_task_queue(&tq_scheduler);

    task_struct* prev = current;
    int this_cpu = prev->processor;

    if (in_interrupt()) {
        printk("Scheduling in interrupt\n");
        // A kernel fault at a known place: the oops report shows the caller.
        *(volatile int*)0 = 0;
        return;
    }

    release_kernel_lock_for_schedule();
#ifdef VEMOX_HOST_TEST
    release_irqlock(this_cpu);
#else
    // The global interrupt lock is rarely held here: the call only when it is.
    if (global_irq_holder == this_cpu)
        release_irqlock(this_cpu);
#endif
    __sti();

    if (bottom_halves_pending())
        do_bottom_half();

    bool one = one_cpu();
    __cli();
    runqueue_lock_if(one);

    if (prev->policy == SCHED_RR && !prev->counter) {
        prev->counter = prev->priority;
        move_last_runqueue(prev);
    }
    switch (prev->state) {
    case TASK_INTERRUPTIBLE:
        if (signal_pending(prev)) {
            set_task_state(prev, TASK_RUNNING);
            break;
        }
        [[fallthrough]];
    default:
        del_from_runqueue(prev);
        [[fallthrough]];
    case TASK_RUNNING:
        break;
    }
    prev->need_resched = 0;

    task_struct* next;
    int c;
repeat_schedule:
    next = task[cpu_number_map(this_cpu)];
    c = -1000;
    if (prev->state == TASK_RUNNING) {
        if (prev->policy & SCHED_YIELD) {
            prev->policy &= ~SCHED_YIELD;
            c = 0;
        } else {
            c = weight_of(prev, prev, this_cpu);
        }
        next = prev;
    }
    for (task_struct* p = init_task.next_run; p != &init_task; p = p->next_run) {
        if (config::smp && p->has_cpu)
            continue;
        int weight = weight_of(p, prev, this_cpu);
        if (weight > c) {
            c = weight;
            next = p;
        }
    }

    if (!c) {
        runqueue_unlock_if(one);
        __sti();
        read_lock(&tasklist_lock);
        recalculate_counters();
        read_unlock(&tasklist_lock);
        __cli();
        runqueue_lock_if(one);
        goto repeat_schedule;
    }

    cpu_curr(this_cpu) = next;
    if constexpr (config::smp) {
        next->has_cpu = 1;
        next->processor = this_cpu;
    }
    runqueue_unlock_if(one);
    __sti();

    if (prev != next) {
        // No cycle counter is read: the slice is measured as 0 minus the
        // stamp, so the average halves at each switch away.
        schedule_data* sched_data = &aligned_data[this_cpu];
        unsigned long this_slice = 0 - sched_data->last_schedule;
        sched_data->last_schedule = 0;
        prev->avg_slice = (prev->avg_slice + this_slice) / 2;
        kstat.context_swtch++;

        task_struct* last = switch_to(prev, next);
        schedule_tail(last);
    }

    reacquire_kernel_lock_after_schedule();
}

// ---- Wait queues -------------------------------------------------------------

namespace {

// Links wait into the queue or unlinks it, as a writer of the wait-queue
// lock. Interrupts are off: on one processor that is the whole lock.
inline void waitqueue_change(waitqueue** q, waitqueue* wait, bool add)
{
    bool one = one_cpu();
    if (!one)
        write_lock(&waitqueue_lock);
    if (add)
        __add_wait_queue(q, wait);
    else
        __remove_wait_queue(q, wait);
    if (!one)
        write_unlock(&waitqueue_lock);
}

}  // namespace

void add_wait_queue(waitqueue** p, waitqueue* wait)
{
    unsigned long flags;
    local_irq_save(flags);
    waitqueue_change(p, wait, true);
    local_irq_restore(flags);
}

void remove_wait_queue(waitqueue** p, waitqueue* wait)
{
    unsigned long flags;
    local_irq_save(flags);
    waitqueue_change(p, wait, false);
    local_irq_restore(flags);
}

// An empty queue is seen without the lock: the one word that says so is
// read in one access, and a sleeper linking itself in concurrently could as
// well have taken the lock just after this waker. On several processors a
// full barrier first orders the waker's own stores (the condition the
// sleeper tests after linking itself in) before the look, as the lock's
// locked operation did. On one processor the read side needs no lock at
// all: readers do not exclude each other, and a writer is never
// interrupted and never runs in an interrupt that cut into a reader (with
// the lock, that would already hang).
// Kept in one piece: the compiler would otherwise split the null test into
// a wrapper, a second call on every wake-up.
__attribute__((optimize("no-partial-inlining"))) void __wake_up(waitqueue** q, unsigned int mode)
{
    if (!q)
        return;
    bool one = one_cpu();
    if (!one)
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    waitqueue* head = WAIT_QUEUE_HEAD(q);
    waitqueue* next = __atomic_load_n(q, __ATOMIC_RELAXED);
    if (!next || next == head)
        return;
    if (one) {
        // The whole walk with interrupts off: the wake-ups need them off
        // anyway, and a wake-up from an interrupt waits for the walk.
        unsigned long flags;
        local_irq_save(flags);
        for (next = *q; next != head;) {
            waitqueue* curr = next;
            next = curr->next;
            task_struct* p = curr->task;
            if (p->state & mode)
                wake_one_cpu(p);
        }
        local_irq_restore(flags);
        return;
    }
    read_guard g(waitqueue_lock);
    next = *q;
    while (next != head) {
        waitqueue* curr = next;
        next = curr->next;
        task_struct* p = curr->task;
        if (p->state & mode) {
            // The last waiter is woken outside the lock.
            if (next == head) {
                g.unlock();
                wake_up_process_smp(p);
                return;
            }
            wake_up_process_smp(p);
        }
    }
}

namespace {

// Interrupts stay off from the link until schedule enables them, so that a
// wake-up on this processor cannot slip in between.
template <typename Sleep>
long sleep_on_common(waitqueue** q, long state, Sleep sleep)
{
    waitqueue wait = {current, nullptr};
    set_current_state(state);
    unsigned long flags;
    __save_flags(flags);
    __cli();
    waitqueue_change(q, &wait, true);
    long ret = sleep();
    __cli();
    waitqueue_change(q, &wait, false);
    __restore_flags(flags);
    return ret;
}

}  // namespace

void interruptible_sleep_on(waitqueue** q)
{
    sleep_on_common(q, TASK_INTERRUPTIBLE, [] { schedule(); return 0l; });
}

long interruptible_sleep_on_timeout(waitqueue** q, long timeout)
{
    return sleep_on_common(q, TASK_INTERRUPTIBLE, [=] { return schedule_timeout(timeout); });
}

void sleep_on(waitqueue** q)
{
    sleep_on_common(q, TASK_UNINTERRUPTIBLE, [] { schedule(); return 0l; });
}

long sleep_on_timeout(waitqueue** q, long timeout)
{
    return sleep_on_common(q, TASK_UNINTERRUPTIBLE, [=] { return schedule_timeout(timeout); });
}

// ---- Semaphores ----------------------------------------------------------------

// The wake-up runs under the lock a waiter needs to take its token: a
// waiter may return as soon as it has one, and a semaphore in its stack
// frame (vfork's, a driver's wait for its thread) is gone with that return.
// Giving the lock back is the release's last touch of the semaphore.
void __up(semaphore* sem)
{
    irq_spin_guard g(semaphore_wake_lock);
    sem->waking++;
    wake_up(&sem->wait);
}

namespace {

// Takes a wake-up token when one is there. 1: token taken; -EINTR: the
// sleep is interruptible and a signal ended it (the count given back);
// 0: wait on.
int waking_non_zero(semaphore* sem, task_struct* tsk, bool interruptible)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&semaphore_wake_lock, flags);
    if (sem->waking > 0) {
        sem->waking--;
        ret = 1;
    } else if (interruptible && signal_pending(tsk)) {
        if (sem_inc(&sem->count) > 0)
            sem->waking--;
        ret = -EINTR;
    }
    spin_unlock_irqrestore(&semaphore_wake_lock, flags);
    return ret;
}

// Sleeps in state until a wake-up token comes (or, interruptible, a
// signal): 0 or -EINTR.
int down_sleep(semaphore* sem, long state)
{
    task_struct* tsk = current;
    waitqueue wait = {tsk, nullptr};
    bool interruptible = state == TASK_INTERRUPTIBLE;
    set_task_state(tsk, state);
    add_wait_queue(&sem->wait, &wait);
    int r;
    while (!(r = waking_non_zero(sem, tsk, interruptible))) {
        schedule();
        set_task_state(tsk, state);
    }
    set_task_state(tsk, TASK_RUNNING);
    remove_wait_queue(&sem->wait, &wait);
    return r < 0 ? r : 0;
}

}  // namespace

void __down(semaphore* sem) { down_sleep(sem, TASK_UNINTERRUPTIBLE); }

int __down_interruptible(semaphore* sem) { return down_sleep(sem, TASK_INTERRUPTIBLE); }

int __down_trylock(semaphore* sem)
{
    unsigned long flags;
    int ret = 1;
    spin_lock_irqsave(&semaphore_wake_lock, flags);
    if (sem->waking > 0) {
        sem->waking--;
        ret = 0;
    } else if (sem_inc(&sem->count) > 0) {
        sem->waking--;
    }
    spin_unlock_irqrestore(&semaphore_wake_lock, flags);
    return ret;
}

extern "C" void scheduling_functions_end_here() {}

// ---- System calls --------------------------------------------------------------

long sys_nice(int increment)
{
    if (increment < 0) {
        if (!capable(CAP_SYS_NICE))
            return -EPERM;
    }
    int newprio = increment;
    if (newprio < -40)
        newprio = -40;
    if (newprio > 40)
        newprio = 40;
    newprio = current->priority - newprio;
    if (newprio < 1)
        newprio = 1;
    if (newprio > 40)
        newprio = 40;
    current->priority = newprio;
    return 0;
}

namespace {

task_struct* find_process_by_pid(pid_t pid)
{
    task_struct* tsk = current;
    if (pid)
        tsk = find_task_by_pid(pid);
    return tsk;
}

long setscheduler(pid_t pid, int policy, int* param)
{
    if (!param || pid < 0)
        return -EINVAL;
    int prio;
    if (copy_from_user(&prio, param, sizeof(prio)))
        return -EFAULT;

    long retval = -ESRCH;
    read_lock_irq(&tasklist_lock);
    spin_lock(&runqueue_lock);
    task_struct* p = find_process_by_pid(pid);
    if (!p)
        goto out_unlock;
    if (policy < 0) {
        policy = p->policy & ~SCHED_YIELD;
    } else {
        retval = -EINVAL;
        if (policy != (int)SCHED_FIFO && policy != (int)SCHED_RR && policy != (int)SCHED_OTHER)
            goto out_unlock;
    }
    retval = -EINVAL;
    if (prio < 0 || prio > 99)
        goto out_unlock;
    if ((policy == (int)SCHED_OTHER) != (prio == 0))
        goto out_unlock;
    retval = -EPERM;
    if ((policy == (int)SCHED_FIFO || policy == (int)SCHED_RR) && !capable(CAP_SYS_NICE))
        goto out_unlock;
    if (current->euid != p->euid && current->euid != p->uid && !capable(CAP_SYS_NICE))
        goto out_unlock;

    retval = 0;
    p->policy = policy;
    p->rt_priority = prio;
    if (task_on_runqueue(p))
        move_first_runqueue(p);
    current->need_resched = 1;

out_unlock:
    spin_unlock(&runqueue_lock);
    read_unlock_irq(&tasklist_lock);
    return retval;
}

}  // namespace

long sys_sched_setscheduler(pid_t pid, int policy, int* param)
{
    return setscheduler(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, int* param) { return setscheduler(pid, -1, param); }

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    read_lock(&tasklist_lock);
    task_struct* p = find_process_by_pid(pid);
    long retval = p ? (long)(p->policy & ~SCHED_YIELD) : -ESRCH;
    read_unlock(&tasklist_lock);
    return retval;
}

long sys_sched_getparam(pid_t pid, int* param)
{
    if (!param || pid < 0)
        return -EINVAL;
    read_lock(&tasklist_lock);
    task_struct* p = find_process_by_pid(pid);
    if (!p) {
        read_unlock(&tasklist_lock);
        return -ESRCH;
    }
    int prio = p->rt_priority;
    read_unlock(&tasklist_lock);
    return copy_to_user(param, &prio, sizeof(prio)) ? -EFAULT : 0;
}

long sys_sched_yield()
{
    spin_lock_irq(&runqueue_lock);
    if (current->policy == SCHED_OTHER)
        current->policy |= SCHED_YIELD;
    current->need_resched = 1;
    move_last_runqueue(current);
    spin_unlock_irq(&runqueue_lock);
    return 0;
}

long sys_sched_get_priority_max(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 99;
    case SCHED_OTHER:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 1;
    case SCHED_OTHER:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_rr_get_interval(pid_t, timespec* interval)
{
    timespec t = {0, 150000};
    return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

// ---- Task dump -------------------------------------------------------------------

char* render_sigset_t(sigset_t* set, char* buffer)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; i--) {
        int shift = (i & 7) * 4;
        *buffer++ = hex[(set->sig[i >> 3] >> shift) & 15];
    }
    *buffer = 0;
    return buffer;
}

namespace {

void show_task(int nr, task_struct* p)
{
    static const char stat_nam[] = "RSDZTW";
    printk("%-8s %3d ", p->comm, p == current ? -nr : nr);
    unsigned state = p->state ? __builtin_ctz(p->state) + 1 : 0;
    if (state < sizeof(stat_nam) - 1)
        printk("%c", stat_nam[state]);
    else
        printk(" ");
    if (p == current)
        printk(" current  ");
    else
        printk(" %08lX ", reinterpret_cast<unsigned long*>(p->thread.esp)[3]);
    unsigned long* n = reinterpret_cast<unsigned long*>(p + 1);
    while (!*n)
        n++;
    printk("%5lu %5d %6d ", (unsigned long)((char*)n - (char*)(p + 1)), p->pid,
           p->p_pptr ? p->p_pptr->pid : 0);
    if (p->p_cptr)
        printk("%5d ", p->p_cptr->pid);
    else
        printk("      ");
    if (p->p_ysptr)
        printk("%7d", p->p_ysptr->pid);
    else
        printk("       ");
    if (p->p_osptr)
        printk(" %5d\n", p->p_osptr->pid);
    else
        printk("\n");
    char s[17], b[17];
    render_sigset_t(&p->signal, s);
    render_sigset_t(&p->blocked, b);
    printk("   sig: %d %s %s :", signal_pending(p), s, b);
    // A queued signal record starts with its link, then the signal number.
    for (auto* q = reinterpret_cast<unsigned long*>(p->sigqueue); q;
         q = reinterpret_cast<unsigned long*>(q[0]))
        printk(" %d", (int)q[1]);
    printk(" X\n");
}

}  // namespace

void show_state()
{
    printk("\n                         free                        sibling\n");
    printk("  task             PC    stack   pid father child younger older\n");
    read_lock(&tasklist_lock);
    task_struct* p;
    for_each_task(p) show_task(p->tarray_ptr ? (int)(p->tarray_ptr - &task[0]) : 0, p);
    read_unlock(&tasklist_lock);
}

void init_idle()
{
    int cpu = smp_processor_id();
    cpu_curr(cpu) = current;
    aligned_data[cpu].last_schedule = 0;
}

// ---- Small questions other subsystems ask ----------------------------------------

int signal_pending_current() { return signal_pending(current); }
int current_is_idle_of_cpu0() { return current == &init_task; }
void set_current_need_resched() { current->need_resched = 1; }
void make_current_child_reaper() { child_reaper = current; }

// ---- Start-up ----------------------------------------------------------------------

void sched_init()
{
    int cpu = hard_smp_processor_id();
    init_task.processor = cpu;
    cpu_curr(cpu) = &init_task;

    for (int nr = NR_TASKS - 1; nr > 0; nr--) {
        task[nr] = reinterpret_cast<task_struct*>(tarray_freelist);
        tarray_freelist = &task[nr];
    }
    for (int i = 0; i < PIDHASH_SZ; i++)
        pidhash[i] = nullptr;

    init_bh(TIMER_BH, timer_bh);
    init_bh(TQUEUE_BH, tqueue_bh);
    init_bh(IMMEDIATE_BH, immediate_bh);
}

// The page allocator's view of the current task: PF_MEMALLOC marks a task
// that is itself freeing memory; a yield gives up the rest of the slice.
#ifdef VEMOX_HOST_TEST
int current_memalloc() { return (current->flags & PF_MEMALLOC) != 0; }
#endif
void set_current_memalloc(int on)
{
    if (on)
        current->flags |= PF_MEMALLOC;
    else
        current->flags &= ~PF_MEMALLOC;
}
void current_yield()
{
    current->policy |= SCHED_YIELD;
    schedule();
}

void give_way_when_due()
{
    task_struct* tsk = current;
    if (tsk->need_resched) {
        tsk->state = TASK_RUNNING;
        schedule();
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(sleep_on_timeout);
EXPORT_SYMBOL(interruptible_sleep_on_timeout);
// A uniprocessor kernel has no spin lock behind the big kernel lock for a
// module to take.
#if CONFIG_SMP
EXPORT_SYMBOL(kernel_flag);
#endif
EXPORT_SYMBOL(waitqueue_lock);
}  // namespace
