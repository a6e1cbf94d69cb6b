// Weak stand-ins for the signal and multiprocessor services the scheduler
// and timers call (see sched_deps.h). Each is overridden by the owning
// subsystem's definition.
#include "sched_deps.h"
#include <vemox/kernel_stat.h>
#include <vemox/sched.h>

#define WEAK [[gnu::weak]]

WEAK int smp_num_cpus = 1;
WEAK int __cpu_logical_map[32];
WEAK int __cpu_number_map[32];
WEAK unsigned long cpu_online_map = 1;
WEAK int smp_found_config;
WEAK void smp_send_reschedule(int) {}
WEAK int hard_smp_processor_id() { return 0; }

// The tick's share of the one processor until the local APIC code brings
// the per-processor form: charge the running task one tick and end its
// slice when it has none left.
WEAK void smp_local_timer_interrupt(register_frame* regs)
{
    task_struct* p = current;
    int cpu = smp_processor_id();
    int user = user_mode(regs);
    if (p->pid) {
        if (--p->counter <= 0) {
            p->counter = 0;
            p->need_resched = 1;
        }
        if (user) {
            if (p->priority < DEF_PRIORITY)
                kstat.cpu_nice++;
            else
                kstat.cpu_user++;
        } else {
            kstat.cpu_system++;
        }
    }
    update_one_process(p, 1, user, !user, cpu);
}

WEAK int send_sig(unsigned long, task_struct*, int) { return 0; }
