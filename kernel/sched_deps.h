// What the scheduler, timers and clock need from the interrupt, signal and
// multiprocessor code. kernel/sched_deps.cpp gives weak stand-ins that act
// as a single processor without bottom-half machinery would, until those
// subsystems define the real ones.
#pragma once
#include <vemox/types.h>

struct task_struct;

// Bottom halves.
enum {
    TIMER_BH = 0,
    TQUEUE_BH = 2,
    IMMEDIATE_BH = 11,
};
void mark_bh(int nr);
void init_bh(int nr, void (*routine)());
void do_bottom_half();
// Non-zero when bottom halves are marked, enabled and not running.
int bottom_halves_pending();
// Drops the global interrupt lock when this processor holds it.
void release_irqlock(int cpu);

// Processors.
extern "C" {
extern int smp_num_cpus;
extern int __cpu_logical_map[32];
extern int __cpu_number_map[32];
extern unsigned long cpu_online_map;
extern int smp_found_config;
}
static inline int cpu_number_map(int cpu) { return __cpu_number_map[cpu]; }
void smp_send_reschedule(int cpu);
// The local APIC id of the running processor.
int hard_smp_processor_id();
void smp_local_timer_interrupt(struct register_frame* regs);

// Signals.
int send_sig(unsigned long sig, task_struct* p, int priv);
