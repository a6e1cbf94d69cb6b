// The idle loop each processor's idle task ends its start-up in, and the
// switch that keeps it from halting.
#include <vemox/config.h>
#include <vemox/init_entries.h>
#include <vemox/kernel_stat.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <asm/bitops.h>
#include <asm/idle_wait.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include <vemox/export.h>

int hlt_counter;
idle_wait idle_waits[NR_CPUS];

void disable_hlt() { hlt_counter++; }
void enable_hlt() { hlt_counter--; }

namespace {

cpu_info& this_cpu_data()
{
    if constexpr (config::smp)
        return cpu_data[current->processor];
    else
        return boot_cpu_data;
}

}  // namespace

void cpu_idle()
{
    init_idle();
    // Never chosen against a runnable task.
    current->priority = 0;
    current->counter = -100;
    idle_wait& w = idle_waits[current->processor];
    for (;;) {
        // Interrupts off between the test and the halt, so that a wake-up
        // arriving in between still ends the halt ("sti; hlt" is one unit).
        // The wait runs from the first halt until something else runs:
        // every halt, timer interrupt and turn of this loop in between.
        __cli();
        if (this_cpu_data().hlt_works_ok && !hlt_counter && !current->need_resched) {
            if (!w.since)
                w.since = idle_wait_clock();
            asm volatile("sti; hlt" : : : "memory");
        } else {
            __sti();
        }
        if (!config::smp || current->need_resched) {
            // Closed before the call, so that the task it runs reads the sum.
            __cli();
            u64 since = w.since, work = w.work, waited = 0;
            if (since) {
                waited = idle_wait_clock() - since - work;
                w.total += waited;
                w.since = w.work = 0;
            }
            __sti();
            unsigned switches = kstat.context_swtch;
            schedule();
            check_pgt_cache();
            // Back without having run anything: still waiting, the call
            // included.
            if (since && kstat.context_swtch == switches) {
                __cli();
                w.total -= waited;
                w.since = since;
                w.work = work;
                __sti();
            }
        }
    }
}

// Also the end of a halted machine, on the uniprocessor build too: with
// interrupts off nothing wakes the processor again.
[[noreturn]] void stop_this_cpu()
{
    clear_bit(smp_processor_id(), &cpu_online_map);
    __cli();
    bool hlt = this_cpu_data().hlt_works_ok;
    for (;;) {
        if (hlt)
            asm volatile("hlt");
    }
}

extern "C" long sys_idle()
{
    if (current->pid != 0)
        return -EPERM;
    cpu_idle();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(disable_hlt);
EXPORT_SYMBOL(enable_hlt);
}  // namespace
