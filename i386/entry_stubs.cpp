// Weak stand-ins for what the entry, trap and interrupt code calls in
// subsystems not built yet (see asm/entry_deps.h). Each does the least that
// keeps the kernel consistent; the owning subsystem's definition replaces
// it at link time.
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <asm/entry_deps.h>

#define WEAK [[gnu::weak]]

extern "C" {

WEAK void syscall_trace() {}

WEAK register_frame* save_v86_state(register_frame* regs) { return regs; }
WEAK int handle_vm86_trap(register_frame*, long, int) { return 1; }
WEAK void handle_vm86_fault(register_frame*, long) { force_sig(11, current); }

WEAK void ack_APIC_irq() {}


// Errors counted by the multiprocessor code, shown in /proc/interrupts.
WEAK unsigned long ipi_count;

#if CONFIG_SMP
WEAK void smp_reschedule_interrupt() {}
WEAK void smp_invalidate_interrupt() {}
WEAK void smp_stop_cpu_interrupt() {}
WEAK void smp_call_function_interrupt() {}
WEAK void smp_spurious_interrupt() {}
WEAK void smp_apic_timer_interrupt(register_frame*) {}
#endif

}  // extern "C"
