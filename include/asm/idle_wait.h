// Time each processor's idle loop spends waiting for an interrupt, in
// time-stamp-counter ticks. Under an emulator that counts instructions the
// counter also jumps over the time the emulated machine waits for its
// devices, and the timer interrupts taken meanwhile come as often as the
// host happens to be slow: the benchmark subtracts this sum to time what
// the kernel itself does for a disk transfer. Device interrupts taken during
// the wait are work, not waiting, and are left out of the sum.
#pragma once

#include <vemox/types.h>
#include <asm/processor.h>

struct idle_wait {
    u64 total;   // ticks spent waiting, summed over every wait
    u64 since;   // counter at the first halt of the wait under way, 0 when none
    u64 work;    // ticks of device interrupts taken during that wait
};
extern idle_wait idle_waits[NR_CPUS];

inline u64 idle_wait_clock()
{
    if (!(boot_cpu_data.x86_capability & X86_FEATURE_TSC))
        return 0;
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64(hi) << 32) | lo;
}
