// Self-tests of the processor-to-processor requests and the per-processor
// tick: they need the processors running, which only a booted kernel has.
#include "selftest.h"
#include <vemox/fs.h>
#include <vemox/guards.h>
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

// Buffer-head rings on their way from this processor to the others, which
// hand them back as an I/O completion does: from an interrupt, with only
// their own interrupts off, while this processor takes heads from the pool.
constexpr int RING_HEADS = 4;
constexpr int RINGS_IN_FLIGHT = 8;
buffer_head* volatile rings_to_hand_back[RINGS_IN_FLIGHT];
volatile int hand_back_stop;
volatile int hand_back_running;

void hand_back_rings(void*)
{
    asm volatile("lock; incl %0" : "+m"(hand_back_running) : : "memory");
    while (!hand_back_stop) {
        for (buffer_head* volatile& slot : rings_to_hand_back) {
            buffer_head* ring = xchg_ptr(const_cast<buffer_head**>(&slot), static_cast<buffer_head*>(nullptr));
            if (ring)
                put_unused_buffer_ring(ring);
        }
        asm volatile("rep; nop" : : : "memory");
    }
    asm volatile("lock; decl %0" : "+m"(hand_back_running) : : "memory");
}

// Whether bh is among the n heads of mine or in a ring not yet handed back:
// the pool must not give it out again.
bool owned(buffer_head* bh, buffer_head* const* mine, int n)
{
    for (int i = 0; i < n; i++)
        if (mine[i] == bh)
            return true;
    for (buffer_head* ring : rings_to_hand_back) {
        buffer_head* h = ring;
        for (int k = 0; h && k < RING_HEADS; k++, h = h->b_this_page)
            if (h == bh)
                return true;
    }
    return false;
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

// Heads that completions hand back on other processors return to the pool
// once each: a head is never given out while its ring is still owned.
SELFTEST(smp_buffer_heads_handed_back_come_back_once)
{
    if (smp_num_cpus < 2)
        return 0;
    kernel_lock_guard k;
    hand_back_stop = 0;
    int failures = CHECK(smp_call_function(hand_back_rings, nullptr, 1, 0) == 0);
    unsigned long rings = 0;
    int twice = 0;
    // Counted, not timed: the timer's interrupt may be routed to a
    // processor that sits in hand_back_rings with interrupts off.
    while (!failures && !twice && rings < 50000) {
        buffer_head* mine[RING_HEADS];
        int n = 0;
        while (n < RING_HEADS) {
            buffer_head* bh = get_unused_buffer_head(1);
            if (!bh)
                continue;
            if (owned(bh, mine, n)) {
                twice++;
                break;
            }
            mine[n++] = bh;
        }
        if (n < RING_HEADS)
            break;
        for (int i = 0; i < RING_HEADS; i++)
            mine[i]->b_this_page = mine[(i + 1) % RING_HEADS];
        // The next free slot; the other processors empty them.
        for (int i = 0;; i = (i + 1) % RINGS_IN_FLIGHT) {
            if (!rings_to_hand_back[i]) {
                rings_to_hand_back[i] = mine[0];
                break;
            }
            asm volatile("rep; nop" : : : "memory");
        }
        rings++;
    }
    hand_back_stop = 1;
    while (hand_back_running)
        asm volatile("rep; nop" : : : "memory");
    for (buffer_head* volatile& slot : rings_to_hand_back) {
        if (slot)
            put_unused_buffer_ring(slot);
        slot = nullptr;
    }
    printk("selftest: %lu rings of buffer heads handed back by other processors\n", rings);
    failures += CHECK(twice == 0);
    return failures;
}
