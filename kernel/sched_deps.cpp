// Weak stand-ins for the interrupt, signal and multiprocessor services the
// scheduler and timers call (see sched_deps.h). Each is overridden by the
// owning subsystem's definition.
#include "sched_deps.h"

#define WEAK [[gnu::weak]]

WEAK void mark_bh(int) {}
WEAK void init_bh(int, void (*)()) {}
WEAK void do_bottom_half() {}
WEAK int bottom_halves_pending() { return 0; }
WEAK void release_irqlock(int) {}

WEAK int smp_num_cpus = 1;
WEAK int __cpu_logical_map[32];
WEAK int __cpu_number_map[32];
WEAK unsigned long cpu_online_map = 1;
WEAK int smp_found_config;
WEAK void smp_send_reschedule(int) {}
WEAK int hard_smp_processor_id() { return 0; }
WEAK void smp_local_timer_interrupt(register_frame*) {}

WEAK int send_sig(unsigned long, task_struct*, int) { return 0; }
