// Self-tests of the processor-to-processor requests and the per-processor
// tick: they need the processors running, which only a booted kernel has.
#include "selftest.h"
#include <vemox/init.h>
#include <vemox/sched.h>
#include <vemox/timer.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <uapi/errno.h>

namespace {

volatile int calls;
void count_call(void*) { asm volatile("lock; incl %0" : "+m"(calls) : : "memory"); }

void wait_ticks(unsigned long n)
{
    unsigned long end = jiffies + n;
    while ((long)(jiffies - end) < 0)
        asm volatile("rep; nop" : : : "memory");
}

}  // namespace

SELFTEST(smp_call_function_reaches_every_other_processor)
{
    int failures = 0;
    calls = 0;
    failures += CHECK(smp_call_function(count_call, nullptr, 1, 1) == 0);
    failures += CHECK(calls == smp_num_cpus - 1);
    // A flush with the others running returns with every bit served.
    smp_flush_tlb();
    failures += CHECK(smp_invalidate_needed == 0);
    return failures;
}

SELFTEST(smp_profiling_multiplier_bounds)
{
    int failures = 0;
    failures += CHECK(setup_profiling_timer(0) == -EINVAL);
    // Far fewer than 500 clocks per period: refused.
    failures += CHECK(setup_profiling_timer(0x7fffffff) == -EINVAL);
    if (apic_timer_running)
        failures += CHECK(setup_profiling_timer(1) == 0);
    return failures;
}

// With "profile=" the tick samples the kernel text a busy task runs in.
SELFTEST(smp_profile_ticks_counted)
{
    if (!prof_buffer)
        return 0;
    unsigned long before = 0, after = 0;
    for (unsigned long i = 0; i < prof_len; i++)
        before += prof_buffer[i];
    wait_ticks(20);  // kernel code of a task other than the idle ones
    for (unsigned long i = 0; i < prof_len; i++)
        after += prof_buffer[i];
    printk("profile: %lu samples in 20 ticks\n", after - before);
    // About one a tick; a loaded host may delay this processor's timer.
    return CHECK(after > before);
}
