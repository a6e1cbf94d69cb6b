// What the scheduler, timers and clock need from the signal and
// multiprocessor code. kernel/sched_deps.cpp gives weak stand-ins that act
// as a single processor would, until those subsystems define the real ones.
#pragma once
#include <vemox/types.h>
#include <asm/ptrace.h>

struct task_struct;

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
// The per-processor share of a tick: the running task's slice and times.
void smp_local_timer_interrupt(register_frame* regs);

// Signals.
int send_sig(unsigned long sig, task_struct* p, int priv);
