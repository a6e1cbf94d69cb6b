// Processors: their numbers (the local APIC id, 0-31) and the dense
// logical numbering beside them, the maps of present and running
// processors, and the requests one processor sends another. On the
// uniprocessor build these are the forms of the one processor.
#pragma once
#include <vemox/types.h>
#include <asm/ptrace.h>

extern "C" {
extern int smp_num_cpus;
extern int __cpu_logical_map[32];   // logical number -> APIC id
extern int __cpu_number_map[32];    // APIC id -> logical number, -1 when not started
extern unsigned long cpu_online_map;
extern unsigned long cpu_present_map;
extern int smp_found_config;
extern volatile unsigned long smp_invalidate_needed;
extern unsigned long ipi_count;
}
static inline int cpu_number_map(int cpu) { return __cpu_number_map[cpu]; }
static inline int cpu_logical_map(int n) { return __cpu_logical_map[n]; }

// The local APIC id of the running processor.
int hard_smp_processor_id();
// Asks the processor with this APIC id to reschedule.
void smp_send_reschedule(int cpu);
// Every processor's translation caches (C linkage: the memory code calls it
// from its flush helpers).
extern "C" void smp_flush_tlb();
// Runs func(info) on every other processor: 0, -EBUSY or -ETIMEDOUT.
int smp_call_function(void (*func)(void*), void* info, int retry, int wait);
// The per-processor share of a tick: profiling, the running task's slice
// and times.
void smp_local_timer_interrupt(register_frame* regs);
// Makes this processor's timer tick multiplier times faster; 0 or -EINVAL.
int setup_profiling_timer(unsigned int multiplier);
// Set once a local APIC timer ticks: the clock interrupt then leaves the
// per-processor share to it.
extern int apic_timer_running;

// Re-raises a vector on this processor.
void send_IPI_self(int vector);
// Halts this processor for good (taken out of the online map).
[[noreturn]] void stop_this_cpu();
// The trampoline page (smp_alloc_memory) and the interrupt-controller
// pages (init_smp_mappings) of the memory start-up.
unsigned long smp_alloc_memory(unsigned long mem_base);
unsigned long init_smp_mappings(unsigned long memory_start);
// Lets the 8259A through a local APIC at phys that the processor does not
// announce (the board then runs the boot processor alone).
void apic_virtual_wire_if_present(unsigned long phys);
// Marks the boot processor in the maps once the tables named it.
void note_boot_cpu();
