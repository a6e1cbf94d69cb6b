// The scheduler, timers and clock on the running kernel: the tick rate in
// guest time, timers running in expiry order, kernel threads taking turns,
// real-time before ordinary tasks, sleeping on wait queues and semaphores,
// and the time of day and /proc/cpuinfo text the guest tests compare.
#include "selftest.h"
#include <asm/smp.h>
#include <vemox/init_entries.h>
#include <vemox/sched.h>
#include <vemox/sys.h>
#include <vemox/time.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <asm/processor.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include "../../i386/cpu.h"

namespace {

void sleep_ticks(long ticks)
{
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(ticks);
}

inline unsigned long long rdtsc()
{
    unsigned long lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((unsigned long long)hi << 32) | lo;
}

}  // namespace

// With the guest clock counting instructions the time-stamp counter is an
// exact reference for the tick rate.
SELFTEST(sched_tick_rate)
{
    int failed = 0;
    unsigned long start = jiffies;
    sleep_ticks(2);
    failed += CHECK(jiffies - start >= 2);
    if (!use_tsc) {
        printk("sched: no time-stamp counter, tick rate not measured\n");
        return failed;
    }
    unsigned long j0 = jiffies;
    while (jiffies == j0)
        asm volatile("" : : : "memory");
    unsigned long long t0 = rdtsc();
    j0 = jiffies;
    sleep_ticks(100);
    while (jiffies - j0 < 100)
        asm volatile("" : : : "memory");
    unsigned long long t1 = rdtsc();
    unsigned long ticks = jiffies - j0;
    unsigned long usec = (unsigned long)((t1 - t0) * 1000 / cpu_khz);
    // 100 per second: one tick every 10 ms. Only in guest time is the
    // counter an exact reference, so the guest test judges the line.
    printk("sched: %lu ticks in %lu us\n", ticks, usec);
    return failed;
}

SELFTEST(sched_time_of_day)
{
    timeval a, b;
    do_gettimeofday(&a);
    int backwards = 0;
    for (int i = 0; i < 20000; i++) {
        do_gettimeofday(&b);
        if (b.tv_sec < a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_usec < a.tv_usec))
            backwards++;
        a = b;
    }
    printk("sched: time of day %ld\n", a.tv_sec);
    // It must never go back, also across a pending tick. Only in guest
    // time is the emulated clock chip's interrupt never late (a late one
    // looks like a torn reading), so the guest test judges the line.
    printk("sched: time of day went back %d times\n", backwards);
    return CHECK(a.tv_usec >= 0 && a.tv_usec < 1000000);
}

namespace {
int fired_order[6];
int nfired;
void record_timer(unsigned long n)
{
    if (nfired < 6)
        fired_order[nfired++] = (int)n;
}
}  // namespace

SELFTEST(sched_timers_fire_in_order)
{
    static timer_list timers[5];
    const unsigned long delays[5] = {5, 1, 300, 3, 2};
    nfired = 0;
    // No tick between the additions: a loaded host can hold the virtual
    // processor back for several ticks, and timers already due when added
    // run in the order they were added, not by expiry.
    unsigned long flags;
    local_irq_save(flags);
    unsigned long base = jiffies;
    for (int i = 0; i < 5; i++) {
        init_timer(&timers[i]);
        timers[i].expires = base + delays[i];
        timers[i].data = delays[i];
        timers[i].function = record_timer;
        add_timer(&timers[i]);
    }
    local_irq_restore(flags);
    unsigned long start = jiffies;
    while (nfired < 5 && jiffies - start < 600)
        sleep_ticks(10);
    int failed = CHECK(nfired == 5);
    const int want[5] = {1, 2, 3, 5, 300};
    for (int i = 0; i < 5; i++)
        failed += CHECK(fired_order[i] == want[i]);
    failed += CHECK(jiffies - base >= 300);
    return failed;
}

namespace {

struct turn_log {
    volatile int stop;
    volatile int last;      // pid of the thread that ran last
    volatile int switches;  // changes of the running thread
    volatile unsigned long last_switch;
    volatile unsigned long shortest, longest;  // runs between changes, in ticks
    volatile int done;
    task_struct* volatile runners[2];
};
turn_log turns;

// The ticks charged to the two threads so far: a clock that advances with
// the timer that does the accounting (with several timers, jiffies may run
// ahead of a processor's own timer under emulation).
unsigned long charged_ticks()
{
    unsigned long sum = 0;
    for (task_struct* t : turns.runners)
        if (t)
            sum += t->utime + t->stime;
    return sum;
}

int take_turns(void*)
{
    int me = current->pid;
    turns.runners[turns.runners[0] ? 1 : 0] = current;
    while (!turns.stop) {
        if (turns.last != me) {
            unsigned long now = charged_ticks();
            if (turns.last) {
                unsigned long run = now - turns.last_switch;
                if (turns.switches > 0) {  // the first run started part way
                    if (run < turns.shortest)
                        turns.shortest = run;
                    if (run > turns.longest)
                        turns.longest = run;
                }
                turns.switches = turns.switches + 1;
            }
            turns.last = me;
            turns.last_switch = now;
        }
        // Kernel code is not preempted: it gives the processor up when
        // its slice is over.
        if (current->need_resched)
            schedule();
    }
    turns.done = turns.done + 1;
    return 0;
}

void wait_for(volatile int* counter, int value, unsigned long limit)
{
    unsigned long start = jiffies;
    while (*counter < value && jiffies - start < limit)
        sleep_ticks(1);
}

}  // namespace

SELFTEST(sched_threads_take_turns)
{
    // Turns are taken on one processor; with more, both threads run at once.
    if (smp_num_cpus > 1) {
        printk("sched_threads_take_turns: skipped (%d processors)\n", smp_num_cpus);
        return 0;
    }
    turns = turn_log{};
    turns.shortest = ~0ul;
    int a = kernel_thread(take_turns, nullptr, 0);
    int b = kernel_thread(take_turns, nullptr, 0);
    int failed = CHECK(a > 0) + CHECK(b > 0);
    sleep_ticks(160);
    turns.stop = 1;
    wait_for(&turns.done, 2, 200);
    printk("sched: %d turns, runs of %lu to %lu ticks\n", turns.switches, turns.shortest,
           turns.longest);
    failed += CHECK(turns.done == 2);
    failed += CHECK(turns.switches >= 3);
    // Whole slices of 20 ticks; the one running when all slices are used
    // up keeps the processor, so it may run two in a row. Tick counts keep
    // that shape only under a fixed instruction clock.
    if (selftest_exact_clock())
        failed += CHECK(turns.shortest >= 18 && turns.longest <= 42);
    return failed;
}

namespace {
volatile int first_runner;
volatile int rt_done;
int note_first(void* arg)
{
    if (!first_runner)
        first_runner = (int)(long)arg;
    rt_done = rt_done + 1;
    return 0;
}
}  // namespace

SELFTEST(sched_real_time_runs_first)
{
    first_runner = 0;
    rt_done = 0;
    int rt = kernel_thread(note_first, (void*)1, 0);
    int ordinary = kernel_thread(note_first, (void*)2, 0);  // ahead of it in the queue
    int prio = 10;
    int failed = CHECK(rt > 0) + CHECK(ordinary > 0);
    // The parameter is a user pointer: this task may use kernel memory.
    failed += CHECK(sys_sched_setscheduler(rt, SCHED_FIFO, &prio) == 0);
    wait_for(&rt_done, 2, 100);
    failed += CHECK(rt_done == 2);
    // With other processors idle, the ordinary thread may start on one of
    // them before the real-time one is set: the order holds on one.
    if (smp_num_cpus == 1)
        failed += CHECK(first_runner == 1);
    return failed;
}

namespace {
waitqueue* sleepers;
semaphore sem = MUTEX_LOCKED;
volatile int woken, passed, wq_done;

int sleep_on_queue(void*)
{
    interruptible_sleep_on(&sleepers);
    woken = woken + 1;
    wq_done = wq_done + 1;
    return 0;
}

int wait_on_semaphore(void*)
{
    down(&sem);
    passed = passed + 1;
    up(&sem);
    wq_done = wq_done + 1;
    return 0;
}
}  // namespace

SELFTEST(sched_wait_queue_and_semaphore_wake)
{
    woken = 0;
    passed = 0;
    wq_done = 0;
    sema_init(&sem, 0);
    int failed = CHECK(kernel_thread(sleep_on_queue, nullptr, 0) > 0);
    failed += CHECK(kernel_thread(wait_on_semaphore, nullptr, 0) > 0);
    failed += CHECK(kernel_thread(wait_on_semaphore, nullptr, 0) > 0);
    sleep_ticks(20);
    // All three are asleep: nothing ends their wait by itself.
    failed += CHECK(woken == 0 && passed == 0);
    failed += CHECK(sem.count == -2);
    wake_up_interruptible(&sleepers);
    up(&sem);
    wait_for(&wq_done, 3, 200);
    failed += CHECK(woken == 1);
    failed += CHECK(passed == 2);
    failed += CHECK(sem.count == 1);
    failed += CHECK(sleepers == WAIT_QUEUE_HEAD(&sleepers));
    return failed;
}

// Prints /proc/cpuinfo's text line by line for the guest tests to compare.
SELFTEST(sched_cpuinfo)
{
    static char page[4096];
    int len = get_cpuinfo(page);
    int failed = CHECK(len > 0 && len < 4096);
    char* line = page;
    for (char* p = page; p < page + len; p++) {
        if (*p == '\n') {
            *p = 0;
            printk("cpuinfo: %s\n", line);
            line = p + 1;
        }
    }
    return failed;
}

extern "C" long sys_alarm(unsigned int seconds);

// A forked task's real-time timer sends its alarm; alarm answers the seconds
// left of the previous one, rounded up, and 0 cancels it.
SELFTEST(sched_alarm_arms_and_cancels)
{
    int failed = 0;
    failed += CHECK(current->real_timer.function == it_real_fn);
    failed += CHECK(sys_alarm(5) == 0);
    failed += CHECK(timer_pending(&current->real_timer));
    failed += CHECK(sys_alarm(0) == 5);
    failed += CHECK(!timer_pending(&current->real_timer));
    return failed;
}

// check_bugs names the machine after the processor's family.
SELFTEST(sched_machine_name_follows_family)
{
    char want = char('0' + (boot_cpu_data.x86 == 15 ? 6 : boot_cpu_data.x86));
    return CHECK(system_utsname.machine[0] == 'i') + CHECK(system_utsname.machine[1] == want) +
           CHECK(system_utsname.machine[2] == '8') + CHECK(system_utsname.machine[3] == '6');
}
