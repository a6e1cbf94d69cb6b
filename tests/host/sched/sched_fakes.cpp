#include <cstdarg>
#include <cstdio>
#include <string>
#include "sched_fakes.h"
#include <vemox/sched.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <vemox/interrupt.h>
#include <asm/switch_to.h>

namespace schedtest {
int switches;
}  // namespace schedtest

namespace fake {
task_struct* current_task = &init_task;
int this_cpu;
}  // namespace fake

task_struct* switch_to(task_struct* prev, task_struct* next)
{
    schedtest::switches++;
    fake::current_task = next;
    return prev;
}

void __udelay(unsigned long) {}

void release_exited_kernel_thread(task_struct*) {}

// Bottom halves and the global interrupt lock: the tests run them by hand.
void mark_bh(int) {}
void init_bh(int, void (*)()) {}
int bottom_halves_pending() { return 0; }
void do_bottom_half() {}
void release_irqlock(int) {}

// The fast time-of-day reader the clock set-up switches (kernel/time.cpp).
void (*do_get_fast_time)(timeval*);

// One processor, number 0, without a local APIC timer.
extern "C" {
int smp_num_cpus = 1;
int __cpu_logical_map[32];
int __cpu_number_map[32];
unsigned long cpu_online_map = 1;
int cpu_online_single = 1;
int smp_found_config;
}
int apic_timer_running;
void smp_send_reschedule(int) {}
int hard_smp_processor_id() { return 0; }
void smp_local_timer_interrupt(register_frame*) {}

// Signals the timers send (interval timers, CPU limits): not delivered here.
[[gnu::weak]] int send_sig(unsigned long, task_struct*, int) { return 0; }
// The page count processor identification reports.
[[gnu::weak]] unsigned long max_mapnr;
