// Interrupt lines and the global interrupt lock. Until the multiprocessor
// lock exists the global forms act on the local processor.
#include <vemox/init_entries.h>
#include <asm/system.h>
#include <asm/hardirq.h>

unsigned long init_IRQ(unsigned long memory_start) { return memory_start; }
void __global_sti() { __sti(); }
void __global_cli() { __cli(); }

// Interrupt handlers and bottom halves do not run yet.
int in_interrupt() { return 0; }
