// The one processor of the uniprocessor build: its maps and counts, and
// the processor-to-processor requests, which have nobody to go to. The
// multiprocessor build has the real ones (smpboot.cpp, apic.cpp).
#include <vemox/config.h>
#include <vemox/panic.h>
#include <asm/pgtable.h>
#include <asm/smp.h>

#if !CONFIG_SMP
extern "C" {
int smp_num_cpus = 1;
int __cpu_logical_map[32];
int __cpu_number_map[32];
unsigned long cpu_online_map = 1;
int cpu_online_single = 1;
int smp_found_config;
unsigned long ipi_count;
// No local APIC is used: a misrouted vector has nothing to acknowledge.
void ack_APIC_irq() {}
void smp_flush_tlb() { __flush_tlb(); }
}

int apic_timer_running;
int hard_smp_processor_id() { return 0; }
void smp_send_reschedule(int) {}
void smp_send_stop() {}
#endif
