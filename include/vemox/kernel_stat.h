// System-wide statistics of processor time, scheduling and interrupts.
#pragma once

struct kernel_stat {
    unsigned int cpu_user, cpu_nice, cpu_system;
    // The same per processor, by APIC id.
    unsigned int per_cpu_user[32], per_cpu_nice[32], per_cpu_system[32];
    unsigned int context_swtch;
    unsigned int irqs[32][224];  // per processor and interrupt line
    // Four drive slots of the block layer: requests, read and write
    // requests, sectors read and written.
    unsigned int dk_drive[4], dk_drive_rio[4], dk_drive_wio[4];
    unsigned int dk_drive_rblk[4], dk_drive_wblk[4];
    unsigned int pgpgin, pgpgout;  // buffers read and written
    unsigned int pswpin, pswpout;  // pages read from and written to swap
};

extern kernel_stat kstat;
