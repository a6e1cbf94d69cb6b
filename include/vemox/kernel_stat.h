// System-wide statistics of processor time and scheduling.
#pragma once

struct kernel_stat {
    unsigned int cpu_user, cpu_nice, cpu_system;
    unsigned int context_swtch;
};

extern kernel_stat kstat;
