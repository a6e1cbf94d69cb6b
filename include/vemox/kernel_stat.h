// System-wide statistics of processor time, scheduling and interrupts.
#pragma once

struct kernel_stat {
    unsigned int cpu_user, cpu_nice, cpu_system;
    unsigned int context_swtch;
    unsigned int irqs[32][224];  // per processor and interrupt line
};

extern kernel_stat kstat;
