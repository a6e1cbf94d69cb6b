// One kernel-profile sample: the counter of the kernel text stretch the
// interrupted instruction lies in. Ticks of the idle task are not sampled.
#pragma once
#include <vemox/init.h>
#include <vemox/sched.h>

inline void x86_do_profile(unsigned long eip)
{
    constexpr unsigned long KERNEL_TEXT_START = 0xC0100000;
    if (!prof_buffer || !current->pid)
        return;
    unsigned long index = (eip - KERNEL_TEXT_START) >> prof_shift;
    if (index > prof_len - 1)
        index = prof_len - 1;
    asm volatile("lock; incl %0" : "+m"(prof_buffer[index]) : : "memory");
}
