// Interrupt context and the global interrupt lock: on a multiprocessor,
// disabling interrupts "globally" is a system-wide critical section that
// waits for handlers on every processor to finish.
#pragma once
#include <vemox/sched.h>

extern "C" {
// Per processor: handlers and bottom halves running on it now.
extern unsigned int local_irq_count[32];
extern unsigned int local_bh_count[32];
// Handlers running on all processors (changed with locked operations).
extern volatile int global_irq_count;
// Bit 0: held.
extern volatile unsigned long global_irq_lock;
// Processor holding the global lock; 0xFF = none.
extern volatile unsigned char global_irq_holder;
}

// Non-zero inside an interrupt handler or a bottom half on this processor.
#ifdef VEMOX_HOST_TEST
int in_interrupt();
#else
inline int in_interrupt()
{
    int cpu = smp_processor_id();
    return local_irq_count[cpu] + local_bh_count[cpu] != 0;
}
#endif

// The global lock. The state code of save/restore: 0 this processor holds
// the lock, 1 interrupts enabled, 2 disabled; inside a handler 2 or 3
// (disabled / enabled).
void __global_cli();
void __global_sti();
unsigned long __global_save_flags();
void __global_restore_flags(unsigned long flags);
// Returns when no handler runs on any processor.
void synchronize_irq();
// Drops the global lock when cpu holds it (the scheduler, before a switch).
void release_irqlock(int cpu);
